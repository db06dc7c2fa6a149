"""The Profiler: accounting checked against a model fed by the same monitoring events, labels of
built-ins, the tool id, the clock and the error texts."""
import codecs
import itertools
import math
import sys
import unittest

import support
from common import M, calltimer, profile, profile_with_model, rows


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def is_even(n):
    return True if n == 0 else is_odd(n - 1)


def is_odd(n):
    return False if n == 0 else is_even(n - 1)


def gen(n):
    for i in range(n):
        try:
            yield i
        except KeyError:
            yield -1


def fails(depth):
    if depth == 0:
        raise ValueError("bottom")
    return fails(depth - 1)


def work_recursion(clears):
    fib(8)


def work_mutual(clears):
    is_even(7)
    is_odd(4)


def work_generators(clears):
    g = gen(5)
    next(g)
    g.throw(KeyError)
    list(g)


def work_exceptions(clears):
    for depth in (0, 3):
        try:
            fails(depth)
        except ValueError:
            pass


def clearing(clears):
    for clear in clears:
        clear()
    fib(3)


def work_clear(clears):
    fib(4)
    clearing(clears)
    fib(2)


MANY = [eval(f"lambda: {i}") for i in range(150)]   # more code objects than lookup slots


def work_many(clears):
    def left():
        for f in MANY:
            f()

    def right():
        for f in reversed(MANY):
            f()
    left()
    right()
    for clear in clears:
        clear()
    left()
    right()


WORKLOADS = [work_recursion, work_mutual, work_generators, work_exceptions, work_clear,
             work_many]


class ModelTest(unittest.TestCase):
    def test_rows_equal_the_model(self):
        for work in WORKLOADS:
            for subcalls in (True, False):
                with self.subTest(work=work.__name__, subcalls=subcalls):
                    got, want = profile_with_model(work, subcalls=subcalls)
                    self.assertEqual(got, want)
                    self.assertTrue(got)

    def test_recursion_figures(self):
        p = profile(lambda: fib(10), builtins=False)
        (row,) = [r for r in p.getstats() if r.code.co_name == "fib"]
        self.assertEqual((row.callcount, row.reccallcount, row.totaltime, row.inlinetime),
                         (177, 176, 353.0, 353.0))
        self.assertEqual([tuple(c)[1:] for c in row.calls], [(176, 174, 350.0, 350.0)])
        self.assertIsNone(M.get_tool(2))

    def test_subcalls_off_gives_no_calls(self):
        p = profile(lambda: is_even(4), subcalls=False)
        self.assertTrue(all(r.calls is None for r in p.getstats()))

    def test_open_call_is_left_out(self):
        seen = []

        def outer():
            seen.append(sorted(r.code.co_name for r in p.getstats()))   # builtins off
            fib(1)

        p = calltimer.Profiler(itertools.count().__next__, 1.0, builtins=False)
        p.enable()
        fib(1)
        outer()
        p.disable()
        self.assertEqual(seen, [["fib"]])
        self.assertIn("outer", {r.code.co_name for r in p.getstats()})

    def test_clear_from_profiled_code(self):
        def g():
            pass

        def f():
            p.clear()
            g()

        p = calltimer.Profiler(itertools.count().__next__, 1.0, builtins=False)
        p.enable()
        f()
        g()
        p.disable()
        self.assertEqual([(r.code.co_name, r.callcount) for r in p.getstats()], [("g", 2)])


