/* The module tests' probe: a program linked against the shared library, as
 * a host is, run by the tests in a child process with the library search
 * path they choose.
 *   module_probe get NAME [DIR]     0: NAME got (after a change to DIR) and its
 *                                   entry ran with the words; 1: NULL with
 *                                   the error cell untouched
 *   module_probe late NAME SRC DIR  0: NAME stays missing until SRC is copied
 *                                   to DIR/libNAME.so, and is got after that
 * Anything else exits with 3. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <yarx.h>

/* 0 got and called, 1 missing with the cell untouched, 3 otherwise. */
static int probe_get(const char *name)
{
    *yarx_errno_ptr() = EDOM;
    struct yarx_module *m = yarx_module_get(name);
    if (!m)
        return *yarx_errno_ptr() == EDOM ? 1 : 3;
    int r = yarx_module_call(m, 2, (uintptr_t)40, (uintptr_t)2);
    yarx_module_put(m);
    return r == 44 ? 0 : 3;
}

static int copy_file(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    char buf[65536];
    ssize_t n = 0;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            n = -1;
    int ok = in >= 0 && out >= 0 && n == 0;
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = 0;
    return ok;
}

static int probe_late(const char *name, const char *src, const char *dir)
{
    if (probe_get(name) != 1)
        return 3;
    char to[4096];
    snprintf(to, sizeof to, "%s/lib%s.so", dir, name);
    if (!copy_file(src, to))
        return 3;
    return probe_get(name);
}

int main(int argc, char **argv)
{
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "get") == 0)
        return argc == 4 && chdir(argv[3]) != 0 ? 3 : probe_get(argv[2]);
    if (argc == 5 && strcmp(argv[1], "late") == 0)
        return probe_late(argv[2], argv[3], argv[4]);
    return 3;
}
