// A log sink for tests: keeps every message it receives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "yarx.h"

struct LoggedMessage {
    int level;
    std::string format; // the caller's format, as received
    std::string text;   // formatted
};

class LogCapture {
  public:
    LogCapture() { instance() = this; yarx_set_vlog_func(&LogCapture::sink); }
    ~LogCapture() { yarx_set_vlog_func(nullptr); instance() = nullptr; }

    std::vector<LoggedMessage> messages()
    {
        std::lock_guard<std::mutex> g(mu_);
        return messages_;
    }

  private:
    static LogCapture *&instance()
    {
        static LogCapture *p;
        return p;
    }
    static void sink(int level, const char *format, va_list args)
    {
        char buf[1024];
        vsnprintf(buf, sizeof buf, format, args);
        LogCapture *self = instance();
        if (!self)
            return;
        std::lock_guard<std::mutex> g(self->mu_);
        self->messages_.push_back({level, format, buf});
    }
    std::mutex mu_;
    std::vector<LoggedMessage> messages_;
};

// A sink that writes every message to stderr, for death tests.
static inline void stderr_sink(int, const char *format, va_list args) { vfprintf(stderr, format, args); }
