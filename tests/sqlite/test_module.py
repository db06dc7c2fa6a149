"""_sqlite3 as a module: attributes, constants, registries and the module functions."""
import os
import re
import subprocess
import unittest

import support

m = None


def setUpModule():
    global m
    m = __import__("_sqlite3")


# Returns the shim's path: an LD_PRELOAD library whose sqlite3_libversion_number() and
# sqlite3_threadsafe() answer $SHIM_VERSION / $SHIM_THREADSAFE when set.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
static int from_env(const char *name, const char *sym) {
    const char *v = getenv(name);
    if (v) return atoi(v);
    /* The library may be loaded locally (by the module): look it up by name. */
    void *lib = dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_NOLOAD);
    int (*real)(void) = (int (*)(void))dlsym(lib ? lib : RTLD_NEXT, sym);
    return real ? real() : -1;
}
int sqlite3_libversion_number(void) { return from_env("SHIM_VERSION", "sqlite3_libversion_number"); }
int sqlite3_threadsafe(void) { return from_env("SHIM_THREADSAFE", "sqlite3_threadsafe"); }
"""


def shim():
    return support.build_program("sqlite_shim", SHIM, shared=True, libs=["-ldl"])


def run_with_shim(code, **env):
    preload = os.environ.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = (preload + ":" if preload else "") + shim()
    return support.run_python(code, env=env)


class ModuleTest(unittest.TestCase):
    def test_loaded_from_build(self):
        support.import_built(self, "_sqlite3")

    def test_summary_line(self):
        got = (m.sqlite_version, m.threadsafety, m.SQLITE_IOERR_SHORT_READ,
               m.SQLITE_CONSTRAINT_UNIQUE, m.SQLITE_DBCONFIG_DQS_DDL,
               m.SQLITE_LIMIT_WORKER_THREADS, m.LEGACY_TRANSACTION_CONTROL,
               issubclass(m.OperationalError, m.DatabaseError), issubclass(m.Warning, m.Error),
               m.Error.__module__, m.Connection.__qualname__)
        version = support.cli("sqlite3", "--version", text=True).split()[0]
        self.assertEqual(got, (version, 3, 522, 2067, 1014, 11, -1, True, False, "sqlite3",
                               "Connection"))

    def test_exception_hierarchy(self):
        db = ["InternalError", "OperationalError", "ProgrammingError", "IntegrityError",
              "DataError", "NotSupportedError"]
        for name in db:
            with self.subTest(name=name):
                cls = getattr(m, name)
                self.assertEqual(cls.__bases__, (m.DatabaseError,))
                self.assertEqual(cls.__qualname__, name)
        self.assertEqual(m.DatabaseError.__bases__, (m.Error,))
        self.assertEqual(m.InterfaceError.__bases__, (m.Error,))
        self.assertEqual(m.Error.__bases__, (Exception,))
        self.assertEqual(m.Warning.__bases__, (Exception,))

    def test_constants_match_the_header(self):
        names = sorted(n for n in dir(m) if n.startswith("SQLITE_"))
        self.assertEqual(len(names), 168)
        body = "\n".join(f'    printf("%s %d\\n", "{n}", (int){n});' for n in names)
        src = f"#include <stdio.h>\n#include <sqlite3.h>\nint main(void) {{\n{body}\n    return 0;\n}}\n"
        prog = support.build_program("sqlite_constants", src)
        expected = dict(line.split() for line in support.run_program(prog).splitlines())
        self.assertEqual({n: getattr(m, n) for n in names},
                         {n: int(v) for n, v in expected.items()})
        self.assertEqual((m.PARSE_DECLTYPES, m.PARSE_COLNAMES), (1, 2))
        self.assertEqual(m._deprecated_version, "2.6.0")

    def test_types_and_registries(self):
        for name in ["Blob", "Connection", "Cursor", "PrepareProtocol", "Row"]:
            with self.subTest(name=name):
                self.assertEqual(getattr(m, name).__module__, "sqlite3")
        self.assertFalse(hasattr(m, "Statement"))
        self.assertIsInstance(m.adapters, dict)
        with self.assertRaises(TypeError):
            class P(m.PrepareProtocol):
                pass
        m.PrepareProtocol()
        m.PrepareProtocol(1, x=2)

    def test_standard_package_imports_over_it(self):
        import sqlite3
        import datetime
        self.assertEqual(sqlite3.sqlite_version_info, (3, 40, 1))
        self.assertEqual(sorted(sqlite3.converters), ["DATE", "TIMESTAMP"])
        self.assertIn((datetime.date, sqlite3.PrepareProtocol), sqlite3.adapters)
        self.assertIs(sqlite3.adapters, m.adapters)

    def test_no_shutdown_reference(self):
        out = support.cli("nm", "-D", "--undefined-only", m.__file__, text=True)
        self.assertNotIn("sqlite3_shutdown", out)


class FunctionsTest(unittest.TestCase):
    def test_complete_statement_against_library(self):
        texts = ["select 1;", "select 1", "", ";", "select 'a;", "select 'a;';",
                 "create trigger t after insert on x begin select 1; end;",
                 "create trigger t after insert on x begin select 1;", "-- c\nselect 1;",
                 "/* x */ select 2 /* ; */", "select 1; -- trailing"]
        src = r"""
