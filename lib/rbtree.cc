// The red-black tree: descent, insertion and erase rebalancing, walks.
#include "lib/rbtree.h"

#include <cstdarg>

namespace {

// On x86-64 a va_list parameter is a pointer to the caller's state, so a
// comparator that consumes it would advance the key for every later node.
// Each call gets its own copy.
inline int rb_call_cmp(rb_cmp_func cmp, rb_node *node, rb_node *other, va_list args)
{
    va_list ap;
    va_copy(ap, args);
    int r = cmp(node, other, ap);
    va_end(ap);
    return r;
}

// Points the link that held old_child (in parent, or the root) at new_child.
inline void rb_change_child(rb_node *old_child, rb_node *new_child, rb_node *parent, rb_root *root)
{
    // new_child may be null, as when a leaf is erased; its own parent word is left to the caller.
    if (!parent)
        root->node = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
}

// Rotations keep every colour; only links and parents move.
void rb_rotate_left(rb_node *x, rb_root *root)
{
    // x must have a right child. With x = 10, y = 20 and 15 to the left of 20, y takes x's place
    // and 15 becomes the right child of 10, so the in-order sequence is unchanged.
    rb_node *y = x->right;
    rb_node *parent = rb_parent(x);
    x->right = y->left;
    if (y->left)
        rb_set_parent(y->left, x);
    y->left = x;
    rb_set_parent(y, parent);
    rb_change_child(x, y, parent, root);
    rb_set_parent(x, y);
}

void rb_rotate_right(rb_node *x, rb_root *root)
{
    // Here x must have a left child; the subtree whose keys lie between y and x changes hands.
    rb_node *y = x->left;
    rb_node *parent = rb_parent(x);
    x->left = y->right;
    if (y->right)
        rb_set_parent(y->right, x);
    y->right = x;
    rb_set_parent(y, parent);
    rb_change_child(x, y, parent, root);
    rb_set_parent(x, y);
}

inline bool rb_is_black_or_null(const rb_node *n) { return !n || rb_is_black(n); }

// Restores the black heights after a black node left the subtree at x (NULL
// for an empty link), whose parent is parent.
//
// Loop invariant: every path through x has one black node fewer than the
// other paths of the tree ("x is doubly black"); everything else holds. The
// sibling w exists and is not null, since its side has at least one black
// node more. Case 1 turns a red sibling into a black one; case 2 moves the
// missing black up a level; cases 3 and 4 end the loop with one rotation
// (case 3 first makes w's far child red).
void rb_erase_fixup(rb_node *x, rb_node *parent, rb_root *root)
{
    // x heads a subtree that is one black node short. A red x ends the loop because painting it
    // black makes up the loss; at the root every path is short by the same one, so the heights
    // agree again.
    while (x != root->node && rb_is_black_or_null(x)) {
        if (x == parent->left) {
            // w is not null: x's side lacks one black node, so the sibling's side must hold at
            // least one.
            rb_node *w = parent->right;
            // Case 1: red sibling. Rotate it above parent; the new sibling is black.
            if (rb_is_red(w)) {
                // A red sibling is rotated above parent; its former child, which is black, becomes
                // the new sibling, and the cases below can apply.
                rb_set_black(w);
                rb_set_red(parent);
                rb_rotate_left(parent, root);
                w = parent->right;
            }
            // Case 2: black sibling with black children. Paint it red: parent is now short.
            if (rb_is_black_or_null(w->left) && rb_is_black_or_null(w->right)) {
                // Painting w red shortens its side as well, so the shortage moves up to parent. If
                // parent is red, the loop ends there and parent turns black.
                rb_set_red(w);
                x = parent;
                parent = rb_parent(x);
                continue;
            }
            // Case 3: only the near child is red. Rotate it above w: now the far child is red.
            if (rb_is_black_or_null(w->right)) {
                // Only the near nephew is red. This rotation moves the red to the far side, where
                // the final rotation needs it.
                rb_set_black(w->left);
                rb_set_red(w);
                rb_rotate_right(w, root);
                w = parent->right;
            }
            // Case 4: the far child is red. w takes parent's place and colour; x's side gains a black.
            w->parent_color = (w->parent_color & ~RB_COLOR_MASK) | (parent->parent_color & RB_COLOR_MASK);
            rb_set_black(parent);
            rb_set_black(w->right);
            rb_rotate_left(parent, root);
        } else {
            // The mirror image: cases 1 to 4 with left and right exchanged.
            rb_node *w = parent->left;
            if (rb_is_red(w)) {
                rb_set_black(w);
                rb_set_red(parent);
                rb_rotate_right(parent, root);
                w = parent->left;
            }
            if (rb_is_black_or_null(w->left) && rb_is_black_or_null(w->right)) {
                rb_set_red(w);
                x = parent;
                parent = rb_parent(x);
                continue;
            }
            if (rb_is_black_or_null(w->left)) {
                rb_set_black(w->right);
                rb_set_red(w);
                rb_rotate_left(w, root);
                w = parent->left;
            }
            w->parent_color = (w->parent_color & ~RB_COLOR_MASK) | (parent->parent_color & RB_COLOR_MASK);
            rb_set_black(parent);
            rb_set_black(w->left);
            rb_rotate_right(parent, root);
        }
        // No path is short any more; with x at the root, the last step paints the root and not an
        // inner node.
        x = root->node;
        break;
    }
    if (x)
        rb_set_black(x);
}

// The descent of insert and link search: greater goes left, anything else
// right, so a new node lands after every equal one.
rb_node **rb_descend(rb_root *root, rb_node **parent_out, rb_node **prev_out, rb_node **next_out,
                     rb_node *other, va_list args)
{
    // With 20 at the root, 10 and 30 below it, and 25 sought: 20 is not greater and becomes prev,
    // 30 is greater and becomes next, and the result is the empty left link of 30. An empty tree
    // gives the root link, with parent, prev and next null.
    rb_node **link = &root->node;
    rb_node *parent = nullptr, *prev = nullptr, *next = nullptr;
    while (*link) {
        parent = *link;
        if (rb_call_cmp(root->cmp, parent, other, args) > 0) {
            next = parent;
            link = &parent->left;
        } else {
            prev = parent;
            link = &parent->right;
        }
    }
    if (parent_out)
        *parent_out = parent;
    if (prev_out)
        *prev_out = prev;
    if (next_out)
        *next_out = next;
    return link;
}

// Walks recurse into one child and loop along the other; a non-zero result
// unwinds the whole walk.
int rb_walk_dlr(rb_node *n, rb_walk_func fn, void *arg)
{
    // n->right is read after fn returns, so unlike in rb_walk_lrd the callback must not free n.
    for (; n; n = n->right) {
        if (fn(n, arg) || (n->left && rb_walk_dlr(n->left, fn, arg)))
            return 1;
    }
    return 0;
}

int rb_walk_ldr(rb_node *n, rb_walk_func fn, void *arg)
{
    // The callback runs before the step to n->right, so n has to outlive it here too.
    for (; n; n = n->right) {
        if ((n->left && rb_walk_ldr(n->left, fn, arg)) || fn(n, arg))
            return 1;
    }
    return 0;
}

int rb_walk_rdl(rb_node *n, rb_walk_func fn, void *arg)
{
    // Descending order: the right subtree, then n, then the step to n->left, which again needs n
    // intact after its callback.
    for (; n; n = n->left) {
        if ((n->right && rb_walk_rdl(n->right, fn, arg)) || fn(n, arg))
            return 1;
    }
    return 0;
}

// The callback may free n: nothing of it is read afterwards.
int rb_walk_lrd(rb_node *n, rb_walk_func fn, void *arg)
{
    if (n->left && rb_walk_lrd(n->left, fn, arg))
        return 1;
    if (n->right && rb_walk_lrd(n->right, fn, arg))
        return 1;
    return fn(n, arg) != 0;
}

rb_node *rb_leftmost(rb_node *n)
{
    while (n->left)
        n = n->left;
    return n;
}

rb_node *rb_rightmost(rb_node *n)
{
    while (n->right)
        n = n->right;
    return n;
}

// Goes left while possible, else right, down to a leaf.
rb_node *rb_leftdeepest(rb_node *n)
{
    // The result is the first node of the subtree in post-order. Stopping at the leftmost node
    // would be wrong, since its right child, if it has one, comes before it.
    for (;;) {
        if (n->left)
            n = n->left;
        else if (n->right)
            n = n->right;
        else
            return n;
    }
}

} // namespace

