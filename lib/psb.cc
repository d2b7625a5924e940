// Packet buffers, one psb at a time: the record and its buffer, and the
// window moves that grow and shrink the payload by moving data and len only.
#include "lib/psb.h"

#include <cerrno>

#include "lib/base/err.h"

namespace {

void psb_set_buf(psb *p, void *buf, size_t size)
{
    p->buf = size ? (uint8_t *)buf : nullptr;
    p->data = p->buf;
    p->size = size;
    p->len = 0;
}

psb *psb_new(void *buf, size_t size, uint32_t flags)
{
    psb *p = (psb *)yarx_malloc(sizeof(psb));
    if (!p)
        return nullptr;
    psb_set_buf(p, buf, size);
    p->next = nullptr;
    p->flags = flags;
    return p;
}

int psb_check_buf(const void *buf, size_t size)
{
    if (!buf && size)
        return -EINVAL;
    return size >= PSB_MAX_SIZE ? -E2BIG : 0;
}

bool psb_owns_buf(const psb *p) { return !(p->flags & PSB_USER_BUF); }

// A NULL result that is no failure (a psb without buffer) clears the cell,
// so the host can tell the two apart.
uint8_t *psb_ret(uint8_t *r)
{
    if (!r)
        err_set(0);
    return r;
}

uint8_t *psb_fail(int e) { return err_ret_ptr(err_ptr<uint8_t>(-e)); }

} // namespace

psb *__psb_alloc(size_t size)
{
    if (size > PSB_MAX_ALLOC)
        return err_ptr<psb>(-E2BIG);
    void *buf = nullptr;
    if (size && !(buf = yarx_malloc(size)))
        return err_ptr<psb>(-ENOMEM);
    psb *p = psb_new(buf, size, 0);
    if (!p) {
        yarx_free(buf);
        return err_ptr<psb>(-ENOMEM);
    }
    return p;
}

psb *__psb_alloc_user(void *buf, size_t size)
{
    if (int e = psb_check_buf(buf, size))
        return err_ptr<psb>(e);
    psb *p = psb_new(buf, size, PSB_USER_BUF);
    return p ? p : err_ptr<psb>(-ENOMEM);
}

void __psb_free(psb *p)
{
    if (psb_owns_buf(p))
        yarx_free(p->buf);
    yarx_free(p);
}

int __psb_attach_buf(psb *p, void *buf, size_t size)
{
    if (!p)
        return -EINVAL;
    if (int e = psb_check_buf(buf, size))
        return e;
    // A buffer grown in place (yarx_realloc) comes back as the same pointer:
    // it stays, so it must not be freed.
    bool kept = size && buf == p->buf;
    if (!kept && psb_owns_buf(p))
        yarx_free(p->buf);
    psb_set_buf(p, buf, size);
    return 0;
}

void __psb_detach_buf(psb *p)
{
    if (!p || !p->size)
        return;
    if (psb_owns_buf(p))
        yarx_free(p->buf);
    psb_set_buf(p, nullptr, 0);
}

psb *yarx_alloc_psb(size_t size) { return err_ret_ptr(__psb_alloc(size)); }

psb *yarx_alloc_user_psb(void *buf, size_t size) { return err_ret_ptr(__psb_alloc_user(buf, size)); }

int yarx_psb_attach_buf(psb *p, void *buf, size_t size) { return (int)err_ret(__psb_attach_buf(p, buf, size)); }

void yarx_psb_detach_buf(psb *p) { __psb_detach_buf(p); }

uint8_t *yarx_psb_data(const psb *p) { return p->data; }

size_t yarx_psb_len(const psb *p) { return p->len; }

int yarx_psb_headroom(const psb *p) { return (int)psb_headroom(p); }

int yarx_psb_tailroom(const psb *p) { return (int)psb_tailroom(p); }

int yarx_psb_single(const psb *p) { return p->next == nullptr; }

uint8_t *yarx_psb_push(psb *p, int n)
{
    if (!p)
        return psb_fail(EINVAL);
    if (n < 0 || psb_headroom(p) < (size_t)n)
        return psb_fail(ENOSPC);
    p->data -= n;
    p->len += (size_t)n;
    return psb_ret(p->data);
}

uint8_t *yarx_psb_put(psb *p, unsigned int n)
{
    if (!p)
        return psb_fail(EINVAL);
    if (psb_tailroom(p) < n)
        return psb_fail(ENOSPC);
    uint8_t *old_tail = psb_tail(p);
    p->len += n;
    return psb_ret(old_tail);
}

uint8_t *yarx_psb_pull(psb *p, unsigned int n)
{
    if (!p)
        return psb_fail(EINVAL);
    if (p->len < n)
        return psb_fail(ENOSPC);
    p->data += n;
    p->len -= n;
    return psb_ret(p->data);
}

uint8_t *yarx_psb_get(psb *p, unsigned int n)
{
    if (!p)
        return psb_fail(EINVAL);
    if (p->len < n)
        return psb_fail(ENOSPC);
    uint8_t *old_data = p->data;
    p->data += n;
    p->len -= n;
    return psb_ret(old_data);
}

uint8_t *yarx_psb_peek(psb *p, unsigned int n)
{
    if (!p)
        return psb_fail(EINVAL);
    if (p->len < n)
        return psb_fail(ENOSPC);
    return psb_ret(p->data);
}

int yarx_psb_reserve(psb *p, unsigned int n)
{
    if (!p)
        return (int)err_ret(-EINVAL);
    if (p->len)
        return (int)err_ret(-EPERM);
    if (psb_tailroom(p) < n)
        return (int)err_ret(-ENOSPC);
    p->data += n;
    return 0;
}
