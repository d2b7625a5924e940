/*
 * Tests a red-black tree whose nodes are embedded in the caller's records, so the tree links items
 * but does not own them. Comparators take the key from a second node or from a variable argument
 * list, and both routes are covered. A random stress run mirrors its changes in a multiset and
 * compares the whole structure with it after every step. Smaller fixtures pin down lookup, link
 * search, replacement and walks. Items must keep their addresses while linked, so they are held by
 * pointer or in a vector sized once before the first insert.
 */
#include "lib/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

// The node sits behind other fields, as in the timer record.
struct Item {
    int key = 0;
    uint64_t seq = 0;
    bool owner_bit = false;
    rb_node node{};
};

// Steps back from the embedded node to its Item, so it is valid only for nodes that sit inside
// one.
Item *item_of(rb_node *n) { return rb_entry(n, Item, node); }

// Key from other when given, else from the argument list.
int cmp_key(rb_node *node, rb_node *other, va_list args)
{
    int key = other ? item_of(other)->key : va_arg(args, int);
    int mine = item_of(node)->key;
    // The difference of two comparisons gives -1, 0 or 1 without the overflow that mine - key
    // could have. For mine 3 and key 5 it is 0 - 1 = -1.
    return (mine > key) - (mine < key);
}

// Key always from the argument list, even on insert.
int cmp_args_only(rb_node *node, rb_node *, va_list args)
{
    // With this comparator an insert must pass the key as a trailing argument as well, since the
    // second node is ignored.
    int key = va_arg(args, int);
    int mine = item_of(node)->key;
    return (mine > key) - (mine < key);
}

// Never reset by the comparator, so a test must clear it before counting.
int g_cmp_calls;
int cmp_counting(rb_node *node, rb_node *other, va_list args)
{
    g_cmp_calls++;
    return cmp_key(node, other, args);
}

std::vector<int> keys_ldr(rb_root *root)
{
    std::vector<int> out;
    // The callback is a plain function pointer and cannot capture, so the output vector travels
    // through the void pointer. Returning 0 keeps the walk going.
    yarx_rb_traverse_ldr(
        root, [](rb_node *n, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(item_of(n)->key); return 0; },
        &out);
    return out;
}

std::vector<rb_node *> collect(void (*walk)(rb_root *, rb_walk_func, void *), rb_root *root)
{
    std::vector<rb_node *> out;
    walk(
        root, [](rb_node *n, void *arg) { static_cast<std::vector<rb_node *> *>(arg)->push_back(n); return 0; },
        &out);
    return out;
}

// Checks every red-black invariant and the links; fills the in-order list.
// Returns the black height of the subtree, or -1 after a failure.
int check_subtree(rb_node *n, rb_node *parent, std::vector<rb_node *> &inorder, std::string &err)
{
    // An empty subtree counts as one black level. A red leaf therefore also returns 1, and only
    // black nodes raise the height.
    if (!n)
        return 1;
    if (rb_parent(n) != parent) {
        err = "wrong parent link at key " + std::to_string(item_of(n)->key);
        return -1;
    }
    // The owner's bit shares a word with the parent link and the colour, which rebalancing
    // rewrites. The copy in the Item shows whether the bit survived.
    if (bool(n->parent_color & RB_OWNER_BIT) != item_of(n)->owner_bit) {
        err = "owner bit changed at key " + std::to_string(item_of(n)->key);
        return -1;
    }
    if (rb_is_red(n) && ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right)))) {
        err = "red node with a red child at key " + std::to_string(item_of(n)->key);
        return -1;
    }
    // A failure below is passed straight up, so err keeps the text of the first one found and
    // inorder is left incomplete.
    int lh = check_subtree(n->left, n, inorder, err);
    if (lh < 0)
        return -1;
    // Appending between the two recursive calls is what puts the list in key order.
    inorder.push_back(n);
    int rh = check_subtree(n->right, n, inorder, err);
    if (rh < 0)
        return -1;
    if (lh != rh) {
        err = "unequal black heights at key " + std::to_string(item_of(n)->key);
        return -1;
    }
    return lh + rb_is_black(n);
}

using Model = std::multiset<std::pair<int, uint64_t>>;

