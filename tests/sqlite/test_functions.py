"""SQL functions, aggregates, window functions, collations and hooks written in Python."""
import os
import shutil
import subprocess
import sys
import unittest
import warnings
import weakref

import support
from support import raises
from common import undefined_symbols

m = __import__("_sqlite3")


class Base(unittest.TestCase):
    def setUp(self):
        self.con = m.connect(":memory:")
        self.addCleanup(self.con.close)
        self.con.execute("create table t(x)")
        self.con.executemany("insert into t values (?)", [(i,) for i in range(1, 6)])

    def one(self, sql, *params):
        return self.con.execute(sql, params).fetchone()


class ScalarTest(Base):
    def test_values_both_ways(self):
        self.con.create_function("f", 1, lambda x: x)
        self.assertEqual(self.one("select f(1), f(2.5), f('é'), f(x'00'), f(null)"),
                         (1, 2.5, "é", b"\x00", None))
        self.con.create_function("g", 1, lambda x: [True, 1.5, bytearray(b"z"), memoryview(b"m"),
                                                    "s" * 3][x])
        self.assertEqual(self.one("select g(0), g(1), g(2), g(3), g(4)"),
                         (1, 1.5, b"z", b"m", "sss"))

    def test_failures(self):
        def mem():
            raise MemoryError
        self.con.create_function("lst", 0, lambda: [1])
        self.con.create_function("big", 0, lambda: 2 ** 63)
        self.con.create_function("mem", 0, mem)
        self.con.create_function("f", 1, lambda x: x)
        cases = [("select lst()", m.OperationalError, "user-defined function raised exception"),
                 ("select big()", m.DataError, "string or blob too big"),
                 ("select mem()", MemoryError, None),
                 ("select f(cast(x'ff' as text))", m.OperationalError,
                  "user-defined function raised exception"),
                 ("select f()", m.OperationalError, "wrong number of arguments to function f()")]
        for sql, cls, text in cases:
            with self.subTest(sql=sql):
                raises(self, cls, text, self.one, sql)
        raises(self, m.OperationalError, "Error creating function", self.con.create_function,
               "g", 128, len)
        raises(self, ValueError, "embedded null character", self.con.create_function, "a\0",
               0, len)

    def test_tracebacks_reach_the_unraisable_hook(self):
        self.con.create_function("lst", 0, lambda: [1])
        seen = []
        old = sys.unraisablehook
        sys.unraisablehook = lambda u: seen.append((type(u.exc_value), str(u.exc_value)))
        try:
            m.enable_callback_tracebacks(True)
            raises(self, m.OperationalError, None, self.one, "select lst()")
            m.enable_callback_tracebacks(False)
            raises(self, m.OperationalError, None, self.one, "select lst()")
        finally:
            sys.unraisablehook = old
            m.enable_callback_tracebacks(False)
        self.assertEqual(seen, [(m.ProgrammingError,
                                 "User-defined functions cannot return 'list' values to SQLite")])

    def test_deterministic(self):
        self.con.create_function("d", 1, lambda x: x, deterministic=True)
        self.con.create_function("nd", 1, lambda x: x)
        self.con.execute("create index i on t(d(x))")
        raises(self, m.OperationalError,
               "non-deterministic functions prohibited in index expressions",
               self.con.execute, "create index j on t(nd(x))")

    def test_replaced_function_frees_its_context(self):
        def f1():
            return 1
        ref = weakref.ref(f1)
        self.con.create_function("f", 0, f1)
        del f1
        self.assertIsNotNone(ref())
        self.con.create_function("f", 0, lambda: 2)
        self.assertIsNone(ref())
        self.assertEqual(self.one("select f()"), (2,))

    def test_recursive_use_of_the_running_cursor(self):
        cur = self.con.cursor()
        caught = []

        def r():
            try:
                cur.execute("select 1")
            except m.ProgrammingError as e:
                caught.append(str(e))
            return 7
        self.con.create_function("r", 0, r)
        self.assertEqual(cur.execute("select r()").fetchone(), (7,))
        self.assertEqual(caught, ["Recursive use of cursors not allowed."])


