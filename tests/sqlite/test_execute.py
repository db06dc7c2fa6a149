"""Running SQL: execution core, transactions, binding, conversion and fetching."""
import gc
import math
import os
import subprocess
import sys
import unittest
import warnings

import support
from support import raises
from common import tool, undefined_symbols

m = __import__("_sqlite3")


def count_with_tool(path, table="t"):
    return tool(path, f"select count(*) from {table}").strip()


class PackageTest(unittest.TestCase):
    def test_everyday_program(self):
        import sqlite3
        con = sqlite3.connect(":memory:")
        con.execute("create table t(i, f, s, b, n)")
        con.execute("insert into t values (?, ?, ?, ?, ?)", (1, 2.5, "é", b"\x00\xff", None))
        con.row_factory = sqlite3.Row
        r = con.execute("select i as Id, * from t").fetchone()
        self.assertEqual((tuple(r), r["ID"], r.keys()[:2], con.in_transaction),
                         ((1, 1, 2.5, "é", b"\x00\xff", None), 1, ["Id", "i"], True))
        con.close()

    def test_command_line(self):
        done = subprocess.run([sys.executable, "-m", "sqlite3", ":memory:",
                               "select 1, 'a', x'00ff', null"], capture_output=True, text=True)
        self.assertEqual(done.stdout.strip(), "(1, 'a', b'\\x00\\xff', None)", done.stderr)
        done = subprocess.run([sys.executable, "-m", "sqlite3", ":memory:",
                               "select * from nosuch"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.strip(),
                         "OperationalError (SQLITE_ERROR): no such table: nosuch")


class ErrorMappingTest(unittest.TestCase):
    def test_error_table(self):
        con = m.connect(":memory:")
        self.addCleanup(con.close)
        con.executescript("create table u(x unique); insert into u values (1);"
                          "create table nn(x not null); create table s(x integer) strict;")
        cases = [
            ("insert into u values (1)", (), m.IntegrityError, 2067, "SQLITE_CONSTRAINT_UNIQUE",
             "UNIQUE constraint failed: u.x"),
            ("insert into nn values (null)", (), m.IntegrityError, 1299,
             "SQLITE_CONSTRAINT_NOTNULL", "NOT NULL constraint failed: nn.x"),
            ("insert into s values (?)", ("a",), m.IntegrityError, 3091, "unknown", None),
            ("select zeroblob(1000000001)", (), m.DataError, 18, "SQLITE_TOOBIG",
             "string or blob too big"),
            ("select * from nosuch", (), m.OperationalError, 1, "SQLITE_ERROR",
             "no such table: nosuch"),
        ]
        for sql, params, cls, code, name, text in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(cls) as cm:
                    con.execute(sql, params)
                e = cm.exception
                self.assertIs(type(e), cls)
                self.assertEqual((e.sqlite_errorcode, e.sqlite_errorname), (code, name))
                if text:
                    self.assertEqual(str(e), text)


class TransactionTest(unittest.TestCase):
    def test_behaviour_table(self):
        # (mode, steps): each step is (action, expected in_transaction afterwards).
        def insert(con):
            con.execute("insert into t values (1)")

        def select(con):
            con.execute("select * from t").fetchall()

        def script(con):
            con.executescript("select 1;")

        def user_begin(con):
            con.execute("begin")
        table = [
            (-1, [(select, False), (insert, True), (lambda c: c.commit(), False),
                  (insert, True), (lambda c: c.rollback(), False), (insert, True),
                  (script, False)]),
            (True, [(insert, False), (user_begin, True), (lambda c: c.commit(), True),
                    (lambda c: c.rollback(), True)]),
            (False, [(insert, True), (lambda c: c.commit(), True), (lambda c: c.rollback(), True),
                     (script, True)]),
        ]
        for mode, steps in table:
            con = m.connect(":memory:", autocommit=mode)
            con.execute("create table t(x)")
            if mode is False:
                con.commit()
            self.assertEqual(con.in_transaction, mode is False)
            for i, (action, expected) in enumerate(steps):
                with self.subTest(mode=mode, step=i):
                    action(con)
                    self.assertEqual(con.in_transaction, expected)
            con.close()

    def test_legacy_level_none_and_setters(self):
        con = m.connect(":memory:", isolation_level=None)
        con.execute("create table t(x)")
        con.execute("insert into t values (1)")
        self.assertFalse(con.in_transaction)
        con.isolation_level = "immediate"
        con.executemany("insert into t values (?)", [(i,) for i in range(10)])
        self.assertTrue(con.in_transaction)
        con.isolation_level = None   # commits
        self.assertFalse(con.in_transaction)
        con.autocommit = False
        self.assertTrue(con.in_transaction)
        self.assertIs(con.autocommit, False)
        con.autocommit = True
        self.assertFalse(con.in_transaction)
        raises(self, ValueError,
               "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL",
               setattr, con, "autocommit", 1)
        self.assertIs(con.autocommit, True)
        for name in ["autocommit", "isolation_level"]:
            raises(self, AttributeError, "cannot delete attribute", delattr, con, name)
        con.close()
        con.isolation_level = "DEFERRED"
        raises(self, m.ProgrammingError, "Cannot operate on a closed database.", getattr, con,
               "isolation_level")

    @support.requires_tool("sqlite3")
    def test_outside_reader_sees_commits(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "t.db")
            con = m.connect(path)
            con.execute("create table t(x)")
            con.execute("insert into t values (1)")
            self.assertEqual(count_with_tool(path), "0")
            con.commit()
            self.assertEqual(count_with_tool(path), "1")
            with self.assertRaises(ZeroDivisionError):
                with con:
                    con.execute("insert into t values (2)")
                    1 / 0
            self.assertEqual(count_with_tool(path), "1")
            with con:
                con.execute("insert into t values (3)")
            self.assertEqual(count_with_tool(path), "2")
            self.assertFalse(con.__exit__(None, None, None))
            con.close()
            # Disabled mode: close() and the finalizer roll the open transaction back.
            con = m.connect(path, autocommit=False)
            con.execute("insert into t values (4)")
            con.close()
            self.assertEqual(count_with_tool(path), "2")
            con = m.connect(path, autocommit=False)
            con.execute("insert into t values (4)")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ResourceWarning)
                del con
                gc.collect()
            self.assertEqual(count_with_tool(path), "2")
            con = m.connect(path, autocommit=False)
            con.execute("insert into t values (5)")
            con.autocommit = True   # commits
            self.assertEqual(count_with_tool(path), "3")
            con.close()