::testing::AssertionResult tree_matches(rb_root *root, const Model &model)
{
    std::vector<rb_node *> inorder;
    std::string err;
    if (root->node && !rb_is_black(root->node))
        return ::testing::AssertionFailure() << "red root";
    if (check_subtree(root->node, nullptr, inorder, err) < 0)
        return ::testing::AssertionFailure() << err;
    // Three counts must agree: the root's counter, the nodes reached and the model's size. This
    // has to come before the loop below, which advances a model iterator once per node and would
    // otherwise run past the end.
    if (root->count != (int64_t)model.size() || inorder.size() != model.size())
        return ::testing::AssertionFailure()
               << "count " << root->count << ", nodes " << inorder.size() << ", model " << model.size();
    // Sorted by key, equal keys in insertion order, exactly the model's nodes.
    auto it = model.begin();
    // The model sorts by key and then by seq. Since seq rises with each new item, equal keys are
    // expected in insertion order.
    for (rb_node *n : inorder) {
        if (item_of(n)->key != it->first || item_of(n)->seq != it->second)
            return ::testing::AssertionFailure() << "in-order walk differs from the model";
        ++it;
    }
    // The iteration helpers and the walks agree with the structure.
    std::vector<rb_node *> fwd, back, post;
    for (rb_node *n = rb_first(root); n; n = rb_next(n))
        fwd.push_back(n);
    for (rb_node *n = rb_last(root); n; n = rb_prev(n))
        back.push_back(n);
    for (rb_node *n = rb_first_postorder(root); n; n = rb_next_postorder(n))
        post.push_back(n);
    std::vector<rb_node *> rev(inorder.rbegin(), inorder.rend());
    if (fwd != inorder || collect(yarx_rb_traverse_ldr, root) != inorder)
        return ::testing::AssertionFailure() << "ascending iteration differs";
    if (back != rev || collect(yarx_rb_traverse_rdl, root) != rev)
        return ::testing::AssertionFailure() << "descending iteration differs";
    // The two post-order methods are compared only with each other and by length here. The RbWalk
    // tests check the order itself against a recursive walk.
    if (post != collect(yarx_rb_traverse_lrd, root) || post.size() != inorder.size())
        return ::testing::AssertionFailure() << "post-order iteration differs";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------

struct StressCase {
    // The seed fixes the random sequence, so a failing step can be reproduced.
    uint32_t seed;
    // Keys are drawn from 0 to key_range - 1. A range far below the number of steps forces
    // duplicates.
    int key_range;
    int steps;
};

class RbStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RbStress, InvariantsHoldAfterEveryStep)
{
    const StressCase c = GetParam();
    std::mt19937 rng(c.seed);
    // The modulo is taken unsigned, so the result lies in 0 to n - 1. n must be positive.
    auto rnd = [&](int n) { return (int)(rng() % (uint32_t)n); };

    rb_root root;
    yarx_rb_root_init(&root, cmp_key);
    Model model;
    // Owns every item until the test ends, erased ones included, so a node can still be read after
    // it has left the tree. The live list holds only the items now linked.
    std::vector<std::unique_ptr<Item>> store;
    std::vector<Item *> live;
    uint64_t seq = 0;

    auto new_item = [&](int key) {
        store.push_back(std::make_unique<Item>());
        Item *it = store.back().get();
        it->key = key;
        it->seq = seq++;
        // Every third item carries the owner's bit, so rebalancing meets nodes with and without it
        // side by side.
        it->owner_bit = it->seq % 3 == 0;
        // Garbage in the words the tree must overwrite, the owner's bit kept.
        it->node.parent_color = (uintptr_t)0xdead0 | (it->owner_bit ? RB_OWNER_BIT : 0) | RB_BLACK;
        it->node.left = it->node.right = reinterpret_cast<rb_node *>(0xbad0);
        return it;
    };
    auto forget = [&](Item *it) {
        // Finding the exact pair removes this item and not another with the same key. The item
        // must still be in the model, since erasing the end iterator is undefined.
        model.erase(model.find({it->key, it->seq}));
        live.erase(std::find(live.begin(), live.end(), it));
    };
    auto erase_checked = [&](Item *it, bool direct) {
        // Copied before the erase to show that the erased node keeps its old bytes, links
        // included. A failed ASSERT returns only from this lambda, before forget, so model and
        // live would still list the item.
        rb_node saved = it->node;
        if (direct)
            __rb_erase(&it->node, &root);
        else
            yarx_rb_erase(&root, &it->node);
        ASSERT_EQ(0, std::memcmp(&saved, &it->node, sizeof saved)) << "erase rewrote the erased node";
        forget(it);
    };

