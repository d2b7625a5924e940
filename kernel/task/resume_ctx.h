// Continuation context of the call a queue thread is running.
#pragma once

#include <cstdint>

struct resume_waiter;

struct resume_ctx {
    uintptr_t key_base;
    void *prepared; // list head of prepared ops, allocated at the first prepare
    uintptr_t failed_key;
    int32_t last_result;
    resume_waiter *waiter;
    uint32_t prepared_n;
    uint32_t submitted_n;
};

// Ends the context after a call, timer callback or fd delivery: cancels what
// it prepared, releases its waiter, and clears it for the next call (its
// key_base stays).
void __resume_ctx_reset(resume_ctx *ctx);
