"""Connection lifetime: opening, the checks, closing, the finalizer, cursors and statements."""
import gc
import os
import subprocess
import sys
import threading
import time
import unittest
import warnings

import support
from support import raises

m = __import__("_sqlite3")


class StatementTest(unittest.TestCase):
    def setUp(self):
        self.con = m.connect(":memory:")
        self.addCleanup(self.con.close)

    def test_preparing(self):
        e = raises(self, m.OperationalError, 'near "selec": syntax error', self.con, "selec 1")
        self.assertEqual((e.sqlite_errorcode, e.sqlite_errorname), (1, "SQLITE_ERROR"))
        for sql in ["select 1; select 2", "select 1;\x0b", "select 1;;"]:
            with self.subTest(sql=sql):
                raises(self, m.ProgrammingError, "You can only execute one statement at a time.",
                       self.con, sql)
        raises(self, m.ProgrammingError, "the query contains a null character", self.con,
               "select '\x00'")
        for sql in ["", "  -- only\n", "select 1; -- x", "select 1; /* x", "select 1;\n\t ",
                    "/* a */ select 1 /* b */;"]:
            with self.subTest(sql=sql):
                self.assertEqual(type(self.con(sql)).__name__, "Statement")
        with self.assertRaises(UnicodeEncodeError):
            self.con("select '\udc80'")

    def test_call_arguments(self):
        with self.assertRaises(TypeError):
            self.con(sql="select 1")
        with self.assertRaises(TypeError):
            self.con()
        with self.assertRaises(TypeError):
            self.con(1)
        self.assertEqual(self.con.__text_signature__, "(sql, /)")

    def test_statement_type_is_closed(self):
        st = self.con("select 1")
        with self.assertRaises(TypeError):
            type(st)()
        with self.assertRaises(TypeError):
            class S(type(st)):
                pass

    def test_not_a_database(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "text.db")
            with open(path, "w") as f:
                f.write("x" * 1500)
            con = m.connect(path)
            try:
                e = raises(self, m.DatabaseError, "file is not a database", con,
                           "select * from sqlite_master")
                self.assertIs(type(e), m.DatabaseError)
                self.assertEqual((e.sqlite_errorcode, e.sqlite_errorname), (26, "SQLITE_NOTADB"))
            finally:
                con.close()
            e = raises(self, m.OperationalError, "unable to open database file", m.connect,
                       os.path.join(d, "missing", "x.db"))
            self.assertEqual(e.sqlite_errorname, "SQLITE_CANTOPEN")

    def test_uri_names(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "u.db")
            con = m.connect("file:" + path + "?mode=rwc", uri=True)
            con.close()
            self.assertTrue(os.path.exists(path))
            ro = m.connect("file:" + path + "?mode=ro", uri=True)
            with self.assertRaises(m.OperationalError):
                ro.execute("create table t(x)")
            ro.close()
            # The library treats "file:" names as URIs even without uri=True.
            os.chdir(d)
            try:
                m.connect("file:plain.db").close()
                self.assertEqual(sorted(os.listdir(d)), ["plain.db", "u.db"])
            finally:
                os.chdir("/")
            for db in [path.encode(), __import__("pathlib").Path(path)]:
                with self.subTest(db=type(db)):
                    m.connect(db).close()


