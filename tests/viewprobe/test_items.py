"""ndarray as a container: indexing and slicing over the layout table against the addressing
model and memoryview, assignment, tolist, tobytes and hashing, with every error text."""
import array
import struct
import unittest

from common import LAYOUTS, get_path, paths, pick, ranges_of, set_path, v

SLICES = [slice(None), slice(None, None, -1), slice(1, None, 2), slice(-2, None),
          slice(5, 0, -2), slice(0, 0), slice(1, 2), slice(None, None, 10**20)]
PAIRS = [(slice(None, None, -1), slice(1, None)), (slice(None, None, 2), slice(None, None, -2)),
         (slice(1, 2), slice(None)), (slice(None), slice(None, None, -1), slice(1, 3))]


def keys_for(shape):
    if not shape:
        return []
    keys = list(range(-shape[0], shape[0])) + SLICES
    return keys + [k for k in PAIRS if len(k) <= len(shape)]


class IndexTest(unittest.TestCase):
    def check_view(self, sub, want):
        mv = memoryview(sub)
        self.assertEqual(want, sub.tolist())
        self.assertEqual(want, mv.tolist())
        self.assertEqual((sub.shape, sub.strides, sub.suboffsets),
                         (mv.shape, mv.strides, mv.suboffsets))
        self.assertEqual(mv.tobytes(), sub.tobytes())
        self.assertEqual((mv.c_contiguous, mv.f_contiguous, mv.contiguous),
                         (sub.c_contiguous, sub.f_contiguous, sub.contiguous))

    def test_keys_by_layout(self):
        for layout in LAYOUTS:
            nd = layout.make()
            model = layout.model()
            for key in keys_for(layout.shape):
                with self.subTest(layout=layout.name, key=key):
                    want = pick(model, ranges_of(layout.shape, key))
                    sub = nd[key]
                    if not isinstance(want, list):
                        self.assertEqual(want, sub)
                        self.assertEqual(want, nd[key])
                        continue
                    self.assertIs(nd, sub.obj)
                    self.assertEqual(-1, sub.offset)
                    self.check_view(sub, want)
                    if sub.ndim > 0 and sub.shape[0] > 0:
                        self.check_view(sub[::-1], want[::-1])
                        if sub.ndim > 1:
                            self.check_view(sub[-1], want[-1])
                        else:
                            self.assertEqual(want[-1], sub[-1])

    def test_sub_arrays_hold_their_parent(self):
        nd = v.ndarray(list(range(12)), shape=[3, 4])
        row, part = nd[1], nd[::2]
        self.assertEqual(((4,), -1, 6), (row.shape, row.offset, row[2]))
        self.assertEqual(((2, 4), (8, 1), False, False),
                         (part.shape, part.strides, part.c_contiguous, part.f_contiguous))
        self.assertEqual(bytes([0, 1, 2, 3, 8, 9, 10, 11]), part.tobytes())
        with self.assertRaisesRegex(BufferError, "2 exported buffers"):
            nd.push([1], shape=[1])
        del row, part
        nd.push([1], shape=[1])
        nd.pop()

    def test_scalar(self):
        s = v.ndarray(7, shape=[])
        self.assertEqual((7, 7, 7), (s[()], s.tolist(), s[tuple()]))
        self.assertIs(s, s[...])
        for key in (0, slice(None), (0,), "a"):
            with self.subTest(key=key):
                with self.assertRaisesRegex(TypeError, "^invalid indexing of scalar$"):
                    s[key]
        pair = v.ndarray((1, 2.5), shape=[], format="id")
        self.assertEqual((1, 2.5), pair[()])
        self.assertEqual((1, 2.5), pair.tolist())

    def test_index_errors(self):
        nd = v.ndarray(list(range(12)), shape=[3, 4])
        one = v.ndarray([1, 2], shape=[2])
        cases = [
            (IndexError, "^index out of bounds$", lambda: nd[3]),
            (IndexError, "^index out of bounds$", lambda: nd[-4]),
            (IndexError, "^index out of bounds$", lambda: one[2]),
            (IndexError, "^index out of bounds$", lambda: nd[1][4]),
            (OverflowError, "", lambda: nd[2**70]),
            (TypeError, '^cannot index memory using "int"$', lambda: nd[1, 2]),
            (TypeError, '^cannot index memory using "ellipsis"$', lambda: nd[...]),
            (TypeError, '^cannot index memory using "str"$', lambda: nd["a"]),
            (TypeError, '^cannot index memory using "float"$', lambda: nd[:, 1.0]),
            (TypeError, "^more slices than dimensions$", lambda: nd[:, :, :]),
            (TypeError, "^more slices than dimensions$", lambda: one[:, :]),
            (TypeError, "^more slices than dimensions$", lambda: one[0, :]),
            (ValueError, "slice step cannot be zero", lambda: nd[::0]),
            (BufferError, "re-exporter does not provide format, shape or strides",
             lambda: v.ndarray(nd, getbuf=v.PyBUF_ND)[0]),
        ]
        for exc, text, call in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(exc, text):
                    call()

    def test_index_objects(self):
        class Index:
            def __index__(self):
                return 2

        nd = v.ndarray(list(range(12)), shape=[3, 4])
        self.assertEqual([8, 9, 10, 11], nd[Index()].tolist())
        self.assertEqual([1, 3], nd[0][slice(Index() and 1, None, 2)].tolist())

    def test_conversion_cannot_free_the_indexed_base(self):
        nd = v.ndarray(list(range(8)), shape=[8], flags=v.ND_WRITABLE)
        nd.push([5, 6, 7], shape=[3], flags=v.ND_WRITABLE)
        seen = []

        class Popper:
            def __index__(self):
                try:
                    nd.pop()
                except BufferError as e:
                    seen.append(str(e))
                return 1

        self.assertEqual(6, nd[Popper()])
        nd[Popper()] = 9
        self.assertEqual(["cannot change structure: 1 exported buffer"] * 2, seen)
        self.assertEqual([5, 9, 7], nd.tolist())

    def test_redirected_view_of_another_base_is_refused(self):
        nv = v.ndarray(list(range(6)), shape=[2, 3], flags=v.ND_VAREXPORT)
        c = v.ndarray(nv, flags=v.ND_REDIRECT)
        self.assertEqual([3, 4, 5], c[1].tolist())
        nv.push(list(range(10, 22)), shape=[3, 4])
        with self.assertRaisesRegex(BufferError, "view of the indexed array has changed"):
            c[1]
        self.assertEqual([[0, 1, 2], [3, 4, 5]], c.tolist())

    def test_consumer_without_shape_counts_items(self):
        a = array.array("i", range(10))
        c = v.ndarray(a, getbuf=v.PyBUF_FORMAT)
        self.assertEqual(((), 40, 4), (c.shape, c.nbytes, c.itemsize))
        self.assertEqual((9, 9, 0, list(range(10))), (c[9], c[-1], c[-10], c.tolist()))
        for index in (10, -11, 39):
            with self.subTest(index=index):
                with self.assertRaisesRegex(IndexError, "index out of bounds"):
                    c[index]
        c[9] = -5
        self.assertEqual([7, 8, -5], a.tolist()[7:])
        with self.assertRaisesRegex(IndexError, "index out of bounds"):
            c[10] = 1
        d = v.ndarray(array.array("d", [0.5, 1.5]), getbuf=v.PyBUF_FORMAT)
        self.assertEqual([0.5, 1.5], d.tolist())
        raw = v.ndarray(b"abc", getbuf=v.PyBUF_SIMPLE)
        self.assertEqual((98, b"abc"), (raw[1], raw.tobytes()))
        with self.assertRaisesRegex(ValueError, r"^ndarray: tolist\(\) does not support "
                                                r"format=NULL, use tobytes\(\)$"):
            raw.tolist()
        nd23 = v.ndarray(list(range(6)), shape=[2, 3])
        self.assertEqual([[0, 1, 2], [3, 4, 5]], v.ndarray(nd23, getbuf=v.PyBUF_ND | v.PyBUF_FORMAT).tolist())


