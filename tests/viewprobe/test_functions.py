"""The module's buffer functions over the layout table, against memoryview, struct, slice.indices
and the addressing model, and memoryview_from_buffer's copies."""
import itertools
import struct
import unittest

from common import LAYOUTS, get_path, v

ORDERS = ("C", "F", "A")


def index_paths(shape):
    return list(itertools.product(*(range(n) for n in shape)))


class SliceIndicesTest(unittest.TestCase):
    def test_against_slice_indices(self):
        values = (None, 0, 1, 3, -1, -4, 10, -10, 2**70)
        steps = (None, 1, 2, -1, -3, 2**70, -2**70)
        for start, stop, step in itertools.product(values, values, steps):
            key = slice(start, stop, step)
            for length in (0, 1, 5):
                with self.subTest(key=key, length=length):
                    start_, stop_, step_ = key.indices(length)
                    # The interpreter clamps a step beyond Py_ssize_t.
                    clamped = max(min(step_, 2**63 - 1), -(2**63 - 1))
                    self.assertEqual((start_, stop_, clamped, len(range(start_, stop_, step_))),
                                     v.slice_indices(key, length))
        self.assertEqual((4, -1, -1, 5), v.slice_indices(slice(None, None, -1), 5))
        self.assertEqual((1, 5, 3, 2), v.slice_indices(slice(1, 10, 3), 5))

    def test_errors(self):
        for args, exc, text in (((1, 5), TypeError, "^first argument must be a slice object$"),
                                ((slice(None, None, 0), 5), ValueError, "step cannot be zero"),
                                ((slice(None), "5"), TypeError, ""),
                                ((slice(None),), TypeError, "")):
            with self.subTest(args=args):
                with self.assertRaisesRegex(exc, text):
                    v.slice_indices(*args)


class PointerTest(unittest.TestCase):
    def test_every_item_by_layout(self):
        for layout in LAYOUTS:
            nd, model = layout.make(), layout.model()
            with self.subTest(layout=layout.name):
                for path in index_paths(layout.shape):
                    self.assertEqual(get_path(model, path), v.get_pointer(nd, list(path)))
                    self.assertEqual(get_path(model, path), v.get_pointer(memoryview(nd), path))
        self.assertEqual(6, v.get_pointer(v.ndarray(list(range(12)), shape=[3, 4]), [1, 2]))
        self.assertEqual((1, 2.5), v.get_pointer(v.ndarray([(1, 2.5)], shape=[1], format="id"),
                                                 [0]))

    def test_errors(self):
        nd = v.ndarray(list(range(12)), shape=[3, 4])
        cases = [
            (ValueError, r"^get_pointer\(\): invalid index 3 at position 0$", (nd, [3, 0])),
            (ValueError, r"^get_pointer\(\): invalid index -1 at position 0$", (nd, [-1, 0])),
            (ValueError, r"^get_pointer\(\): invalid index 4 at position 1$", (nd, (0, 4))),
            (ValueError, r"^get_pointer\(\): len\(indices\) != ndim$", (nd, [1])),
            (TypeError, "^seq must be a list or a tuple$", (nd, 1)),
            (TypeError, "", (nd, [1, "a"])),
            (OverflowError, "", (nd, [1, 2**70])),
            (TypeError, "", ([], [0])),
            (BufferError, "forced test exception",
             (v.ndarray([1], shape=[1], flags=v.ND_GETBUF_FAIL), [0])),
        ]
        for exc, text, args in cases:
            with self.subTest(args=args[1:]):
                with self.assertRaisesRegex(exc, text):
                    v.get_pointer(*args)

    def test_sizeof_void_p(self):
        self.assertEqual(struct.calcsize("P"), v.get_sizeof_void_p())


