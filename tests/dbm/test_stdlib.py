"""The standard library's dbm package and shelve over ours."""
import unittest

from common import DirCase, gdbm, ndbm


class StdlibTest(DirCase):
    def test_dbm_package_and_shelve(self):
        import dbm
        import dbm.gnu
        import dbm.ndbm
        import shelve
        self.assertIs(dbm.gnu.open, gdbm.open)
        self.assertIs(dbm.ndbm.open, ndbm.open)
        with dbm.ndbm.open("n", "c") as db:
            db[b"k"] = b"v"
        with dbm.gnu.open("g", "c") as db:
            db[b"k"] = b"v"
        self.assertEqual(dbm.whichdb("n"), "dbm.ndbm")
        self.assertEqual(dbm.whichdb("g"), "dbm.gnu")
        with dbm.open("g") as db:
            self.assertIs(type(db), type(gdbm.open("g", "ru")))
            self.assertEqual(db[b"k"], b"v")
        with dbm.open("n") as db:
            self.assertEqual(db[b"k"], b"v")
        with shelve.Shelf(dbm.gnu.open("s", "c")) as shelf:
            shelf["a"] = [1, 2]
        with shelve.open("s") as shelf:
            self.assertEqual(dict(shelf), {"a": [1, 2]})
        self.assertEqual(dbm.whichdb("s"), "dbm.gnu")


if __name__ == "__main__":
    unittest.main()
