"""Values between Python and Tcl: the Tcl type each Python value becomes, what comes back,
Tcl's modified UTF-8 both ways, and the Tcl_Obj wrapper."""
import unittest

import support
from common import app, tcl, tclsh

EMOJI_FROM_UTF8 = 'encoding convertfrom utf-8 "\\xf0\\x9f\\x98\\x80"'


def representation(a, value):
    """Tcl's own description of the object a value became: its type."""
    text = a.call("tcl::unsupported::representation", value)
    return text.split(" with ")[0].removeprefix("value is a ")


class Raising:
    def __str__(self):
        raise ZeroDivisionError("no text")


class IntSub(int):
    def __str__(self):
        return "int-sub"


class FloatSub(float):
    def __str__(self):
        return "float-sub"


class ToTclTest(unittest.TestCase):
    def test_tcl_types(self):
        a = app()
        cases = [(True, "int"), (5, "int"), (2**31, "int"), (2**63, "bignum"),
                 (-2**70, "bignum"), (2.5, "double"), (FloatSub(2.5), "double"),
                 (b"ab", "bytearray"), ((1, 2), "list"), ([1], "list"), ("abc", "pure string"),
                 (IntSub(3), "pure string")]
        for value, kind in cases:
            with self.subTest(value=value):
                self.assertEqual(representation(a, value), kind)

    def test_text_of_values(self):
        a = app(0)
        cases = [(True, "1"), (False, "0"), (IntSub(3), "int-sub"), ((None,), "None"),
                 ((1, (2, 3), None, "a b"), "1 {2 3} None {a b}"), ((), ""), (2**63, str(2**63)),
                 (-2**70, str(-2**70))]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(a.call("set", "v", value), text)

    def test_big_integers_match_tclsh(self):
        a = app()
        for expr in ("2**70", "-(2**70)", "2**63", "-2**63-1", "2**1000"):
            with self.subTest(expr=expr):
                oracle = int(tclsh(f"puts [expr {{{expr}}}]"))
                self.assertEqual(a.call("expr", expr), oracle)
                self.assertEqual(a.call("set", "x", oracle), oracle)

    def test_round_trips(self):
        a = app()
        for value in ("a\x00b", "\U0001F600", "\udc80", "x\udcff\xe9", b"\x00\xff", "",
                      "caf\xe9\u20ac", 2**63, -2**70, 1.5, (1, ("x", 2.5))):
            with self.subTest(value=value):
                self.assertEqual(a.call("set", "v", value), value)

    def test_nul_and_astral_forms_in_tcl(self):
        a = app()
        self.assertEqual(a.call("string", "length", "a\x00b"), 3)
        # NUL as the bytes C0 80, beyond U+FFFF a surrogate pair in two three-byte sequences.
        self.assertEqual(a.call("string", "bytelength", "a\x00b"), 4)
        oracle = int(tclsh(f"puts [string bytelength [{EMOJI_FROM_UTF8}]]"))
        self.assertEqual(a.call("string", "bytelength", "\U0001F600"), oracle)
        self.assertEqual(a.call("string", "length", "\U0001F600"),
                         int(tclsh(f"puts [string length [{EMOJI_FROM_UTF8}]]")))

    def test_case_conversion_beyond_bmp(self):
        # Four-byte UTF-8 in a Tcl string made Tcl's in-place case conversion overrun.
        a = app()
        self.assertEqual(a.call("string", "tolower", "A\U0001F600"), "a\U0001F600")
        self.assertEqual(a.call("string", "toupper", "\U0001F600b" * 100), "\U0001F600B" * 100)
        self.assertEqual(a.eval("string tolower A\U0001F600"), "a\U0001F600")
        self.assertEqual(a.eval(EMOJI_FROM_UTF8), "\U0001F600")

    def test_escaped_bytes_from_tcl(self):
        a = app()
        # A high surrogate alone arrives as its three bytes, escaped.
        self.assertEqual(a.eval('encoding convertfrom utf-8 "\\xed\\xa0\\xbd"'),
                         "\udced\udca0\udcbd")
        self.assertEqual(a.eval('encoding convertfrom identity "\\xff"'), "\udcff")

    def test_failed_conversion_sends_nothing(self):
        a = app()
        cases = [((1, Raising()), ZeroDivisionError), ("\ud800", UnicodeEncodeError),
                 ([Raising()], ZeroDivisionError)]
        for value, exc in cases:
            with self.subTest(value=value):
                self.assertRaises(exc, a.call, "set", "z", value)
                self.assertEqual(a.eval("info exists z"), "0")

    def test_list_changed_while_converting(self):
        a = app()
        items = ["a", None, "c"]

        class Shrinks:
            def __str__(self):
                items.clear()
                return "s"
        items[1] = Shrinks()
        self.assertEqual(a.call("set", "v", items), ("a", "s", "c"))


# Runs in a child interpreter: without a depth guard these values overflow the C stack.  Each
# line: what was tried, the exception's name (or "ok") and whether Tcl kept anything.
DEEP_VALUES = r"""
import _tclbridge as T
a = T.create(None, "", "Tk", False, 1, False)
cyclic = []
cyclic.append(cyclic)
deep = ()
for _ in range(10**5):
    deep = (deep,)
a.createcommand("deep", lambda: deep)
a.createcommand("cyclic", lambda: cyclic)
def outcome(fn):
    try:
        fn()
        return "ok"
    except Exception as e:
        return type(e).__name__ + (" " + str(e) if isinstance(e, RecursionError) else "")
cases = {
    "call cyclic": lambda: a.call("set", "x", cyclic),
    "call deep": lambda: a.call("set", "x", deep),
    "call deep args": lambda: a.call(("set", "x", deep)),
    "setvar deep": lambda: a.setvar("x", deep),
    "setvar cyclic": lambda: a.setvar("x", cyclic),
    "globalsetvar deep": lambda: a.globalsetvar("x", deep),
    "command deep": lambda: a.eval("deep"),
    "command deep waits": a.mainloop,
    "command cyclic": lambda: a.call("cyclic"),
    "command cyclic waits": a.mainloop,
}
for name, fn in cases.items():
    print(name, "|", outcome(fn), "|", a.eval("info exists x"), "|", a.call("expr", "6*7"))
# Tcl builds a list as deep; it comes back to Python through the same guard.
a.eval("set y {}; for {set i 0} {$i < 100000} {incr i} {set y [list $y]}")
print("from tcl deep |", outcome(lambda: a.call("set", "y")), "|", a.eval("llength $y"), "|",
      a.call("expr", "6*7"))
"""


