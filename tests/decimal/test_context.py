"""_decimal: Context attributes, bounds and texts, copying, pickling, repr, signal dictionaries."""
import copy
import gc
import pickle
import sys
import unittest

import support

ROUNDING_ERR = ("valid values for rounding are:\n"
                "  [ROUND_CEILING, ROUND_FLOOR, ROUND_UP, ROUND_DOWN,\n"
                "   ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_HALF_EVEN,\n"
                "   ROUND_05UP]")
SIGNALS_ERR = ("valid values for signals are:\n"
               "  [InvalidOperation, FloatOperation, DivisionByZero,\n"
               "   Overflow, Underflow, Subnormal, Inexact, Rounded,\n"
               "   Clamped]")


class ContextTest(unittest.TestCase):
    def setUp(self):
        self.d = support.import_built(self, "_decimal")
        self.signals = [self.d.InvalidOperation, self.d.FloatOperation, self.d.DivisionByZero,
                        self.d.Overflow, self.d.Underflow, self.d.Subnormal, self.d.Inexact,
                        self.d.Rounded, self.d.Clamped]

    def assertRaisesText(self, exc, text, fn, *args, **kw):
        with self.assertRaises(exc) as cm:
            fn(*args, **kw)
        got = cm.exception.args[0] if cm.exception.args else None
        self.assertEqual(got, text)
        return cm.exception

    def test_setter_bounds(self):
        d = self.d
        M = d.MAX_PREC
        # (attribute, accepted values, refused values, exception, text)
        table = [
            ("prec", [1, 28, M], [0, -1, M + 1], ValueError,
             "valid range for prec is [1, MAX_PREC]"),
            ("Emax", [0, 5, d.MAX_EMAX], [-1, d.MAX_EMAX + 1], ValueError,
             "valid range for Emax is [0, MAX_EMAX]"),
            ("Emin", [0, -5, d.MIN_EMIN], [1, d.MIN_EMIN - 1], ValueError,
             "valid range for Emin is [MIN_EMIN, 0]"),
            ("capitals", [0, 1], [2, -1, 2**32], ValueError,
             "valid values for capitals are 0 or 1"),
            ("clamp", [0, 1], [2, -1, 2**32], ValueError, "valid values for clamp are 0 or 1"),
        ]
        for name, good, bad, exc, text in table:
            c = d.Context()
            for v in good:
                with self.subTest(name=name, value=v):
                    setattr(c, name, v)
                    self.assertEqual(getattr(c, name), v)
            before = getattr(c, name)
            for v in bad:
                with self.subTest(name=name, value=v):
                    self.assertRaisesText(exc, text, setattr, c, name, v)
                    self.assertEqual(getattr(c, name), before)
                    self.assertRaisesText(exc, text, d.Context, **{name: v})
            with self.subTest(name=name, value="type"):
                self.assertRaises(TypeError, setattr, c, name, "1")
                self.assertRaises(TypeError, setattr, c, name, 1.0)
                self.assertRaises(OverflowError, setattr, c, name, 2**64)
                self.assertEqual(getattr(c, name), before)

    def test_rounding(self):
        d = self.d
        c = d.Context()
        for bad in ["ROUND_TRUNC", 4, b"ROUND_UP", "round_up"]:
            with self.subTest(value=bad):
                self.assertRaisesText(TypeError, ROUNDING_ERR, setattr, c, "rounding", bad)
                self.assertEqual(c.rounding, "ROUND_HALF_EVEN")

        class S(str):
            pass
        c.rounding = S("ROUND_DOWN")
        self.assertIs(c.rounding, d.ROUND_DOWN)
        c.rounding = "".join(["ROUND_", "UP"])     # equal text, not the interned object
        self.assertIs(c.rounding, d.ROUND_UP)
        self.assertRaisesText(TypeError, ROUNDING_ERR, d.Context, rounding=4)

    def test_deletion_refused(self):
        d = self.d
        c = d.Context()
        for name in ("prec", "rounding", "Emin", "Emax", "capitals", "clamp", "traps", "flags",
                     "other"):
            with self.subTest(name=name):
                self.assertRaisesText(AttributeError, "context attributes cannot be deleted",
                                      delattr, c, name)
        self.assertEqual(c.prec, 28)

    def test_traps_and_flags_arguments(self):
        d = self.d
        c = d.Context(traps=[d.Overflow], flags=[d.Inexact, d.Rounded])
        self.assertEqual([s for s in self.signals if c.traps[s]], [d.Overflow])
        self.assertEqual([s for s in self.signals if c.flags[s]], [d.Inexact, d.Rounded])
        # A dict with all nine keys works for the constructor and for assignment.
        full = {s: s in (d.Clamped, d.Subnormal) for s in self.signals}
        c = d.Context(traps=full)
        self.assertEqual([s for s in self.signals if c.traps[s]], [d.Subnormal, d.Clamped])
        c.flags = dict.fromkeys(self.signals, 1)
        self.assertTrue(all(c.flags.values()))
        # A SignalDict of another context is copied, not shared.
        c2 = d.Context()
        c2.traps = c.flags
        self.assertTrue(all(c2.traps.values()))
        c.flags[d.Inexact] = False
        self.assertTrue(c2.traps[d.Inexact])
        # Refusals leave the word unchanged.
        table = [
            (dict(traps={d.Overflow: True}), KeyError, "invalid signal dict"),
            (dict(traps=[d.ConversionSyntax]), KeyError, SIGNALS_ERR),
            (dict(flags=[d.ConversionSyntax]), KeyError, SIGNALS_ERR),
            (dict(traps=[d.Overflow, 5]), KeyError, SIGNALS_ERR),
            (dict(traps=(d.Overflow,)), TypeError, "argument must be a signal dict"),
            (dict(flags=5), TypeError, "argument must be a signal dict"),
            (dict(traps={**full, "x": 1}), KeyError, "invalid signal dict"),
            (dict(traps={**{s: 0 for s in self.signals[1:]}, d.ConversionSyntax: 0}),
             KeyError, "invalid signal dict"),
        ]
        for kw, exc, text in table:
            with self.subTest(kw=kw):
                self.assertRaisesText(exc, text, d.Context, **kw)
                c = d.Context()
                before = (c.traps.copy(), c.flags.copy())
                name, value = next(iter(kw.items()))
                if not isinstance(value, list):
                    self.assertRaisesText(exc, text, setattr, c, name, value)
                self.assertEqual((c.traps.copy(), c.flags.copy()), before)
        # A list is accepted by the constructor, not by assignment.
        self.assertRaisesText(TypeError, "argument must be a signal dict", setattr, c, "traps",
                              [d.Overflow])
        # InvalidOperation in a list sets the whole group; a failing truth value changes nothing.
        c = d.Context(traps=[d.InvalidOperation], flags=[])
        self.assertEqual([s for s in self.signals if c.traps[s]], [d.InvalidOperation])

        class Bad:
            def __bool__(self):
                raise ZeroDivisionError("no truth")
        bad = dict.fromkeys(self.signals, False)
        bad[d.Clamped] = Bad()
        self.assertRaises(ZeroDivisionError, setattr, c, "traps", bad)
        self.assertEqual([s for s in self.signals if c.traps[s]], [d.InvalidOperation])

    def test_init_keeps_applied_settings(self):
        d = self.d
        c = d.Context()
        self.assertRaisesText(ValueError, "valid range for Emax is [0, MAX_EMAX]",
                              c.__init__, prec=5, Emax=-1)
        self.assertEqual(c.prec, 5)
        self.assertRaises(TypeError, d.Context, precision=5)
        self.assertRaises(TypeError, d.Context, 1, 2, 3, 4, 5, 6, 7, 8, 9)
        c = d.Context(7, "ROUND_UP", -9, 9, 0, 1, [], [d.Inexact])
        self.assertEqual((c.prec, c.rounding, c.Emin, c.Emax, c.capitals, c.clamp),
                         (7, "ROUND_UP", -9, 9, 0, 1))

    def test_default_context_is_prototype(self):
        code = """
import _decimal as d
d.DefaultContext.prec = 50
d.DefaultContext.traps[d.Inexact] = True
d.DefaultContext.flags[d.Rounded] = True
c = d.Context()
print(c.prec, c.traps[d.Inexact], c.flags[d.Rounded])
class C(d.Context): pass
s = C()
print(type(s).__name__, s.prec, type(s.copy()).__name__, type(copy := s.__copy__()).__name__)
"""
        done = support.run_python(code)
        self.assertEqual((done.stdout, done.stderr), ("50 True True\nC 50 Context Context\n", ""))

    def test_copy(self):
        d = self.d
        c = d.Context(prec=3, rounding="ROUND_UP", capitals=0, clamp=1, traps=[d.Rounded],
                      flags=[d.Inexact])
        for cp in (c.copy(), copy.copy(c), c.__copy__()):
            with self.subTest():
                self.assertIsNot(cp, c)
                self.assertEqual(repr(cp), repr(c))
                self.assertEqual(cp.capitals, 0)
                self.assertIsNot(cp.flags, c.flags)
                self.assertEqual(cp.flags, c.flags)
                cp.flags[d.Clamped] = True
                self.assertFalse(c.flags[d.Clamped])

    def test_pickle_and_reduce(self):
        d = self.d
        c = d.Context(prec=12, rounding=d.ROUND_05UP, Emin=-77, Emax=88, capitals=0, clamp=1,
                      traps=[d.DivisionByZero], flags=[d.Clamped])
        self.assertEqual(c.__reduce__(), (d.Context, (12, "ROUND_05UP", -77, 88, 0, 1,
                                                      [d.Clamped], [d.DivisionByZero])))
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(proto=proto):
                back = pickle.loads(pickle.dumps(c, proto))
                self.assertEqual(repr(back), repr(c))
        # A single condition bit comes back as its whole signal.
        c = d.Context(traps=[], flags=[])
        c.flags[d.InvalidOperation] = True
        c._unsafe_setprec(5)
        back = pickle.loads(pickle.dumps(c))
        self.assertTrue(back.flags[d.InvalidOperation])

    def test_repr(self):
        d = self.d
        c = d.Context(prec=5, rounding="ROUND_FLOOR", Emin=-3, Emax=4, capitals=0, clamp=1,
                      flags=self.signals, traps=[d.FloatOperation, d.Clamped])
        self.assertEqual(repr(c), "Context(prec=5, rounding=ROUND_FLOOR, Emin=-3, Emax=4, "
                         "capitals=0, clamp=1, flags=[Clamped, InvalidOperation, DivisionByZero, "
                         "Inexact, FloatOperation, Overflow, Rounded, Subnormal, Underflow], "
                         "traps=[Clamped, FloatOperation])")

    def test_etiny_etop_unsafe(self):
        d = self.d
        c = d.Context()
        self.assertEqual((c.Etiny(), c.Etop()), (-1000026, 999972))
        table = [
            ("_unsafe_setprec", "prec", [1, 1070000000], [0, 1070000001],
             "valid range for unsafe prec is [1, 1070000000]"),
            ("_unsafe_setemin", "Emin", [0, -1070000000], [1, -1070000001],
             "valid range for unsafe emin is [-1070000000, 0]"),
            ("_unsafe_setemax", "Emax", [0, 1070000000], [-1, 1070000001],
             "valid range for unsafe emax is [0, 1070000000]"),
        ]
        for meth, attr, good, bad, text in table:
            for v in good:
                getattr(c, meth)(v)
                self.assertEqual(getattr(c, attr), v)
            for v in bad:
                with self.subTest(meth=meth, value=v):
                    self.assertRaisesText(ValueError, text, getattr(c, meth), v)
            self.assertRaises(TypeError, getattr(c, meth), "1")
            self.assertRaises(OverflowError, getattr(c, meth), 2**70)
        c.clear_flags()
        c.flags[d.Inexact] = True
        c.clear_flags()
        self.assertFalse(any(c.flags.values()))
        c.clear_traps()
        self.assertFalse(any(c.traps.values()))


