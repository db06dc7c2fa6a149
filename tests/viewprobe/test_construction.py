"""ndarray construction in both roles: attributes, the initialiser element rule of the struct
bridge, every construction error, the stack methods' arguments, add_suboffsets, and objects that
are not (or no longer) fit to be initialised."""
import struct
import unittest

from common import v

B = b"abc"
ARRAY = [1, 2, 3]


class AttributeTest(unittest.TestCase):
    def test_exporter_and_consumer_attributes(self):
        names = ("flags", "offset", "obj", "readonly", "format", "itemsize", "nbytes", "ndim",
                 "shape", "strides", "suboffsets", "c_contiguous", "f_contiguous", "contiguous")
        cases = [
            ("list", lambda: v.ndarray(ARRAY, shape=[3]),
             (260, 0, None, True, "B", 1, 3, 1, (3,), (1,), (), True, True, True)),
            ("writable", lambda: v.ndarray(ARRAY, shape=[3], flags=v.ND_WRITABLE),
             (262, 0, None, False, "B", 1, 3, 1, (3,), (1,), (), True, True, True)),
            ("scalar", lambda: v.ndarray(7, shape=[]),
             (268, 0, None, True, "B", 1, 1, 0, (), (), (), True, True, True)),
            ("c2", lambda: v.ndarray(list(range(6)), shape=[2, 3]),
             (256, 0, None, True, "B", 1, 6, 2, (2, 3), (3, 1), (), True, False, True)),
            ("fortran", lambda: v.ndarray(list(range(6)), shape=(2, 3), flags=v.ND_FORTRAN),
             (4, 0, None, True, "B", 1, 6, 2, (2, 3), (1, 2), (), False, True, True)),
            ("empty strides", lambda: v.ndarray(list(range(6)), shape=[2, 3], strides=[],
                                                flags=v.ND_FORTRAN),
             (4, 0, None, True, "B", 1, 6, 2, (2, 3), (1, 2), (), False, True, True)),
            ("format i", lambda: v.ndarray([1, -2], shape=[2], format="i"),
             (260, 0, None, True, "i", 4, 8, 1, (2,), (4,), (), True, True, True)),
            ("more items", lambda: v.ndarray(list(range(10)), shape=[2], strides=[3], offset=3),
             (0, 3, None, True, "B", 1, 2, 1, (2,), (3,), (), False, False, False)),
            ("zero extent", lambda: v.ndarray([1], shape=[0]),
             (260, 0, None, True, "B", 1, 0, 1, (0,), (1,), (), True, True, True)),
            ("consumer", lambda: v.ndarray(B),
             (260, -1, B, True, "B", 1, 3, 1, (3,), (1,), (), True, True, True)),
            ("simple consumer", lambda: v.ndarray(B, getbuf=v.PyBUF_SIMPLE),
             (260, -1, B, True, "", 1, 3, 1, (), (), (), True, True, True)),
            ("writable consumer", lambda: v.ndarray(bytearray(B), flags=v.ND_REDIRECT),
             (294, -1, bytearray(B), False, "B", 1, 3, 1, (3,), (1,), (), True, True, True)),
        ]
        for label, make, want in cases:
            with self.subTest(case=label):
                nd = make()
                self.assertEqual(want, tuple(getattr(nd, name) for name in names))

    def test_pushed_base_defaults(self):
        nd = v.ndarray(ARRAY, shape=[3])
        nd.push([1.5, 2.5], shape=[2], format="d", flags=v.ND_WRITABLE)
        self.assertEqual((262, "d", 8, False), (nd.flags, nd.format, nd.itemsize, nd.readonly))
        self.assertEqual([1.5, 2.5], memoryview(nd).tolist())
        nd.push(items=[1, 2, 3, 4], shape=[2], strides=[-2], offset=2)
        self.assertEqual([3, 1], memoryview(nd).tolist())