class LabelTest(unittest.TestCase):
    def builtin_rows(self, work):
        p = calltimer.Profiler()
        p.enable()
        work()
        p.disable()
        return sorted((r.code, r.callcount) for r in p.getstats() if isinstance(r.code, str))

    def test_builtin_labels(self):
        l = []
        h = codecs.lookup_error("ignore")
        e = UnicodeDecodeError("utf-8", b"\xff", 0, 1, "x")

        def work():
            len(l)
            l.append(1)
            [].append(2)
            math.sqrt(4.0)
            h(e)
            list.clear()   # a descriptor called without its object: raises, records nothing

        def run():
            try:
                work()
            except TypeError:
                pass
        self.assertEqual(self.builtin_rows(run), [
            ("<built-in method builtins.len>", 1), ("<built-in method math.sqrt>", 1),
            ("<ignore_errors>", 1), ("<method 'append' of 'list' objects>", 2),
            ("<method 'disable' of '_calltimer.Profiler' objects>", 1)])

    def test_many_builtins_from_two_callers(self):
        # More built-ins than lookup slots, in turn from two callers, with a clear between.
        names = ("sqrt sin cos tan exp fabs floor ceil trunc atan asin acos erf erfc gamma lgamma "
                 "degrees radians cbrt exp2 log2 log10 log1p expm1 isfinite isnan isinf sinh "
                 "cosh tanh asinh atanh log").split()
        fns = [getattr(math, n) for n in names]
        descrs = [getattr(str, n) for n in (
            "upper lower title swapcase casefold isdigit isalpha isspace strip capitalize "
            "isupper islower isalnum isascii isdecimal isnumeric isidentifier isprintable "
            "istitle lstrip rstrip split splitlines encode").split()]

        def caller_a():
            for f in fns:
                f(0.5)
            for d in descrs:
                d("ab")

        def caller_b():
            for d in reversed(descrs):
                d("ab")
            for f in reversed(fns):
                f(0.5)

        p = calltimer.Profiler(itertools.count().__next__, 1.0)
        p.enable()
        caller_a()
        p.clear()
        caller_a()
        caller_b()
        caller_b()
        p.disable()
        stats = p.getstats()
        counts = [r.callcount for r in stats
                  if isinstance(r.code, str) and "disable" not in r.code]
        self.assertEqual(counts, [3] * (len(fns) + len(descrs)))
        for name, times in (("caller_a", 1), ("caller_b", 2)):
            (row,) = [r for r in stats if getattr(r.code, "co_name", "") == name]
            self.assertEqual([c.callcount for c in row.calls], [times] * len(counts))

    def test_builtins_off_records_no_builtin(self):
        p = profile(lambda: (len([]), math.sqrt(1.0)), builtins=False)
        self.assertFalse([r for r in p.getstats() if isinstance(r.code, str)])


class ToolIdTest(unittest.TestCase):
    def test_second_profiler_refused(self):
        p = calltimer.Profiler()
        p.enable()
        try:
            with self.assertRaisesRegex(ValueError, "^Another profiling tool is already active$"):
                calltimer.Profiler().enable()
            self.assertEqual(M.get_tool(2), "_calltimer")
        finally:
            p.disable()
        self.assertIsNone(M.get_tool(2))

    def test_failed_enable_gives_the_tool_id_back(self):
        class Broken(calltimer.Profiler):
            @property
            def _ccall_callback(self):
                raise ZeroDivisionError

        with self.assertRaises(ZeroDivisionError):
            Broken().enable()
        self.assertIsNone(M.get_tool(2))
        for event in range(17):
            self.assertIsNone(M.register_callback(2, 1 << event, None))
        p = calltimer.Profiler()
        p.enable()
        p.disable()

    def test_enable_keeps_omitted_flags(self):
        p = calltimer.Profiler(itertools.count().__next__, 1.0, True, False)
        p.enable(subcalls=False)   # builtins stays off
        len([])
        fib(2)
        p.disable()
        got = p.getstats()
        self.assertTrue(all(r.calls is None for r in got))
        self.assertFalse([r for r in got if isinstance(r.code, str)])

    def test_disable_without_enable(self):
        self.assertIsNone(calltimer.Profiler().disable())


