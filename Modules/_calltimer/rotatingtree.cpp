// The profiler's rotating search trees and the process-wide random bits that rebalance them.
#include "rotatingtree.h"

#include <cstdint>

// Shared by every tree of every profiler in every interpreter: guarded by random_mutex.
static PyMutex random_mutex = {0};
static uint32_t random_value = 1;
static uint32_t random_stream = 0; // bits not handed out yet

int randombits(int bits) noexcept {
    PyMutex_Lock(&random_mutex);
    if (random_stream < (1u << bits)) {
        // The remainder is dropped even when it still holds a set bit.
        random_value *= 1082527u;
        random_stream = random_value;
    }
    int result = static_cast<int>(random_stream & ((1u << bits) - 1));
    random_stream >>= bits;
    PyMutex_Unlock(&random_mutex);
    return result;
}

static bool key_less(void *a, void *b) noexcept {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

void RotatingTree_Add(rotating_node_t **root, rotating_node_t *node) noexcept {
    while (*root != nullptr) {
        root = key_less(node->key, (*root)->key) ? &(*root)->left : &(*root)->right;
    }
    node->left = nullptr;
    node->right = nullptr;
    *root = node;
}

rotating_node_t *RotatingTree_Get(rotating_node_t **root, void *key) noexcept {
    if (randombits(3) != 4) {
        // Seven lookups in eight leave the tree as it is.
        rotating_node_t *node = *root;
        while (node != nullptr) {
            if (node->key == key)
                return node;
            node = key_less(key, node->key) ? node->left : node->right;
        }
        return nullptr;
    }
    // The rotating search: every rotation lifts the next node of the path into the slot.
    rotating_node_t **slot = root;
    rotating_node_t *node = *slot;
    while (node != nullptr) {
        if (node->key == key)
            return node;
        bool rotate = randombits(1) == 0;
        rotating_node_t *next;
        if (key_less(key, node->key)) {
            next = node->left;
            if (next == nullptr)
                return nullptr;
            if (rotate) {
                node->left = next->right;
                next->right = node;
                *slot = next;
            } else {
                slot = &node->left;
            }
        } else {
            next = node->right;
            if (next == nullptr)
                return nullptr;
            if (rotate) {
                node->right = next->left;
                next->left = node;
                *slot = next;
            } else {
                slot = &node->right;
            }
        }
        node = next;
    }
    return nullptr;
}

int RotatingTree_Enum(rotating_node_t *root, rotating_tree_enum_fn fn, void *arg) noexcept {
    // Recursion follows left spines only; the right spine is a loop.
    while (root != nullptr) {
        if (int result = RotatingTree_Enum(root->left, fn, arg))
            return result;
        rotating_node_t *right = root->right; // read first: fn may free the node
        if (int result = fn(root, arg))
            return result;
        root = right;
    }
    return 0;
}