class ContiguousTest(unittest.TestCase):
    def test_copies_and_tests_by_layout(self):
        for layout in LAYOUTS:
            nd = layout.make()
            mv = memoryview(nd)
            flags = {"C": mv.c_contiguous, "F": mv.f_contiguous, "A": mv.contiguous}
            for order in ORDERS:
                with self.subTest(layout=layout.name, order=order):
                    self.assertEqual(mv.tobytes(order),
                                     v.py_buffer_to_contiguous(nd, order, v.PyBUF_FULL_RO))
                    self.assertEqual(flags[order], v.is_contiguous(nd, order))
                    self.assertEqual(flags[order], v.is_contiguous(mv, order))
                    got = v.get_contiguous(nd, v.PyBUF_READ, order)
                    self.assertEqual(layout.model(), got.tolist())
                    self.assertEqual(mv.tobytes(order), got.tobytes(order))
        self.assertEqual(bytes([0, 3, 1, 4, 2, 5]), v.py_buffer_to_contiguous(
            v.ndarray(list(range(6)), shape=[2, 3]), "F", v.PyBUF_FULL_RO))

    def test_is_contiguous_reads_the_head_view(self):
        failing = v.ndarray([1, 2], shape=[2], flags=v.ND_GETBUF_FAIL)
        self.assertTrue(v.is_contiguous(failing, "C"))
        self.assertTrue(v.is_contiguous(b"ab", "F"))
        for order in ("C", "F", "A"):
            with self.subTest(order=order):
                with self.assertRaisesRegex(ValueError, "^ndarray is not initialised$"):
                    v.is_contiguous(v.ndarray.__new__(v.ndarray), order)

    def test_write_requests(self):
        w = v.ndarray(list(range(6)), shape=[2, 3], flags=v.ND_WRITABLE)
        v.get_contiguous(w, v.PyBUF_WRITE, "C")[0, 0] = 9
        self.assertEqual(9, w[0][0])
        with self.assertRaises(BufferError):
            v.get_contiguous(w, v.PyBUF_WRITE, "F")
        with self.assertRaisesRegex(BufferError, "not writable"):
            v.get_contiguous(v.ndarray([1], shape=[1]), v.PyBUF_WRITE, "C")

    def test_errors(self):
        nd = v.ndarray(list(range(12)), shape=[3, 4])
        cases = [
            (ValueError, "^invalid order, must be C, F or A$", v.is_contiguous, (nd, "X")),
            (ValueError, "^invalid order, must be C, F or A$", v.is_contiguous, (nd, "")),
            (UnicodeEncodeError, "", v.is_contiguous, (nd, "\u00e9")),
            (TypeError, "^order must be a string$", v.is_contiguous, (nd, 1)),
            (TypeError, "^is_contiguous: object does not implement the buffer protocol$",
             v.is_contiguous, (1, "C")),
            (ValueError, "^invalid buffer type$", v.get_contiguous, (nd, 0, "C")),
            (TypeError, "^buffertype must be PyBUF_READ or PyBUF_WRITE$", v.get_contiguous,
             (nd, "r", "C")),
            (ValueError, "invalid order", v.get_contiguous, (nd, v.PyBUF_READ, "Z")),
            (TypeError, "", v.get_contiguous, (1, v.PyBUF_READ, "C")),
            (ValueError, "invalid order", v.py_buffer_to_contiguous, (nd, "Q", v.PyBUF_FULL_RO)),
            (TypeError, "", v.py_buffer_to_contiguous, (1, "Q", 0)),
            (BufferError, "ndarray is not writable", v.py_buffer_to_contiguous,
             (nd, "C", v.PyBUF_FULL)),
        ]
        for exc, text, f, args in cases:
            with self.subTest(f=f.__name__, args=args[1:]):
                with self.assertRaisesRegex(exc, text):
                    f(*args)
        self.assertTrue(v.is_contiguous(nd, "Cxyz"))