class SignalDictTest(unittest.TestCase):
    def setUp(self):
        self.d = support.import_built(self, "_decimal")
        d = self.d
        self.signals = [d.InvalidOperation, d.FloatOperation, d.DivisionByZero, d.Overflow,
                        d.Underflow, d.Subnormal, d.Inexact, d.Rounded, d.Clamped]

    def test_mapping(self):
        d = self.d
        c = d.Context()
        f = c.flags
        self.assertIs(c.flags, f)
        self.assertEqual(len(f), 9)
        self.assertEqual(list(f), self.signals)
        self.assertEqual(list(f.keys()), self.signals)
        f[d.Inexact] = [1]
        self.assertIs(f[d.Inexact], True)
        self.assertEqual(f.get(d.Inexact), True)
        f[d.Inexact] = 0
        self.assertIs(f[d.Inexact], False)
        self.assertTrue(d.Inexact in f)
        self.assertFalse(5 in f)
        for key in (d.ConversionSyntax, d.Inexact(), type("Sub", (d.Inexact,), {}), "Inexact"):
            with self.subTest(key=key):
                with self.assertRaises(KeyError) as cm:
                    f[key]
                self.assertEqual(cm.exception.args[0], SIGNALS_ERR)
                with self.assertRaises(KeyError):
                    f[key] = True
        for op in (lambda: f.pop(d.Inexact), f.clear, lambda: f.__delitem__(d.Inexact),
                   f.popitem):
            with self.assertRaises(ValueError) as cm:
                op()
            self.assertEqual(str(cm.exception), "signal keys cannot be deleted")
        f.update({d.Inexact: True})
        self.assertTrue(f[d.Inexact])
        f.setdefault(d.Rounded, True)
        self.assertFalse(f[d.Rounded])
        self.assertRaises(TypeError, hash, f)

    def test_invalid_operation_group(self):
        d = self.d
        c = d.Context()
        self.assertTrue(c.traps[d.InvalidOperation])
        c.traps[d.InvalidOperation] = False
        self.assertNotIn("InvalidOperation", repr(c))
        # A condition bit alone (through pickling a context with an unsafe bit) reads as the group.
        c.traps = {s: s is d.InvalidOperation for s in self.signals}
        self.assertEqual(c.__reduce__()[1][7], [d.InvalidOperation])

    def test_copy_repr_compare(self):
        d = self.d
        c = d.Context()
        t = c.traps
        self.assertEqual(t.copy(), {s: s in (d.InvalidOperation, d.DivisionByZero, d.Overflow)
                                    for s in self.signals})
        self.assertIs(type(t.copy()), dict)
        self.assertEqual(repr(t), "{<class 'decimal.InvalidOperation'>:True, "
                         "<class 'decimal.FloatOperation'>:False, "
                         "<class 'decimal.DivisionByZero'>:True, <class 'decimal.Overflow'>:True, "
                         "<class 'decimal.Underflow'>:False, <class 'decimal.Subnormal'>:False, "
                         "<class 'decimal.Inexact'>:False, <class 'decimal.Rounded'>:False, "
                         "<class 'decimal.Clamped'>:False}")
        self.assertEqual(t, t.copy())
        self.assertEqual(t, {k: int(v) for k, v in t.copy().items()})
        other = d.Context()
        self.assertEqual(t, other.traps)
        self.assertNotEqual(t, c.flags)
        self.assertFalse(t == {d.Overflow: True})
        self.assertTrue(t != {d.Overflow: True})
        self.assertFalse(t == [1])
        with self.assertRaises(TypeError):
            t < t

        class Bad:
            def __bool__(self):
                raise OverflowError("bad truth")
        bad = t.copy()
        bad[d.Clamped] = Bad()
        with self.assertRaises(OverflowError):
            t == bad

    def test_unattached(self):
        d = self.d
        keep = d.Context()
        sd = type(keep.flags)()
        ops = [len, list, repr, lambda s: s.copy(), lambda s: s[d.Inexact],
               lambda s: s.__setitem__(d.Inexact, 1), lambda s: list(s.items()),
               lambda s: s == keep.flags, lambda s: keep.flags == s,
               lambda s: setattr(d.Context(), "traps", s)]
        for op in ops:
            with self.subTest(op=op):
                with self.assertRaises(ValueError) as cm:
                    op(sd)
                self.assertEqual(str(cm.exception), "invalid signal dict")

    def test_dangling_dictionaries(self):
        # Dictionaries that outlive their context are detached, never read freed memory.
        d = self.d
        f = d.Context().flags
        t = d.Context().traps
        gc.collect()
        c = d.Context()
        for sd in (f, t):
            for op in (lambda: sd[d.Inexact], lambda: sd.__setitem__(d.Inexact, True), len,
                       repr, lambda: sd.copy(), lambda: setattr(c, "traps", sd),
                       lambda: c.flags == sd):
                with self.subTest(op=op):
                    with self.assertRaises(ValueError) as cm:
                        op() if op not in (len, repr) else op(sd)
                    self.assertEqual(str(cm.exception), "invalid signal dict")
        other = d.Context()
        self.assertEqual(c.traps, other.traps)

    def test_dangling_through_cycle(self):
        # A context freed by the cycle collector detaches its dictionaries too.
        d = self.d

        class C(d.Context):
            pass
        c = C()
        c.me = c
        f = c.flags
        del c
        gc.collect()
        with self.assertRaises(ValueError):
            f[d.Inexact]

    def test_refcounts_stable(self):
        d = self.d
        before = None
        for _ in range(3):
            for _ in range(200):
                c = d.Context(prec=5, traps=[d.Inexact])
                c.flags[d.Rounded] = True
                c.traps = c.flags
                repr(c), c.copy(), c.__reduce__(), c.flags.copy()
                with d.localcontext(c) as lc:
                    d.getcontext()
            gc.collect()
            now = sys.getallocatedblocks()
            if before is not None:
                self.assertLess(abs(now - before), 50)
            before = now


if __name__ == "__main__":
    unittest.main()