    for (int step = 0; step < c.steps; step++) {
        // The first half inserts in 65 of 100 steps on average and erases in 20, so the tree
        // grows. The second half inserts in 40 and erases in 45. Lookups with removal take 10 and
        // replacements 5 in both.
        bool growing = step < c.steps / 2;
        int op = rnd(100);
        // An empty live list always leads to an insert, so the branches that pick a random live
        // item never call rnd(0).
        if (live.empty() || op < (growing ? 55 : 30)) {
            Item *it = new_item(rnd(c.key_range));
            yarx_rb_insert_node(&root, &it->node);
            model.insert({it->key, it->seq});
            live.push_back(it);
        } else if (op < (growing ? 65 : 40)) {
            // Linked by the caller's own descent, as the timers do.
            Item *it = new_item(rnd(c.key_range));
            // link addresses the child slot to fill, not a node. In an empty tree it stays at
            // root.node and parent stays null.
            rb_node **link = &root.node, *parent = nullptr;
            while (*link) {
                parent = *link;
                // Equal keys go right, behind those already present, which is the order the model
                // expects.
                link = item_of(parent)->key <= it->key ? &parent->right : &parent->left;
            }
            // The node is first hung in the empty slot as a leaf and only then rebalanced. No line
            // here touches root.count, yet tree_matches checks it, so these calls must keep it
            // right themselves.
            rb_link_node(&it->node, parent, link);
            __rb_insert_fixup(&it->node, &root);
            model.insert({it->key, it->seq});
            live.push_back(it);
        } else if (op < 75) {
            erase_checked(live[rnd((int)live.size())], false);
        } else if (op < 85) {
            erase_checked(live[rnd((int)live.size())], true);
        } else if (op < 95) {
            // Lookup returns the first match on the path from the root.
            int key = rnd(c.key_range + 4) - 2;
            // The key reaches two below and two above the used range: for key_range 16 it runs
            // from -2 to 17, so misses at both ends occur.
            rb_node *found = yarx_find_rb_node(&root, nullptr, key);
            // seq is unsigned, so {key, 0} sorts before or equal to every pair with this key, and
            // lower_bound lands on the first of them if there is one.
            bool present = model.lower_bound({key, 0}) != model.end() && model.lower_bound({key, 0})->first == key;
            ASSERT_EQ(present, found != nullptr) << "key " << key;
            // Climbs from the match to the root before the removal below changes the links.
            for (rb_node *a = found ? rb_parent(found) : nullptr; a; a = rb_parent(a))
                ASSERT_NE(key, item_of(a)->key) << "an equal key nearer the root";
            int64_t before = root.count;
            // Removal by key must pick the very node that the lookup returned, not just one with
            // an equal key.
            ASSERT_EQ(found, yarx_rb_remove(&root, nullptr, key));
            if (found) {
                forget(item_of(found));
            } else {
                ASSERT_EQ(before, root.count);
            }
        } else {
            // Replace a node by a copy of its element: same key, same place.
            Item *victim = live[rnd((int)live.size())];
            Item *fresh = new_item(victim->key);
            // The fresh item takes over the victim's seq, so the pair in the model still describes
            // it and the model needs no change.
            fresh->seq = victim->seq;
            // Replacement carries over the victim's whole parent_color word, so the flag that
            // check_subtree compares must match the victim's and not the one new_item chose.
            fresh->owner_bit = victim->owner_bit;
            rb_replace_node(&victim->node, &fresh->node, &root);
            *std::find(live.begin(), live.end(), victim) = fresh;
        }
        ASSERT_TRUE(tree_matches(&root, model)) << "after step " << step << " (op " << op << ")";
    }
    // Draining node by node takes the tree through every smaller size down to empty.
    while (!live.empty()) {
        erase_checked(live.back(), false);
        ASSERT_TRUE(tree_matches(&root, model));
    }
    EXPECT_EQ(nullptr, root.node);
    EXPECT_EQ(0, root.count);
}