class ExecuteTest(unittest.TestCase):
    def setUp(self):
        self.con = m.connect(":memory:")
        self.addCleanup(self.con.close)

    def test_busy_timeouts(self):
        got = []
        for t in (0.0015, 5.0, math.inf, 1e300, math.nan, -math.inf):
            con = m.connect(":memory:", timeout=t)
            got.append(con.execute("pragma busy_timeout").fetchone()[0])
            con.close()
        self.assertEqual(got, [1, 5000, 2147483647, 2147483647, 0, 0])

    def test_rowcount_and_lastrowid(self):
        con = self.con
        con.execute("create table t(g, x)")
        cur = con.cursor()
        self.assertIsNone(cur.lastrowid)
        cur.executemany("insert into t values (?, 0)", [(g,) for g in (1, 2, 2, 3, 3, 3)])
        self.assertEqual(cur.rowcount, 6)
        self.assertIsNone(cur.lastrowid)
        cur.execute("insert into t values (9, 9)")
        self.assertEqual((cur.rowcount, cur.lastrowid), (1, 7))
        cur.executemany("update t set x = x + 1 where g = ?", [(1,), (2,), (3,)])
        self.assertEqual((cur.rowcount, cur.lastrowid), (6, 7))
        cur.executemany("update t set x = 1 where g = ?", [])
        self.assertEqual(cur.rowcount, 0)
        cur.execute("select * from t")
        self.assertEqual(cur.rowcount, -1)
        raises(self, m.ProgrammingError, "executemany() can only execute DML statements.",
               cur.executemany, "select 1", iter(lambda: 1 / 0, None))
        cur.execute("delete from t where g = 3 returning g")
        self.assertEqual(cur.rowcount, 0)
        cur.fetchall()
        self.assertEqual(cur.rowcount, 3)

    def test_dml_detection(self):
        con = self.con
        con.execute("create table t(x)")
        cases = [(" \n\t insert into t values (1)", 1, True),
                 ("/* c */ Replace into t values (2)", 1, True),
                 ("-- line\nDELETE from t where x = 2", 1, True),
                 ("uPdAtE t set x = 3", 1, True),
                 ("with v as (select 5) insert into t select * from v", -1, False),
                 ("select * from t", -1, False)]
        for sql, rowcount, begins in cases:
            with self.subTest(sql=sql):
                con.commit()
                cur = con.execute(sql)
                self.assertEqual(cur.rowcount, rowcount)
                self.assertEqual(con.in_transaction, begins)

    def test_failure_keeps_earlier_changes(self):
        con = self.con
        con.execute("create table u(x unique)")
        cur = con.cursor()
        with self.assertRaises(m.IntegrityError):
            cur.executemany("insert into u values (?)", [(1,), (2,), (1,)])
        self.assertEqual(cur.rowcount, -1)
        self.assertEqual(con.execute("select count(*) from u").fetchone(), (2,))
        cur.execute("select 1")   # idle again
        self.assertEqual(cur.fetchall(), [(1,)])

    def test_binding_errors(self):
        cases = [
            ("select ?", (1, 2), m.ProgrammingError,
             "Incorrect number of bindings supplied. The current statement uses 1, and there are "
             "2 supplied."),
            ("select ?", (), m.ProgrammingError,
             "Incorrect number of bindings supplied. The current statement uses 1, and there are "
             "0 supplied."),
            ("select :a", {"b": 1}, m.ProgrammingError,
             "You did not supply a value for binding parameter :a."),
            ("select ?", {"a": 1}, m.ProgrammingError,
             "Binding 1 has no name, but you supplied a dictionary (which has only names)."),
            ("select ?", None, m.ProgrammingError, "parameters are of unsupported type"),
            ("select ?", (object(),), m.ProgrammingError,
             "Error binding parameter 1: type 'object' is not supported"),
            ("select ?", (2 ** 63,), OverflowError,
             "Python int too large to convert to SQLite INTEGER"),
            ("", (1,), m.ProgrammingError,
             "Incorrect number of bindings supplied. The current statement uses 0, and there are "
             "1 supplied."),
        ]
        for sql, params, cls, text in cases:
            with self.subTest(sql=sql, params=params):
                raises(self, cls, text, self.con.execute, sql, params)

    def test_binding_values(self):
        class F(float):
            pass

        class D(dict):
            pass
        row = self.con.execute("select ?, ?, ?, ?, ?, ?, ?, ?",
                               (True, -2 ** 63, F(1.5), "é", b"\x00", bytearray(b"ab"),
                                memoryview(b"cd"), None)).fetchone()
        self.assertEqual(row, (1, -2 ** 63, 1.5, "é", b"\x00", b"ab", b"cd", None))
        self.assertEqual(self.con.execute("select ?, ?", "ab").fetchone(), ("a", "b"))
        self.assertEqual(self.con.execute("select :a, $b", D(a=1, b=2, c=3)).fetchone(), (1, 2))
        self.assertEqual(self.con.execute("select ?1, ?2", (1, 2)).fetchone(), (1, 2))
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            self.assertEqual(self.con.execute("select :a", (1,)).fetchone(), (1,))
            self.con.execute("select ?1", (1,))
        self.assertEqual([str(x.message) for x in w],
                         ["Binding 1 (':a') is a named parameter, but you supplied a sequence "
                          "which requires nameless (qmark) placeholders. Starting with Python "
                          "3.14 an sqlite3.ProgrammingError will be raised."])

        class Point:
            def __init__(self, x, y):
                self.x, self.y = x, y
        m.register_adapter(Point, lambda p: f"{p.x};{p.y}")
        try:
            self.assertEqual(self.con.execute("select ?", (Point(1, 2),)).fetchone(), ("1;2",))
        finally:
            del m.adapters[(Point, m.PrepareProtocol)]

    def test_too_big_values(self):
        with self.assertRaises(m.DataError) as cm:
            self.con.execute("select ?", (bytes(10 ** 9 + 1),))
        self.assertEqual(str(cm.exception), "string or blob too big")
        names = undefined_symbols(m.__file__)
        self.assertLessEqual({"sqlite3_bind_text64", "sqlite3_bind_blob64"}, names)
        self.assertFalse({"sqlite3_bind_text", "sqlite3_bind_blob"} & names)

    @unittest.skipUnless(os.environ.get("SQLITE_BIG_TESTS") == "1", "set SQLITE_BIG_TESTS=1")
    def test_over_two_gigabytes(self):
        con = m.connect(":memory:")
        with self.assertRaises(m.DataError):
            con.execute("select ?", (b"x" * (2 ** 31 + 10),))
        con.close()

    def test_empty_statements(self):
        cur = self.con.execute("  -- nothing")
        self.assertEqual((cur.rowcount, cur.description, cur.fetchone()), (-1, None, None))
        raises(self, m.ProgrammingError, "executemany() can only execute DML statements.",
               self.con.executemany, "", [()])
        self.con.executescript("create table a(x); -- end")
        self.con.executescript("  ")
        self.con.executescript("")
        self.assertEqual(self.con.execute("select count(*) from a").fetchone(), (0,))

    def test_scripts(self):
        con = self.con
        con.execute("create table t(x)")
        con.execute("insert into t values (1)")
        self.assertTrue(con.in_transaction)
        with self.assertRaises(m.OperationalError):
            con.executescript("insert into t values (2); insert into t values (3); bogus;"
                              "insert into t values (4)")
        self.assertEqual(con.execute("select x from t").fetchall(), [(1,), (2,), (3,)])
        raises(self, ValueError, "embedded null character", con.executescript, "select 1;\0")
        with self.assertRaises(TypeError):
            con.cursor().executescript(b"select 1")

    def test_two_cursors_and_recursion(self):
        con = self.con
        con.executescript("create table t(x); insert into t values (1); insert into t values (2)")
        a = con.execute("select x from t")
        b = con.execute("select x from t")
        self.assertEqual([a.fetchone(), b.fetchone(), a.fetchone(), b.fetchone()],
                         [(1,), (1,), (2,), (2,)])
        cur = con.cursor()
        con.text_factory = lambda b: cur.fetchone()
        cur.execute("select 'a' union all select 'b'")
        raises(self, m.ProgrammingError, "Recursive use of cursors not allowed.", cur.fetchone)
        con.text_factory = str
        self.assertEqual(cur.fetchall(), [("a",), ("b",)])   # the row was kept

    def test_cursor_states(self):
        con = self.con

        class Lazy(m.Cursor):
            def __init__(self, con):
                pass
        raises(self, m.ProgrammingError, "Base Cursor.__init__ not called.",
               Lazy(con).execute, "select 1")
        cur = con.cursor()
        cur.close()
        cur.close()
        raises(self, m.ProgrammingError, "Cannot operate on a closed cursor.", cur.execute,
               "select 1")
        cur.__init__(con)
        self.assertEqual(cur.execute("select 1").fetchall(), [(1,)])
        with self.assertRaises(TypeError) as cm:
            m.Cursor(1)
        self.assertIn("sqlite3.Connection", str(cm.exception))
        self.assertIsNone(cur.setinputsizes(1))
        self.assertIsNone(cur.setoutputsize(1, 2))


