"""The interpreter's atomic inline functions, run as the module's self-tests in a child: a
failed check aborts with its assertion text."""
import unittest

import support
from common import hostprobe as h, run_rows
import inventory

NAMES = inventory.PYATOMIC_ATTRIBUTES


class AtomicTest(unittest.TestCase):
    def test_all_pass_in_table_order(self):
        self.assertEqual(len(NAMES), 63)
        published = [n for n in vars(h) if n.startswith("test_atomic_")]
        self.assertEqual(published, NAMES)
        out = run_rows(self, [(n, f"h.{n}()") for n in NAMES])
        self.assertEqual(out, {n: ("VALUE", "None") for n in NAMES})
        self.assertRaises(TypeError, h.test_atomic_fences, 1)

    @support.requires_tool("nm")
    def test_inlined_without_libatomic(self):
        undefined = support.cli("nm", "-D", "--undefined-only", h.__file__, text=True)
        self.assertNotIn("__atomic_", undefined)
        ldd = support.cli("ldd", h.__file__, text=True)
        self.assertNotIn("libatomic", ldd)

    def test_assertion_texts_name_the_member(self):
        with open(h.__file__, "rb") as f:
            data = f.read()
        for text in ["_Py_atomic_compare_exchange_uint64(&x, &y, z) == 0",
                     "_Py_atomic_add_uint8(&x, -2) == (uint8_t)-1", "x == (void*)2",
                     "_Py_atomic_load_int_relaxed(&x) == (int)2",
                     "_Py_atomic_or_uintptr(&x, z) == (uintptr_t)0",
                     "_Py_atomic_load_ptr_acquire(&x) == NULL", "x == (unsigned int)-1"]:
            with self.subTest(text=text):
                self.assertIn(text.encode() + b"\0", data)


if __name__ == "__main__":
    unittest.main()
