"""The _nativelink_test library: its exported symbols, variables and module face."""
import unittest

import support

support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import CDLL, c_int, c_long, c_longlong, c_ulonglong, c_void_p  # noqa: E402
import _nativelink  # noqa: E402

from common import PATH  # noqa: E402

EXPORTED_FUNCTIONS = {"PyInit__nativelink_test", "_py_func", "_py_func_si", "getSPAMANDEGGS",
                      "get_an_integer", "library_get"}
VARIABLES = {"an_integer": (c_int, 42), "left": (c_long, 10), "top": (c_long, 20),
             "right": (c_long, 30), "bottom": (c_long, 40), "last_tf_arg_s": (c_longlong, 0),
             "last_tf_arg_u": (c_ulonglong, 0)}


def dynamic_symbols(kinds):
    out = support.cli("nm", "-D", "--defined-only", PATH, text=True)
    names = {f[2] for f in (line.split() for line in out.splitlines())
             if len(f) == 3 and f[1] in kinds}
    return {n for n in names if not n.startswith("__odr_asan")}   # AddressSanitizer's markers


class LibraryTest(unittest.TestCase):
    def test_symbol_table(self):
        functions = dynamic_symbols("T")
        self.assertTrue(EXPORTED_FUNCTIONS <= functions, functions)
        self.assertEqual(len(functions), 96)
        self.assertEqual(dynamic_symbols("DB"), set(VARIABLES) | {"last_tfrsuv_arg"})

    def test_variables_in_place(self):
        lib = CDLL(PATH)
        for name, (t, value) in VARIABLES.items():
            with self.subTest(name=name):
                self.assertEqual(t.in_dll(lib, name).value, value)
        a = c_int.in_dll(lib, "an_integer")
        b = c_int.in_dll(lib, "an_integer")
        a.value = 43
        self.assertEqual(b.value, 43)
        a.value = 42
        self.assertEqual(a._b_needsfree_, 0)
        with self.assertRaisesRegex(ValueError, "no_such_variable"):
            c_int.in_dll(lib, "no_such_variable")

    def test_hidden_symbols(self):
        lib = CDLL(PATH)
        for name in ("py_func_si", "py_func", "my_eggs", "my_spams", "_xxx_init", "library"):
            with self.subTest(name=name), self.assertRaisesRegex(OSError, name):
                _nativelink.dlsym(lib._handle, name)
            with self.subTest(name=name), self.assertRaises(ValueError):
                c_int.in_dll(lib, name)
        for name in EXPORTED_FUNCTIONS:
            self.assertGreater(_nativelink.dlsym(lib._handle, name), 0)

    def test_in_dll_handle_errors(self):
        class NoInt:
            _handle = "x"

        class Huge:
            _handle = 2**80
        with self.assertRaisesRegex(TypeError, "_handle attribute of the second argument"):
            c_int.in_dll(NoInt(), "x")
        with self.assertRaisesRegex(ValueError, "could not convert the _handle attribute"):
            c_int.in_dll(Huge(), "x")
        with self.assertRaises(TypeError):
            c_int.in_dll(CDLL(PATH), 5)
        with self.assertRaisesRegex(ValueError, "embedded null character"):
            c_int.in_dll(CDLL(PATH), "an\0integer")

    def test_main_program(self):
        main = CDLL(None)
        self.assertIsInstance(main._handle, int)
        self.assertGreater(_nativelink.dlsym(main._handle, "strlen"), 0)

    def test_module_face(self):
        mod = support.import_built(self, "_nativelink_test")
        self.assertIsNone(mod.func_si("abc", 1))
        self.assertIsNone(mod.func())
        for call in (lambda: mod.func_si(1, 1), lambda: mod.func(1), lambda: mod.func_si("a")):
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(sorted(n for n in vars(mod) if not n.startswith("__")), ["func", "func_si"])


if __name__ == "__main__":
    unittest.main()