class ConversionTest(unittest.TestCase):
    def setUp(self):
        m.register_converter("point", lambda b: tuple(map(float, b.split(b";"))))
        self.seen = []
        m.register_converter("varchar", lambda b: self.seen.append(b) or b.decode().upper())
        self.addCleanup(m.converters.pop, "POINT")
        self.addCleanup(m.converters.pop, "VARCHAR")

    def test_colnames(self):
        con = m.connect(":memory:", detect_types=m.PARSE_COLNAMES)
        cur = con.execute('select ? as "x [point]", 1 as "y[nosuch]", 2 as "[point]z"',
                          ("1;2",))
        self.assertEqual(cur.fetchone(), ((1.0, 2.0), 1, (2.0,)))
        self.assertEqual([d[0] for d in cur.description], ["x", "y", ""])
        cur = con.execute('select 1 as "x  [point]"')
        self.assertEqual(cur.description[0][0], "x ")
        con.close()

    def test_decltypes(self):
        con = m.connect(":memory:", detect_types=m.PARSE_DECLTYPES | m.PARSE_COLNAMES)
        con.execute("create table t(v varchar(20), p point)")
        con.execute("insert into t values ('ab', '3;4')")
        con.executemany("insert into t values (?, null)", [(None,), ("",), (b"",)])
        rows = con.execute('select v, p, p as "q [varchar]" from t').fetchall()
        self.assertEqual(rows[0], ("AB", (3.0, 4.0), "3;4"))
        self.assertEqual([r[0] for r in rows[1:]], [None, None, None])
        self.assertEqual(self.seen, [b"ab", b"3;4"])
        con.close()

    def test_text_factories_and_decoding(self):
        con = m.connect(":memory:")
        sql = "select cast(x'61ff' as text) as c"
        raises(self, m.OperationalError, "Could not decode to UTF-8 column 'c' with text 'a\ufffd'",
               lambda: con.execute(sql).fetchone())
        long_text = "select cast(x'" + "61" * 300 + "ff' as text) as c"
        with self.assertRaises(m.OperationalError) as cm:
            con.execute(long_text).fetchone()
        self.assertEqual(len(str(cm.exception)), 198)
        for factory, expected in [(bytes, b"a\xff"), (bytearray, bytearray(b"a\xff")),
                                  (lambda b: b[::-1], b"\xffa")]:
            with self.subTest(factory=factory):
                con.text_factory = factory
                self.assertEqual(con.execute(sql).fetchone(), (expected,))
        con.close()

    def test_fetch_sizes_and_row_factory(self):
        con = m.connect(":memory:")
        con.execute("create table t(x)")
        con.executemany("insert into t values (?)", [(i,) for i in range(10)])
        cur = con.execute("select x from t")
        self.assertEqual(cur.fetchmany(), [(0,)])
        cur.arraysize = 2
        self.assertEqual(cur.fetchmany(), [(1,), (2,)])
        self.assertEqual(cur.fetchmany(size=3), [(3,), (4,), (5,)])
        self.assertEqual(cur.fetchmany(0), [(6,), (7,), (8,), (9,)])
        self.assertIsNone(cur.fetchone())
        self.assertIsNone(con.cursor().fetchone())
        cur = con.execute("select x from t")
        self.assertEqual(cur.fetchmany(-1), [(i,) for i in range(10)])

        def factory(c, row):
            if row[0] == 2:
                raise KeyError(2)
            return (c is cur, row)
        cur.row_factory = factory
        cur.execute("select x from t where x < 4")
        self.assertEqual(next(cur), (True, (0,)))
        self.assertEqual(next(cur), (True, (1,)))
        with self.assertRaises(KeyError):
            next(cur)
        self.assertEqual(list(cur), [(True, (3,))])
        del cur.row_factory
        self.assertIsNone(cur.row_factory)
        con.close()


if __name__ == "__main__":
    unittest.main()