INSTANTIATE_TEST_SUITE_P(Rb, RbStress,
                         ::testing::Values(StressCase{1, 16, 3000},     // many duplicates
                                           StressCase{2, 1 << 20, 3000}, // mostly distinct
                                           StressCase{3, 200, 6000}));

// ---------------------------------------------------------------------------

// A small tree of Items kept in the fixture.
class RbTree : public ::testing::Test {
protected:
    void SetUp() override { yarx_rb_root_init(&root, cmp_key); }

    Item *add(int key)
    {
        // Held by pointer because the vector may reallocate as it grows, while the tree keeps the
        // address of each node.
        items.push_back(std::make_unique<Item>());
        Item *it = items.back().get();
        it->key = key;
        it->seq = items.size();
        yarx_rb_insert_node(&root, &it->node);
        return it;
    }

    rb_root root;
    std::vector<std::unique_ptr<Item>> items;
};

TEST_F(RbTree, EqualKeysKeepInsertionOrder)
{
    add(7);
    Item *a = add(5);
    // 3 below 5 below 7 puts two red nodes in a row, so a rotation lifts 5 to the root. The later
    // fives then go right of the root and left of 7, and must still come out after the first.
    add(3);
    Item *b = add(5);
    add(9);
    Item *c = add(5);
    std::vector<rb_node *> order = collect(yarx_rb_traverse_ldr, &root);
    std::vector<Item *> fives;
    for (rb_node *n : order)
        if (item_of(n)->key == 5)
            fives.push_back(item_of(n));
    EXPECT_EQ((std::vector<Item *>{a, b, c}), fives);
    EXPECT_EQ((std::vector<int>{3, 5, 5, 5, 7, 9}), keys_ldr(&root));
}

TEST_F(RbTree, LookupReturnsFirstMatchFromTheRoot)
{
    Item *first = add(20);
    add(10);
    add(30);
    Item *second = add(20); // goes right of the root, below 30
    ASSERT_EQ(&first->node, root.node);
    EXPECT_EQ(&first->node, yarx_find_rb_node(&root, nullptr, 20));
    EXPECT_EQ(&first->node, yarx_rb_remove(&root, nullptr, 20));
    // With the root match gone, the other 20 is the one left to find.
    EXPECT_EQ(&second->node, yarx_find_rb_node(&root, nullptr, 20));
    EXPECT_EQ(3, root.count);
}

TEST_F(RbTree, EmptyTreeCallsNoComparator)
{
    // Sets the root up again with the counting comparator in place of the one from SetUp.
    yarx_rb_root_init(&root, cmp_counting);
    g_cmp_calls = 0;
    EXPECT_EQ(nullptr, yarx_find_rb_node(&root, nullptr, 1));
    EXPECT_EQ(nullptr, yarx_rb_remove(&root, nullptr, 1));
    // A non-null start value, so that null afterwards proves the search wrote each output even in
    // an empty tree.
    rb_node *sentinel = reinterpret_cast<rb_node *>(0x10);
    rb_node *parent = sentinel, *prev = sentinel, *next = sentinel;
    EXPECT_EQ(&root.node, yarx_find_rb_links(&root, &parent, &prev, &next, nullptr, 1));
    EXPECT_EQ(nullptr, parent);
    EXPECT_EQ(nullptr, prev);
    EXPECT_EQ(nullptr, next);
    EXPECT_EQ(0, g_cmp_calls);
    EXPECT_EQ(0, root.count);
    EXPECT_EQ(nullptr, rb_first(&root));
    EXPECT_EQ(nullptr, rb_last(&root));
    EXPECT_EQ(nullptr, rb_first_postorder(&root));
    EXPECT_EQ(nullptr, rb_next_postorder(nullptr));
}

TEST_F(RbTree, RemoveOfMissingKeyChangesNothing)
{
    for (int k : {10, 20, 30, 40})
        add(k);
    EXPECT_EQ(nullptr, yarx_rb_remove(&root, nullptr, 25));
    EXPECT_EQ(4, root.count);
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40}), keys_ldr(&root));
}

