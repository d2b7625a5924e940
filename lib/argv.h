// Argument forms. Every call-carrying family takes its words in a variadic
// form, an `_args` form (a va_list) and an `_argv` form (an array); the
// first two copy the words into an array on the caller's stack, so the
// callee always gets a count and an array (null when there are none).
#pragma once

#include <cstdarg>
#include <cstdint>

// The most words a variadic or va_list form copies.
#define ARGV_MAX_WORDS 64

// A call a family must refuse (EINVAL): no function, or words (or bytes)
// counted with nothing behind them.
static inline bool argv_call_bad(const void *f, uintptr_t count, const void *words)
{
    return !f || (count && !words);
}

// Copies argc (<= ARGV_MAX_WORDS) words of ap into words; the array to hand
// on, null for none.
static inline uintptr_t *argv_from_va(uintptr_t *words, uintptr_t argc, va_list ap)
{
    for (uintptr_t i = 0; i < argc; i++)
        words[i] = va_arg(ap, uintptr_t);
    return argc ? words : nullptr;
}

// In a variadic function whose words follow `argc`: declares `argv`, the
// array of those words on this frame (null for none). argc must have been
// checked against ARGV_MAX_WORDS.
#define ARGV_FROM_VARIADIC(argv, argc)                                                                         \
    uintptr_t argv##_words[ARGV_MAX_WORDS];                                                                    \
    uintptr_t *argv;                                                                                           \
    do {                                                                                                       \
        va_list argv##_ap;                                                                                     \
        va_start(argv##_ap, argc);                                                                             \
        argv = argv_from_va(argv##_words, argc, argv##_ap);                                                    \
        va_end(argv##_ap);                                                                                     \
    } while (0)
