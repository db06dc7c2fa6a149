"""The list and tuple wrappers: the item-storing calls and the references they take over, the
constructors' unchecked sizes, tuple packing and stores into a private tuple copy."""
import sys
import unittest

from common import stableprobe as m


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class ListTest(unittest.TestCase):
    def test_checks_and_new(self):
        rows = [([], (1, 1, 0, 0)), (ListSub(), (1, 0, 0, 0)), ((), (0, 0, 1, 1)),
                (TupleSub(), (0, 0, 1, 0)), ("x", (0, 0, 0, 0))]
        for obj, expected in rows:
            with self.subTest(obj=obj):
                self.assertEqual((m.list_check(obj), m.list_check_exact(obj),
                                  m.tuple_check(obj), m.tuple_checkexact(obj)), expected)
        self.assertEqual(m.list_new(0), [])
        self.assertEqual(m.list_size(m.list_new(3)), 3)
        self.assertEqual(m.tuple_size(m.tuple_new(2)), 2)
        for f in (m.list_new, m.tuple_new):
            with self.subTest(f=f.__name__):
                # The failed conversion reaches the call as -1: the call's own failure.
                with self.assertRaises(SystemError):
                    f("x")
                with self.assertRaises(SystemError):
                    f(-1)

    def test_items(self):
        a = [1, 2, 3]
        self.assertEqual((m.list_getitem(a, 1), m.list_get_item_ref(a, 2)), (2, 3))
        for f in (m.list_getitem, m.list_get_item_ref):
            with self.subTest(f=f.__name__), self.assertRaises(IndexError):
                f(a, 3)
        self.assertEqual(m.list_setitem(a, 0, 9), 0)
        self.assertEqual(m.list_insert(a, 1, 8), 0)
        self.assertEqual(m.list_append(a, 7), 0)
        self.assertEqual(a, [9, 8, 2, 3, 7])
        self.assertEqual(m.list_getslice(a, 1, 3), [8, 2])
        self.assertEqual(m.list_setslice(a, 0, 2, [0]), 0)
        self.assertEqual(a, [0, 2, 3, 7])
        with self.assertRaises(IndexError):
            m.list_setitem(a, 10, 1)
        with self.assertRaises(SystemError):
            m.list_setitem((1,), 0, 1)

    def test_setslice_none_deletes(self):
        a = [1, 2, 3, 4]
        m.list_setslice(a, 1, 3, None)
        self.assertEqual(a, [1, 4])

    def test_sort_reverse_astuple(self):
        a = [3, 1, 2]
        self.assertEqual(m.list_sort(a), 0)
        self.assertEqual(a, [1, 2, 3])
        self.assertEqual(m.list_reverse(a), 0)
        self.assertEqual(m.list_astuple(a), (3, 2, 1))
        with self.assertRaises(TypeError):
            m.list_sort([1, "a"])
        with self.assertRaises(SystemError):
            m.list_reverse((1,))

    def test_each_store_leaves_one_reference(self):
        x = object()
        before = sys.getrefcount(x)
        for store in (lambda a: m.list_setitem(a, 0, x), lambda a: m.list_insert(a, 0, x),
                      lambda a: m.list_append(a, x)):
            with self.subTest(store=store):
                a = [None]
                store(a)
                self.assertEqual(sys.getrefcount(x), before + 1)
                del a
                self.assertEqual(sys.getrefcount(x), before)
        a = [None]
        with self.assertRaises(IndexError):     # the handed-over reference is dropped
            m.list_setitem(a, 5, x)
        self.assertEqual(sys.getrefcount(x), before)


class TupleTest(unittest.TestCase):
    def test_pack(self):
        self.assertEqual((m.tuple_pack(0), m.tuple_pack(2, "a", "b"), m.tuple_pack(1, "a", "b")),
                         ((), ("a", "b"), ("a",)))
        self.assertEqual(m.tuple_pack(1, 5), (5,))
        with self.assertRaisesRegex(ValueError, "^size exceeds the number of objects$"):
            m.tuple_pack(3, 1)
        with self.assertRaisesRegex(ValueError, "^size exceeds the number of objects$"):
            m.tuple_pack(1)
        self.assertEqual(m.tuple_pack(1, 1, None), (1,))   # the unread object may be None
        with self.assertRaises(SystemError):
            m.tuple_pack(-1)

    def test_items_and_slices(self):
        t = (1, 2, 3)
        self.assertEqual((m.tuple_size(t), m.tuple_getitem(t, 2), m.tuple_getslice(t, 1, 9)),
                         (3, 3, (2, 3)))
        with self.assertRaises(IndexError):
            m.tuple_getitem(t, 3)
        with self.assertRaises(SystemError):
            m.tuple_size([])
        with self.assertRaises(SystemError):
            m.tuple_getslice([], 0, 1)

    def test_setitem_works_on_a_private_copy(self):
        t = (1, 2, 3)
        self.assertEqual(m.tuple_setitem(t, 1, 5), (1, 5, 3))
        self.assertEqual(t, (1, 2, 3))
        with self.assertRaises(IndexError):
            m.tuple_setitem(t, 3, 5)
        x = object()
        before = sys.getrefcount(x)
        m.tuple_setitem(t, 0, x)
        with self.assertRaises(IndexError):
            m.tuple_setitem((x,), 5, x)
        self.assertEqual(sys.getrefcount(x), before)
        # Not exactly a tuple: the call's own refusal, the object unchanged.
        sub = TupleSub((1, 2))
        with self.assertRaises(SystemError):
            m.tuple_setitem(sub, 0, 5)
        self.assertEqual(sub, (1, 2))
        with self.assertRaises(SystemError):
            m.tuple_setitem([1], 0, 5)


if __name__ == "__main__":
    unittest.main()