TEST_F(RbTree, LinkSearchReportsNeighbours)
{
    // The third insert rotates 20 to the root with 10 and 30 below it, and the table relies on
    // that shape.
    Item *i10 = add(10), *i20 = add(20), *i30 = add(30);
    ASSERT_EQ(&i20->node, root.node);

    struct Case {
        int key;
        // The empty child slot where a node with this key would be attached. Key 20 goes right at
        // the equal root, then left at 30, so it ends in the left slot of 30 with 20 before it and
        // 30 after it.
        rb_node **link;
        Item *parent, *prev, *next;
    } cases[] = {
        {20, &i30->node.left, i30, i20, i30},  // equal key goes after 20
        {5, &i10->node.left, i10, nullptr, i10},
        {10, &i10->node.right, i10, i10, i20},
        {35, &i30->node.right, i30, i30, nullptr},
    };
    auto node_of = [](Item *it) { return it ? &it->node : nullptr; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Left without values on purpose of the check: the search has to write all three.
        rb_node *parent, *prev, *next;
        EXPECT_EQ(c.link, yarx_find_rb_links(&root, &parent, &prev, &next, nullptr, c.key));
        EXPECT_EQ(node_of(c.parent), parent);
        EXPECT_EQ(node_of(c.prev), prev);
        EXPECT_EQ(node_of(c.next), next);
        // The outputs are optional.
        EXPECT_EQ(c.link, yarx_find_rb_links(&root, nullptr, nullptr, nullptr, nullptr, c.key));
    }
    // Keyed by a node instead of the argument list.
    Item probe;
    // The probe is never linked. It only lends its key to the comparator as the second node.
    probe.key = 20;
    EXPECT_EQ(&i30->node.left, yarx_find_rb_links(&root, nullptr, nullptr, nullptr, &probe.node));
}

TEST_F(RbTree, ErasingTheOnlyNodeEmptiesTheTree)
{
    Item *it = add(1);
    yarx_rb_erase(&root, &it->node);
    EXPECT_EQ(nullptr, root.node);
    EXPECT_EQ(0, root.count);
    EXPECT_EQ(nullptr, yarx_find_rb_node(&root, nullptr, 1));
}

TEST_F(RbTree, NeighboursOfANodeOutsideAnyTree)
{
    add(1);
    Item *mid = add(2);
    add(3);
    ASSERT_EQ(3, item_of(rb_next(&mid->node))->key);
    yarx_rb_erase(&root, &mid->node);
    // A parent link that points at the node itself marks it as outside any tree. It is set after
    // the erase, which needs the real parent link and leaves it in the node.
    mid->node.parent_color = (uintptr_t)&mid->node | RB_BLACK;
    EXPECT_EQ(nullptr, rb_next(&mid->node));
    EXPECT_EQ(nullptr, rb_prev(&mid->node));
}

TEST_F(RbTree, ReplaceTheRoot)
{
    Item *a = add(1), *b = add(2), *c = add(3);
    // Gives a child of the replaced node the owner's bit, since its parent link must be rewritten
    // with the bit kept.
    a->node.parent_color |= RB_OWNER_BIT;
    Item fresh;
    fresh.key = 2;
    // The replacement must take over links, colour and parent word byte for byte, so no
    // rebalancing is needed and the count stays the same.
    rb_node old = b->node;
    rb_replace_node(&b->node, &fresh.node, &root);
    EXPECT_EQ(&fresh.node, root.node);
    EXPECT_EQ(0, std::memcmp(&old, &fresh.node, sizeof old));
    EXPECT_EQ(&fresh.node, rb_parent(&a->node));
    EXPECT_EQ(&fresh.node, rb_parent(&c->node));
    EXPECT_TRUE(a->node.parent_color & RB_OWNER_BIT);
    EXPECT_TRUE(rb_is_red(&a->node) && rb_is_red(&c->node));
    EXPECT_EQ(3, root.count);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), keys_ldr(&root));
}

// ---------------------------------------------------------------------------

// Each comparator call must see the key afresh; a shared argument list would
// give a different key at every level of the descent.
class RbArgs : public ::testing::Test {
protected:
    static constexpr int kCount = 2000;

    void SetUp() override
    {
        yarx_rb_root_init(&root, cmp_args_only);
        // Sized once, before any node is linked. Growing the vector later could move the items and
        // leave the tree pointing at old addresses.
        items.resize(kCount);
        std::vector<int> keys(kCount);
        std::iota(keys.begin(), keys.end(), 0);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
        for (int i = 0; i < kCount; i++) {
            items[i].key = keys[i] * 2; // odd keys are missing
            items[i].seq = i;
            // The key is passed again as an argument because cmp_args_only does not look at the
            // node being inserted.
            yarx_rb_insert_node(&root, &items[i].node, items[i].key);
        }
    }

