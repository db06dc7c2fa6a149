"""Connection services: backup, serialization, limits, configuration, interrupt, dump and
extension loading."""
import os
import subprocess
import threading
import time
import unittest

import support
from support import raises
from common import tool

m = __import__("_sqlite3")


HALF = r"""
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1
static void half(sqlite3_context *c, int argc, sqlite3_value **argv) {
    (void)argc;
    sqlite3_result_double(c, sqlite3_value_double(argv[0]) / 2.0);
}
int sqlite3_extension_init(sqlite3 *db, char **err, const sqlite3_api_routines *api) {
    (void)err;
    SQLITE_EXTENSION_INIT2(api);
    return sqlite3_create_function(db, "half", 1, SQLITE_UTF8, 0, half, 0, 0);
}
"""


@support.requires_tool("sqlite3")
class BackupTest(unittest.TestCase):
    def test_paged_backup_with_progress(self):
        with support.temp_dir() as d:
            src_path, dst_path = os.path.join(d, "src.db"), os.path.join(d, "dst.db")
            src = m.connect(src_path)
            src.execute("create table t(b)")
            src.executemany("insert into t values (zeroblob(3000))", [()] * 20)
            src.commit()
            pages = int(tool(src_path, "pragma page_count").strip())
            dst = m.connect(dst_path)
            calls = []
            src.backup(dst, pages=1, progress=lambda *a: calls.append(a))
            self.assertEqual(len(calls), pages)
            self.assertEqual([c[1] for c in calls], list(range(pages - 1, -1, -1)))
            self.assertEqual(calls[-1], (101, 0, pages))
            dst.close()
            self.assertEqual(tool(dst_path, "pragma integrity_check").strip(), "ok")
            self.assertEqual(tool(dst_path, "select count(*) from t").strip(), "20")
            dst = m.connect(dst_path)
            raises(self, ValueError, "target cannot be the same connection instance",
                   src.backup, src)
            raises(self, TypeError, "progress argument must be a callable", src.backup, dst,
                   progress=1)
            raises(self, TypeError, "backup() argument 'target' must be sqlite3.Connection, "
                   "not int", src.backup, 1)
            for sleep in [float("inf"), float("nan"), 0.0005]:
                with self.subTest(sleep=sleep):
                    src.backup(dst, sleep=sleep, pages=0)

            def stop(*a):
                raise KeyError("stop")
            raises(self, KeyError, None, src.backup, dst, pages=1, progress=stop)
            for c in (src, dst):
                c.close()


BLOCKED_BACKUP = r"""
import _sqlite3 as m, sys
path = sys.argv[1]
src = m.connect(path, timeout=0)
src.execute("create table t(x)")
src.commit()
writer = m.connect(path, isolation_level=None, timeout=0)
writer.execute("begin exclusive")
writer.execute("insert into t values (1)")
dst = m.connect(":memory:")
print("ready", flush=True)
src.backup(dst, pages=1, sleep=0.05)
"""