class ElementRuleTest(unittest.TestCase):
    """What an initialiser element may be, for one-member and two-member formats."""

    def test_elements(self):
        mismatch = "mismatch between initializer element and format string"
        cases = [
            ("B", [5], (5,)), ("B", [(5,)], (5,)), ("B", [[5]], (5,)), ("B", [True], (1,)),
            ("d", [2], (2.0,)), ("d", [0.5], (0.5,)), ("3s", [b"ab"], (b"ab\0",)),
            ("Bh", [(1, -2)], (1, -2)), ("Bh", [[1, -2]], (1, -2)),
            ("B", ["a"], mismatch), ("B", [(1, 2)], mismatch), ("B", [None], mismatch),
            ("Bh", [1], mismatch), ("Bh", [(1, 2, 3)], mismatch), ("3s", ["ab"], mismatch),
        ]
        for fmt, items, want in cases:
            with self.subTest(format=fmt, items=items):
                if isinstance(want, str):
                    with self.assertRaisesRegex(ValueError, f"^{want}$"):
                        v.ndarray(items, shape=[1], format=fmt)
                else:
                    nd = v.ndarray(items, shape=[1], format=fmt)
                    self.assertEqual(want, struct.unpack(fmt, memoryview(nd).tobytes()))

    def test_struct_errors_propagate_after_earlier_items(self):
        for fmt, items in (("B", [1, 256]), ("b", [1, -129]), ("i", [1, 2**40]),
                           ("c", [b"a", b"ab"])):
            with self.subTest(format=fmt):
                with self.assertRaises(struct.error):
                    v.ndarray(items, shape=[2], format=fmt)

    def test_packing_sees_a_snapshot(self):
        items = [1, 2, 3]

        class Shrinker:
            def __index__(self):
                items.clear()
                return 9

        items[0] = (Shrinker(),)
        nd = v.ndarray(items, shape=[3])
        self.assertEqual([9, 2, 3], memoryview(nd).tolist())


class ConstructionErrorTest(unittest.TestCase):
    def test_errors(self):
        L6 = list(range(6))
        nd = v.ndarray(ARRAY, shape=[3])
        cases = [
            (TypeError, "shape must be a list or a tuple", L6, dict(shape=6)),
            (ValueError, "ndim must not exceed 128", [1], dict(shape=[1] * 129)),
            (TypeError, "strides must be a list or a tuple", L6, dict(shape=[6], strides=1)),
            (TypeError, "ND_FORTRAN cannot be used together with strides", L6,
             dict(shape=[6], strides=[1], flags=v.ND_FORTRAN)),
            (ValueError, r"len\(shape\) != len\(strides\)", L6, dict(shape=[6], strides=[1, 1])),
            (struct.error, "bad char in struct format", L6, dict(shape=[6], format="Q?!")),
            (TypeError, "", L6, dict(shape=[6], format=1)),
            (TypeError, "", L6, dict(shape=[6], format=b"B")),
            (ValueError, "itemsize must not be zero", L6, dict(shape=[6], format="0s")),
            (TypeError, "items must be a list or a tuple", b"abc", dict(shape=[3])),
            (TypeError, "items must be a list or a tuple", 5, dict(shape=[1])),
            (ValueError, "initializer list or tuple must not be empty", [], dict(shape=[0])),
            (ValueError, "offset must be a multiple of itemsize", [1, 2], dict(shape=[1], offset=1,
                                                                             format="h")),
            (ValueError, "offset out of bounds", [1, 2], dict(shape=[1], offset=2)),
            (ValueError, "offset out of bounds", [1, 2], dict(shape=[1], offset=-1)),
            (ValueError, "elements of shape must be integers$", L6, dict(shape=[6.0])),
            (ValueError, "elements of strides must be integers$", L6,
             dict(shape=[6], strides=[1.0])),
            (ValueError, "elements of shape must be integers >= 0", L6, dict(shape=[-1])),
            (OverflowError, "", L6, dict(shape=[2**64])),
            (ValueError, "strides must be a multiple of itemsize", [1, 2], dict(shape=[1],
                                                                              strides=[2],
                                                                              format="i")),
            (ValueError, "invalid combination of buffer, shape and strides", [1, 2],
             dict(shape=[2], strides=[-1])),
            (ValueError, "invalid combination of buffer, shape and strides", L6,
             dict(shape=[7])),
            (TypeError, "ndim = 0 cannot be used in conjunction with ND_PIL", 1,
             dict(shape=[], flags=v.ND_PIL)),
            (TypeError, "construction from exporter object only takes 'obj', 'getbuf' and "
             "'flags' arguments", B, dict(flags=v.ND_WRITABLE)),
            (TypeError, "construction from exporter object only takes", B, dict(strides=[1])),
            (TypeError, "construction from exporter object only takes", B, dict(offset=1)),
            (TypeError, "construction from exporter object only takes", B,
             dict(format="<B")),
            (TypeError, "getbuf argument only valid for construction from exporter object",
             ARRAY, dict(getbuf=0)),
            (TypeError, "shape is a required argument when constructing from list, tuple or "
             "scalar", ARRAY, {}),
            (BufferError, "ndarray is not writable", nd, dict(getbuf=v.PyBUF_WRITABLE)),
            (TypeError, "", ARRAY, dict(shape=[3], bogus=1)),
        ]
        for exc, text, obj, kwargs in cases:
            with self.subTest(text=text, kwargs=kwargs):
                with self.assertRaisesRegex(exc, text):
                    v.ndarray(obj, **kwargs)

    def test_overflowing_structures(self):
        # Products and sums beyond Py_ssize_t never pass the bounds check.
        big = 2**62
        cases = [
            ([1], dict(shape=[big, 4])),
            ([1], dict(shape=[big, big, 4])),
            ([1] * 4, dict(shape=[2, 2], strides=[big * 2 - 1, 1])),
            ([1] * 4, dict(shape=[3], strides=[-big * 2 + 1], offset=3)),
            ([1], dict(shape=[big, 4], strides=[0, 0])),
            ([1], dict(shape=[2**61], format="i", strides=[0])),
            ([1] * 8, dict(shape=[big, 2], strides=[0, 4], format="i", offset=2**63 - 4)),
            ([1], dict(shape=[0, big, 8])),
        ]
        for items, kwargs in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(ValueError) as cm:
                    v.ndarray(items, **kwargs)
                self.assertIn(str(cm.exception), ("invalid combination of buffer, shape and "
                                                  "strides", "offset out of bounds"))
        # Zero strides may repeat one item as long as the size fits.
        nd = v.ndarray([5], shape=[3, 4], strides=[0, 0])
        self.assertEqual([[5] * 4] * 3, memoryview(nd).tolist())


