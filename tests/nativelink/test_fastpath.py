"""Typed calls take direct conversions for the built-in simple types; each special path mixed
with such arguments must give what the general path gives, value for value and message for
message (the module-private _set_fast_calls switches the direct conversions off)."""
import enum
import sys
import threading
import unittest

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import *  # noqa: E402,F403

from common import Hooked, func, lib  # noqa: E402

libc = CDLL(None, use_errno=True)


class MyInt(c_int):
    pass


class Color(enum.IntEnum):
    RED = 3


class AsParameter:
    def __init__(self, value):
        self._as_parameter_ = value


class Doubling:
    @classmethod
    def from_param(cls, value):
        return value * 2


class Checked(c_int):
    @classmethod
    def _check_retval_(cls, value):
        return value.value + 100


def proto(restype, *argtypes, **kw):
    return CFUNCTYPE(restype, *argtypes, **kw)


def mixed6(*argtypes):
    return func("_testfunc_i_bhilfd", c_int, *argtypes)


def with_errcheck():
    f = func("_testfunc_i_bhilfd", c_int, c_byte, c_short, c_int, c_long, c_float, c_double)
    f.errcheck = lambda result, fn, args: (result, args)
    return f


def out_param():
    return proto(None, c_int, c_int, POINTER(c_int))(
        ("_testfunc_v", lib), ((1, "a"), (1, "b"), (2, "r")))


def strtol_errno():
    f = libc.strtol
    f.argtypes = [c_char_p, c_void_p, c_int]
    f.restype = c_long
    return f


def snprintf():
    f = libc.snprintf
    f.argtypes = [c_char_p, c_size_t, c_char_p]
    f.restype = c_int
    return f


def call_strtol(f, text):
    set_errno(0)
    return f(text, None, 10), get_errno()


def call_snprintf(f, *args):
    buf = create_string_buffer(32)
    return f(buf, 32, *args), buf.value


BHILFD = (c_byte, c_short, c_int, c_long, c_float, c_double)
# (label, maker of the function, call on it)
CASES = [
    ("simple types", lambda: mixed6(*BHILFD), lambda f: f(1, 2, 3, 4, 5.5, 6.25)),
    ("bools and wrap-around", lambda: mixed6(*BHILFD), lambda f: f(True, 2**16 + 1, 2**32 + 3, -1, 1, 2)),
    ("ints around the single-digit range", lambda: func("tf_i", c_int, c_int),
     lambda f: [f(v) for v in (2**30 - 1, 2**30, -(2**30), -(2**30) - 1, 2**31, -(2**31) - 1,
                               2**63 + 7, -(2**64) + 5, False)]),
    ("int for double", lambda: func("tf_d", c_double, c_double), lambda f: f(7)),
    ("huge int for double", lambda: func("tf_d", c_double, c_double), lambda f: f(10**400)),
    ("str for int", lambda: func("tf_i", c_int, c_int), lambda f: f("x")),
    ("float for int", lambda: mixed6(*BHILFD), lambda f: f(1, 2, 3.5, 4, 5, 6)),
    ("None for int", lambda: func("tf_i", c_int, c_int), lambda f: f(None)),
    ("str for double", lambda: mixed6(*BHILFD), lambda f: f(1, 2, 3, 4, 5, "6")),
    ("int subclass", lambda: mixed6(*BHILFD), lambda f: f(1, 2, Color.RED, 4, 5, 6)),
    ("C instances", lambda: mixed6(*BHILFD), lambda f: f(1, c_short(2), MyInt(3), 4, c_float(5), 6)),
    ("subclass argtype", lambda: mixed6(c_byte, c_short, MyInt, c_long, c_float, c_double),
     lambda f: f(1, 2, 3, 4, 5, 6)),
    ("subclass argtype, bad value", lambda: mixed6(c_byte, c_short, MyInt, c_long, c_float, c_double),
     lambda f: f(1, 2, "3", 4, 5, 6)),
    ("user from_param", lambda: mixed6(c_byte, c_short, Doubling, c_long, c_float, c_double),
     lambda f: f(1, 2, 3, 4, 5, 6)),
    ("_as_parameter_", lambda: mixed6(*BHILFD), lambda f: f(1, 2, AsParameter(30), 4, AsParameter(5.0), 6)),
    ("_as_parameter_ of wrong type", lambda: mixed6(*BHILFD), lambda f: f(1, 2, AsParameter("a"), 4, 5, 6)),
    ("too few arguments", lambda: mixed6(*BHILFD), lambda f: f(1, 2, 3)),
    ("too many arguments", lambda: mixed6(*BHILFD), lambda f: f(1, 2, 3, 4, 5, 6, 7)),
    ("errcheck", with_errcheck, lambda f: f(1, 2, 3, 4, 5, 6)),
    ("errcheck, bad value", with_errcheck, lambda f: f(1, 2, 3, 4, 5, b"6")),
    ("out parameter", out_param, lambda f: f(20, 22)),
    ("out parameter by keyword", out_param, lambda f: f(20, b=2)),
    ("out parameter, bad value", out_param, lambda f: f(20, "x")),
    ("char pointers", lambda: func("my_strchr", c_char_p, c_char_p, c_int), lambda f: f(b"abcdef", ord("d"))),
    ("char pointer None", lambda: func("_testfunc_p_p", c_void_p, c_char_p), lambda f: f(None)),
    ("str for char pointer", lambda: func("my_strchr", c_char_p, c_char_p, c_int), lambda f: f("abc", 98)),
    ("bytearray for char pointer", lambda: func("my_strchr", c_char_p, c_char_p, c_int),
     lambda f: f(bytearray(b"abc"), 98)),
    ("use_errno", strtol_errno, lambda f: call_strtol(f, b"99999999999999999999999")),
    ("use_errno, no error", strtol_errno, lambda f: call_strtol(f, b"-42")),
    ("variadic", snprintf, lambda f: call_snprintf(f, b"%d-%s", 7, b"x")),
    ("variadic, bad fixed argument", snprintf, lambda f: call_snprintf(f, 5, 7)),
    ("result subclass with check", lambda: func("tf_i", Checked, c_int), lambda f: f(9)),
    ("callable result", lambda: func("tf_i", lambda v: ("got", v), c_int), lambda f: f(9)),
    ("void result", lambda: func("tf_i", None, c_int), lambda f: f(9)),
    ("untyped", lambda: func("tf_i", c_int), lambda f: f(9)),
    ("untyped, bad value", lambda: func("tf_i", c_int), lambda f: f(1.5)),
    ("untyped, int out of range", lambda: func("tf_i", c_int), lambda f: f(2**40)),
    ("untyped, argument types change", lambda: func("tf_i", c_int),
     lambda f: (f(None), f(2**32 - 3), f(-9), f(None), f(b"")[0:0])),
    ("untyped, bytes and None", lambda: func("_testfunc_p_p", c_void_p),
     lambda f: (f(b"ab") is not None, f(None), f(b"") is not None)),
]