class BackupSignalTest(unittest.TestCase):
    def test_blocked_backup_answers_ctrl_c(self):
        # The source stays locked by another connection's write transaction: the copy retries
        # for ever, and must still stop at a SIGINT.
        import signal
        import sys
        with support.temp_dir() as d:
            child = subprocess.Popen([sys.executable, "-c", BLOCKED_BACKUP,
                                      os.path.join(d, "src.db")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(child.stdout.readline().strip(), "ready")
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            start = time.monotonic()
            try:
                _, err = child.communicate(timeout=2)
            except subprocess.TimeoutExpired:
                child.kill()
                child.communicate()
                self.fail("the backup did not stop within 2 s of SIGINT")
            self.assertLess(time.monotonic() - start, 2)
            self.assertIn("KeyboardInterrupt", err)


class SerializeTest(unittest.TestCase):
    @support.requires_tool("sqlite3")
    def test_round_trip(self):
        con = m.connect(":memory:")
        con.execute("create table t(x)")
        con.executemany("insert into t values (?)", [(i,) for i in range(50)])
        data = con.serialize()
        size = (con.execute("pragma page_count").fetchone()[0] *
                con.execute("pragma page_size").fetchone()[0])
        self.assertTrue(data.startswith(b"SQLite format 3\x00"))
        self.assertEqual(len(data), size)
        with support.temp_dir() as d:
            path = os.path.join(d, "s.db")
            with open(path, "wb") as f:
                f.write(data)
            self.assertEqual(tool(path, "pragma integrity_check").strip(), "ok")
        other = m.connect(":memory:")
        other.deserialize(data)
        self.assertEqual(other.execute("select count(*) from t").fetchone(), (50,))
        raises(self, MemoryError, None, other.deserialize, b"")
        raises(self, m.OperationalError, "unable to serialize 'nosuch'", con.serialize,
               name="nosuch")
        with self.assertRaises(m.DatabaseError):
            other.deserialize("not a database at all, just text")
            other.execute("select * from sqlite_master")
        con.close()
        other.close()

    def test_hook_cannot_close_during_serialize(self):
        # SQLite runs statements of its own inside serialize() and calls our hooks there; a hook
        # that closes the connection must not free the handle under that call.
        code = """if 1:
            import os, sqlite3, sys, tempfile
            path = os.path.join(tempfile.mkdtemp(), "t.db")
            con = sqlite3.connect(path)
            con.execute("create table t(x)"); con.commit()
            errors = []
            def hook(*args):
                try:
                    con.close()
                except sqlite3.ProgrammingError as e:
                    errors.append(str(e))
                return 0
            con.set_authorizer(hook)
            con.set_trace_callback(hook)
            data = con.serialize()
            print(data[:15], errors[0])
            con.close()
        """
        done = support.run_python(code)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "b'SQLite format 3' Cannot close the database "
                         "connection while serialize() or deserialize() is running.")


class LimitsAndConfigTest(unittest.TestCase):
    def test_limits(self):
        con = m.connect(":memory:")
        self.assertEqual(con.setlimit(m.SQLITE_LIMIT_SQL_LENGTH, 50), 1000000000)
        self.assertEqual(con.getlimit(m.SQLITE_LIMIT_SQL_LENGTH), 50)
        self.assertEqual(con.execute("select 1" + " " * 42).fetchone(), (1,))
        for fn in [con.execute, con.executescript, con]:
            with self.subTest(fn=fn):
                raises(self, m.DataError, "query string is too large", fn, "select 1" + " " * 43)
        raises(self, m.ProgrammingError, "'category' is out of bounds", con.setlimit, 100, 1)
        raises(self, m.ProgrammingError, "'category' is out of bounds", con.getlimit, -1)
        con.setlimit(m.SQLITE_LIMIT_SQL_LENGTH, 10000)
        con.setlimit(m.SQLITE_LIMIT_LENGTH, 1000)
        raises(self, m.DataError, "string or blob too big", con.execute, "select ?",
               ("x" * 1001,))
        self.assertEqual(con.execute("select ?", ("x" * 1000,)).fetchone(), ("x" * 1000,))
        con.close()

    def test_config(self):
        con = m.connect(":memory:")
        for op in (1001, 1018):
            with self.subTest(op=op):
                raises(self, ValueError, f"unknown config 'op': {op}", con.setconfig, op)
                raises(self, ValueError, f"unknown config 'op': {op}", con.getconfig, op)
        self.assertEqual([con.getconfig(op) for op in range(1002, 1018)],
                         [False, True, True, True, False, False, False, False, False, False,
                          False, True, True, True, False, True])
        con.setconfig(m.SQLITE_DBCONFIG_ENABLE_FKEY)
        self.assertIs(con.getconfig(m.SQLITE_DBCONFIG_ENABLE_FKEY), True)
        self.assertEqual(con.execute("pragma foreign_keys").fetchone(), (1,))
        con.setconfig(m.SQLITE_DBCONFIG_ENABLE_FKEY, False)
        self.assertEqual(con.execute("pragma foreign_keys").fetchone(), (0,))
        con.close()

    def test_interrupt(self):
        con = m.connect(":memory:")
        timer = threading.Timer(0.2, con.interrupt)
        timer.start()
        start = time.monotonic()
        raises(self, m.OperationalError, "interrupted", lambda: con.execute(
            "with recursive c(x) as (select 1 union all select x+1 from c) "
            "select count(*) from c").fetchone())
        self.assertLess(time.monotonic() - start, 30)
        timer.join()
        con.close()
        raises(self, m.ProgrammingError, "Cannot operate on a closed database.", con.interrupt)


@support.requires_tool("sqlite3")
class DumpTest(unittest.TestCase):
    def test_dump_against_the_tool(self):
        with support.temp_dir() as d:
            old, new = os.path.join(d, "old.db"), os.path.join(d, "new.db")
            con = m.connect(old)
            con.executescript("""
                create table a(x, y);
                create table b(k integer primary key, v blob);
                create table t1(z);
                create index ai on a(x);
                create view va as select x from a;
                create trigger tb after insert on b begin insert into t1 values (new.k); end;
                insert into a values (null, 'it''s'), ('line
                break', 1.5), (x'00ff', -3);
                insert into b(v) values (x'deadbeef');
            """)
            con.commit()
            dump = "\n".join(con.iterdump())
            tool(new, stdin=dump)
            self.assertEqual(tool(new, ".dump"), tool(old, ".dump"))
            filtered = list(con.iterdump(filter="t%"))
            self.assertTrue(any("t1" in line for line in filtered))
            self.assertFalse(any('"a"' in line or "TABLE a" in line for line in filtered))
            con.close()


class ExtensionTest(unittest.TestCase):
    def setUp(self):
        self.half = support.build_program("sqlite_half", HALF, shared=True)

    @support.requires_tool("sqlite3")
    def test_load_extension(self):
        con = m.connect(":memory:")
        con.load_extension(self.half)
        self.assertEqual(con.execute("select half(5)").fetchone(), (2.5,))
        stem = os.path.splitext(self.half)[0]
        self.assertEqual(tool(":memory:", f".load {stem}", "select half(5)").strip(), "2.5")
        other = m.connect(":memory:")
        other.enable_load_extension(False)
        raises(self, m.OperationalError, "not authorized", other.load_extension, self.half)
        other.enable_load_extension(True)
        e = raises(self, m.OperationalError, None, other.load_extension, self.half,
                   entrypoint="nosuch")
        self.assertTrue(str(e).endswith("undefined symbol: nosuch"), str(e))
        with self.assertRaises(m.OperationalError):   # the SQL function stays off
            con.execute("select load_extension(?)", (self.half,))
        con.close()
        other.close()

    def test_audit_hooks(self):
        code = f"""if 1:
            import sys, _sqlite3 as m
            seen = []
            def hook(ev, args):
                if ev == "sqlite3.load_extension":
                    raise RuntimeError("blocked")
                if ev == "sqlite3.enable_load_extension":
                    seen.append((type(args[0]).__name__, args[1]))
            sys.addaudithook(hook)
            con = m.connect(":memory:")
            con.enable_load_extension(True)
            for c in (con, con):
                try:
                    c.load_extension({self.half!r})
                except RuntimeError as e:
                    print(e)
                con.close()
            print(seen)
        """
        done = support.run_python(code)
        self.assertEqual(done.stdout.split("\n")[:3],
                         ["blocked", "blocked", "[('Connection', True)]"], done.stderr)


if __name__ == "__main__":
    unittest.main()