class AggregateTest(Base):
    def test_aggregates(self):
        made = []

        class Sum:
            def __init__(self):
                made.append(self)
                self.s = 0

            def step(self, x):
                self.s += x

            def finalize(self):
                return self.s
        self.con.create_aggregate("mysum", 1, Sum)
        self.assertEqual(self.one("select mysum(x) from t"), (15,))
        made.clear()
        self.assertEqual(self.one("select mysum(x) from t where x > 10"), (None,))
        self.assertEqual(made, [])

        class NoFinalize:
            def step(self, x):
                pass

        class NoStep:
            def finalize(self):
                return 1

        class BadInit:
            def __init__(self):
                raise ValueError
        cases = [(NoFinalize, "user-defined aggregate's 'finalize' method not defined"),
                 (NoStep, "user-defined aggregate's 'step' method not defined"),
                 (BadInit, "user-defined aggregate's '__init__' method raised error")]
        for cls, text in cases:
            with self.subTest(cls=cls.__name__):
                self.con.create_aggregate("agg", 1, cls)
                raises(self, m.OperationalError, text, self.one, "select agg(x) from t")

    def test_window_function_against_builtin_sum(self):
        class W:
            def __init__(self):
                self.s = 0

            def step(self, x):
                self.s += x

            def inverse(self, x):
                self.s -= x

            def value(self):
                return self.s

            def finalize(self):
                return self.s
        self.con.create_window_function("wsum", 1, W)
        sql = ("select x, wsum(x) over w, sum(x) over w from t window w as "
               "(order by x rows between 1 preceding and current row)")
        self.assertEqual(self.con.execute(sql).fetchall(),
                         [(1, 1, 1), (2, 3, 3), (3, 5, 5), (4, 7, 7), (5, 9, 9)])
        self.con.create_window_function("wsum", 1, None)
        raises(self, m.OperationalError, "no such function: wsum", self.con.execute, sql)
        raises(self, m.ProgrammingError, "bad parameter or other API misuse",
               self.con.create_window_function, "w", 128, W)

        class NoValue(W):
            value = None
        self.con.create_window_function("nv", 1, NoValue)
        raises(self, m.OperationalError, "user-defined aggregate's 'value' method raised error",
               self.con.execute, sql.replace("wsum", "nv"))


class CollationTest(Base):
    def test_collations(self):
        self.con.execute("create table c(s)")
        self.con.executemany("insert into c values (?)", [("a",), ("b",), ("c",)])
        self.con.create_collation("rev", lambda a, b: (a < b) - (a > b))
        self.assertEqual(self.con.execute("select s from c order by s collate rev").fetchall(),
                         [("c",), ("b",), ("a",)])
        self.con.create_collation("huge", lambda a, b: 2 ** 100 if a > b else -(2 ** 100))
        self.assertEqual(self.con.execute("select s from c order by s collate huge").fetchall(),
                         [("a",), ("b",), ("c",)])
        self.con.create_collation("zd", lambda a, b: 1 / 0)
        raises(self, ZeroDivisionError, None,
               lambda: self.con.execute("select s from c order by s collate zd").fetchall())
        raises(self, TypeError, "parameter must be callable", self.con.create_collation, "c", 1)
        self.con.create_collation("rev", None)
        raises(self, m.OperationalError, "no such collation sequence: rev", self.con.execute,
               "select s from c order by s collate rev")


