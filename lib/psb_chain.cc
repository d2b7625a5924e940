// Packet buffer chains: the walks along next that free, measure, empty, read,
// append to and overwrite a message. Each byte is copied once; a chain grows
// by linking new 4096-byte buffers, never by moving what it holds.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/err.h"
#include "lib/psb.h"

namespace {

// Appends what fits of the n bytes at *src behind p's payload; advances *src.
size_t psb_fill(psb *p, const uint8_t **src, size_t n)
{
    size_t m = std::min(n, psb_tailroom(p));
    if (m) {
        memcpy(psb_tail(p), *src, m);
        p->len += m;
        *src += m;
    }
    return m;
}

// The psb after p, a new library one linked there when p ends the chain;
// NULL when memory is short.
psb *psb_next_or_new(psb *p)
{
    if (!p->next) {
        psb *q = __psb_alloc(PSB_CHUNK);
        if (err_in_window((intptr_t)q))
            return nullptr;
        p->next = q;
    }
    return p->next;
}

} // namespace

void __psb_free_list(psb *p)
{
    while (p) {
        psb *next = p->next;
        __psb_free(p);
        p = next;
    }
}

size_t __psb_total_len(const psb *p)
{
    size_t total = 0;
    for (; p; p = p->next)
        total += p->len;
    return total;
}

void __psb_reset(psb *p)
{
    for (; p; p = p->next) {
        p->data = p->buf;
        p->len = 0;
    }
}

intptr_t __psb_read(psb *p, void *dst, size_t n)
{
    if (!p)
        return 0;
    if (!dst && n)
        return -EINVAL;
    uint8_t *d = (uint8_t *)dst;
    size_t left = n;
    for (; p && left; p = p->next) {
        size_t m = std::min(left, p->len);
        if (!m)
            continue;
        memcpy(d, p->data, m);
        p->data += m;
        p->len -= m;
        d += m;
        left -= m;
    }
    return (intptr_t)(n - left);
}

intptr_t __psb_write(psb *p, const void *src, size_t n)
{
    if (!p || (!src && n))
        return -EINVAL;
    const uint8_t *s = (const uint8_t *)src;
    size_t left = n - psb_fill(p, &s, n);
    while (left) {
        if (!(p = psb_next_or_new(p)))
            return left == n ? -ENOMEM : (intptr_t)(n - left);
        left -= psb_fill(p, &s, left);
    }
    return (intptr_t)n;
}

int __psb_modify(psb *p, size_t off, const void *src, size_t n)
{
    if (!n)
        return 1;
    if (!p)
        return 0;
    if (!src)
        return -EINVAL;
    const uint8_t *s = (const uint8_t *)src;
    for (; p; p = p->next) {
        if (off >= p->size) {
            off -= p->size;
            continue;
        }
        size_t m = std::min(n, p->size - off);
        memcpy(p->buf + off, s, m);
        s += m;
        n -= m;
        off = 0;
        if (!n)
            return 1;
    }
    return 0;
}

void yarx_free_psb_list(psb *p) { __psb_free_list(p); }

size_t yarx_psb_total_len(const psb *p) { return __psb_total_len(p); }

void yarx_psb_reset(psb *p) { __psb_reset(p); }

size_t yarx_psb_read(psb *p, void *dst, size_t n) { return (size_t)err_ret(__psb_read(p, dst, n)); }

intptr_t yarx_psb_write(psb *p, const void *src, size_t n) { return err_ret(__psb_write(p, src, n)); }

int yarx_psb_modify(psb *p, size_t off, const void *src, size_t n)
{
    return (int)err_ret(__psb_modify(p, off, src, n));
}
