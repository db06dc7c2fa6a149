"""_manyinit: three empty modules served by one shared object."""
import unittest

from initprobe.common import child, exported, module_path

PATH = module_path("_manyinit")


class ManyInitTest(unittest.TestCase):
    def test_three_hooks_from_one_file(self):
        self.assertEqual({"PyInit__manyinit", "PyInit__manyinit_foo", "PyInit__manyinit_bar"},
                         exported(PATH))

    def test_each_module_keeps_its_own_docstring(self):
        got = child(self, """
foo = load("_manyinit_foo", path)
base = load("_manyinit", path)
bar = load("_manyinit_bar", path)
import _manyinit_bar as linked
print(repr([(m.__name__, m.__doc__, sorted(k for k in vars(m) if not k.startswith("__")))
            for m in (foo, base, bar)] + [linked.__doc__]))
""", path=PATH)
        self.assertEqual([("_manyinit_foo", "_manyinit_foo doc", []),
                          ("_manyinit", "_manyinit doc", []),
                          ("_manyinit_bar", "_manyinit_bar doc", []), "_manyinit_bar doc"], got)


if __name__ == "__main__":
    unittest.main()
