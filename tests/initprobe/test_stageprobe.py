"""_stageprobe: the 29 initialisation hooks, the working module with Example and Str, and the
state-access type, each scenario in its own interpreter."""
import unittest

import support
from initprobe.common import child, exported, module_path

PATH = module_path("_stageprobe")
WORKING = ["Example", "Str", "call_state_registration_func", "error", "foo", "int_const",
           "str_const"]
CZECH = "_stageprobe_zkouška_načtení"
KANA = "＿インポートテスト"

# module name -> what loading it gives: the sorted public attribute names of the module, a
# namespace, or the exception class.
VARIANTS = {
    "_stageprobe": ("module", WORKING),
    "_stageprobe_nonmodule": ("SimpleNamespace", ["three"]),
    "_stageprobe_nonmodule_with_methods": ("SimpleNamespace", ["bar", "three"]),
    CZECH: ("module", []),
    KANA: ("module", []),
    "x": ("module", WORKING),
    "_stageprobe_null_slots": ("module", []),
    "_stageprobe_bad_slot_large": ("raise", "SystemError"),
    "_stageprobe_bad_slot_negative": ("raise", "SystemError"),
    "_stageprobe_create_int_with_state": ("raise", "SystemError"),
    "_stageprobe_negative_size": ("raise", "SystemError"),
    "_stageprobe_export_uninitialized": ("raise", "SystemError"),
    "_stageprobe_export_null": ("raise", "SystemError"),
    "_stageprobe_export_raise": ("raise", "SystemError"),
    "_stageprobe_export_unreported_exception": ("raise", "SystemError"),
    "_stageprobe_multiple_create_slots": ("raise", "SystemError"),
    "_stageprobe_create_null": ("raise", "SystemError"),
    "_stageprobe_create_raise": ("raise", "SystemError"),
    "_stageprobe_create_unreported_exception": ("raise", "SystemError"),
    "_stageprobe_nonmodule_with_exec_slots": ("raise", "SystemError"),
    "_stageprobe_exec_err": ("raise", "SystemError"),
    "_stageprobe_exec_raise": ("raise", "SystemError"),
    "_stageprobe_exec_unreported_exception": ("raise", "SystemError"),
    "_stageprobe_meth_state_access": ("module", ["StateAccessType"]),
    "_test_module_state_shared": ("module", ["Error"]),
    "_stageprobe_multiple_multiple_interpreters_slots": ("raise", "SystemError"),
    "_test_non_isolated": ("module", WORKING),
    "_test_shared_gil_only": ("module", WORKING),
    "_test_no_multiple_interpreter_slot": ("module", WORKING),
}

# The messages the module itself sets (the interpreter's own texts are not ours to fix).
OWN_MESSAGES = {
    "_stageprobe_export_raise": "bad export function",
    "_stageprobe_create_raise": "bad create function",
    "_stageprobe_exec_raise": "bad exec function",
    "_stageprobe_create_int_with_state": "def does not match",
    "_stageprobe_nonmodule_with_exec_slots": "def does not match",
}


def hook_name(module_name):
    """The loader's look-up name: PyInit_ for ASCII, else PyInitU_ with the Punycode of the name
    (hyphens as underscores), computed by the interpreter's own codec."""
    try:
        module_name.encode("ascii")
        return "PyInit_" + module_name
    except UnicodeEncodeError:
        return "PyInitU_" + module_name.encode("punycode").decode("ascii").replace("-", "_")


