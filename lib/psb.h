// Packet buffers: the internal operations behind the yarx_psb_ exports, for
// code of the library that builds a message in a chain (results are internal
// values: a negated error number or an error-coded pointer; the error cell is
// never touched).
//
// Invariants of a psb (between calls):
//  - buf <= data and data + len <= buf + size; buf and data are NULL exactly
//    when size is 0.
//  - size stays below PSB_MAX_SIZE, so headroom, tailroom and the 32-bit
//    counts of the window moves fit.
//  - The record is always the library's (yarx_malloc). The buffer is freed
//    with the record unless PSB_USER_BUF is set; attaching a buffer keeps the
//    flag, so a buffer attached to a library psb becomes the library's.
// A chain is used by one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yarx.h"

#define PSB_USER_BUF YARX_PSB_USER_BUF
// Largest buffer the library allocates itself.
#define PSB_MAX_ALLOC ((size_t)256 << 20)
// Every buffer is smaller than this (2 GiB).
#define PSB_MAX_SIZE ((size_t)1 << 31)
// Size of each buffer a write adds at the end of a chain.
#define PSB_CHUNK 4096

static inline size_t psb_headroom(const psb *p) { return (size_t)(p->data - p->buf); }
static inline size_t psb_tailroom(const psb *p) { return (size_t)(p->buf + p->size - p->data) - p->len; }
static inline uint8_t *psb_tail(const psb *p) { return p->data + p->len; }

// A new, empty psb with a library buffer of size bytes (none for 0);
// -E2BIG above PSB_MAX_ALLOC, -ENOMEM. A failure leaves nothing allocated.
psb *__psb_alloc(size_t size);
// A new, empty psb over the host's buffer; -EINVAL for a NULL buf with a
// size, -E2BIG at PSB_MAX_SIZE or more, -ENOMEM.
psb *__psb_alloc_user(void *buf, size_t size);
// Frees one psb, with its buffer unless that is the host's.
void __psb_free(psb *p);
// Frees every psb from p on; NULL does nothing.
void __psb_free_list(psb *p);
// Puts buf in place of the buffer, empty, and frees the old one when it is
// the library's and is not kept (buf is that same buffer with a size): 0;
// -EINVAL for a NULL p, or for buf and size -EINVAL, -E2BIG as
// __psb_alloc_user gives them, with nothing changed.
int __psb_attach_buf(psb *p, void *buf, size_t size);
// Frees the buffer unless it is the host's; the psb is left without one.
// NULL does nothing.
void __psb_detach_buf(psb *p);

// Payload bytes from p to the end of the chain; 0 for NULL.
size_t __psb_total_len(const psb *p);
// Empties every psb from p on, all room behind the payload.
void __psb_reset(psb *p);
// Takes up to n payload bytes along the chain into dst: the count (0 for a
// NULL p), or -EINVAL for a NULL dst with n above 0. Emptied psbs stay.
intptr_t __psb_read(psb *p, void *dst, size_t n);
// Appends n bytes behind the payload along the chain, then in 4096-byte
// library psbs linked at its end: n, a short count when memory ran out after
// some bytes, -ENOMEM before any; -EINVAL for a NULL p, or a NULL src with
// n above 0.
intptr_t __psb_write(psb *p, const void *src, size_t n);
// Overwrites n bytes at offset off of the chain's buffers taken as one run
// (payload bounds play no part): 1 when all were written, 0 when the chain
// ended first (what fitted is written; 0 for a NULL p); 1 for n = 0;
// -EINVAL for a NULL src.
int __psb_modify(psb *p, size_t off, const void *src, size_t n);