class ClockTest(unittest.TestCase):
    def fib3_row(self, timer, unit):
        p = profile(lambda: fib(3), timer=timer, timeunit=unit)
        (row,) = [r for r in p.getstats() if r.code.co_name == "fib"]
        return row.callcount, row.totaltime

    def test_seconds_and_scaled_counts(self):
        self.assertEqual(self.fib3_row(itertools.count(0, 0.5).__next__, 0.0), (5, 4.5))
        self.assertEqual(self.fib3_row(itertools.count().__next__, 0.5), (5, 4.5))

    def test_default_clock_is_real_time(self):
        p = profile(lambda: sum(range(200000)), timer=None, builtins=False)
        (row,) = [r for r in p.getstats() if r.code.co_name == "<lambda>"]
        self.assertGreater(row.totaltime, 0.0)
        self.assertLess(row.totaltime, 10.0)

    def test_timer_errors_go_to_the_unraisable_hook(self):
        reports = []
        old = sys.unraisablehook
        sys.unraisablehook = lambda u: reports.append(u.exc_type)
        try:
            def raising():
                raise KeyError("t")
            self.assertEqual(self.fib3_row(raising, 0.0), (5, 0.0))

            box = []

            def clearing():
                box[0].clear()
                return 0
            p = calltimer.Profiler(clearing, 0.0, True, False)
            box.append(p)
            p.enable()
            fib(3)
            p.disable()
            self.assertEqual([r.callcount for r in p.getstats() if r.code.co_name == "fib"], [5])

            def inside_disable():
                box[0].disable()
                return 0
            q = calltimer.Profiler(inside_disable, 0.0, True, False)
            box[0] = q
            q.enable()
            fib(1)
            q.disable()
        finally:
            sys.unraisablehook = old
        self.assertEqual(set(reports), {KeyError, RuntimeError})

    def test_timer_returning_a_non_number(self):
        reports = []
        old = sys.unraisablehook
        sys.unraisablehook = lambda u: reports.append(u.exc_type)
        try:
            self.assertEqual(self.fib3_row(lambda: "x", 0.0), (5, 0.0))
        finally:
            sys.unraisablehook = old
        self.assertEqual(set(reports), {TypeError})


class ErrorTextTest(unittest.TestCase):
    def test_argument_counts(self):
        p = calltimer.Profiler()
        cases = [
            (lambda: p.getstats(1), "getstats() takes no arguments"),
            (lambda: p.getstats(x=1), "getstats() takes no arguments"),
            (lambda: p._pystart_callback(1), "_pystart_callback expected 2 arguments, got 1"),
            (lambda: p._pyreturn_callback(1, 2), "_pyreturn_callback expected 3 arguments, got 2"),
            (lambda: p._ccall_callback(1, 2, 3), "_ccall_callback expected 4 arguments, got 3"),
            (lambda: p._creturn_callback(1, 2, 3),
             "_creturn_callback expected 4 arguments, got 3"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)

    def test_extra_callback_arguments_are_allowed(self):
        p = calltimer.Profiler()
        self.assertIsNone(p._pyreturn_callback(fib.__code__, 0, None, "extra"))
        self.assertEqual(p.getstats(), [])

    def test_in_timer_texts(self):
        outcome = []

        def timer():
            for name in ("clear", "disable"):
                try:
                    getattr(p, name)()
                except RuntimeError as e:
                    outcome.append(str(e))
            return 0
        p = calltimer.Profiler(timer, 1.0)
        p.enable()
        fib(0)
        p.disable()
        self.assertIn("cannot clear profiler in external timer", outcome)
        self.assertIn("cannot disable profiler in external timer", outcome)

    def test_constructor(self):
        with self.assertRaises(TypeError):
            calltimer.Profiler(None, "unit")
        with self.assertRaisesRegex(TypeError, "Profiler"):
            calltimer.Profiler(None, 0.0, True, True, 5)
        doc = calltimer.Profiler.__doc__
        self.assertTrue(doc.startswith(
            "Profiler(timer=None, timeunit=None, subcalls=True, builtins=True)"))
        self.assertEqual(calltimer.profiler_entry.n_fields, 6)
        self.assertEqual(calltimer.profiler_subentry.n_fields, 5)
        self.assertEqual(calltimer.__doc__, "Fast profiler")


class SubinterpreterTest(unittest.TestCase):
    def test_two_own_gil_interpreters_profile_at_once(self):
        snippet = (
            "import _calltimer, itertools\n"
            "def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)\n"
            "p = _calltimer.Profiler(itertools.count().__next__, 1.0, builtins=False)\n"
            "p.enable(); fib(20); p.disable()\n"
            "print(interp_index, [r.callcount for r in p.getstats() "
            "if r.code.co_name == 'fib'])\n")
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.splitlines()), ["0 [21891]", "1 [21891]"])


if __name__ == "__main__":
    unittest.main()
