"""_legacyprobe: single-phase state kept globally, per module and by copy; the cache-first hooks;
the circular variant re-entered through a stand-in for the helper it imports."""
import unittest

from initprobe.common import child, exported, module_path

PATH = module_path("_legacyprobe")
HOOKS = {"PyInit__legacyprobe", "PyInit__legacyprobe_basic_wrapper",
         "PyInit__legacyprobe_basic_copy", "PyInit__legacyprobe_with_reinit",
         "PyInit__legacyprobe_with_state", "PyInit__legacyprobe_check_cache_first",
         "PyInit__legacyprobe_with_reinit_check_cache_first",
         "PyInit__legacyprobe_with_state_check_cache_first", "PyInit__legacyprobe_circular"}

# The helper module the circular variant imports, served by a finder of the test's own: the
# interpreter's test suite is never imported.  Its module loads the circular variant again.
STAND_IN = r"""
import importlib.abc
HELPER = "test.test_import.data.circular_imports.singlephase"
_parts = HELPER.split(".")
PACKAGES = {".".join(_parts[:i]) for i in range(1, len(_parts))}
nested = []
class StandIn(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        if name in PACKAGES:
            return im.ModuleSpec(name, self, is_package=True)
        if name == HELPER:
            return im.ModuleSpec(name, self)
        return None
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        if module.__name__ == HELPER:
            nested.append(load("_legacyprobe_circular", path))
sys.meta_path.insert(0, StandIn())
"""


class LegacyTest(unittest.TestCase):
    def test_exports_the_nine_hooks(self):
        self.assertEqual(HOOKS, exported(PATH))

    def test_first_import_and_clearing_the_globals(self):
        got = child(self, """
import _legacyprobe as L
first = (L.initialized_count(), L.int_const, L.str_const, issubclass(L.error, Exception),
         L.error.__name__, L._module_initialized == L.state_initialized() > 0, L.sum(2, 3),
         L.sum(2**63 - 1, 1), L.look_up_self() is L, L.__doc__)
L._clear_globals()
cleared = (L.initialized_count(), L.state_initialized(), L.int_const)
again = load("_legacyprobe_basic_copy", path)
print(repr((first, cleared, again.initialized_count(), L.initialized_count())))
""", path=PATH)
        self.assertEqual(((1, 1969, "something different", True, "error", True, 5, -2**63, True,
                           "Test module _legacyprobe"), (-1, 0.0, 1969), 1, 1), got)

    def test_second_basic_initialisation_refills_the_globals(self):
        got = child(self, """
import _legacyprobe as L
c = load("_legacyprobe_basic_copy", path)
w = load("_legacyprobe_basic_wrapper", path)
print(repr((L.initialized_count(), c.error is L.error, c.int_const == L.int_const,
            c._module_initialized > L._module_initialized,
            w._module_initialized > c._module_initialized, w.__name__,
            c.state_initialized() == w._module_initialized)))
""", path=PATH)
        self.assertEqual((3, False, True, True, True, "_legacyprobe", True), got)

    def test_reinit_copies_and_own_state(self):
        got = child(self, """
r1 = load("_legacyprobe_with_reinit", path)
r2 = load("_legacyprobe_with_reinit", path)
s = load("_legacyprobe_with_state", path)
own = s.state_initialized() == s._module_initialized
s._clear_module_state()
print(repr((r1.state_initialized(), r1._module_initialized > 0, r1.error is r2.error,
            r1.int_const, own, s.state_initialized(), s.int_const, s.str_const,
            hasattr(r1, "initialized_count"), hasattr(s, "_clear_globals"))))
""", path=PATH)
        self.assertEqual((None, True, False, 1969, True, 0.0, 1969, "something different",
                          False, False), got)

    def test_cache_first_hooks_return_the_registered_module(self):
        for name in ("_legacyprobe_check_cache_first",
                     "_legacyprobe_with_reinit_check_cache_first",
                     "_legacyprobe_with_state_check_cache_first"):
            with self.subTest(name=name):
                got = child(self, """
a = load(name, path)
b = load(name, path)
print(repr(([k for k in vars(a) if not k.startswith("__")], a is b, a.__doc__)))
""", name=name, path=PATH)
                self.assertEqual(([], True, f"Test module {name}"), got)

    def test_circular_import_reuses_the_stored_module(self):
        got = child(self, STAND_IN + """
outer = load("_legacyprobe_circular", path)
handed = outer.clear_static_var()
print(repr((len(nested), nested[0] is outer, outer.helper_mod_name, handed is outer,
            outcome(outer.clear_static_var)[:2], HELPER in sys.modules,
            type(sys.modules[HELPER].__loader__).__name__)))
""", path=PATH)
        self.assertEqual((1, True, "test.test_import.data.circular_imports.singlephase", True,
                          ("raise", "SystemError"), True, "StandIn"), got)

    def test_variable_cleared_during_the_nested_import_fails_cleanly(self):
        got = child(self, STAND_IN.replace(
            'nested.append(load("_legacyprobe_circular", path))',
            'nested.append(load("_legacyprobe_circular", path).clear_static_var())') + """
print(repr(outcome(lambda: load("_legacyprobe_circular", path))[:2]))
""", path=PATH)
        self.assertEqual(("raise", "SystemError"), got)

    def test_circular_variant_fails_cleanly_without_its_helper(self):
        got = child(self, """
import importlib.abc
class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "test" or name.startswith("test."):
            raise ImportError("no helper here")
sys.meta_path.insert(0, Refuse())
first = outcome(lambda: load("_legacyprobe_circular", path))
print(repr(first[:3]))
""", path=PATH)
        self.assertEqual(("raise", "ImportError", "no helper here"), got)


if __name__ == "__main__":
    unittest.main()