class DeepValueTest(unittest.TestCase):
    def test_cyclic_and_deep_values_raise_recursion_error(self):
        done = support.run_python(DEEP_VALUES, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        lines = dict(line.split(" | ", 1) for line in done.stdout.splitlines())
        to_tcl = "RecursionError maximum recursion depth exceeded while converting a Python " \
                 "value to Tcl"
        want = {"call cyclic": to_tcl, "call deep": to_tcl, "call deep args": to_tcl,
                "setvar deep": to_tcl, "setvar cyclic": to_tcl, "globalsetvar deep": to_tcl,
                # A command's failed result is a Tcl error; its exception waits for mainloop.
                "command deep": "TclError", "command deep waits": to_tcl,
                "command cyclic": "TclError", "command cyclic waits": to_tcl}
        for name, outcome in want.items():
            with self.subTest(name):
                # Nothing set in Tcl, and the interpreter still answers.
                self.assertEqual(lines[name], f"{outcome} | 0 | 42")
        self.assertEqual(lines["from tcl deep"], "RecursionError maximum recursion depth "
                         "exceeded while converting a Tcl list to Python | 1 | 42")

    def test_deep_but_bounded_values_convert(self):
        for want in (0, 1):
            a = app(want)
            deep = ()
            for _ in range(1000):
                deep = (deep,)
            with self.subTest(wantobjects=want):
                back = a.call("set", "x", deep)
                if want:
                    depth = 0
                    while isinstance(back, tuple) and len(back) == 1:
                        back, depth = back[0], depth + 1
                    self.assertEqual((depth, back), (1000, ""))  # Tcl's empty list: ""
                else:
                    self.assertEqual(back, "{" * 999 + "{}" + "}" * 999)
                a.setvar("y", [deep, 1])
                self.assertEqual(a.eval("llength [lindex $y 0]"), "1")


class FromTclTest(unittest.TestCase):
    def test_results_by_type(self):
        a = app()
        cases = [("expr 1", 1), ("expr 2.5", 2.5), ("expr {1 < 2}", 1), ("list 1 2.5", "1 2.5"),
                 ("string is true yes", 1)]
        for script, _ in cases:
            with self.subTest(script=script):
                self.assertIsInstance(a.eval(script), str)   # eval always gives str
        self.assertEqual(a.call("list", 1, 2.5), (1, 2.5))
        self.assertEqual(a.call("list", "a", "b"), ("a", "b"))
        self.assertEqual(a.call("binary", "format", "a2", "xy"), b"xy")
        self.assertIs(a.call("set", "b", True), 1)

    def test_wantobjects_zero_gives_strings(self):
        a = app(0)
        self.assertEqual(a.call("set", "x", 5), "5")
        self.assertEqual(a.call("list", 1, 2.5), "1 2.5")
        self.assertEqual(a.call("expr", "2**70"), str(2**70))


class TclObjTest(unittest.TestCase):
    def setUp(self):
        self.a = app()

    def test_dict_wrapper(self):
        a = self.a
        d = a.call("dict", "create", "k", "v")
        self.assertEqual((type(d).__name__, d.typename, repr(d), str(d)),
                         ("Tcl_Obj", "dict", "<dict object: 'k v'>", "k v"))
        self.assertEqual(a.call("dict", "get", d, "k"), "v")
        self.assertEqual(representation(a, d), "dict")   # the same Tcl object went back
        self.assertFalse(d == "k v")
        self.assertTrue(d != "k v")
        s1, s2 = d.string, d.string
        self.assertIs(s1, s2)
        self.assertEqual(str(d), "k v")

    def test_str_is_not_cached(self):
        d = self.a.call("dict", "create", "k", "v")
        self.assertIsNot(str(d), str(d))
        self.assertEqual(str(d), str(d))

    def test_comparison_by_tcl_bytes(self):
        a = self.a
        make = lambda *kv: a.call("dict", "create", *kv)
        x, y = make("k", "v"), make("k", "v")
        self.assertIsNot(x, y)
        self.assertTrue(x == y and x <= y and x >= y and not x < y)
        ascii_, nul, accent = make("a", "z"), make("a", "\x00"), make("a", "\xe9")
        self.assertLess(ascii_, nul)       # C0 80 sorts after ASCII
        self.assertLess(ascii_, accent)
        self.assertGreater(accent, nul)    # C3 A9 after C0 80
        self.assertTrue(x == x)
        with self.assertRaises(TypeError):
            x < "k v"

    def test_command_name_and_lambda_objects(self):
        a = self.a
        obj = a.call("lindex", a.call("list", a.call("dict", "create", "a", "b")), 0)
        self.assertIsInstance(obj, tcl.Tcl_Obj)
        self.assertIsInstance(a.eval("set x 1"), str)

    def test_wrapper_outlives_interpreter(self):
        a = app()
        d = a.call("dict", "create", "k", "v")
        del a
        self.assertEqual(str(d), "k v")


if __name__ == "__main__":
    unittest.main()