    // Builds the argument list for the va_list form of the lookup. Once handed over, ap is only
    // ended and not read again.
    static rb_node *vfind(rb_root *r, ...)
    {
        va_list ap;
        va_start(ap, r);
        rb_node *n = yarx_vfind_rb_node(r, nullptr, ap);
        va_end(ap);
        return n;
    }

    // parent is the last named parameter, so the key must follow it directly in the call.
    static rb_node **vlinks(rb_root *r, rb_node **parent, ...)
    {
        va_list ap;
        va_start(ap, parent);
        rb_node **l = yarx_vfind_rb_links(r, parent, nullptr, nullptr, nullptr, ap);
        va_end(ap);
        return l;
    }

    rb_root root;
    std::vector<Item> items;
};

TEST_F(RbArgs, EveryComparatorCallSeesTheKey)
{
    Model model;
    for (const Item &it : items)
        model.insert({it.key, it.seq});
    ASSERT_TRUE(tree_matches(&root, model));

    // Runs one past both ends: -1 lies below the smallest key, 0, and 4000 above the largest,
    // 3998. Even keys in between are present and odd ones missing.
    for (int key = -1; key <= 2 * kCount; key++) {
        bool present = key >= 0 && key % 2 == 0 && key < 2 * kCount;
        rb_node *found = yarx_find_rb_node(&root, nullptr, key);
        ASSERT_EQ(present, found != nullptr) << key;
        ASSERT_EQ(found, vfind(&root, key)) << key;
        if (found) {
            ASSERT_EQ(key, item_of(found)->key);
        }

        rb_node *parent = nullptr, *prev = nullptr, *next = nullptr;
        rb_node **link = yarx_find_rb_links(&root, &parent, &prev, &next, nullptr, key);
        // The search goes on past an equal key, so the slot is empty even when the key is present.
        ASSERT_EQ(nullptr, *link) << key;
        ASSERT_EQ(link, vlinks(&root, &parent, key));
        // An equal key counts as the one before. Keys 6 and 7 both expect 6 before and 8 after,
        // and key 4000 is capped at 3998. Negative keys need their own case because -1 / 2 * 2 is
        // 0 in C++.
        int want_prev = key < 0 ? -1 : std::min(key / 2 * 2, 2 * kCount - 2);
        int want_next = key < 0 ? 0 : key / 2 * 2 + 2;
        // Past the largest key there is no next node, shown as -1: key 3999 computes 4000, which
        // is not in the tree.
        if (want_next >= 2 * kCount)
            want_next = -1;
        ASSERT_EQ(want_prev, prev ? item_of(prev)->key : -1) << key;
        ASSERT_EQ(want_next, next ? item_of(next)->key : -1) << key;
        ASSERT_TRUE(parent == prev || parent == next) << key; // the last node visited
    }
    // A step of 4 removes every second key present, 1000 of 2000, so the final check sees a tree
    // that many erases have reshaped.
    for (int key = 0; key < 2 * kCount; key += 4) {
        rb_node *n = yarx_rb_remove(&root, nullptr, key);
        ASSERT_NE(nullptr, n);
        ASSERT_EQ(key, item_of(n)->key);
        model.erase({key, item_of(n)->seq});
    }
    ASSERT_TRUE(tree_matches(&root, model));
}

// ---------------------------------------------------------------------------

struct WalkCase {
    // Used as the suffix of the generated test name, so it must be unique and made of letters,
    // digits or underscores.
    const char *name;
    void (*walk)(rb_root *, rb_walk_func, void *);
    // The expected order, from the tree's structure.
    void (*order)(rb_node *, std::vector<rb_node *> &);
};

// The four order functions give the reference sequences by plain recursion over the child links.
// They use no parent links and none of the walk functions, so a mistake there cannot hide itself
// here.
void order_dlr(rb_node *n, std::vector<rb_node *> &out)
{
    if (!n)
        return;
    out.push_back(n);
    order_dlr(n->left, out);
    order_dlr(n->right, out);
}

void order_ldr(rb_node *n, std::vector<rb_node *> &out)
{
    if (!n)
        return;
    order_ldr(n->left, out);
    out.push_back(n);
    order_ldr(n->right, out);
}