class VariantTest(unittest.TestCase):
    def test_exports_exactly_one_hook_per_variant(self):
        self.assertEqual({hook_name(n) for n in VARIANTS}, exported(PATH))
        self.assertIn("PyInitU__stageprobe_zkouka_naten_tic24fs2e", exported(PATH))

    def test_each_variant_loads_or_raises_in_a_fresh_interpreter(self):
        for name, expected in VARIANTS.items():
            with self.subTest(name=name):
                got = child(self, """
def go():
    mod = load(name, path)
    return (type(mod).__name__, sorted(k for k in vars(mod) if not k.startswith("__")))
r = outcome(go)
print(repr(r[1] if r[0] == "value" else r))
""", name=name, path=PATH)
                if expected[0] == "raise":
                    self.assertEqual(("raise", expected[1]), got[:2])
                    if name in OWN_MESSAGES:
                        self.assertEqual(OWN_MESSAGES[name], got[2])
                else:
                    self.assertEqual(expected, got)

    def test_non_module_variants_and_non_ascii_names(self):
        got = child(self, """
n = load("_stageprobe_nonmodule", path)
m = load("_stageprobe_nonmodule_with_methods", path)
print(repr((n.three, m.three, m.bar(5, 3), m.bar(3, 5), m.bar(-2**63, 1),
            load(czech, path).__doc__, load(kana, path).__doc__,
            load("_test_module_state_shared", path).Error is Exception)))
""", path=PATH, czech=CZECH, kana=KANA)
        self.assertEqual((3, 3, 2, -2, 2**63 - 1, "Module named in Czech",
                          "Module named in Japanese", True), got)

    def test_working_module_under_declared_interpreter_support(self):
        for name in ("_test_non_isolated", "_test_shared_gil_only",
                     "_test_no_multiple_interpreter_slot", "x"):
            with self.subTest(name=name):
                got = child(self, """
m = load(name, path)
print(repr((m.__name__, m.__doc__, m.int_const, m.foo(1, 2))))
""", name=name, path=PATH)
                self.assertEqual((name, "Test module main" if name == "x" else
                                  f"Test module {name}", 1969, 3), got)


class MainModuleTest(unittest.TestCase):
    def test_constants_types_and_functions(self):
        got = child(self, """
import _stageprobe as s
print(repr((s.__doc__, s.int_const, s.str_const, issubclass(s.error, Exception),
            s.error.__name__, s.error.__module__, issubclass(s.Str, str), s.Str("ab") == "ab",
            s.foo(1, 2), s.foo(2**63 - 1, 1), s.foo(-2**63, -1),
            outcome(lambda: s.foo(1))[:2], outcome(lambda: s.foo(2**63, 0))[:2],
            s.call_state_registration_func(0), s.call_state_registration_func(7),
            s.Example.__module__, s.Example.__doc__)))
""")
        self.assertEqual(("Test module main", 1969, "something different", True, "error",
                          "_testimportexec", True, True, 3, -2**63, 2**63 - 1,
                          ("raise", "TypeError"), ("raise", "OverflowError"), None, None,
                          "_testimportexec", "The Example type"), got)

    def test_each_instance_gets_its_own_types(self):
        got = child(self, """
import _stageprobe as s
x = load("x", path)
print(repr((x.Example is s.Example, x.Str is s.Str, x.error is s.error)))
""", path=PATH)
        self.assertEqual((False, False, False), got)

    def test_example_attributes_and_demo(self):
        got = child(self, """
import _stageprobe as s
e = s.Example()
plain = e.demo
e.a = 1; a = e.a
del e.a
second = outcome(lambda: delattr(e, "a"))
missing = outcome(lambda: e.nothing)[:2]
e.demo = 5
text = "words"; sub = s.Str("w")
f = s.Example()
print(repr((a, second, missing, e.demo, f.demo() is None, f.demo(text) is text,
            f.demo(sub) is sub, f.demo(1), outcome(lambda: f.demo(1, 2))[:2],
            callable(plain))))
""")
        self.assertEqual((1, ("raise", "AttributeError", "delete non-existing Example attribute"),
                          ("raise", "AttributeError"), 5, True, True, True, None,
                          ("raise", "TypeError"), True), got)

    def test_example_cycle_through_its_dict_is_collected(self):
        got = child(self, """
import gc, weakref, _stageprobe as s
class Probe: pass
e = s.Example(); p = Probe(); e.me = e; e.p = p
r = weakref.ref(p); del e, p
gc.collect()
print(repr(r() is None))
""")
        self.assertTrue(got)

    def test_state_registration_calls(self):
        got = child(self, """
import _stageprobe as s
print(repr((outcome(lambda: s.call_state_registration_func(0)),
            outcome(lambda: s.call_state_registration_func(1))[:2],
            outcome(lambda: s.call_state_registration_func("a"))[:2])))
""")
        self.assertEqual(("value", None), got[0])
        # Registering a multi-phase definition is the interpreter's decision: either answer.
        self.assertIn(got[1], (("value", None), ("raise", "SystemError")))
        self.assertEqual(("raise", "TypeError"), got[2])


