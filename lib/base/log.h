// Internal reports: the fatal check and the two warnings.
//
// A check names a condition that must never hold. The line number in a report
// is part of the report's text and is given with the check, not taken from
// __LINE__, so reports stay stable as the sources change.
#pragma once

#include "yarx.h"

extern "C++" {

[[noreturn]] void __bug(const char *file, int line, const void *caller, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void __warn(const char *file, int line, const void *caller, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void __warn_on(const char *file, int line, const void *caller);

}

// Reports and aborts when cond holds. text (a string literal) is the
// condition's text and goes to the sink as the format itself; caller is the
// return address of the function that contains the check.
#define YARX_BUG_ON(cond, line, text)                                            \
    do {                                                                         \
        if (__builtin_expect(!!(cond), 0))                                       \
            __bug(__FILE__, (line), __builtin_return_address(0), text);          \
    } while (0)
