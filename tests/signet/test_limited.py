"""_signetprobe_limited: the stable-ABI back end."""
import os
import struct
import subprocess
import unittest

import support

L = support.import_built(unittest.TestCase(), "_signetprobe_limited")


def single(x):
    return struct.unpack('f', struct.pack('f', x))[0]


class Limited(unittest.TestCase):
    def test_results(self):
        self.assertIsNone(L.test_empty_function())
        self.assertEqual(L.my_int_func(5), 5)
        self.assertEqual(L.my_int_func(-1), -1)
        for x, y in [(1, 2), (2147483647, 1), (-2147483648, -1), (-2, 1), (-1, 0)]:
            want = (x + y + 2**31) % 2**32 - 2**31
            self.assertEqual(L.my_int_sum(x, y), want, (x, y))
        for x, y in [(0.1, 0.2), (1, 2), (1e38, 1e38), (-1.0, 0)]:
            self.assertEqual(L.my_float_sum(x, y), single(single(x) + single(y)))
            self.assertEqual(L.my_double_sum(x, y), float(x) + float(y))
        self.assertEqual(repr(L.my_float_sum(0.1, 0.2)), '0.30000001192092896')
        self.assertEqual(L.get_file_descriptor(0), 0)

        class F:
            def fileno(self):
                return 3
        self.assertEqual(L.get_file_descriptor(F()), 3)

    def test_errors(self):
        cases = [
            (L.my_int_func, (2**31,), OverflowError, None),
            (L.my_int_func, ('x',), TypeError, None),
            (L.my_int_func, (), TypeError, None),
            (L.my_int_sum, (1,), TypeError, "my_int_sum expected 2 arguments, got 1"),
            (L.my_float_sum, (1, 2, 3), TypeError, "my_float_sum expected 2 arguments, got 3"),
            (L.my_double_sum, (), TypeError, "my_double_sum expected 2 arguments, got 0"),
            (L.my_double_sum, (1, 'x'), TypeError, None),
            (L.get_file_descriptor, (-1,), ValueError,
             "file descriptor cannot be a negative integer (-1)"),
            (L.get_file_descriptor, ('x',), TypeError, None),
            (L.test_empty_function, (1,), TypeError, None),
        ]
        for func, args, exc, text in cases:
            with self.subTest(func=func.__name__, args=args):
                with self.assertRaises(exc) as cm:
                    func(*args)
                if text:
                    self.assertEqual(str(cm.exception), text)
        self.assertRaises(TypeError, L.my_int_sum, x=1, y=2)

    def test_docstrings(self):
        for name, sig in [('test_empty_function', '($module, /)'), ('my_int_func', '($module, arg, /)'),
                          ('my_int_sum', '($module, x, y, /)'), ('my_float_sum', '($module, x, y, /)'),
                          ('my_double_sum', '($module, x, y, /)'),
                          ('get_file_descriptor', '($module, file, /)')]:
            self.assertEqual(getattr(L, name).__text_signature__, sig)
        self.assertEqual(L.get_file_descriptor.__doc__, "Get a file descriptor.")
        self.assertIsNone(L.my_int_sum.__doc__)

    @support.requires_tool("nm")
    def test_only_stable_symbols(self):
        out = support.cli("nm", "-D", "--undefined-only", L.__file__, text=True)
        private = {line.split()[-1] for line in out.splitlines() if line.split()[-1].startswith("_Py")}
        self.assertLessEqual(private, {"_Py_IncRef", "_Py_DecRef"})


if __name__ == '__main__':
    unittest.main()
