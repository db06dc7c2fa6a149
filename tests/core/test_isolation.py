"""The isolated interpreter reaches only our modules, the standard library and an allow-list."""
import glob
import os
import sys
import unittest

import support


def built_modules():
    names = []
    for path in glob.glob(os.path.join(support.MODULE_DIR, "*.so")):
        names.append(os.path.basename(path).split(".")[0])
    return sorted(names)


class IsolationTest(unittest.TestCase):
    def test_every_built_module_imports_from_the_build(self):
        modules = built_modules()
        self.assertIn("_scopecells", modules)
        for name in modules:
            with self.subTest(module=name):
                done = support.run_python(f"import {name}; print({name}.__file__)")
                self.assertEqual(done.returncode, 0, done.stderr)
                path = os.path.realpath(done.stdout.strip())
                self.assertEqual(os.path.dirname(path), os.path.realpath(support.MODULE_DIR))

    def test_unbuilt_names_do_not_fall_back(self):
        built = set(built_modules())
        # Names the interpreter ships builds of; ours must never be replaced by those.
        for name in ["_decimal", "_sqlite3", "_ssl", "_lzma", "_bz2", "_ctypes", "_hashlib",
                     "_curses", "readline", "termios", "mmap", "resource", "_uuid", "_queue",
                     "_asyncio", "_contextvars", "_zoneinfo", "_testcapi", "_multiprocessing"]:
            if name in built:
                continue
            with self.subTest(module=name):
                done = support.run_python(f"import {name}")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("ModuleNotFoundError", done.stderr)

    def test_allowed_interpreter_modules_import(self):
        done = support.run_python("import math, _socket, _datetime, _struct, zlib; print('ok')")
        self.assertEqual(done.stdout.strip(), "ok", done.stderr)

    def test_path_is_fixed(self):
        allowed = {os.path.realpath(p) for p in sys.path}
        self.assertIn(os.path.realpath(support.MODULE_DIR), allowed)
        self.assertIn(os.path.realpath(os.path.join(support.SOURCE_DIR, "Packages")), allowed)
        self.assertFalse(any("site-packages" in p for p in sys.path))
        import sysconfig
        interpreter_dynload = os.path.realpath(sysconfig.get_config_var("DESTSHARED"))
        self.assertNotIn(interpreter_dynload, allowed)


if __name__ == "__main__":
    unittest.main()
