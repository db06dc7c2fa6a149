"""_gdbm: files read and written against gdbmtool, the mapping, the flags and their errors, a
database that needs recovery, and threads."""
import os
import subprocess
import sys
import threading
import unittest

import support
from support import raises
from common import DirCase, gdbm

requires_gdbmtool = support.requires_tool("gdbmtool")


def gdbmtool(path, *commands):
    return support.cli("gdbmtool", path, *commands, text=True)


class FileTest(DirCase):
    @requires_gdbmtool
    def test_written_and_read_against_gdbmtool(self):
        with gdbm.open("F", "c") as db:
            for i in range(1000):
                db[f"k{i}"] = f"v{i}"
        self.assertEqual(gdbmtool("F", "count").strip(), "There are 1000 items in the database.")
        self.assertEqual(gdbmtool("F", "fetch", "k7").strip(), "v7")
        support.cli("gdbmtool", "-n", "G", stdin="store a 1\nstore bb 22\n", text=True)
        with gdbm.open("G") as db:
            self.assertEqual({k: db[k] for k in db.keys()}, {b"a": b"1", b"bb": b"22"})
            self.assertEqual(len(db), 2)
            key, seen = db.firstkey(), set()
            while key is not None:
                seen.add(key)
                key = db.nextkey(key)
            self.assertEqual(seen, {b"a", b"bb"})

    def test_module_attributes(self):
        self.assertEqual(gdbm.open_flags, "rwcnfsu")
        self.assertEqual(gdbm._GDBM_VERSION, (1, 23, 0))
        if support.have_tool("gdbmtool"):
            first = support.cli("gdbmtool", "--version", text=True).splitlines()[0]
            self.assertTrue(first.endswith(" %d.%d" % gdbm._GDBM_VERSION[:2]), first)
        self.assertTrue(issubclass(gdbm.error, OSError))
        self.assertFalse(hasattr(gdbm, "gdbm"))
        self.assertTrue(gdbm.__doc__.startswith(
            "This module provides an interface to the GNU DBM (GDBM) library."))

    def test_flags(self):
        for flags in ("c", "w", "r", "rf", "cs", "wu", "nfsu", "rff"):
            with self.subTest(flags=flags):
                gdbm.open("F", flags).close()
        for flags, text in [("rx", "Flag 'x' is not supported."),
                            ("", "First flag must be one of 'r', 'w', 'c' or 'n'"),
                            ("q", "First flag must be one of 'r', 'w', 'c' or 'n'"),
                            ("fr", "First flag must be one of 'r', 'w', 'c' or 'n'")]:
            with self.subTest(flags=flags):
                raises(self, gdbm.error, text, gdbm.open, "F", flags)
        raises(self, TypeError, "open() argument 2 must be str, not bytes", gdbm.open, "F", b"r")
        raises(self, ValueError, "embedded null character", gdbm.open, "F", "r\0")
        raises(self, ValueError, None, gdbm.open, "F\0x", "c")
        raises(self, TypeError, None, gdbm.open, 1, "c")
        db = gdbm.open(os.fsencode("B"), "n", 0o600)
        db.close()
        self.assertEqual(os.stat("B").st_mode & 0o777, 0o600 & ~self.umask())

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_file_errors(self):
        e = raises(self, gdbm.error, "[Errno 2] No such file or directory: 'missing.gdbm'",
                   gdbm.open, "missing.gdbm", "r")
        self.assertEqual((e.errno, e.filename), (2, "missing.gdbm"))
        writer = gdbm.open("F", "c")
        writer[b"a"] = b"1"
        raises(self, gdbm.error, "[Errno 11] Resource temporarily unavailable: 'F'", gdbm.open,
               "F", "w")
        gdbm.open("F", "wu").close()
        writer.close()
        reader = gdbm.open("F", "r")
        raises(self, gdbm.error, "Reader can't store", reader.__setitem__, b"b", b"2")
        raises(self, gdbm.error, "Reader can't delete", reader.__delitem__, b"a")
        raises(self, gdbm.error, "Reader can't reorganize", reader.reorganize)
        self.assertEqual(reader[b"a"], b"1")
        reader.close()
        with open("junk", "wb") as f:
            f.write(os.urandom(5000))
        raises(self, gdbm.error, "Bad magic number", gdbm.open, "junk", "r")

    @unittest.skipUnless(os.getuid() == 0, "needs root to change to another user")
    def test_permission_denied_for_another_user(self):
        gdbm.open("F", "c").close()
        os.chmod("F", 0o644)
        os.chmod(self.dir, 0o755)
        pid = os.fork()
        if pid == 0:
            try:
                os.setuid(65534)
                try:
                    gdbm.open("F", "w")
                    os._exit(3)
                except gdbm.error as e:
                    os._exit(0 if str(e) == "[Errno 13] Permission denied: 'F'" else 4)
            finally:
                os._exit(5)
        self.assertEqual(os.waitpid(pid, 0)[1] >> 8, 0)


