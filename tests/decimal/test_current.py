"""_decimal: the current context (per thread, per context-variable context) and localcontext."""
import contextvars
import fractions
import sys
import threading
import unittest

import common
import support


def precision_seen(d):
    """The precisions that a binary slot, a unary slot and a method compute with when given no
    context: one element when they all read the current context."""
    D = d.Decimal
    long = D("1." + "1" * 60)
    return {len((D(1) / D(7)).as_tuple().digits), len((+long).as_tuple().digits),
            len(long.fma(1, 0).as_tuple().digits)}


class CurrentContextTest(common.DecimalTestCase):
    fresh_context = False

    def test_new_thread_gets_fresh_copy(self):
        d = self.d
        d.getcontext().prec = 7
        d.getcontext().flags[d.Inexact] = True
        out = []

        def run():
            c = d.getcontext()
            out.append((c is d.getcontext(), c.prec, any(c.flags.values()),
                        c is d.DefaultContext, repr(c.traps) == repr(d.DefaultContext.traps)))
        t = threading.Thread(target=run)
        t.start()
        t.join()
        self.assertEqual(out, [(True, 28, False, False, True)])
        self.assertEqual(d.getcontext().prec, 7)

    def test_fresh_context_follows_default_now(self):
        code = """
import _decimal as d, threading
d.DefaultContext.flags[d.Clamped] = True
d.DefaultContext.prec = 13
out = []
t = threading.Thread(target=lambda: out.append((d.getcontext().prec, d.getcontext().flags[d.Clamped])))
t.start(); t.join(); print(out)
"""
        done = support.run_python(code)
        self.assertEqual((done.stdout, done.stderr), ("[(13, False)]\n", ""))

    def test_context_variables(self):
        d = self.d
        mine = d.getcontext()
        fresh = contextvars.Context().run(d.getcontext)
        self.assertIsNot(fresh, mine)
        self.assertEqual(fresh.prec, 28)
        self.assertIs(contextvars.copy_context().run(d.getcontext), mine)

        def install():
            d.setcontext(d.Context(prec=3))
            return d.getcontext()
        inner = contextvars.copy_context().run(install)
        self.assertEqual(inner.prec, 3)
        self.assertIs(d.getcontext(), mine)

    def test_setcontext(self):
        d = self.d
        for template in (d.DefaultContext, d.BasicContext, d.ExtendedContext):
            with self.subTest(template=repr(template)):
                template.flags[d.Rounded] = True
                try:
                    d.setcontext(template)
                    c = d.getcontext()
                    self.assertIsNot(c, template)
                    self.assertEqual(c.prec, template.prec)
                    self.assertFalse(any(c.flags.values()))
                finally:
                    template.flags[d.Rounded] = False
        c = d.Context(flags=[d.Inexact])
        d.setcontext(c)
        self.assertIs(d.getcontext(), c)
        self.assertTrue(c.flags[d.Inexact])

        class Sub(d.Context):
            pass
        s = Sub()
        d.setcontext(s)
        self.assertIs(d.getcontext(), s)
        for bad in (5, None, d.Context, "ctx"):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    d.setcontext(bad)
                self.assertEqual(str(cm.exception), "argument must be a context")
                self.assertIs(d.getcontext(), s)
        self.assertRaises(TypeError, d.setcontext)
        self.assertRaises(TypeError, d.setcontext, c, c)

    def test_localcontext(self):
        d = self.d
        outer = d.getcontext()
        outer.flags[d.Subnormal] = True
        mgr = d.localcontext(prec=5, rounding=d.ROUND_UP, Emin=-6, Emax=7, capitals=0, clamp=1,
                             traps=[d.Inexact])
        with mgr as lc:
            self.assertIs(d.getcontext(), lc)
            self.assertEqual((lc.prec, lc.rounding, lc.Emin, lc.Emax, lc.capitals, lc.clamp),
                             (5, "ROUND_UP", -6, 7, 0, 1))
            self.assertTrue(lc.flags[d.Subnormal])          # copied with its flags
            self.assertEqual([s for s in lc.traps if lc.traps[s]], [d.Inexact])
            d.setcontext(d.Context(prec=11))
        self.assertIs(d.getcontext(), outer)
        # Entering again installs the same local object.
        with mgr as again:
            self.assertIs(again, lc)
        with d.localcontext(d.BasicContext) as bc:
            self.assertIsNot(bc, d.BasicContext)
            self.assertEqual(bc.prec, 9)
        self.assertIs(d.getcontext(), outer)
        # Nine parameters by position, in the documented order.
        with d.localcontext(None, 6, "ROUND_DOWN", -8, 8, 1, 0, [], []) as lc:
            self.assertEqual((lc.prec, lc.rounding, lc.Emin, lc.Emax), (6, "ROUND_DOWN", -8, 8))

    def test_localcontext_errors_change_nothing(self):
        d = self.d
        outer = d.getcontext()
        table = [
            (dict(ctx=5), TypeError, "optional argument must be a context"),
            (dict(prec=0), ValueError, "valid range for prec is [1, MAX_PREC]"),
            (dict(rounding="ROUND_TRUNC"), TypeError, None),
            (dict(traps={d.Inexact: 1}), KeyError, None),
            (dict(flags=5), TypeError, "argument must be a signal dict"),
            (dict(precision=5), TypeError, None),
        ]
        for kw, exc, text in table:
            with self.subTest(kw=kw):
                with self.assertRaises(exc) as cm:
                    d.localcontext(**kw)
                if text:
                    self.assertEqual(str(cm.exception), text)
                self.assertIs(d.getcontext(), outer)
                self.assertEqual(outer.prec, 28)
        self.assertRaises(TypeError, d.localcontext, *range(10))

    def test_exception_propagates(self):
        d = self.d
        outer = d.getcontext()
        with self.assertRaises(KeyError):
            with d.localcontext(prec=4):
                raise KeyError("x")
        self.assertIs(d.getcontext(), outer)
        mgr = d.localcontext()
        self.assertIsNone(mgr.__exit__(None, None, None, "extra"))

    def test_threads_do_not_share(self):
        d = self.d
        errors = []

        def worker(p):
            try:
                for _ in range(200):
                    with d.localcontext(prec=p) as lc:
                        if d.getcontext().prec != p or lc is not d.getcontext():
                            errors.append(p)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
        threads = [threading.Thread(target=worker, args=(p,)) for p in range(2, 10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_operations_follow_every_switch(self):
        # Operations read the current context without calling into the context variable;
        # every way of changing what the variable holds must reach them at once.
        d = self.d
        outer = d.Context(prec=11)
        d.setcontext(outer)
        var = next(v for v in contextvars.copy_context() if v.name == "decimal_context")

        def installed(prec):
            d.setcontext(d.Context(prec=prec))
            return precision_seen(d)
        first, second = contextvars.copy_context(), contextvars.copy_context()
        self.assertEqual(first.run(installed, 5), {5})
        self.assertEqual(second.run(installed, 7), {7})
        for _ in range(3):      # alternating entries, each context keeps its own
            self.assertEqual(first.run(precision_seen, d), {5})
            self.assertEqual(precision_seen(d), {11})
            self.assertEqual(second.run(precision_seen, d), {7})
        self.assertEqual(contextvars.Context().run(precision_seen, d), {28})
        self.assertEqual(contextvars.copy_context().run(precision_seen, d), {11})
        # The variable set through its own object, as a program may do.
        token = var.set(d.Context(prec=4))
        self.assertEqual(precision_seen(d), {4})
        var.reset(token)
        self.assertEqual(precision_seen(d), {11})
        # Nested local contexts, left normally and by an exception.
        with d.localcontext(prec=6):
            self.assertEqual(precision_seen(d), {6})
            with self.assertRaises(ZeroDivisionError):
                with d.localcontext(prec=9):
                    self.assertEqual(precision_seen(d), {9})
                    d.Decimal(1) / 0
            self.assertEqual(precision_seen(d), {6})
        self.assertEqual(precision_seen(d), {11})
        # Flags land in the context current at the operation.
        outer.clear_flags()
        first.run(lambda: d.getcontext().clear_flags())
        first.run(lambda: d.Decimal(1) / 3)
        self.assertFalse(outer.flags[d.Inexact])
        self.assertTrue(first.run(lambda: d.getcontext().flags[d.Inexact]))

    def test_threads_operate_in_their_own_contexts(self):
        d = self.d
        saved = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        errors = []

        def worker(prec):
            try:
                c = d.Context(prec=prec)
                d.setcontext(c)
                for _ in range(300):
                    c.clear_flags()
                    if precision_seen(d) != {prec} or not c.flags[d.Inexact]:
                        errors.append(prec)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
        try:
            main = d.Context(prec=12)
            d.setcontext(main)
            threads = [threading.Thread(target=worker, args=(p,)) for p in (3, 4, 5, 6)]
            for t in threads:
                t.start()
            for _ in range(300):
                if precision_seen(d) != {12}:
                    errors.append(12)
            for t in threads:
                t.join()
        finally:
            sys.setswitchinterval(saved)
        self.assertEqual(errors, [])
        self.assertIs(d.getcontext(), main)

    def test_context_replaced_during_an_operation(self):
        # A comparison with a Rational reads its numerator, which here installs another
        # context: the operation keeps the context it began with alive, and the next
        # operation computes under the new one.
        d = self.d
        replacements = []

        class Sneaky(fractions.Fraction):
            @property
            def numerator(self):
                c = d.Context(prec=3 + len(replacements))
                replacements.append(c)
                d.setcontext(c)
                return super().numerator
        for i in range(5):
            d.setcontext(d.Context(prec=20))    # held only by the variable
            self.assertTrue(d.Decimal("1.5") == Sneaky(3, 2))
            self.assertIs(d.getcontext(), replacements[-1])
            self.assertEqual(precision_seen(d), {3 + i})

    def test_variable_holding_a_non_context(self):
        # Whoever holds the variable can set it to anything: every reader refuses what is not
        # a Context, and a Context subclass is accepted.
        d = self.d
        var = next(v for v in contextvars.copy_context() if v.name == "decimal_context")
        x, y = d.Decimal("1.5"), d.Decimal(2)
        readers = [lambda: x + y, lambda: -x, lambda: x.sqrt(), lambda: str(x),
                   lambda: d.Decimal("1.25"), lambda: format(x, ".1f"), d.getcontext,
                   lambda: d.localcontext().__enter__(), lambda: x.quantize(y)]
        for value in (42, None, "ctx", d.Decimal(1)):
            token = var.set(value)
            try:
                for read in readers:
                    with self.assertRaisesRegex(TypeError, "current context must be a context"):
                        read()
            finally:
                var.reset(token)

        class Sub(d.Context):
            pass
        token = var.set(Sub(prec=5))
        try:
            self.assertEqual(precision_seen(d), {5})
        finally:
            var.reset(token)
        self.assertEqual(x + y, d.Decimal("3.5"))


if __name__ == "__main__":
    unittest.main()
