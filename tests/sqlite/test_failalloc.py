"""_sqlite3 under failing allocations: every failure point of its main paths ends in MemoryError
or the right result, with nothing leaked and the connection still usable."""
import unittest

from support import failalloc

SETUP = """
leave_out_lru_cache()
import _sqlite3 as m
con = m.connect(":memory:")
con.execute("create table t(i integer, r real, s text, b blob)")
con.executemany("insert into t values (?, ?, ?, ?)",
                [(i, i / 4, "row %d" % i * 3, bytes(range(i % 50))) for i in range(40)])
con.execute("create table many(a, b)")
con.execute("create table blobs(data blob)")
con.execute("insert into blobs values (zeroblob(300))")
con.commit()


def select(c, *args):
    return c.execute(*args).fetchall()


def executemany(c, rows):
    c.execute("delete from many")
    c.executemany("insert into many values (?, ?)", rows)
    return select(c, "select * from many")


def mul(a, b):
    return a * b


def function(c):
    c.create_function("mul", 2, mul)
    return select(c, "select mul(i, 3), mul(s, 2) from t")


class Total:
    def __init__(self):
        self.parts = []

    def step(self, value):
        self.parts.append(value)

    def finalize(self):
        return ",".join(map(str, self.parts))


def aggregate(c):
    c.create_aggregate("total", 1, Total)
    return select(c, "select total(i), total(s) from t")


def backup(c):
    dst = m.connect(":memory:")
    c.backup(dst, pages=2)
    return select(dst, "select * from t")


def serialize(c):
    dst = m.connect(":memory:")
    dst.deserialize(c.serialize())
    return select(dst, "select * from t")


def blob(c):
    with c.blobopen("blobs", "data", 1) as b:
        b.write(bytes(range(200)))
        b.seek(0)
        return [b.read(250), b[5:90:3], len(b)]
"""

CASES = {
    "connect": 'walk("sqlite.connect", lambda: m.connect(":memory:", isolation_level=None)'
               '.execute("select 1").fetchall())',
    "execute": 'walk("sqlite.execute", select, con, "select ?, ? * 2, ? || ?", '
               '(1, 2.5, "abc", b"xyz"))',
    "named": 'walk("sqlite.named", select, con, "select :a, :b", {"a": 1, "b": "two"})',
    "fetchall": 'walk("sqlite.fetchall", select, con, "select * from t")',
    "executemany": 'walk("sqlite.executemany", executemany, con, [(i, str(i) * 5) '
                   'for i in range(30)])',
    "function": 'walk("sqlite.function", function, con)',
    "aggregate": 'walk("sqlite.aggregate", aggregate, con)',
    "backup": 'walk("sqlite.backup", backup, con)',
    "serialize": 'walk("sqlite.serialize", serialize, con)',
    "blob": 'walk("sqlite.blob", blob, con)',
}


# SQLite's own allocator: its out-of-memory code comes out as MemoryError, as the module's error
# with the library's text, or as the module's error for the call that failed.
LIBRARY = """
hook_libraries()
TEXTS = ("out of memory", "Error creating function", "Error creating aggregate",
         "unable to serialize")


def walk(label, *args, _walk=walk, **kwargs):
    return _walk("library." + label, *args, library=True, errors=(MemoryError, m.Error),
                 message=TEXTS, **kwargs)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)

    def test_library_allocator(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, LIBRARY + SETUP + code)


if __name__ == "__main__":
    unittest.main()