// Restores the colours after node was linked in red.
//
// Loop invariant: node is red, and the only rule broken is "no red node has a
// red parent", between node and its parent. Case 1 (red uncle) pushes the
// red up two levels; cases 2 and 3 end the loop with one or two rotations
// (case 2 first turns an inner node into an outer one).
void __rb_insert_fixup(rb_node *node, rb_root *root)
{
    rb_node *parent;
    // node is red, so only a red parent breaks a rule. Inserting 10, 20, 30 puts 30 under a red 20
    // with no uncle: 20 turns black, 10 turns red, and a left rotation puts 20 on top.
    while ((parent = rb_parent(node)) && rb_is_red(parent)) {
        // A red parent is never the root, so the grandparent exists.
        rb_node *gparent = rb_parent(parent);
        if (parent == gparent->left) {
            rb_node *uncle = gparent->right;
            // Case 1: red uncle. Recolour; the grandparent may now break the rule.
            if (uncle && rb_is_red(uncle)) {
                // Blackening both parent and uncle while reddening gparent keeps every path's
                // black count, but gparent may now clash with its own parent, so the loop goes on
                // from there.
                rb_set_black(uncle);
                rb_set_black(parent);
                rb_set_red(gparent);
                node = gparent;
                continue;
            }
            // Case 2: node is an inner child. Rotate it outward, then case 3.
            if (node == parent->right) {
                // An inner grandchild is first rotated outward; otherwise the rotation of gparent
                // would carry it across and leave two reds in a row. node and parent swap roles.
                rb_rotate_left(parent, root);
                node = parent;
                parent = rb_parent(node);
            }
            // Case 3: node is an outer child. Rotate parent above the grandparent.
            rb_set_black(parent);
            rb_set_red(gparent);
            rb_rotate_right(gparent, root);
        } else {
            // The mirror image: cases 1 to 3 with left and right exchanged.
            rb_node *uncle = gparent->left;
            if (uncle && rb_is_red(uncle)) {
                rb_set_black(uncle);
                rb_set_black(parent);
                rb_set_red(gparent);
                node = gparent;
                continue;
            }
            if (node == parent->left) {
                rb_rotate_right(parent, root);
                node = parent;
                parent = rb_parent(node);
            }
            rb_set_black(parent);
            rb_set_red(gparent);
            rb_rotate_left(gparent, root);
        }
        break;
    }
    // A first node arrives red, and the recolouring above may have turned the root red.
    rb_set_black(root->node);
    root->count++;
}

