"""The module frame of _hostprobe: what it publishes and in which order, its error class, the
constants of this build, and the one symbol the deliverable exports."""
import os
import unittest

import support
from common import hostprobe as h
import inventory


class ModuleTest(unittest.TestCase):
    def test_published_names_in_import_order(self):
        names = [n for n in vars(h) if not n.startswith("__")]
        self.assertEqual(names, inventory.ALL)
        self.assertIsNone(h.__doc__)
        self.assertFalse(hasattr(h, "hashinheritancetester"))

    def test_second_module_publishes_the_datetime_table(self):
        done = support.run_python("import _hostprobe_datetime as d\n"
                                  "print([n for n in vars(d) if not n.startswith('__')], d.__doc__)")
        self.assertEqual(done.stdout.strip(), f"{inventory.DATETIME_FUNCTIONS} None", done.stderr)

    def test_error_class(self):
        self.assertEqual((h.error.__module__, h.error.__name__, h.error.__bases__),
                         ("_hostprobe", "error", (Exception,)))

    def test_constants_are_this_builds(self):
        for name, value in inventory.CONSTANTS.items():
            if value is None:
                continue
            with self.subTest(name=name):
                got = getattr(h, name)
                self.assertEqual((type(got), got), (type(value), value))

    def test_instancemethod_is_the_interpreters_type(self):
        bound = h.instancemethod(len)
        self.assertIs(type(bound), h.instancemethod)
        self.assertEqual(h.instancemethod.__name__, "instancemethod")

    def test_static_type_names_and_docstrings(self):
        for attr, (name, doc) in inventory.MAIN_TYPES.items():
            with self.subTest(attr=attr):
                t = getattr(h, attr)
                self.assertEqual((t.__name__, t.__doc__), (name, doc))
        self.assertEqual(h.ContainerNoGC.__module__ + "." + h.ContainerNoGC.__name__,
                         "_hostprobe.ContainerNoGC")

    def test_each_import_makes_its_own_module_and_error_class(self):
        code = ("import sys, _hostprobe as a\n"
                "del sys.modules['_hostprobe']\n"
                "import _hostprobe as b\n"
                "print(a is not b, a.error is not b.error, a.MyList is b.MyList, b.meth_noargs() is b)")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["True"] * 4, done.stderr)

    @support.requires_tool("nm")
    def test_exports_only_its_inits_and_keeps_assertions(self):
        path = h.__file__
        out = support.cli("nm", "-D", "--defined-only", path, text=True)
        self.assertEqual([line.split()[-1] for line in out.splitlines() if line.strip()],
                         ["PyInit__hostprobe", "PyInit__hostprobe_datetime"])
        # The second module is a link to the same object.
        second = os.path.join(os.path.dirname(path),
                              os.path.basename(path).replace("_hostprobe", "_hostprobe_datetime", 1))
        self.assertEqual(os.path.realpath(second), os.path.realpath(path))
        undefined = support.cli("nm", "-D", "--undefined-only", path, text=True)
        self.assertIn("__assert_fail", undefined)


if __name__ == "__main__":
    unittest.main()
