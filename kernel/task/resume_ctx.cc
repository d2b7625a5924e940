#include "kernel/task/resume_ctx.h"

// Nothing is prepared or waited for through a context until tasks fill it;
// a reset then only clears what the finished call left.
void __resume_ctx_reset(resume_ctx *ctx)
{
    uintptr_t base = ctx->key_base;
    *ctx = resume_ctx{};
    ctx->key_base = base;
}