void __rb_erase(rb_node *node, rb_root *root)
{
    // child may be null and then cannot name its parent, so the fixup needs parent tracked
    // separately.
    rb_node *child, *parent;
    bool black_removed;

    if (!node->left || !node->right) {
        child = node->left ? node->left : node->right;
        parent = rb_parent(node);
        black_removed = rb_is_black(node);
        if (child)
            rb_set_parent(child, parent);
        rb_change_child(node, child, parent, root);
    } else {
        // The in-order successor takes the node's place; its own right child
        // takes the successor's old place.
        rb_node *succ = rb_leftmost(node->right);
        // The successor takes over node's colour, so the colour lost to the tree is the one at the
        // successor's old place.
        black_removed = rb_is_black(succ);
        child = succ->right;
        // When the successor is node's own right child it keeps its right subtree, and the gap
        // lies directly below it.
        if (succ == node->right) {
            parent = succ;
        } else {
            parent = rb_parent(succ);
            parent->left = child;
            if (child)
                rb_set_parent(child, parent);
            succ->right = node->right;
            rb_set_parent(node->right, succ);
        }
        succ->left = node->left;
        rb_set_parent(node->left, succ);
        rb_change_child(node, succ, rb_parent(node), root);
        // Parent and colour of the erased node, the successor's own owner bit.
        succ->parent_color = (node->parent_color & ~RB_OWNER_BIT) | (succ->parent_color & RB_OWNER_BIT);
    }
    root->count--;
    // Taking out a red node leaves every black count as it was.
    if (black_removed)
        rb_erase_fixup(child, parent, root);
}

rb_node *rb_first(const rb_root *root) { return root->node ? rb_leftmost(root->node) : nullptr; }

rb_node *rb_last(const rb_root *root) { return root->node ? rb_rightmost(root->node) : nullptr; }

rb_node *rb_next(const rb_node *node)
{
    if (rb_parent(node) == node)
        return nullptr;
    if (node->right)
        return rb_leftmost(node->right);
    rb_node *parent;
    // Climbing from a right child reaches a node that sorts earlier; the first climb from a left
    // child reaches the successor. Passing the root means node was the last, and gives null.
    while ((parent = rb_parent(node)) && node == parent->right)
        node = parent;
    return parent;
}

