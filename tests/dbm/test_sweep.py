"""Hostile-argument sweep of _gdbm and _dbm: the modules' open, and every method and slot of
writable and read-only databases."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_gdbm")
support.import_built(unittest.TestCase(), "_dbm")

CODE = r"""
import _gdbm, _dbm

def filled(db):
    for i in range(20):
        db[b"k%d" % i] = b"v" * i
    db[b""] = b""
    return db

filled(_gdbm.open("G", "nu")).close()
filled(_dbm.open("N", "n")).close()

# Unlocked ("u"): a swept object that is still referenced must not lock the next one out.
factories = {
    "gdbm": lambda: _gdbm.open("G", "wu"),
    "gdbm(reader)": lambda: _gdbm.open("G", "ru"),
    "dbm": lambda: _dbm.open("N", "w"),
    "dbm(reader)": lambda: _dbm.open("N", "r"),
}
for label in factories:
    sweep.hint(label + ".__setitem__", b"k1", b"x")
    sweep.hint(label + ".__getitem__", b"k1")
    sweep.hint(label + ".get", b"k1", 1)
    sweep.hint(label + ".setdefault", b"new", b"x")
    sweep.hint(label + ".nextkey", b"k1")
for label, factory in factories.items():
    sweep.instances(label, factory)
sweep.hint("_gdbm.open", "H", "cu", 0o600)
sweep.hint("_dbm.open", "M", "c", 0o600)
sweep.module(_gdbm)
sweep.module(_dbm)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
