"""_gdbm and _dbm under failing allocations: storing, fetching and listing end in MemoryError or
the right result at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _dbm
import _gdbm


def roundtrip(module, items):
    with module.open("scratch", "n") as db:
        for key, value in items:
            db[key] = value
        got = [db[key] for key, _ in items]
        return [got, sorted(db.keys()), len(db), b"k7" in db, db.get(b"missing", b"-")]
"""

ITEMS = "[(b'k%d' % i, b'v' * i) for i in range(40)]"
CASES = {
    "gdbm": f'walk("gdbm.roundtrip", roundtrip, _gdbm, {ITEMS})',
    "ndbm": f'walk("ndbm.roundtrip", roundtrip, _dbm, {ITEMS})',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