def normal(value):
    """C data reduced to its type and value, so that outcomes of two calls compare."""
    if isinstance(value, tuple):
        return tuple(normal(v) for v in value)
    if isinstance(value, (c_int, c_short, c_byte, c_long, c_float, c_double)):
        return (type(value).__name__, value.value)
    return value


def outcome(make, call):
    f = make()
    try:
        return ("value", normal(call(f)))
    except Exception as e:  # the exception itself is what is compared
        return ("raised", type(e).__name__, str(e))


class FastPathTest(unittest.TestCase):
    def tearDown(self):
        m._set_fast_calls(True)

    def test_same_outcome_on_both_paths(self):
        for label, make, call in CASES:
            with self.subTest(label):
                m._set_fast_calls(True)
                fast = [outcome(make, call) for _ in range(2)]  # the second uses the made plan
                m._set_fast_calls(False)
                general = outcome(make, call)
                self.assertEqual(fast[0], general)
                self.assertEqual(fast[1], general)

    def test_known_outcomes(self):
        # The shared outcomes are the right ones, not merely equal.
        table = {
            "simple types": ("value", 21),
            "str for int": ("raised", "ArgumentError",
                            "argument 1: TypeError: 'str' object cannot be interpreted as an integer"),
            "out parameter": ("value", 42),
            "use_errno": ("value", (2**63 - 1, 34)),
            "variadic": ("value", (3, b"7-x")),
            "result subclass with check": ("value", 103),
        }
        for label, make, call in CASES:
            if label in table:
                with self.subTest(label):
                    self.assertEqual(outcome(make, call), table[label])

    def test_plan_follows_attribute_changes(self):
        f = func("tf_i", c_int, c_int)
        self.assertEqual(f(9), 3)
        f.restype = c_double  # the result read as a double is not 3
        self.assertNotEqual(f(9), 3)
        f.restype = None
        self.assertIsNone(f(9))
        f.restype = c_int
        f.argtypes = [c_double]
        with self.assertRaisesRegex(ArgumentError, "^argument 1: TypeError: must be real number"):
            f("9")
        f.argtypes = [c_int]
        self.assertEqual(f(9), 3)
        f.errcheck = lambda r, fn, a: r * 10
        self.assertEqual(f(9), 30)
        del f.errcheck
        self.assertEqual(f(9), 3)

    def test_converter_reassigning_argtypes(self):
        # A general-path converter that replaces the argtypes during the call: the call in
        # progress finishes with the plan it started with.
        f = func("_testfunc_i_bhilfd", c_int, *BHILFD)

        class Replacing:
            @property
            def _as_parameter_(self):
                f.argtypes = [c_int] * 6
                f.restype = c_double
                return 3

        self.assertEqual(f(1, 2, Replacing(), 4, 5, 6), 21)
        self.assertIsInstance(f(1, 2, 3, 4, 5, 6), float)

    def test_attribute_changes_during_calls(self):
        # Another thread replaces the attributes while calls run without the GIL: each call
        # finishes with the plan it started with.
        f = func("tf_i", c_int, c_int)
        stop, seen = threading.Event(), set()

        def calls():
            while not stop.is_set():
                seen.add(f(9))

        worker = threading.Thread(target=calls)
        worker.start()
        try:
            for k in range(3000):
                f.argtypes = [c_int] if k % 2 else [c_long]
                f.restype = c_int if k % 3 else c_uint
        finally:
            stop.set()
            worker.join()
        self.assertEqual(seen, {3})

    def test_pointer_indexing(self):
        values = (c_int * 3)(10, 20, 30)
        p = cast(values, POINTER(c_int))
        q = cast(addressof(values) + sizeof(c_int), POINTER(c_int))
        self.assertEqual([p[0], p[2], p[True], q[-1], q[1]], [10, 30, 20, 10, 30])
        with self.assertRaisesRegex(IndexError, "cannot fit 'int' into an index-sized integer"):
            p[2**70]
        with self.assertRaisesRegex(TypeError, "Pointer indices must be integer"):
            p["0"]

    def test_pointer_int_items_follow_memory(self):
        # Reads of C int and long items give the value in memory at the time of each read,
        # whatever earlier reads gave; through subclasses and retargeted pointer types too.
        class Sub(POINTER(c_int)):
            _type_ = c_int

        for ctype, ptype, big in ((c_int, POINTER(c_int), 2**31 - 1),
                                  (c_long, POINTER(c_long), -(2**62)), (c_int, Sub, -(2**31))):
            with self.subTest(ptype=ptype.__name__):
                values = (ctype * 2)()
                p = cast(values, ptype)
                for a, b in ((5, -7), (-7, 5), (big, 5), (big, big), (0, 2**20), (5, -7)):
                    values[0], values[1] = a, b
                    self.assertEqual([p[0], p[1], p[0], p[1], p[-0]], [a, b, a, b, a])

        class Retargeted(POINTER(c_int)):
            _type_ = c_int
        ints, shorts = (c_int * 2)(-1, 70000), (c_short * 2)(-1, 3)
        self.assertEqual(cast(ints, Retargeted)[1], 70000)
        Retargeted.set_type(c_short)
        q = cast(shorts, Retargeted)
        self.assertEqual([q[0], q[1], q[0]], [-1, 3, -1])

    def test_switch(self):
        self.assertTrue(m._set_fast_calls(False))
        self.assertFalse(m._set_fast_calls(True))


