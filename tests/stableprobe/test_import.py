"""The import wrappers: names as bytes (up to a NUL) and str (UTF-8), levels, frozen modules
and executing compiled code under a fresh name, against sys.modules and importlib."""
import importlib.util
import json
import json.decoder
import sys
import unittest

import support

from common import stableprobe as m

NULL_REFUSED = "^null argument to internal routine$"


class Fresh:
    """A module name not yet in sys.modules, removed again afterwards."""
    counter = 0

    def __enter__(self):
        Fresh.counter += 1
        self.name = f"_probe_fresh_{Fresh.counter}"
        return self.name

    def __exit__(self, *exc):
        sys.modules.pop(self.name, None)


class LookupTest(unittest.TestCase):
    def test_magic(self):
        self.assertEqual(m.PyImport_GetMagicNumber(),
                         int.from_bytes(importlib.util.MAGIC_NUMBER, "little"))
        self.assertEqual(m.PyImport_GetMagicTag(), sys.implementation.cache_tag)

    def test_magic_under_memory_failure(self):
        # The number is read through the import machinery; its failure is the answer.
        done = support.run_python(
            "import _hostprobe as h, _stableprobe as m\n"
            "for k in range(3):\n"
            "    h.set_nomemory(k, k + 1)\n"
            "    try: m.PyImport_GetMagicNumber()\n"
            "    except MemoryError: h.remove_mem_hooks(); print('MemoryError')\n")
        self.assertEqual((done.returncode, done.stdout), (0, "MemoryError\n" * 3), done.stderr)

    def test_modules_dict_and_get_module(self):
        self.assertIs(m.PyImport_GetModuleDict(), sys.modules)
        self.assertIs(m.PyImport_GetModuleDict(), m.PyImport_GetModuleDict())
        self.assertIs(m.PyImport_GetModule("json"), json)
        self.assertIs(m.PyImport_GetModule("no_such_mod"), KeyError)
        with self.assertRaisesRegex(SystemError, NULL_REFUSED):
            m.PyImport_GetModule(None)

    def test_add_module(self):
        for add in (m.PyImport_AddModuleObject, m.PyImport_AddModule, m.PyImport_AddModuleRef):
            with self.subTest(add=add.__name__), Fresh() as name:
                module = add(name)
                self.assertIs(sys.modules[name], module)
                self.assertIs(add(name), module)   # the existing one
        with Fresh() as name:
            module = m.PyImport_AddModule((name + "\0tail").encode())
            self.assertEqual(module.__name__, name)
        with Fresh() as name:
            name += "_\xe9\u4e2d"
            self.assertEqual(m.PyImport_AddModuleRef(name).__name__, name)
            sys.modules.pop(name)

    def test_add_module_takes_a_str_name(self):
        for bad in (1, memoryview(b"abc")):
            with self.assertRaisesRegex(TypeError, "expected str"):
                m.PyImport_AddModuleObject(bad)


class ImportTest(unittest.TestCase):
    def test_plain_imports(self):
        for name in ("json", b"json", b"json\0zz", "json.decoder"):
            with self.subTest(name=name):
                self.assertIn(m.PyImport_ImportModule(name).__name__, ("json", "json.decoder"))
                self.assertIn(m.PyImport_ImportModuleNoBlock(name).__name__,
                              ("json", "json.decoder"))
        self.assertIs(m.PyImport_Import("json"), json)
        with self.assertRaises(ModuleNotFoundError):
            m.PyImport_ImportModule("no_such_mod")
        with self.assertRaisesRegex(SystemError, NULL_REFUSED):
            m.PyImport_ImportModule(None)

    def test_levels(self):
        inside_json = {"__package__": "json", "__name__": "json.x"}
        # Ex always imports with level 0: "decoder" is then a top-level name.
        with self.assertRaises(ModuleNotFoundError):
            m.PyImport_ImportModuleEx("decoder", inside_json, None, None)
        self.assertIs(m.PyImport_ImportModuleLevel("decoder", inside_json, None, ["x"], 1),
                      json.decoder)
        self.assertIs(m.PyImport_ImportModuleLevelObject("decoder", inside_json, None, ["x"], 1),
                      json.decoder)
        self.assertIs(m.PyImport_ImportModuleEx("json.decoder", None, None, None), json)
        self.assertIs(m.PyImport_ImportModuleEx("json.decoder", None, None, ["x"]), json.decoder)
        with self.assertRaises(ValueError):
            m.PyImport_ImportModuleLevel("json", None, None, None, -1)

    def test_frozen(self):
        self.assertEqual(m.PyImport_ImportFrozenModule("__hello__"), 1)
        self.assertEqual(m.PyImport_ImportFrozenModule(b"__hello__\0x"), 1)
        self.assertEqual(m.PyImport_ImportFrozenModuleObject("__hello__"), 1)
        self.assertEqual(m.PyImport_ImportFrozenModule("no_such"), 0)
        self.assertEqual(m.PyImport_ImportFrozenModuleObject("no_such"), 0)


class ExecCodeTest(unittest.TestCase):
    CODE = compile("x = 40 + 2\nname = __name__\n", "<probe>", "exec")

    def test_exec_under_a_fresh_name(self):
        for call in (lambda n: m.PyImport_ExecCodeModule(n, self.CODE),
                     lambda n: m.PyImport_ExecCodeModuleEx(n, self.CODE, "/p/mod.py"),
                     lambda n: m.PyImport_ExecCodeModuleWithPathnames(n, self.CODE, "/p/mod.py",
                                                                      None),
                     lambda n: m.PyImport_ExecCodeModuleObject(n, self.CODE, "/p/mod.py", None)):
            with Fresh() as name:
                module = call(name)
                self.assertIs(sys.modules[name], module)
                self.assertEqual((module.x, module.name), (42, name))

    def test_pathname_sets_the_file(self):
        with Fresh() as name:
            module = m.PyImport_ExecCodeModuleEx(name, self.CODE, "/p/mod.py")
            self.assertEqual(module.__file__, "/p/mod.py")

    def test_failing_code_leaves_no_module(self):
        code = compile("1 / 0", "<probe>", "exec")
        with Fresh() as name:
            with self.assertRaises(ZeroDivisionError):
                m.PyImport_ExecCodeModule(name, code)
            self.assertNotIn(name, sys.modules)

    def test_only_code_objects_run(self):
        # The calls evaluate whatever they get as code: anything else is refused first.
        for bad in (1, "x = 1", b"", lambda: 0):
            for call in (lambda: m.PyImport_ExecCodeModule("_probe_bad", bad),
                         lambda: m.PyImport_ExecCodeModuleObject("_probe_bad", bad, None, None)):
                with self.subTest(bad=bad), self.assertRaisesRegex(TypeError, "expected code"):
                    call()
        self.assertNotIn("_probe_bad", sys.modules)
        for call in (lambda: m.PyImport_ExecCodeModule("_probe_bad", None),
                     lambda: m.PyImport_ExecCodeModule(None, self.CODE),
                     lambda: m.PyImport_ExecCodeModuleObject(None, self.CODE, None, None)):
            with self.assertRaisesRegex(SystemError, NULL_REFUSED):
                call()


if __name__ == "__main__":
    unittest.main()