class HookTest(Base):
    def test_authorizer(self):
        self.con.execute("create table p(pub, secret)")
        self.con.execute("insert into p values (1, 2)")

        def answer(code):
            return lambda action, a, b, db, src: code if b == "secret" else m.SQLITE_OK
        self.con.set_authorizer(answer(m.SQLITE_IGNORE))
        self.assertEqual(self.one("select * from p"), (1, None))
        self.con.set_authorizer(answer(m.SQLITE_DENY))
        raises(self, m.DatabaseError, "access to p.secret is prohibited", self.one,
               "select * from p")
        for cb in [lambda *a: None, lambda *a: 1 / 0, lambda *a: 1.0]:
            with self.subTest(cb=cb):
                self.con.set_authorizer(cb)
                e = raises(self, m.DatabaseError, "not authorized", self.one, "select 1")
                self.assertEqual(e.sqlite_errorname, "SQLITE_AUTH")
        self.con.set_authorizer(None)
        self.assertEqual(self.one("select 1"), (1,))

    def test_progress_and_trace(self):
        self.con.set_progress_handler(lambda: 1, 1)
        e = raises(self, m.OperationalError, "interrupted", self.one, "select 1")
        self.assertEqual(e.sqlite_errorname, "SQLITE_INTERRUPT")
        self.con.set_progress_handler(lambda: 1 / 0, 1)
        raises(self, m.OperationalError, "interrupted", self.one, "select 1")
        self.con.set_progress_handler(None, 1)
        self.assertEqual(self.one("select 1"), (1,))
        log = []
        self.con.set_trace_callback(log.append)
        self.con.execute("select ?", (5,))
        self.con.set_trace_callback(lambda s: 1 / 0)
        self.con.execute("select 2")
        self.con.set_trace_callback(None)
        self.con.execute("select 3")
        self.assertEqual(log, ["select 5"])

    def test_keyword_deprecations(self):
        cases = [
            (self.con.create_function, dict(name="f", narg=0, func=len),
             "Passing keyword arguments 'name', 'narg' and 'func' to "
             "_sqlite3.Connection.create_function() is deprecated. Parameters 'name', 'narg' and "
             "'func' will become positional-only in Python 3.15."),
            (self.con.create_aggregate, dict(name="a", n_arg=0, aggregate_class=list),
             "Passing keyword arguments 'name', 'n_arg' and 'aggregate_class' to "
             "_sqlite3.Connection.create_aggregate() is deprecated. Parameters 'name', 'n_arg' "
             "and 'aggregate_class' will become positional-only in Python 3.15."),
            (self.con.set_authorizer, dict(authorizer_callback=None),
             "Passing keyword argument 'authorizer_callback' to "
             "_sqlite3.Connection.set_authorizer() is deprecated. Parameter "
             "'authorizer_callback' will become positional-only in Python 3.15."),
            (self.con.set_progress_handler, dict(progress_handler=None, n=1),
             "Passing keyword argument 'progress_handler' to "
             "_sqlite3.Connection.set_progress_handler() is deprecated. Parameter "
             "'progress_handler' will become positional-only in Python 3.15."),
            (self.con.set_trace_callback, dict(trace_callback=None),
             "Passing keyword argument 'trace_callback' to "
             "_sqlite3.Connection.set_trace_callback() is deprecated. Parameter "
             "'trace_callback' will become positional-only in Python 3.15."),
        ]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for fn, kwargs, text in cases:
                with self.subTest(fn=fn.__name__):
                    raises(self, DeprecationWarning, text, fn, **kwargs)
            self.con.set_progress_handler(None, n=1)   # n alone by keyword does not warn


REINIT = """if 1:
    import _sqlite3 as m
    con = m.connect(":memory:"); con.execute("create table t(x)")
    con.executemany("insert into t values (?)", [(1,), (2,), (3,)])
    calls = []; con.set_progress_handler(lambda: calls.append(1), 1)
    cur = con.execute("select x from t"); print(cur.fetchone())
    con.__init__(":memory:"); n = len(calls)
    print(cur.fetchone(), cur.fetchone(), len(calls) == n)
"""


class LifetimeTest(unittest.TestCase):
    def test_reinitialisation_unregisters_hooks(self):
        done = support.run_python(REINIT)
        self.assertEqual(done.stdout, "(1,)\n(2,) (3,) True\n", done.stderr)

    @unittest.skipIf(support.SANITIZED or not shutil.which("valgrind"), "valgrind run")
    def test_reinitialisation_under_valgrind(self):
        env = dict(os.environ, PYTHONMALLOC="malloc")
        done = subprocess.run(["valgrind", "-q", "--error-exitcode=3", sys.executable, "-c",
                               REINIT], capture_output=True, text=True, env=env, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])

    def test_window_functions_need_3_25(self):
        from test_module import run_with_shim
        done = run_with_shim("""if 1:
            import _sqlite3 as m
            con = m.connect(":memory:")
            try:
                con.create_window_function("w", 1, None)
            except m.NotSupportedError as e:
                print(e)
        """, SHIM_VERSION="3024000")
        self.assertEqual(done.stdout.strip(),
                         "create_window_function() requires SQLite 3.25.0 or higher", done.stderr)

    def test_result_calls_use_64_bit_lengths(self):
        names = undefined_symbols(m.__file__)
        self.assertLessEqual({"sqlite3_result_text64", "sqlite3_result_blob64"}, names)
        self.assertFalse({"sqlite3_result_text", "sqlite3_result_blob"} & names)

    @unittest.skipUnless(os.environ.get("SQLITE_BIG_TESTS") == "1", "set SQLITE_BIG_TESTS=1")
    def test_result_over_two_gigabytes(self):
        con = m.connect(":memory:")
        con.create_function("huge", 0, lambda: b"x" * (2 ** 31 + 10))
        with self.assertRaises(m.DataError):
            con.execute("select huge()").fetchone()
        con.close()


if __name__ == "__main__":
    unittest.main()
