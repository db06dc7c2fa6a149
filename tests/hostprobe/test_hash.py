"""The interpreter's hash description and its pointer and generic hashes."""
import sys
import unittest

from common import hostprobe as h


class HashTest(unittest.TestCase):
    def test_funcdef_matches_hash_info(self):
        d = h.hash_getfuncdef()
        self.assertEqual((d.name, d.hash_bits, d.seed_bits),
                         (sys.hash_info.algorithm, sys.hash_info.hash_bits,
                          sys.hash_info.seed_bits))
        self.assertIs(type(d.hash_bits), int)
        self.assertIsNot(h.hash_getfuncdef(), d)

    def test_pointer_and_generic_hash_are_the_default_hash(self):
        for o in [object(), [], HashTest]:
            with self.subTest(o=o):
                self.assertEqual(h.hash_pointer(id(o)), object.__hash__(o))
                self.assertEqual(h.object_generichash(o), object.__hash__(o))
        self.assertEqual(h.hash_pointer(0), 0)
        self.assertEqual(h.object_generichash(None), 0)  # None is NULL: the hash of address 0
        self.assertRaises(TypeError, h.hash_pointer, "x")
        self.assertRaises(OverflowError, h.hash_pointer, 2**64)


if __name__ == "__main__":
    unittest.main()