class AssignTest(unittest.TestCase):
    def writable(self, layout):
        return layout.make(v.ND_WRITABLE)

    def test_assignment_by_layout(self):
        for layout in LAYOUTS:
            if not layout.shape or 0 in layout.shape:
                continue
            for key in keys_for(layout.shape):
                with self.subTest(layout=layout.name, key=key):
                    nd = self.writable(layout)
                    model = layout.model()
                    target = nd[key]
                    if not isinstance(target, v.ndarray):
                        value = 99 if layout.fmt != "d" else -1.5
                        nd[key] = value
                        set_path(model, paths(ranges_of(layout.shape, key))[0][0], value)
                        self.assertEqual(model, nd.tolist())
                        continue
                    n = len(paths(ranges_of(layout.shape, key)))
                    values = [(i * 7 + 3) % 100 for i in range(n)]
                    if layout.fmt == "d":
                        values = [x / 2 for x in values]
                    src = v.ndarray(values or [0], shape=list(target.shape), format=layout.fmt)
                    nd[key] = src
                    for full, sub in paths(ranges_of(layout.shape, key)):
                        set_path(model, full, get_path(src.tolist(), sub))
                    self.assertEqual(model, nd.tolist())

    def test_overlapping_and_indirect_sources(self):
        w = v.ndarray([1, 2, 3, 4], shape=[4], flags=v.ND_WRITABLE)
        w[:] = w[::-1]
        self.assertEqual([4, 3, 2, 1], w.tolist())
        w[1:] = w[:3]
        self.assertEqual([4, 4, 3, 2], w.tolist())
        m = v.ndarray(list(range(6)), shape=[2, 3], flags=v.ND_WRITABLE)
        m[:, :] = m[:, ::-1]
        self.assertEqual([[2, 1, 0], [5, 4, 3]], m.tolist())
        pil = v.ndarray(list(range(10, 16)), shape=[2, 3], strides=[-3, 1], offset=3,
                        flags=v.ND_PIL)
        m[:] = pil
        self.assertEqual([[13, 14, 15], [10, 11, 12]], m.tolist())
        m[0] = pil[1]
        self.assertEqual([[10, 11, 12], [10, 11, 12]], m.tolist())
        dest = v.ndarray([0] * 6, shape=[3, 2], format="i", flags=v.ND_PIL | v.ND_WRITABLE)
        dest[::-1, :] = v.ndarray(list(range(6)), shape=[3, 2], format="i")
        self.assertEqual([[4, 5], [2, 3], [0, 1]], dest.tolist())
        self.assertEqual(memoryview(dest).tobytes(), dest.tobytes())
        dest[1] = memoryview(bytes(8)).cast("i")
        self.assertEqual([[4, 5], [0, 0], [0, 1]], dest.tolist())
        s = v.ndarray(0, shape=[], format="h", flags=v.ND_WRITABLE)
        s[...] = -300
        self.assertEqual(-300, s[()])
        s[()] = 12
        self.assertEqual(12, s.tolist())

    def test_assignment_errors(self):
        ro = v.ndarray([1, 2], shape=[2])
        w = v.ndarray([1, 2, 3, 4], shape=[4], flags=v.ND_WRITABLE)
        m = v.ndarray(list(range(6)), shape=[2, 3], flags=v.ND_WRITABLE)
        s = v.ndarray(0, shape=[], flags=v.ND_WRITABLE)
        mismatch = "^ndarray assignment: lvalue and rvalue have different structures$"

        def assign(obj, key, value):
            obj[key] = value

        def delete(obj, key):
            del obj[key]

        cases = [
            (TypeError, "^ndarray is not writable$", lambda: assign(ro, 0, 1)),
            (TypeError, "^ndarray is not writable$", lambda: assign(ro, slice(None), ro)),
            (TypeError, "^ndarray data cannot be deleted$", lambda: delete(w, 0)),
            (TypeError, "^invalid indexing of scalar$", lambda: assign(s, 0, 1)),
            (ValueError, mismatch, lambda: assign(w, slice(0, 2), v.ndarray([1], shape=[1]))),
            (ValueError, mismatch, lambda: assign(w, slice(None), v.ndarray([1] * 4, shape=[4],
                                                                           format="b"))),
            (ValueError, mismatch, lambda: assign(m, 0, v.ndarray([1, 2], shape=[2]))),
            (ValueError, mismatch, lambda: assign(m, slice(None), v.ndarray([1] * 6,
                                                                           shape=[3, 2]))),
            (TypeError, "bytes-like object is required, not 'list'",
             lambda: assign(m, 0, [1, 2, 3])),
            (IndexError, "^index out of bounds$", lambda: assign(w, 4, 1)),
            (TypeError, "more slices than dimensions", lambda: assign(w, (slice(None),) * 2, w)),
            (BufferError, "ND_GETBUF_FAIL", lambda: assign(
                v.ndarray([1, 2], shape=[2], flags=v.ND_WRITABLE | v.ND_GETBUF_FAIL),
                slice(None), v.ndarray([1, 2], shape=[2]))),
        ]
        for exc, text, call in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(exc, text):
                    call()
        self.assertEqual(([1, 2, 3, 4], [[0, 1, 2], [3, 4, 5]]), (w.tolist(), m.tolist()))

    def test_failed_assignment_keeps_what_it_wrote(self):
        w = v.ndarray([(0, 0)], shape=[1], format="BB", flags=v.ND_WRITABLE)
        with self.assertRaises(struct.error):
            w[0] = (1, 300)
        self.assertEqual(b"\x01\x00", w.tobytes())
        with self.assertRaisesRegex(ValueError, "mismatch between initializer element"):
            w[0] = 5


class HashTest(unittest.TestCase):
    def test_hash_is_that_of_the_bytes(self):
        for layout in LAYOUTS:
            nd = layout.make()
            with self.subTest(layout=layout.name):
                if nd.readonly:
                    self.assertEqual(hash(memoryview(nd).tobytes()), hash(nd))
                    self.assertEqual(hash(nd.tobytes()), hash(nd[...] if nd.ndim == 0 else
                                                              nd[:]))
                else:
                    with self.assertRaisesRegex(ValueError,
                                                "^cannot hash writable ndarray object$"):
                        hash(nd)
        self.assertEqual(hash(b"abc"), hash(v.ndarray(b"abc")))
        with self.assertRaisesRegex(ValueError, "cannot hash writable ndarray object"):
            hash(v.ndarray(bytearray(b"ab")))
        with self.assertRaises(TypeError):                     # the exporter is unhashable
            hash(v.ndarray(memoryview(bytearray(b"ab")).toreadonly()))


if __name__ == "__main__":
    unittest.main()
