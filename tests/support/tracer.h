// A debugger for tests: a child process that ptrace-seizes this process
// (without stopping it) and lets every signal through, until destroyed.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

class Tracer {
  public:
    Tracer()
    {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        int fds[2];
        if (pipe(fds) != 0) {
            error_ = errno;
            return;
        }
        pid_t traced = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int e = ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 0 : errno;
            if (write(fds[1], &e, sizeof e) != sizeof e || e != 0)
                _exit(1);
            serve();
        }
        close(fds[1]);
        if (pid_ < 0 || read(fds[0], &error_, sizeof error_) != sizeof error_)
            error_ = pid_ < 0 ? errno : EIO;
        close(fds[0]);
    }
    ~Tracer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Tracer(const Tracer &) = delete;
    // 0 once attached, else why the attach failed.
    int error() const { return error_; }

  private:
    // A signal for the traced thread stops it until the tracer passes it on.
    [[noreturn]] static void serve()
    {
        for (;;) {
            int st;
            pid_t w = waitpid(-1, &st, __WALL);
            if (w < 0) {
                if (errno != EINTR)
                    _exit(0);
                continue;
            }
            if (!WIFSTOPPED(st))
                continue;
            int sig = (st >> 16) != 0 || WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st);
            ptrace(PTRACE_CONT, w, nullptr, (void *)(long)sig);
        }
    }
    pid_t pid_ = -1;
    int error_ = -1;
};