#include <stdio.h>
#include <string.h>
#include <sqlite3.h>
int main(void) {
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        for (char *p = line; *p; ++p) if (*p == '\1') *p = '\n';
        printf("%d\n", sqlite3_complete(line) != 0);
    }
    return 0;
}
"""
        prog = support.build_program("sqlite_complete", src, libs=["-lsqlite3"])
        stdin = "".join(t.replace("\n", "\1") + "\n" for t in texts)
        expected = [bool(int(x)) for x in support.run_program(prog, stdin=stdin).split()]
        self.assertEqual([m.complete_statement(t) for t in texts], expected)
        self.assertEqual(m.complete_statement(statement="select 1;"), True)
        self.assertIs(m.complete_statement("select 1"), False)
        with self.assertRaisesRegex(ValueError, "^embedded null character$"):
            m.complete_statement("select 1;\x00")
        with self.assertRaises(TypeError) as cm:
            m.complete_statement(b"select 1;")
        self.assertEqual(str(cm.exception),
                         "complete_statement() argument 'statement' must be str, not bytes")

    def test_register_converter(self):
        f = lambda b: b
        m.register_converter("json", f)
        self.assertIs(m.converters["JSON"], f)

        class Odd(str):
            def upper(self):
                return "ODD!"
        m.register_converter(Odd("x"), f)
        self.assertIs(m.converters.pop("ODD!"), f)
        del m.converters["JSON"]
        with self.assertRaises(TypeError):
            m.register_converter(b"json", f)

    def test_adapt(self):
        with self.assertRaises(m.ProgrammingError) as cm:
            m.adapt(1)
        self.assertEqual(str(cm.exception), "can't adapt")
        self.assertIsNone(m.adapt(1, m.PrepareProtocol, None))

        class A:
            pass

        class B(A):
            pass
        m.register_adapter(A, lambda a: "adapted")
        try:
            self.assertEqual(m.adapt(A()), "adapted")
            self.assertEqual(m.adapt(B(), m.PrepareProtocol, "alt"), "alt")
        finally:
            del m.adapters[(A, m.PrepareProtocol)]

        class Proto:
            @staticmethod
            def __adapt__(obj):
                return None

        class Conforming:
            def __conform__(self, proto):
                raise TypeError("not me")
        self.assertEqual(m.adapt(Conforming(), Proto, "alt"), "alt")

        class Conform2:
            def __conform__(self, proto):
                return 42 if proto is m.PrepareProtocol else None
        self.assertEqual(m.adapt(Conform2()), 42)

        def bad(obj):
            raise ValueError("boom")
        m.adapters[(complex, m.PrepareProtocol)] = bad
        try:
            with self.assertRaisesRegex(ValueError, "boom"):
                m.adapt(1j, m.PrepareProtocol, None)
        finally:
            del m.adapters[(complex, m.PrepareProtocol)]

    def test_register_adapter_base_types_flag(self):
        # The flag is per module instance: check it in a child so this one stays clean.
        code = """if 1:
            import _sqlite3 as m
            con = m.connect(":memory:")
            m.register_adapter(bool, lambda b: "bool")
            m.register_adapter(bytes, lambda b: "bytes")
            print(con.execute("select ?, ?, ?", (True, b"x", 1)).fetchone())
            m.register_adapter(int, lambda i: i * 10)
            print(con.execute("select ?, ?", (1, True)).fetchone())
        """
        done = support.run_python(code)
        self.assertEqual(done.stdout.split("\n")[:2], ["('bool', 'bytes', 1)", "(10, 'bool')"],
                         done.stderr)

    def test_enable_callback_tracebacks(self):
        m.enable_callback_tracebacks(True)
        m.enable_callback_tracebacks(0)
        with self.assertRaises(OverflowError):
            m.enable_callback_tracebacks(2 ** 40)
        with self.assertRaises(TypeError):
            m.enable_callback_tracebacks("x")


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_interpreters(self):
        snippet = """if 1:
            import _sqlite3 as m
            con = m.connect(":memory:")
            con.create_function("twice", 1, lambda x: 2 * x)
            con.execute("create table t(x)")
            con.executemany("insert into t values (?)", [(i,) for i in range(1000)])
            assert con.execute("select sum(twice(x)) from t").fetchone() == (999000,)
            m.register_converter("x", int)
            con.close()
            print("ok", interp_index)
        """
        out = support.run_subinterpreters(snippet, threads=4)
        self.assertEqual(sorted(out.split()), sorted(["ok", "0", "ok", "1", "ok", "2", "ok", "3"]))


class ShimTest(unittest.TestCase):
    def test_version_gate(self):
        for version, ok in [("3015001", False), ("3015002", True)]:
            with self.subTest(version=version):
                done = run_with_shim("import _sqlite3; print('ok')", SHIM_VERSION=version)
                if ok:
                    self.assertEqual(done.stdout.strip(), "ok", done.stderr)
                else:
                    self.assertIn("ImportError: sqlite3: SQLite 3.15.2 or higher required",
                                  done.stderr)

    def test_threadsafety_modes(self):
        for mode, expected in [("0", "0"), ("2", "1"), ("1", "3")]:
            with self.subTest(mode=mode):
                done = run_with_shim("import _sqlite3; print(_sqlite3.threadsafety)",
                                     SHIM_THREADSAFE=mode)
                self.assertEqual(done.stdout.strip(), expected, done.stderr)
        done = run_with_shim("try:\n import sqlite3\nexcept Exception as e:\n"
                             " print(type(e).__module__, type(e).__qualname__, e)",
                             SHIM_THREADSAFE="7")
        self.assertEqual(done.stdout.strip(),
                         "sqlite3 InterfaceError Unable to interpret SQLite threadsafety mode. "
                         "Got 7, expected 0, 1, or 2", done.stderr)


if __name__ == "__main__":
    unittest.main()