class CallbackConversionTest(unittest.TestCase):
    """The callback's conversions, chosen when the thunk is made, over each kind of argument."""

    @staticmethod
    def through_c(proto, function, *args):
        # A function pointer to the thunk: calling it enters the thunk from C.
        thunk = proto(function)
        return proto(cast(thunk, c_void_p).value)(*args), thunk

    def test_argument_kinds(self):
        seen = []
        proto = CFUNCTYPE(c_int, c_int, c_double, POINTER(c_int), MyInt, c_char_p)

        def record(*args):
            seen.append(args)
            return 5

        target = c_int(17)
        result, _ = self.through_c(proto, record, 3, 2.5, pointer(target), MyInt(9), b"ab")
        self.assertEqual(result, 5)
        (a, d, p, mine, text), = seen
        self.assertEqual((a, d, p[0], type(mine), mine.value, text), (3, 2.5, 17, MyInt, 9, b"ab"))

    def test_many_arguments(self):
        proto = CFUNCTYPE(c_int, *[c_int] * 12)
        result, _ = self.through_c(proto, lambda *a: sum(k * v for k, v in enumerate(a)),
                                   *range(12))
        self.assertEqual(result, sum(k * k for k in range(12)))

    def test_pointer_arguments(self):
        # Pointer arguments are full instances of the prototype's types; a type with an __init__
        # of its own, even one given after the thunk was made, is still called.
        P = POINTER(c_int)

        class Counted(P):
            _type_ = c_int
            made = 0

            def __init__(self, *args):
                type(self).made += 1
                super().__init__(*args)

        class Later(P):
            _type_ = c_int

        seen = []

        def compare(a, b):
            a.note = "kept"  # each instance has its own __dict__
            seen.append((type(a), type(b), a.note, a.contents.value == a[0]))
            return (a[0] > b[0]) - (a[0] < b[0])

        thunk = CFUNCTYPE(c_int, Counted, Later)(compare)
        qsort = func("my_qsort", None, c_void_p, c_size_t, c_size_t, CFUNCTYPE(c_int, Counted, Later))
        values = (c_int * 5)(5, 1, 4, 2, 3)
        qsort(values, 5, sizeof(c_int), thunk)
        self.assertEqual(list(values), [1, 2, 3, 4, 5])
        self.assertEqual(Counted.made, len(seen))
        self.assertEqual(set(seen), {(Counted, Later, "kept", True)})
        inits, before = [], len(seen)
        Later.__init__ = lambda self, *args: inits.append(args)
        values = (c_int * 3)(3, 1, 2)
        qsort(values, 3, sizeof(c_int), thunk)
        self.assertEqual(list(values), [1, 2, 3])
        self.assertEqual(inits, [()] * (len(seen) - before))

    def test_pointer_type_changed_between_calls(self):
        # Pointer argument types checked once are checked again when they change: a finalizer,
        # a __new__ or an __init__ given after the thunk ran is honoured from the next call on.
        class Later(POINTER(c_int)):
            _type_ = c_int
        events, calls = [], []
        CMP = CFUNCTYPE(c_int, Later, Later)

        def compare(a, b):
            calls.append(1)
            return (a[0] > b[0]) - (a[0] < b[0])
        thunk = CMP(compare)
        qsort = func("my_qsort", None, c_void_p, c_size_t, c_size_t, CMP)

        def sort(*values):
            # The events of the calls this sort made, one entry per argument.
            events.clear(), calls.clear()
            arr = (c_int * len(values))(*values)
            qsort(arr, len(values), sizeof(c_int), thunk)
            self.assertEqual(list(arr), sorted(values))
            self.assertTrue(calls)
            return events, 2 * len(calls)

        sort(3, 1, 2)
        Later.__del__ = lambda self: events.append("del")
        seen, arguments = sort(2, 1)
        self.assertEqual(seen, ["del"] * arguments)
        del Later.__del__
        Later.__init__ = lambda self, *args: events.append(("init", args))
        seen, arguments = sort(2, 1)
        self.assertEqual(seen, [("init", ())] * arguments)
        del Later.__init__
        self.assertEqual(sort(3, 1, 2)[0], [])

    def test_bound_method_callable(self):
        # A bound method puts its object in the slot before the arguments: the arguments and
        # the spare pointers stay as they were.
        class Sorter:
            def __init__(self):
                self.seen = 0

            def compare(self, a, b):
                self.seen += 1
                return (a[0] > b[0]) - (a[0] < b[0])
        sorter = Sorter()
        CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
        values = (c_int * 50)(*range(50, 0, -1))
        func("my_qsort", None, c_void_p, c_size_t, c_size_t, CMP)(
            values, 50, sizeof(c_int), CMP(sorter.compare))
        self.assertEqual(list(values), list(range(1, 51)))
        self.assertGreater(sorter.seen, 49)
        # More arguments than the stack holds.
        class Summer:
            def total(self, *args):
                return sum(k * v for k, v in enumerate(args))
        result, _ = self.through_c(CFUNCTYPE(c_int, *[c_int] * 10), Summer().total, *range(10))
        self.assertEqual(result, sum(k * k for k in range(10)))

    def test_int_results(self):
        # A C int result is the value reduced to 32 bits, as the C int setter stores it, for
        # ints of every size; bools, int subclasses and the rest go through the setter.
        proto = CFUNCTYPE(c_int, c_int)
        for value in (0, -1, 7, 2**30 - 1, -(2**30), 2**30, 2**31 + 5, -(2**33) - 3, 2**70 + 9,
                      True, Color.RED):
            with self.subTest(value=value):
                result, _ = self.through_c(proto, lambda v, r=value: r, 0)
                self.assertEqual(result, c_int(value).value)
        with Hooked() as reports:
            result, _ = self.through_c(proto, lambda v: "x", 0)
        self.assertEqual(result, 0)
        self.assertEqual(len(reports), 1)
        self.assertIsInstance(reports[0].exc_value, TypeError)

    def test_unbuildable_argument_reported(self):
        class NotC:
            @classmethod
            def from_param(cls, value):
                return value

        proto = CFUNCTYPE(c_int, c_int, NotC)
        reports = []
        old, sys.unraisablehook = sys.unraisablehook, reports.append
        try:
            result, _ = self.through_c(proto, lambda a, b: 99, 1, 2)
        finally:
            sys.unraisablehook = old
        self.assertEqual(result, 0)
        self.assertEqual(len(reports), 1)
        self.assertIn("cannot build parameter of type", str(reports[0].exc_value))


if __name__ == "__main__":
    unittest.main()