class ConnectionTest(unittest.TestCase):
    def test_uninitialised_and_closed(self):
        con = m.Connection.__new__(m.Connection)
        for fn in [con.cursor, con.close, lambda: con.in_transaction, lambda: con.total_changes,
                   con.__enter__, lambda: con("select 1")]:
            with self.subTest(fn=fn):
                raises(self, m.ProgrammingError, "Base Connection.__init__ not called.", fn)
        con = m.connect(":memory:")
        self.assertIsNone(con.close())
        for fn in [con.cursor, lambda: con.in_transaction, lambda: con.isolation_level,
                   lambda: con("select 1"), con.__enter__]:
            with self.subTest(fn=fn):
                raises(self, m.ProgrammingError, "Cannot operate on a closed database.", fn)
        self.assertIsNone(con.close())

    def test_initialiser_arguments(self):
        con = m.connect(":memory:", isolation_level="deferred")
        self.assertEqual(con.isolation_level, "DEFERRED")
        con.close()
        self.assertEqual(m.connect(":memory:", isolation_level=None).isolation_level, None)
        cases = [
            ({"isolation_level": "begin"}, ValueError,
             "isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE'"),
            ({"isolation_level": "deferred\x00"}, ValueError, "embedded null character"),
            ({"isolation_level": 1}, TypeError, "isolation_level must be str or None"),
            ({"autocommit": 1}, ValueError,
             "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL"),
            ({"autocommit": 0}, ValueError,
             "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL"),
            ({"autocommit": None}, ValueError,
             "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL"),
        ]
        for kwargs, cls, text in cases:
            with self.subTest(kwargs=kwargs):
                raises(self, cls, text, m.connect, ":memory:", **kwargs)
        for value, expected in [(True, True), (False, False), (-1, -1)]:
            with self.subTest(autocommit=value):
                con = m.connect(":memory:", autocommit=value)
                self.assertEqual(con.autocommit, expected)
                self.assertEqual(con.in_transaction, value is False)
                con.close()
        with self.assertRaises(TypeError):
            m.connect(":memory:", timeout="x")
        with self.assertRaises(TypeError):
            m.connect()
        with self.assertRaises(TypeError):
            m.connect(":memory:", nosuch=1)

    def test_reinitialisation(self):
        con = m.connect(":memory:")
        con("create table t(x)")
        con.__init__(":memory:")
        with self.assertRaises(m.OperationalError):
            con("select * from t")
        con.close()
        con.__init__(":memory:")
        self.assertIsNotNone(con("select 1"))
        con.close()
        with support.temp_dir() as d:
            with self.assertRaises(m.OperationalError):
                con.__init__(os.path.join(d, "missing", "x.db"))
            raises(self, m.ProgrammingError, "Base Connection.__init__ not called.", con.cursor)

    def test_cursor_factory_and_row_factory(self):
        con = m.connect(":memory:")
        self.addCleanup(con.close)
        raises(self, TypeError, "factory must return a cursor, not int", con.cursor,
               factory=lambda c: 1)

        class C(m.Cursor):
            pass
        self.assertIs(type(con.cursor(C)), C)
        before = con.cursor()
        con.row_factory = tuple
        after = con.cursor()
        self.assertIsNone(before.row_factory)
        self.assertIs(after.row_factory, tuple)
        self.assertIs(after.connection, con)
        for name in ["text_factory", "row_factory"]:
            with self.subTest(name=name):
                raises(self, AttributeError, "cannot delete attribute", delattr, con, name)
        self.assertIs(con.text_factory, str)
        self.assertIs(con.Error, m.Error)
        with self.assertRaises(AttributeError):
            con.Error = 1

    def test_cursor_list_is_pruned(self):
        con = m.connect(":memory:")
        self.addCleanup(con.close)

        def cursor_list():   # the connection's list of weak references (found through GC)
            lists = [r for r in gc.get_referents(con)
                     if isinstance(r, list) and r and all(type(x).__name__ == "ReferenceType"
                                                          and isinstance(x(), (m.Cursor, type(None)))
                                                          for x in r)]
            return lists[0]
        keep = [con.cursor() for _ in range(5)]
        for _ in range(195):
            con.cursor()
        self.assertEqual(len(cursor_list()), 200)   # no pruning before the 201st call
        con.cursor()
        self.assertEqual(len(cursor_list()), 6)    # the five kept ones and the newest
        self.assertEqual(sum(1 for r in cursor_list() if r() is not None), 5)
        del keep

    def test_other_thread(self):
        con = m.connect(":memory:")
        self.addCleanup(con.close)
        result = {}

        def run():
            try:
                con.cursor()
            except m.ProgrammingError as e:
                result["error"] = str(e)
            result["enter"] = con.__enter__() is con
            result["ident"] = threading.get_ident()
        t = threading.Thread(target=run)
        t.start()
        t.join()
        self.assertEqual(result["error"],
                         "SQLite objects created in a thread can only be used in that same "
                         f"thread. The object was created in thread id "
                         f"{threading.main_thread().ident} and this is thread id "
                         f"{result['ident']}.")
        self.assertTrue(result["enter"])
        shared = m.connect(":memory:", check_same_thread=False)
        t = threading.Thread(target=lambda: result.__setitem__("c", shared.cursor()))
        t.start()
        t.join()
        self.assertIsInstance(result["c"], m.Cursor)
        shared.close()

    def test_warnings(self):
        gc.collect()
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            con = m.connect(":memory:")
            r = repr(con)
            del con
            gc.collect()
        self.assertEqual([(x.category, str(x.message)) for x in w],
                         [(ResourceWarning, "unclosed database in " + r)])
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            m.connect(":memory:", 5.0).close()
            m.connect(":memory:", timeout=5.0).close()
        self.assertEqual(
            [(x.category, str(x.message)) for x in w],
            [(DeprecationWarning,
              "Passing more than 1 positional argument to sqlite3.connect() is deprecated. "
              "Parameters 'timeout', 'detect_types', 'isolation_level', 'check_same_thread', "
              "'factory', 'cached_statements' and 'uri' will become keyword-only parameters in "
              "Python 3.15."),
             (DeprecationWarning,
              "Passing more than 1 positional argument to _sqlite3.Connection() is deprecated. "
              "Parameters 'timeout', 'detect_types', 'isolation_level', 'check_same_thread', "
              "'factory', 'cached_statements' and 'uri' will become keyword-only parameters in "
              "Python 3.15.")])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                m.connect(":memory:", 5.0)

    def test_connect_factory(self):
        calls = []

        class F(m.Connection):
            def __init__(self, *args, **kwargs):
                calls.append((args, kwargs))
                super().__init__(args[0])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a = m.connect(":memory:", factory=F, uri=False)
            b = m.connect(":memory:", 1.0, 0, "", True, F)
        self.assertEqual(calls, [((":memory:",), {"factory": F, "uri": False}),
                                 ((":memory:", 1.0, 0, "", True, F), {})])
        self.assertIs(type(a), F)
        a.close()
        b.close()

    def test_audit_events(self):
        code = """if 1:
            import sys, _sqlite3
            seen = []
            sys.addaudithook(lambda ev, args: ev.startswith("sqlite3.") and seen.append((ev, args)))
            con = _sqlite3.connect(":memory:")
            print([(ev, type(args[0]).__name__) for ev, args in seen])
        """
        done = support.run_python(code)
        self.assertEqual(done.stdout.strip(),
                         "[('sqlite3.connect', 'str'), ('sqlite3.connect/handle', 'Connection')]",
                         done.stderr)

    @support.requires_tool("sqlite3")
    def test_busy_timeout(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "locked.db")
            m.connect(path).close()
            env = dict(os.environ)
            env.pop("LD_PRELOAD", None)
            peer = subprocess.Popen(["sqlite3", path], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, env=env)
            try:
                peer.stdin.write("BEGIN EXCLUSIVE;\nselect 'locked';\n")
                peer.stdin.flush()
                self.assertEqual(peer.stdout.readline().strip(), "locked")
                for timeout, low, high in [(0.3, 0.25, 2.0), (float("nan"), 0.0, 0.1)]:
                    with self.subTest(timeout=timeout):
                        con = m.connect(path, timeout=timeout)
                        start = time.monotonic()
                        raises(self, m.OperationalError, "database is locked", con,
                               "select * from sqlite_master")
                        elapsed = time.monotonic() - start
                        con.close()
                        self.assertGreaterEqual(elapsed, low)
                        self.assertLess(elapsed, high)
            finally:
                peer.stdin.close()
                peer.wait(10)


if __name__ == "__main__":
    unittest.main()
