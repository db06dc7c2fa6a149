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
        # Every extension module the interpreter ships but we neither build nor allow must be
        # unreachable: its name is only listed here, never loaded.
        import sysconfig
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        shipped = {name[:-len(suffix)] for name in os.listdir(sysconfig.get_config_var("DESTSHARED"))
                   if name.endswith(suffix)}
        with open(os.path.join(support.SOURCE_DIR, "cmake", "interpreter-extensions.txt")) as f:
            allowed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        hidden = sorted(shipped - allowed - set(built_modules()))
        self.assertGreater(len(hidden), 20)
        code = ("import importlib.util\n"
                f"print([n for n in {hidden!r} if importlib.util.find_spec(n) is not None])")
        done = support.run_python(code)
        self.assertEqual(done.stdout.strip(), "[]", done.stderr)
        for name in hidden[:3]:
            with self.subTest(module=name):
                done = support.run_python(f"import {name}")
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