void order_lrd(rb_node *n, std::vector<rb_node *> &out)
{
    if (!n)
        return;
    order_lrd(n->left, out);
    order_lrd(n->right, out);
    out.push_back(n);
}

// Right before left turns the in-order sequence around, so keys come out descending.
void order_rdl(rb_node *n, std::vector<rb_node *> &out)
{
    if (!n)
        return;
    order_rdl(n->right, out);
    out.push_back(n);
    order_rdl(n->left, out);
}

class RbWalk : public ::testing::TestWithParam<WalkCase> {
protected:
    static constexpr int kCount = 50;

    void SetUp() override
    {
        yarx_rb_root_init(&root, cmp_key);
        items.resize(kCount);
        std::vector<int> keys(kCount);
        std::iota(keys.begin(), keys.end(), 0);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
        for (int i = 0; i < kCount; i++) {
            items[i].key = keys[i];
            yarx_rb_insert_node(&root, &items[i].node);
        }
    }

    rb_root root;
    std::vector<Item> items;
};

// Shared between a test and stop_at through the walk's void pointer: the limit goes in, the
// visited nodes come out.
struct StopAt {
    int limit;
    std::vector<rb_node *> seen;
};

int stop_at(rb_node *n, void *arg)
{
    auto *s = static_cast<StopAt *>(arg);
    s->seen.push_back(n);
    // The node is recorded before the test, so the one that triggers the stop is part of the
    // result. Any non-zero value is meant to end the walk.
    return (int)s->seen.size() == s->limit ? 7 : 0;
}

TEST_P(RbWalk, VisitsInOrderAndStopsAtOnce)
{
    std::vector<rb_node *> expect;
    GetParam().order(root.node, expect);
    ASSERT_EQ((size_t)kCount, expect.size());
    EXPECT_EQ(expect, collect(GetParam().walk, &root));

    // The limits stop the walk at the first node, the second, midway, one before the last and on
    // the last. A walk that kept calling back while returning from its descent would record more
    // than limit nodes.
    for (int limit : {1, 2, kCount / 2, kCount - 1, kCount}) {
        SCOPED_TRACE(limit);
        StopAt s{limit, {}};
        GetParam().walk(&root, stop_at, &s);
        EXPECT_EQ(std::vector<rb_node *>(expect.begin(), expect.begin() + limit), s.seen);
    }

    rb_root empty;
    yarx_rb_root_init(&empty, cmp_key);
    // With limit 0 the callback would never stop the walk, as its count is at least 1 after a
    // visit. On an empty tree it must not be called at all.
    StopAt s{0, {}};
    GetParam().walk(&empty, stop_at, &s);
    EXPECT_TRUE(s.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Rb, RbWalk,
                         ::testing::Values(WalkCase{"dlr", yarx_rb_traverse_dlr, order_dlr},
                                           WalkCase{"ldr", yarx_rb_traverse_ldr, order_ldr},
                                           WalkCase{"lrd", yarx_rb_traverse_lrd, order_lrd},
                                           WalkCase{"rdl", yarx_rb_traverse_rdl, order_rdl}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RbWalkFree, PostOrderWalkMayFreeEachNode)
{
    rb_root root;
    yarx_rb_root_init(&root, cmp_key);
    std::mt19937 rng(5);
    for (int i = 0; i < 300; i++) {
        // No container owns these items. The walk's callback deletes each one, so every node must
        // be visited exactly once.
        Item *it = new Item;
        it->key = (int)(rng() % 1000);
        yarx_rb_insert_node(&root, &it->node);
    }
    std::set<rb_node *> seen;
    // Post-order reaches both children before their parent, so the walk can finish with a node
    // before handing it over. Afterwards the root still refers to deleted items and must not be
    // used.
    yarx_rb_traverse_lrd(
        &root,
        [](rb_node *n, void *arg) {
            // The set holds addresses only and never reads through them. insert reports false in
            // second if a node is handed over twice.
            EXPECT_TRUE(static_cast<std::set<rb_node *> *>(arg)->insert(n).second);
            // Poison before freeing, so a later read of the node goes astray.
            std::memset(n, 0xa5, sizeof *n);
            delete item_of(n);
            return 0;
        },
        &seen);
    EXPECT_EQ(300u, seen.size());
}

} // namespace