class StateAccessTest(unittest.TestCase):
    def test_counter_through_both_argument_paths(self):
        got = child(self, """
m = load("_stageprobe_meth_state_access", path)
t = m.StateAccessType()
seen = [t.get_count()]
for call in (lambda: t.increment_count_signet(), lambda: t.increment_count_signet(2, twice=True),
             lambda: t.increment_count_signet(n=3), lambda: t.increment_count_signet(twice=True),
             lambda: t.increment_count_nosignet(), lambda: t.increment_count_nosignet(3, twice=False),
             lambda: t.increment_count_nosignet(twice=0)):
    before = t.get_count(); call(); seen.append(t.get_count() - before)
errors = [outcome(f) for f in (
    lambda: t.increment_count_signet(1, 2), lambda: t.increment_count_nosignet(1, 2),
    lambda: t.increment_count_nosignet(spam=1), lambda: t.increment_count_nosignet(twice=1, spam=1),
    lambda: t.get_count(1), lambda: t.get_count(k=1), lambda: t.get_defining_module(1),
    lambda: t.getmodulebydef_bad_def(), lambda: t.increment_count_signet("x"))]
after_errors = t.get_count()
print(repr((seen, errors, after_errors,
            t.get_defining_module() is m, m.StateAccessType.increment_count_signet.__text_signature__)))
""", path=PATH)
        seen, errors, after, defining, sig = got
        self.assertEqual([0, 1, 4, 3, 2, 1, 6, 2], seen)
        self.assertEqual(("raise", "TypeError"), errors[0][:2])
        self.assertEqual(("raise", "TypeError"), errors[1][:2])
        self.assertEqual(
            ("raise", "TypeError", "increment_count_nosignet() only takes the keyword argument 'twice'"),
            errors[2])
        self.assertEqual(errors[2], errors[3])
        self.assertEqual(("raise", "TypeError", "get_count() takes no arguments"), errors[4])
        self.assertEqual(errors[4], errors[5])
        self.assertEqual(("raise", "TypeError", "get_defining_module() takes no arguments"),
                         errors[6])
        self.assertEqual(("raise", "TypeError"), errors[7][:2])
        self.assertEqual(("raise", "TypeError"), errors[8][:2])
        self.assertEqual(19, after)
        self.assertTrue(defining)
        self.assertEqual("($self, /, n=1, *, twice=False)", sig)

    def test_positional_count_message_names_the_method(self):
        got = child(self, """
t = load("_stageprobe_meth_state_access", path).StateAccessType()
print(repr(outcome(lambda: t.increment_count_nosignet(1, 2))))
""", path=PATH)
        self.assertIn("increment_count_nosignet", got[2])

    def test_counter_wraps_in_the_int_range(self):
        got = child(self, """
t = load("_stageprobe_meth_state_access", path).StateAccessType()
t.increment_count_signet(2**31 - 1); t.increment_count_signet(1)
a = t.get_count()
t.increment_count_nosignet(2**62, twice=True)
print(repr((a, t.get_count())))
""", path=PATH)
        self.assertEqual((-2**31, -2**31), got)

    def test_subclass_shares_the_defining_module_and_instances_are_separate(self):
        got = child(self, """
m = load("_stageprobe_meth_state_access", path)
class Sub(m.StateAccessType): pass
s = Sub(); s.increment_count_signet(5)
m2 = load("_stageprobe_meth_state_access", path)
t2 = m2.StateAccessType()
print(repr((m.StateAccessType().get_count(), s.get_defining_module() is m, t2.get_count(),
            m2.StateAccessType is m.StateAccessType)))
""", path=PATH)
        self.assertEqual((5, True, 0, False), got)

    def test_own_gil_subinterpreters_each_count_alone(self):
        out = support.run_subinterpreters(f"""
import importlib.machinery as im, importlib.util as iu
p = {PATH!r}
spec = iu.spec_from_file_location("_stageprobe_meth_state_access", p,
    loader=im.ExtensionFileLoader("_stageprobe_meth_state_access", p))
m = iu.module_from_spec(spec); spec.loader.exec_module(m)
t = m.StateAccessType()
for _ in range(1000):
    t.increment_count_signet()
import _stageprobe
assert t.get_count() == 1000, t.get_count()
assert _stageprobe.foo(2, 3) == 5
print("counted", interp_index)
""", threads=2)
        self.assertEqual(2, out.count("counted"))


if __name__ == "__main__":
    unittest.main()
