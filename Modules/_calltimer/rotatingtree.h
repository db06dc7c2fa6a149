// Binary search trees keyed by address, rebalanced at random: one lookup in eight lifts the node
// it looks for a random number of levels, so often-used keys drift towards the root.
#pragma once

#include <Python.h>

// The first field of every record stored in a tree, so a node and its record are one object.
// The tree owns nothing: records are allocated and freed by their owner.
struct rotating_node_t {
    void *key; // compared as an unsigned address
    rotating_node_t *left;
    rotating_node_t *right;
};

// Walk callback: 0 goes on, anything else stops the walk and becomes its result.
using rotating_tree_enum_fn = int (*)(rotating_node_t *node, void *arg);

// The next `bits` random bits of the process-wide generator (any thread, any interpreter).
int randombits(int bits) noexcept;

// Inserts `node`; its key must not be in the tree yet.
void RotatingTree_Add(rotating_node_t **root, rotating_node_t *node) noexcept;
// The node with `key`, or nullptr; may reshape the tree and change its root.
rotating_node_t *RotatingTree_Get(rotating_node_t **root, void *key) noexcept;
// Calls `fn` on every node in ascending key order; `fn` may free the node it is given.
int RotatingTree_Enum(rotating_node_t *root, rotating_tree_enum_fn fn, void *arg) noexcept;