rb_node *rb_prev(const rb_node *node)
{
    if (rb_parent(node) == node)
        return nullptr;
    if (node->left)
        return rb_rightmost(node->left);
    rb_node *parent;
    // The mirror climb: the first step up from a right child reaches the predecessor.
    while ((parent = rb_parent(node)) && node == parent->left)
        node = parent;
    return parent;
}

rb_node *rb_first_postorder(const rb_root *root) { return root->node ? rb_leftdeepest(root->node) : nullptr; }

rb_node *rb_next_postorder(const rb_node *node)
{
    if (!node)
        return nullptr;
    rb_node *parent = rb_parent(node);
    // After a left child comes the whole right subtree, beginning with its own first post-order
    // node. After a right child, or without a right sibling, comes the parent.
    if (parent && node == parent->left && parent->right)
        return rb_leftdeepest(parent->right);
    return parent;
}

void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root)
{
    // No key is compared, so new_node must sort exactly where victim did.
    rb_change_child(victim, new_node, rb_parent(victim), root);
    if (victim->left)
        rb_set_parent(victim->left, new_node);
    if (victim->right)
        rb_set_parent(victim->right, new_node);
    *new_node = *victim;
}

void yarx_rb_root_init(rb_root *root, rb_cmp_func cmp)
{
    root->node = nullptr;
    root->cmp = cmp;
    root->count = 0;
}

void yarx_rb_insert_node(rb_root *root, rb_node *node, ...)
{
    va_list args;
    va_start(args, node);
    rb_node *parent;
    rb_node **link = rb_descend(root, &parent, nullptr, nullptr, node, args);
    va_end(args);
    rb_link_node(node, parent, link);
    __rb_insert_fixup(node, root);
}

rb_node *yarx_vfind_rb_node(rb_root *root, rb_node *other, va_list args)
{
    rb_node *n = root->node;
    while (n) {
        // The tree's node is the first argument, so a negative result means the sought key is
        // larger. Among equal keys the one met first on the way down is returned, not necessarily
        // the oldest.
        int r = rb_call_cmp(root->cmp, n, other, args);
        if (r == 0)
            return n;
        n = r < 0 ? n->right : n->left;
    }
    return nullptr;
}

rb_node *yarx_find_rb_node(rb_root *root, rb_node *other, ...)
{
    va_list args;
    va_start(args, other);
    rb_node *n = yarx_vfind_rb_node(root, other, args);
    va_end(args);
    return n;
}

rb_node *yarx_rb_remove(rb_root *root, rb_node *other, ...)
{
    va_list args;
    va_start(args, other);
    rb_node *n = yarx_vfind_rb_node(root, other, args);
    va_end(args);
    // At most one node is unlinked, the one the lookup stopped at. It is returned so the caller
    // can dispose of it; null means no match and an unchanged tree.
    if (n)
        __rb_erase(n, root);
    return n;
}

// No lookup is made: node must already be linked under this root.
void yarx_rb_erase(rb_root *root, rb_node *node) { __rb_erase(node, root); }

rb_node **yarx_vfind_rb_links(rb_root *root, rb_node **parent, rb_node **prev, rb_node **next, rb_node *other,
                              va_list args)
{
    return rb_descend(root, parent, prev, next, other, args);
}

rb_node **yarx_find_rb_links(rb_root *root, rb_node **parent, rb_node **prev, rb_node **next, rb_node *other, ...)
{
    va_list args;
    va_start(args, other);
    // The link stays good only until the tree changes. To insert there, pass it with parent to
    // rb_link_node and then call __rb_insert_fixup.
    rb_node **link = rb_descend(root, parent, prev, next, other, args);
    va_end(args);
    return link;
}

// The walk's result is dropped, so a callback that stops early has to report it through arg.
void yarx_rb_traverse_dlr(rb_root *root, rb_walk_func fn, void *arg) { rb_walk_dlr(root->node, fn, arg); }

void yarx_rb_traverse_ldr(rb_root *root, rb_walk_func fn, void *arg) { rb_walk_ldr(root->node, fn, arg); }

void yarx_rb_traverse_lrd(rb_root *root, rb_walk_func fn, void *arg)
{
    // rb_walk_lrd reads n->left without a null test, so an empty tree must be kept out here.
    if (root->node)
        rb_walk_lrd(root->node, fn, arg);
}

void yarx_rb_traverse_rdl(rb_root *root, rb_walk_func fn, void *arg) { rb_walk_rdl(root->node, fn, arg); }
