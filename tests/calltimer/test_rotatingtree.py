"""The rotating search tree and its process-wide random bits, driven by a compiled program."""
import os
import unittest

import support

DRIVER = r"""
#include <cstdio>
#include <cstdlib>
#include <vector>

struct Rec { rotating_node_t node; int visits; };

static int collect(rotating_node_t *node, void *arg) noexcept {
    static_cast<std::vector<void *> *>(arg)->push_back(node->key);
    return 0;
}
static int stop_at_third(rotating_node_t *, void *arg) noexcept {
    return ++*static_cast<int *>(arg) == 3 ? 1 : 0;
}

int main() {
    for (int i = 0; i < 12; ++i) std::printf("%d ", randombits(3));
    std::printf("\n");
    rotating_node_t *root = nullptr;
    std::printf("empty %d %d\n", RotatingTree_Get(&root, (void *)8) == nullptr,
                RotatingTree_Enum(root, collect, nullptr));
    static Rec recs[1000];
    for (int i = 0; i < 1000; ++i) {          // address order: a list unless lookups rotate
        recs[i].node.key = &recs[i];
        RotatingTree_Add(&root, &recs[i].node);
    }
    srand(7);
    int missing = 0;
    for (int i = 0; i < 10000; ++i) {
        int k = rand() % 1000;
        if (RotatingTree_Get(&root, &recs[k]) != &recs[k].node) ++missing;
        RotatingTree_Get(&root, (char *)&recs[k] + 1);   // absent keys reshape the path too
    }
    std::vector<void *> keys;
    RotatingTree_Enum(root, collect, &keys);
    bool sorted = keys.size() == 1000;
    for (size_t i = 0; sorted && i < keys.size(); ++i) sorted = keys[i] == &recs[i];
    int found = 0;
    for (int i = 0; i < 1000; ++i) found += RotatingTree_Get(&root, &recs[i]) == &recs[i].node;
    int depth = 0;
    for (rotating_node_t *n = root; n; n = n->right) ++depth;
    int count = 0;
    std::printf("missing %d sorted %d found %d stop %d spine %d\n", missing, sorted, found,
                RotatingTree_Enum(root, stop_at_third, &count), depth < 1000);
}
"""


class RotatingTreeTest(unittest.TestCase):
    def test_tree_and_random_bits(self):
        directory = os.path.join(support.SOURCE_DIR, "Modules", "_calltimer")
        with open(os.path.join(directory, "rotatingtree.cpp")) as f:
            source = f.read() + DRIVER
        program = support.build_program("rotatingtree", source, cxx=True, embed=True,
                                        cflags=[f"-I{directory}"])
        lines = support.run_program(program).splitlines()
        self.assertEqual(lines[0].split(), "7 3 2 2 0 1 1 0 3 5 5 0".split())
        self.assertEqual(lines[1], "empty 1 0")
        self.assertEqual(lines[2], "missing 0 sorted 1 found 1000 stop 1 spine 1")


if __name__ == "__main__":
    unittest.main()