class CmpContigTest(unittest.TestCase):
    @staticmethod
    def expected(a, b):
        m1, m2 = memoryview(a), memoryview(b)
        if not (m1.c_contiguous and m2.c_contiguous or m1.f_contiguous and m2.f_contiguous):
            return False
        if (m1.nbytes, m1.itemsize, m1.ndim, m1.format, m1.shape, m1.suboffsets) != \
                (m2.nbytes, m2.itemsize, m2.ndim, m2.format, m2.shape, m2.suboffsets):
            return False
        if any(s1 != s2 for s1, s2, n in zip(m1.strides, m2.strides, m1.shape) if n > 1):
            return False
        return m1.tobytes() == m2.tobytes()

    def test_pairs_of_layouts(self):
        objects = [layout.make() for layout in LAYOUTS] + [
            b"\x00\x01\x02\x03\x04\x05", v.ndarray(list(range(6)), shape=[6], format="b"),
            v.ndarray(list(range(6)), shape=[2, 3], flags=v.ND_WRITABLE)]
        for a, b in itertools.product(objects, repeat=2):
            with self.subTest(a=memoryview(a).shape, b=memoryview(b).shape):
                self.assertEqual(self.expected(a, b), v.cmp_contig(a, b))
        self.assertTrue(v.cmp_contig(v.ndarray([1, 2, 3], shape=[3]), b"\x01\x02\x03"))
        # Strides of extent-1 dimensions are not compared.
        self.assertTrue(v.cmp_contig(v.ndarray([1, 2, 3], shape=[1, 3], strides=[3, 1]),
                                     v.ndarray([1, 2, 3], shape=[1, 3], strides=[9, 1])))

    def test_errors(self):
        with self.assertRaisesRegex(TypeError, "^cmp_contig: first argument does not implement "
                                               "the buffer protocol$"):
            v.cmp_contig([], b"")
        with self.assertRaisesRegex(TypeError, "^cmp_contig: second argument does not implement "
                                               "the buffer protocol$"):
            v.cmp_contig(b"", v.ndarray([1], shape=[1], flags=v.ND_GETBUF_FAIL))


class MemoryviewFromBufferTest(unittest.TestCase):
    def check(self, nd, want):
        mv = nd.memoryview_from_buffer()
        ref = memoryview(nd)
        self.assertIsNone(mv.obj)
        self.assertEqual((ref.shape, ref.strides, ref.suboffsets, ref.format, ref.readonly),
                         (mv.shape, mv.strides, mv.suboffsets, mv.format, mv.readonly))
        self.assertEqual(want, mv.tolist())
        return mv

    def test_exporters_and_their_consumers(self):
        for layout in LAYOUTS:
            nd, model = layout.make(), layout.model()
            with self.subTest(layout=layout.name):
                self.check(nd, model)
                self.check(v.ndarray(nd), model)
                if layout.shape and layout.shape[0]:
                    self.check(nd[::-1], model[::-1])
                    if len(layout.shape) > 1:
                        self.check(nd[-1], model[-1])

    def test_refused(self):
        text = (r"^memoryview_from_buffer\(\): ndarray must be original exporter or consumer "
                r"from ndarray/original exporter$")
        nd = v.ndarray([1, 2], shape=[2])
        for label, obj in (("bytes", v.ndarray(b"ab")), ("consumer of consumer",
                                                           v.ndarray(v.ndarray(nd))),
                           ("legacy", v.ndarray(v.staticarray(True)))):
            with self.subTest(obj=label):
                with self.assertRaisesRegex(TypeError, text):
                    obj.memoryview_from_buffer()
        wide = v.ndarray([tuple(range(129))], shape=[1], format="B" * 129)
        with self.assertRaisesRegex(TypeError, "^memoryview_from_buffer: format is limited to "
                                               "128 characters$"):
            wide.memoryview_from_buffer()
        narrow = v.ndarray([tuple(range(128))], shape=[1], format="B" * 128)
        copy = narrow.memoryview_from_buffer()
        self.assertEqual(("B" * 128, tuple(range(128))),
                         (copy.format, struct.unpack("B" * 128, copy.tobytes())))

    def test_every_result_keeps_its_content(self):
        results = []
        for n in range(1, 40):
            nd = v.ndarray(list(range(n)), shape=[n], format="h" if n % 2 else "B")
            results.append((list(range(n)), nd.memoryview_from_buffer()))
            nd.push([7] * (n + 5), shape=[n + 5])
            del nd
        for want, mv in results:
            self.assertEqual(want, mv.tolist())
        pil = v.ndarray(list(range(6)), shape=[2, 3], strides=[-3, 1], offset=3, flags=v.ND_PIL)
        mv = pil.memoryview_from_buffer()
        del pil                                   # the copy's pointers lead into the copy
        self.assertEqual([[3, 4, 5], [0, 1, 2]], mv.tolist())

    def test_consumer_of_a_buried_base(self):
        nv = v.ndarray(list(range(6)), shape=[2, 3], flags=v.ND_VAREXPORT)
        c = v.ndarray(nv)
        row = nv[1]
        nv.push([9] * 100, shape=[100])
        self.assertEqual([[0, 1, 2], [3, 4, 5]], c.memoryview_from_buffer().tolist())
        self.assertEqual([3, 4, 5], row.memoryview_from_buffer().tolist())


if __name__ == "__main__":
    unittest.main()
