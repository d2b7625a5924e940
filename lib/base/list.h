// The intrusive doubly linked list: circular, with the head as sentinel.
// A node taken out of a list carries the unlinked marks (next 0x100101,
// prev 0x200203), so "is it linked?" is one load.
#pragma once

#include <cstddef>

struct list_head {
    list_head *next;
    list_head *prev;
};

// The marks themselves, for lists of other node types (the timers' armed list).
#define UNLINKED_NEXT_MARK 0x100101u
#define UNLINKED_PREV_MARK 0x200203u
#define LIST_UNLINKED_NEXT ((list_head *)UNLINKED_NEXT_MARK)
#define LIST_UNLINKED_PREV ((list_head *)UNLINKED_PREV_MARK)

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define list_entry(ptr, type, member) container_of(ptr, type, member)

static inline void list_init(list_head *h) { h->next = h->prev = h; }
static inline bool list_empty(const list_head *h) { return h->next == h; }
static inline bool list_linked(const list_head *n) { return n->next != LIST_UNLINKED_NEXT; }

static inline void list_mark_unlinked(list_head *n)
{
    n->next = LIST_UNLINKED_NEXT;
    n->prev = LIST_UNLINKED_PREV;
}

static inline void list_insert(list_head *n, list_head *prev, list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

static inline void list_add(list_head *n, list_head *h) { list_insert(n, h, h->next); }
static inline void list_add_tail(list_head *n, list_head *h) { list_insert(n, h->prev, h); }

static inline void list_del(list_head *n)
{
    n->next->prev = n->prev;
    n->prev->next = n->next;
    list_mark_unlinked(n);
}

// Moves every node of from to the tail of to; from becomes empty.
static inline void list_splice_tail_init(list_head *from, list_head *to)
{
    if (list_empty(from))
        return;
    list_head *first = from->next, *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    list_init(from);
}

#define list_for_each(pos, head) for (list_head *pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
    for (list_head *pos = (head)->next, *n = pos->next; pos != (head); pos = n, n = pos->next)
