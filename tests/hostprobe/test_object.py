"""Object printing to a C stream and the clearing of weak references without their callbacks."""
import os
import unittest
import weakref

import support
from common import hostprobe as h


class PrintTest(unittest.TestCase):
    def setUp(self):
        self.dir = self.enterContext(support.temp_dir())
        self.path = os.path.join(self.dir, "out")

    def read(self):
        with open(self.path) as f:
            return f.read()

    def test_raw_flag_only_for_true(self):
        for flag, expected in [(True, "abc"), (False, "'abc'"), (1, "'abc'"), (None, "'abc'")]:
            with self.subTest(flag=flag):
                self.assertIsNone(h.call_pyobject_print("abc", self.path, flag))
                self.assertEqual(self.read(), expected)
        h.call_pyobject_print([1, "x"], os.fsencode(self.path), False)
        self.assertEqual(self.read(), "[1, 'x']")

    def test_null_and_unreferenced_objects(self):
        self.assertIsNone(h.pyobject_print_null(self.path))
        self.assertEqual(self.read(), "<nil>")
        text = h.pyobject_print_noref_object(self.path)
        self.assertTrue(text.startswith("<refcnt 0 at 0x"), text)
        self.assertEqual(self.read(), text)

    def test_os_errors(self):
        with open(self.path, "w"):
            pass
        self.assertRaises(OSError, h.pyobject_print_os_error, self.path)
        missing = os.path.join(self.dir, "no", "such")
        for f, args in [(h.call_pyobject_print, ("x", missing, True)),
                        (h.pyobject_print_null, (missing,)),
                        (h.pyobject_print_noref_object, (missing,)),
                        (h.pyobject_print_os_error, (missing,))]:
            with self.subTest(f=f.__name__), self.assertRaises(FileNotFoundError):
                f(*args)

    def test_print_errors_reach_the_caller(self):
        class Bad:
            def __repr__(self):
                raise ZeroDivisionError
        self.assertRaises(ZeroDivisionError, h.call_pyobject_print, Bad(), self.path, False)
        for f in (h.call_pyobject_print, h.pyobject_print_null, h.pyobject_print_noref_object,
                  h.pyobject_print_os_error):
            with self.subTest(f=f.__name__):
                with self.assertRaisesRegex(TypeError, "call_pyobject_print"):
                    f()
                self.assertRaises(TypeError, f, 1.5, 1.5, 1.5)


class ClearWeakrefsTest(unittest.TestCase):
    def test_references_cleared_callbacks_skipped(self):
        class K:
            pass
        calls = []
        k = K()
        r = weakref.ref(k, calls.append)
        plain = weakref.ref(k)
        self.assertIsNone(h.pyobject_clear_weakrefs_no_callbacks(k))
        self.assertIsNone(r())
        self.assertIsNone(plain())
        del k
        self.assertEqual(calls, [])
        # Objects without weak references are left alone.
        self.assertIsNone(h.pyobject_clear_weakrefs_no_callbacks(1))


if __name__ == "__main__":
    unittest.main()
