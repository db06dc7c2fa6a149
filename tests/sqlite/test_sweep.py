"""Hostile-argument sweep of _sqlite3: module functions, connections (plain and with every
callback installed), cursors, blobs and rows."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_sqlite3")

CODE = r"""
import _sqlite3 as m
from support.sweep import _Reenter, _Raise

def conn():
    c = m.connect(":memory:")
    c.execute("create table t(x, y)")
    c.executemany("insert into t values (?, ?)", [(1, "a"), (2.5, b"b"), (None, "c" * 100)])
    c.execute("insert into t values (zeroblob(64), 1)")
    c.commit()  # backup() retries for as long as a write transaction is open
    return c

def hooked():
    # Every callback the connection can hold is a reentrant object: it closes the connection
    # and calls back in while a statement runs.
    c = conn()
    r = _Reenter()
    c.create_function("f", 1, r)
    c.create_function("g", -1, _Raise())
    c.create_aggregate("agg", 1, _Reenter)
    c.create_window_function("win", 1, _Reenter)
    c.create_collation("coll", r)
    c.set_authorizer(r)
    c.set_progress_handler(r, 1)
    c.set_trace_callback(r)
    c.text_factory = r
    return c

def cursor():
    cu = conn().cursor()
    cu.execute("select * from t")
    return cu

def blob():
    return conn().blobopen("t", "x", 4)

def row():
    c = conn()
    c.row_factory = m.Row
    return c.execute("select x, y from t").fetchone()

for label in ("Connection", "Connection(hooked)"):
    sweep.hint(label + ".execute", "select f(x), g(x), agg(x), x from t order by y collate coll")
    sweep.hint(label + ".execute", "select win(x) over () from t")
    sweep.hint(label + ".execute", "select ?, ?", (1, 2))
    sweep.hint(label + ".execute", "select :a", {"a": 1})
    sweep.hint(label + ".executemany", "insert into t values (?, ?)", [(1, 2)])
    sweep.hint(label + ".executescript", "select f(1); select 1;")
    sweep.hint(label + ".create_function", "h", 1, len)
    sweep.hint(label + ".create_aggregate", "h", 1, _Reenter)
    sweep.hint(label + ".create_window_function", "h", 1, _Reenter)
    sweep.hint(label + ".create_collation", "h", len)
    sweep.hint(label + ".blobopen", "t", "x", 4)
    sweep.hint(label + ".backup", m.connect(":memory:"))
    sweep.hint(label + ".setlimit", 0, 1)
    sweep.hint(label + ".setconfig", 1002, True)
    sweep.hint(label + ".deserialize", conn().serialize())
    sweep.hint(label + ".set_progress_handler", len, 1)
for label in ("Cursor", "Cursor[closed]"):
    sweep.hint(label + ".execute", "select ?, ?", (1, 2))
    sweep.hint(label + ".executemany", "insert into t values (?, ?)", [(1, 2)])
    sweep.hint(label + ".fetchmany", 2)
sweep.hint("Blob.read", 4)
sweep.hint("Blob.seek", 1, 0)
sweep.hint("Blob.write", b"ab")
sweep.hint("Blob.__setitem__", 0, 1)
sweep.hint("Blob.__setitem__", slice(0, 2), b"ab")
sweep.hint("Blob.__getitem__", slice(0, 10, 3))
sweep.hint("_sqlite3.connect", ":memory:")
class Adapted:
    pass
sweep.hint("_sqlite3.register_adapter", Adapted, str)
sweep.hint("_sqlite3.register_converter", "adapted", str)
sweep.hint("_sqlite3.adapt", 1, m.PrepareProtocol)
sweep.hint("_sqlite3.Blob", 1)
sweep.hint("_sqlite3.Row", cursor(), (1, 2))

sweep.instances("Connection", conn)
sweep.instances("Connection(hooked)", hooked)
sweep.instances("Cursor", cursor)
sweep.instances("Blob", blob)
sweep.instances("Row", row)
sweep.module(m)  # last: it registers hostile adapters and converters
"""

SKIP = {
    # iter() of a released memoryview returns an iterator with the exception still set.
    "*executemany(hint 1=released memoryview)": "the interpreter's released-memoryview iterator",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)

    def test_close_from_python_code_during_execute(self):
        # Parameter iteration, __index__ and an authorizer may close the connection or blob they
        # serve; the execution and the blob read used to go on with the freed handles.
        done = support.run_python(r"""
import _sqlite3 as m
c = m.connect(":memory:")
c.execute("create table t(x)")
c.execute("insert into t values (zeroblob(4))")
class CloseOnIter:
    def __iter__(self):
        c.close()
        return iter(((1,),))
d = m.connect(":memory:")
d.execute("create table t(x)")
class CloseOnNext:
    def __iter__(self):
        return self
    def __next__(self):
        d.close()
        raise StopIteration
b = c.blobopen("t", "x", 1)
class CloseOnIndex:
    def __index__(self):
        b.close()
        return 0
a = m.connect(":memory:")
a.execute("create table t(x)")
def close_a(*args):
    a.close()
    return 0
a.set_authorizer(close_a)   # runs while the statement is prepared
for call in (lambda: b[CloseOnIndex()],
             lambda: a.execute("select x from t"),
             lambda: c.executemany("insert into t values (?)", CloseOnIter()),
             lambda: d.executemany("insert into t values (?)", CloseOnNext())):
    try:
        call()
    except m.ProgrammingError as e:
        print(e)
""")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), ["Cannot operate on a closed blob."] +
                         ["Cannot operate on a closed database."] * 3,
                         done.stderr)


if __name__ == "__main__":
    unittest.main()