class MappingTest(DirCase):
    def setUp(self):
        super().setUp()
        self.db = gdbm.open("F", "c")
        self.addCleanup(self.db.close)

    def test_items(self):
        db = self.db
        self.assertFalse(db)
        self.assertIsNone(db.firstkey())
        self.assertEqual(len(db), 0)
        db["é"] = "ü"
        self.assertEqual(db[b"\xc3\xa9"], b"\xc3\xbc")
        self.assertEqual(db["é"], b"\xc3\xbc")
        self.assertTrue(db)
        self.assertEqual(len(db), 1)
        db[b"e"] = b""
        db[b""] = b"empty key"
        self.assertEqual((db[b"e"], db[b""]), (b"", b"empty key"))
        self.assertEqual(len(db), 3)
        self.assertEqual(sorted(db.keys()), [b"", b"e", b"\xc3\xa9"])
        self.assertTrue(b"e" in db and "é" in db)
        self.assertFalse(b"no" in db)
        del db[b"e"]
        self.assertEqual(len(db), 2)
        raises(self, KeyError, "b'e'", db.__getitem__, b"e")
        raises(self, KeyError, "'missing'", db.__delitem__, "missing")
        self.assertIsNone(db.get(b"no"))
        self.assertEqual(db.get(b"no", 5), 5)
        self.assertEqual(db.get(b"", 5), b"empty key")
        self.assertEqual(db.setdefault(b"n", b"x"), b"x")
        self.assertEqual(db[b"n"], b"x")
        self.assertEqual(db.setdefault(b"n", b"y"), b"x")
        raises(self, TypeError, "gdbm mappings have bytes or string indices only",
               db.setdefault, b"m")
        self.assertNotIn(b"m", db)
        db.clear()
        self.assertEqual(len(db), 0)
        self.assertFalse(db)
        self.assertEqual(db.keys(), [])

    def test_type_errors(self):
        db = self.db
        indices = "gdbm mappings have bytes or string indices only"
        cases = [(db.__setitem__, (1, b"x"), indices), (db.__setitem__, (b"x", 1), indices),
                 (db.__setitem__, (bytearray(b"x"), b"x"), indices),
                 (db.__delitem__, (None,), indices),
                 (db.__contains__, (1,), "gdbm key must be bytes or string, not int"),
                 (db.__contains__, (bytearray(b"a"),),
                  "gdbm key must be bytes or string, not bytearray"),
                 (db.__getitem__, (1,), "a bytes-like object is required, not 'int'"),
                 (db.__getitem__, (bytearray(b"a"),),
                  "argument must be read-only bytes-like object, not bytearray"),
                 (db.keys, (1,), "keys() takes no arguments"),
                 (db.firstkey, (1,), "firstkey() takes no arguments"),
                 (db.reorganize, (1,), "reorganize() takes no arguments"),
                 (db.sync, (1,), "sync() takes no arguments"),
                 (db.clear, (1,), "clear() takes no arguments"),
                 (db.get, (), None), (db.get, (1, 2, 3), None), (db.nextkey, (1,), None)]
        for fn, args, text in cases:
            with self.subTest(fn=fn.__name__, args=args):
                raises(self, TypeError, text, fn, *args)
        raises(self, TypeError, None, db.keys, x=1)
        raises(self, UnicodeEncodeError, None, db.__getitem__, "\udc80")
        with self.assertRaises(TypeError):
            type(db)()

    def test_closed(self):
        db = self.db
        db[b"a"] = b"1"
        with db as same:
            self.assertIs(same, db)
        closed = "GDBM object has already been closed"
        for fn, args in [(len, (db,)), (bool, (db,)), (db.keys, ()), (db.firstkey, ()),
                         (db.nextkey, (b"a",)), (db.reorganize, ()), (db.sync, ()),
                         (db.get, (b"a",)), (db.setdefault, (b"a",)), (db.clear, ()),
                         (db.__getitem__, (b"a",)), (db.__setitem__, (b"a", b"2")),
                         (db.__delitem__, (b"a",)), (db.__contains__, (b"a",))]:
            with self.subTest(fn=getattr(fn, "__name__", fn)):
                raises(self, gdbm.error, closed, fn, *args)
        self.assertIsNone(db.close())
        self.assertIsNone(db.__exit__(None, None, None))
        self.assertIs(db.__enter__(), db)

    def test_reorganize_shrinks_and_sync(self):
        db = self.db
        for i in range(2000):
            db[b"%d" % i] = bytes(1024)
        db.sync()
        big = os.path.getsize("F")
        for i in range(100, 2000):
            del db[b"%d" % i]
        db.reorganize()
        self.assertLess(os.path.getsize("F"), big // 4)
        self.assertEqual(len(db), 100)
        self.assertEqual(db[b"99"], bytes(1024))

    def test_threads_store_into_one_object(self):
        def store(t):
            for i in range(500):
                self.db[f"t{t}-{i}"] = f"{t}:{i}"
        threads = [threading.Thread(target=store, args=(t,)) for t in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(self.db), 4000)
        self.db.close()
        if support.have_tool("gdbmtool"):
            self.assertEqual(gdbmtool("F", "count").strip(),
                             "There are 4000 items in the database.")


class LeakTest(DirCase):
    def test_main_paths_keep_no_blocks(self):
        from common import ndbm

        def cycle(i):
            for db in (gdbm.open("G", "c"), ndbm.open("N", "c")):
                with db:
                    db[b"k%d" % (i % 7)] = b"v" * i
                    db["s"] = "t"
                    db[b"k1"] if b"k1" in db else None
                    db.get(b"missing", 1)
                    db.setdefault(b"d", b"x")
                    db.keys()
                    len(db)
                    try:
                        db[b"missing"]
                    except KeyError:
                        pass
                    del db["s"]
        for i in range(20):
            cycle(i)
        before = sys.getallocatedblocks()
        for i in range(200):
            cycle(i)
        self.assertLess(sys.getallocatedblocks() - before, 50)


class RecoveryTest(DirCase):
    @unittest.skipUnless(support.have_tool("prlimit"), "prlimit not installed")
    def test_a_failed_write_is_reported_on_every_later_call(self):
        # After a write error libgdbm marks the database as needing recovery: no later call may
        # read that as a missing key, an empty database or the end of the keys.
        code = """if 1:
            import _gdbm
            db = _gdbm.open("F", "nf")
            try:
                for i in range(10000):
                    db[b"key%d" % i] = b"v" * 200
                print("no failure")
            except _gdbm.error as e:
                print(e)
            calls = [("sync", db.sync), ("get", lambda: db[b"key1"]),
                     ("in", lambda: b"key1" in db), ("keys", db.keys), ("bool", lambda: bool(db)),
                     ("clear", db.clear), ("len", lambda: len(db)),
                     ("firstkey", db.firstkey), ("nextkey", lambda: db.nextkey(b"key1")),
                     ("getdefault", lambda: db.get(b"key1", 5))]
            for name, call in calls:
                try:
                    print(name, "->", call())
                except _gdbm.error as e:
                    print(name, e)
        """
        out = subprocess.run(["prlimit", "--fsize=40000", sys.executable, "-c", code],
                             capture_output=True, text=True, cwd=self.dir, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[0], "[Errno 27] File too large")
        self.assertEqual(lines[1:], [f"{name} Database needs recovery" for name in
                                     ("sync", "get", "in", "keys", "bool", "clear", "len",
                                      "firstkey", "nextkey", "getdefault")])


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_interpreters(self):
        with support.temp_dir() as d:
            snippet = f"""if 1:
                import _gdbm, _dbm, os
                base = os.path.join({d!r}, str(interp_index))
                with _gdbm.open(base + ".gdbm", "n") as db:
                    for i in range(200):
                        db[b"%d" % i] = b"v%d" % i
                    assert len(db) == 200 and db[b"7"] == b"v7"
                with _dbm.open(base, "n") as db:
                    db[b"k"] = b"v"
                    assert db.keys() == [b"k"]
                print("ok", interp_index)
            """
            out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.split()), ["0", "1", "ok", "ok"])


if __name__ == "__main__":
    unittest.main()
