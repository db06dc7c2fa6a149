"""Row: access by index and by ASCII case-insensitive name, keys, equality and hashing."""
import unittest

m = __import__("_sqlite3")


class RowTest(unittest.TestCase):
    def setUp(self):
        self.con = m.connect(":memory:")
        self.con.row_factory = m.Row
        self.addCleanup(self.con.close)

    def row(self, sql="select 1 as Name, 2 as \"Bé\", 3 as name"):
        return self.con.execute(sql).fetchone()

    def test_indexing(self):
        r = self.row()
        cases = [(0, 1), (-1, 3), (True, 2), ("name", 1), ("NAME", 1), ("Name", 1), ("Bé", 2),
                 (slice(1, None), (2, 3))]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(r[key], expected)
        for key, text in [(1.0, "Index must be int or string"), ("BÉ", "No item with that key"),
                          ("nosuch", "No item with that key"), (2 ** 70, None), (3, None)]:
            with self.subTest(key=key):
                with self.assertRaises(IndexError) as cm:
                    r[key]
                if text:
                    self.assertEqual(str(cm.exception), text)
        self.assertEqual((list(r), len(r), r.keys()), ([1, 2, 3], 3, ["Name", "Bé", "name"]))

    def test_equality_and_hash(self):
        a, b = self.row(), self.row()
        self.assertTrue(a == b)
        self.assertFalse(a != b)
        self.assertEqual(hash(a), hash(b))
        other = self.row("select 1 as x, 2 as y, 3 as z")
        self.assertNotEqual(a, other)
        self.assertEqual(a.__lt__(b), NotImplemented)
        self.assertEqual(a.__eq__((1, 2, 3)), NotImplemented)
        m.register_converter("list", lambda b: [b])
        try:
            con = m.connect(":memory:", detect_types=m.PARSE_COLNAMES)
            con.row_factory = m.Row
            r = con.execute('select 1 as "x [list]"').fetchone()
            with self.assertRaises(TypeError):
                hash(r)
            con.close()
        finally:
            del m.converters["LIST"]

    def test_construction(self):
        cur = self.con.cursor()
        r = m.Row(cur, (1, 2))
        self.assertEqual((r.keys(), list(r)), ([], [1, 2]))
        with self.assertRaises(IndexError) as cm:
            r["a"]
        self.assertEqual(str(cm.exception), "No item with key 'a'")
        with self.assertRaises(TypeError) as cm:
            m.Row(cur, [1])
        self.assertIn("argument 2 must be tuple", str(cm.exception))
        with self.assertRaises(TypeError):
            m.Row(1, (1,))
        with self.assertRaises(TypeError):
            m.Row(cur, (1,), x=1)

        class R(m.Row):
            pass
        self.assertEqual(list(R(cur, (5,))), [5])


if __name__ == "__main__":
    unittest.main()