class StackMethodTest(unittest.TestCase):
    def test_push_pop_errors(self):
        c = v.ndarray(B)
        nd = v.ndarray(ARRAY, shape=[3])
        cases = [
            (ValueError, "ND_VAREXPORT flag can only be used during object creation",
             lambda: nd.push([1], shape=[1], flags=v.ND_VAREXPORT)),
            (BufferError, "structure of re-exporting object is immutable",
             lambda: c.push([1], shape=[1])),
            (BufferError, "structure of re-exporting object is immutable", c.pop),
            (BufferError, "list only has a single base", nd.pop),
            (TypeError, "items must be a list or a tuple", lambda: nd.push(b"ab", shape=[2])),
            (TypeError, "", lambda: nd.push([1])),
            (TypeError, "", lambda: nd.pop(1)),
        ]
        for exc, text, call in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(exc, text):
                    call()
        self.assertEqual((3,), nd.shape)          # failed pushes left the stack alone

    def test_add_suboffsets(self):
        nd = v.ndarray(list(range(6)), shape=[2, 3])
        nd.add_suboffsets()
        self.assertEqual(((-1, -1), 0), (nd.suboffsets, nd.flags & 0x104))
        self.assertEqual((False, False, False), (nd.c_contiguous, nd.f_contiguous,
                                                 nd.contiguous))
        with self.assertRaisesRegex(TypeError, "^cannot add suboffsets to PIL-style array$"):
            nd.add_suboffsets()
        with self.assertRaisesRegex(TypeError, "^cannot add suboffsets to array without strides$"):
            v.ndarray(7, shape=[]).add_suboffsets()
        with self.assertRaisesRegex(TypeError, "without strides"):
            v.ndarray(B, getbuf=v.PyBUF_ND).add_suboffsets()

    def test_consumer_owns_the_suboffsets_it_adds(self):
        base = v.ndarray(list(range(6)), shape=[2, 3])
        for _ in range(3):
            c = v.ndarray(base)
            c.add_suboffsets()
            self.assertEqual(((-1, -1), [[0, 1, 2], [3, 4, 5]]),
                             (c.suboffsets, memoryview(c).tolist()))
            del c
        self.assertEqual(((), True), (base.suboffsets, base.c_contiguous))


