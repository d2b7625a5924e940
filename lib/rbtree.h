// The intrusive red-black tree behind every keyed table of the library.
//
// The tree allocates nothing and locks nothing: elements embed an rb_node and
// their owners serialise access. Ordering comes from the comparator stored in
// the root (see rb_cmp_func in yarx.h).
//
// Invariants of a tree (between calls):
//  - parent_color holds the parent pointer with two flag bits below it:
//    bit 0 is the colour (1 black, 0 red); bit 1 belongs to the element's
//    owner, is never set by the tree and is kept on every change of the
//    parent and of the colour. Nodes are at least 4-byte aligned.
//  - The root's parent is NULL and the root is black; a red node has no red
//    child; every path from a node down to an empty link has the same number
//    of black nodes.
//  - An in-order walk (left, node, right) is ascending; equal keys stay in
//    insertion order because a new node goes after all equal ones.
//  - root->count is the number of linked nodes; only __rb_insert_fixup (+1)
//    and __rb_erase (-1) change it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/list.h"
#include "yarx.h"

#define RB_RED ((uintptr_t)0)
#define RB_BLACK ((uintptr_t)1)
#define RB_COLOR_MASK ((uintptr_t)1)
#define RB_OWNER_BIT ((uintptr_t)2)
#define RB_FLAG_MASK ((uintptr_t)3)

#define rb_entry(ptr, type, member) container_of(ptr, type, member)

static inline rb_node *rb_parent(const rb_node *n) { return (rb_node *)(n->parent_color & ~RB_FLAG_MASK); }
static inline bool rb_is_black(const rb_node *n) { return n->parent_color & RB_BLACK; }
static inline bool rb_is_red(const rb_node *n) { return !rb_is_black(n); }
static inline void rb_set_black(rb_node *n) { n->parent_color |= RB_BLACK; }
static inline void rb_set_red(rb_node *n) { n->parent_color &= ~RB_COLOR_MASK; }

// Changes the parent, keeping both flag bits.
static inline void rb_set_parent(rb_node *n, rb_node *p)
{
    n->parent_color = (uintptr_t)p | (n->parent_color & RB_FLAG_MASK);
}

// Changes parent and colour, keeping the owner's bit.
static inline void rb_set_parent_color(rb_node *n, rb_node *p, uintptr_t color)
{
    n->parent_color = (uintptr_t)p | (n->parent_color & RB_OWNER_BIT) | color;
}

// Links n as a red leaf at *link below parent, ready for __rb_insert_fixup;
// for callers that find the place by their own descent.
static inline void rb_link_node(rb_node *n, rb_node *parent, rb_node **link)
{
    rb_set_parent_color(n, parent, RB_RED);
    n->left = n->right = nullptr;
    *link = n;
}

// Rebalances after node was linked as a red leaf (see rb_link_node); makes
// the root black and counts the node.
void __rb_insert_fixup(rb_node *node, rb_root *root);
// Unlinks a node of this tree and rebalances; the node's own words are left
// as they were.
void __rb_erase(rb_node *node, rb_root *root);

rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
// In-order neighbours; NULL at either end and for a node whose parent word
// points at itself (marked as outside any tree).
rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);
// Post-order iteration: every node comes after both its subtrees, and
// rb_next_postorder reads nothing of a node but its parent link, so the
// caller may free a node once it has its successor.
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);
// Puts new_node in victim's place (new_node gets a copy of victim's words);
// the count is unchanged.
void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root);