class InitialisationFaultTest(unittest.TestCase):
    def test_uninitialised_objects_refuse_everything(self):
        fresh = v.ndarray.__new__(v.ndarray)
        failed = v.ndarray.__new__(v.ndarray)
        with self.assertRaises(ValueError):
            failed.__init__([], shape=[0])
        failed_consumer = v.ndarray.__new__(v.ndarray)
        with self.assertRaises(BufferError):
            failed_consumer.__init__(v.ndarray([1], shape=[1], flags=v.ND_GETBUF_FAIL |
                                               v.ND_GETBUF_UNDEFINED))
        getters = [name for name, d in vars(v.ndarray).items()
                   if type(d).__name__ == "getset_descriptor" and not name.startswith("__")]
        self.assertEqual(14, len(getters))
        calls = [(name, lambda nd, name=name: getattr(nd, name)) for name in getters]
        calls += [("push", lambda nd: nd.push([1], shape=[1])), ("pop", lambda nd: nd.pop()),
                  ("add_suboffsets", lambda nd: nd.add_suboffsets()),
                  ("memoryview", memoryview), ("consumer", v.ndarray),
                  ("bytes", bytes)]
        for label, nd in (("new", fresh), ("failed", failed), ("failed consumer",
                                                               failed_consumer)):
            for name, call in calls:
                with self.subTest(obj=label, call=name):
                    with self.assertRaisesRegex(ValueError, "^ndarray is not initialised$"):
                        call(nd)
        # A later successful initialisation makes it whole.
        failed.__init__([1, 2], shape=[2])
        self.assertEqual([1, 2], memoryview(failed).tolist())
        failed_consumer.__init__(B)
        self.assertIs(B, failed_consumer.obj)

    def test_nested_initialisation_is_refused(self):
        # Packing, exporting and argument conversion run Python code that may call __init__
        # on the object being initialised.
        inner = []

        def reenter(nd, *args, **kwargs):
            try:
                nd.__init__(*args, **kwargs)
            except TypeError as e:
                inner.append(str(e))

        nd = v.ndarray.__new__(v.ndarray)

        class Item:
            def __index__(self):
                reenter(nd, b"abc")
                return 1

        nd.__init__([(Item(),), 2], shape=[2])
        self.assertEqual(([1, 2], None), (memoryview(nd).tolist(), nd.obj))

        class Exporter:
            def __buffer__(self, flags):
                reenter(c, b"xy")
                return memoryview(b"abc")

        c = v.ndarray.__new__(v.ndarray)
        c.__init__(Exporter())
        self.assertEqual(b"abc", bytes(memoryview(c)))

        class Offset:
            def __index__(self):
                reenter(d, [1], shape=[1])
                return 0

        d = v.ndarray.__new__(v.ndarray)
        d.__init__([1, 2, 3], shape=[2], offset=Offset())
        self.assertEqual([1, 2], memoryview(d).tolist())
        self.assertEqual(["ndarray is already initialised"] * 3, inner)
        del nd, c, d

    def test_reinitialisation(self):
        already = "^ndarray is already initialised$"
        c = v.ndarray(B)
        n2 = v.ndarray(list(range(6)), shape=[2, 3])
        for label, nd, args, kwargs in (("consumer as exporter", c, (ARRAY,), dict(shape=[3])),
                                        ("consumer as consumer", c, (b"xy",), {}),
                                        ("exporter as consumer", n2, (b"ab",), {})):
            with self.subTest(case=label):
                with self.assertRaisesRegex(TypeError, already):
                    nd.__init__(*args, **kwargs)
        self.assertEqual((B, (3,), -1), (c.obj, c.shape, c.offset))
        self.assertEqual([[0, 1, 2], [3, 4, 5]], memoryview(n2).tolist())
        # An exporter initialised again as an exporter pushes a base.
        n2.__init__([7, 8], shape=[2], flags=v.ND_VAREXPORT)
        self.assertEqual([7, 8], memoryview(n2).tolist())
        n2.pop()
        self.assertEqual((2, 3), n2.shape)
        del c, n2


if __name__ == "__main__":
    unittest.main()
