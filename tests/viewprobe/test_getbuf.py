"""ndarray buffer requests: every request flag over the layout table, against the rules of the
request flags, against memoryview's answer to the same request, and against the addressing
model; forced failures, redirection and export counting."""
import gc
import tracemalloc
import unittest

import support
from common import LAYOUTS, Layout, v

REQUESTS = [(name, getattr(v, name)) for name in dir(v) if name.startswith("PyBUF_")
            and name not in ("PyBUF_READ", "PyBUF_WRITE")]


def has(flags, bits):
    return flags & bits == bits


def expected(mv, pil, flags):
    """What a request asks of an array whose FULL_RO memoryview is `mv`: a BufferError message,
    or (ndim, shape, strides, suboffsets, format) of the view it gets."""
    c = mv.c_contiguous
    f = mv.f_contiguous or mv.ndim == 0
    if has(flags, v.PyBUF_WRITABLE) and mv.readonly:
        return "ndarray is not writable"
    if has(flags, v.PyBUF_C_CONTIGUOUS) and not c:
        return "ndarray is not C-contiguous"
    if has(flags, v.PyBUF_F_CONTIGUOUS) and not f:
        return "ndarray is not Fortran contiguous"
    if has(flags, v.PyBUF_ANY_CONTIGUOUS) and not (c or f):
        return "ndarray is not contiguous"
    ndim, shape, strides, suboffsets = mv.ndim, mv.shape, mv.strides, mv.suboffsets
    fmt = mv.format if flags & v.PyBUF_FORMAT else ""
    if not has(flags, v.PyBUF_INDIRECT):
        if pil:
            return "ndarray cannot be represented without suboffsets"
        if not has(flags, v.PyBUF_STRIDES):
            if not c:
                return "ndarray is not C-contiguous"
            strides = ()
            if not flags & v.PyBUF_ND:
                if fmt:
                    return "ndarray: cannot cast to unsigned bytes if the format flag is present"
                ndim, shape = 1, ()
    return ndim, shape, strides, suboffsets, fmt


def request(exporter, flags):
    """The consumer's view of `exporter` for `flags`, summarised, or the BufferError text."""
    try:
        c = v.ndarray(exporter, getbuf=flags)
    except BufferError as e:
        return str(e)
    return c.ndim, c.shape, c.strides, c.suboffsets, c.format


class RequestTest(unittest.TestCase):
    def test_flags_by_layout(self):
        for layout in LAYOUTS:
            nd = layout.make()
            mv = memoryview(nd)
            pil = bool(layout.flags & v.ND_PIL)
            for name, flags in REQUESTS:
                with self.subTest(layout=layout.name, request=name):
                    want = expected(mv, pil, flags)
                    got = request(nd, flags)
                    self.assertEqual(want, got)
                    if isinstance(got, tuple):
                        c = v.ndarray(nd, getbuf=flags)
                        self.assertEqual((nd.nbytes, nd.itemsize, nd.readonly),
                                         (c.nbytes, c.itemsize, c.readonly))
                    # memoryview, asked the same, agrees on success and on the view.
                    other = request(mv, flags)
                    self.assertEqual(isinstance(want, tuple), isinstance(other, tuple), other)
                    if isinstance(want, tuple):
                        self.assertEqual(want, other)

    def test_memoryview_reads_the_model(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout.name):
                nd = layout.make()
                mv = memoryview(nd)
                self.assertEqual(layout.model(), mv.tolist())
                self.assertEqual((nd.shape, nd.format, nd.readonly), (mv.shape, mv.format, mv.readonly))
                self.assertIs(mv.obj, nd)

    def test_the_indirect_layout(self):
        p = Layout("", list(range(6)), [2, 3], flags=v.ND_PIL).make()
        self.assertEqual(((8, 1), (0, -1), 0), (p.strides, p.suboffsets, p.offset))
        self.assertEqual(0, p.flags & (v.ND_FORTRAN | 0x100))

    def test_added_suboffsets_are_served_to_strided_requests(self):
        nd = v.ndarray(list(range(6)), shape=[2, 3])
        nd.add_suboffsets()
        self.assertEqual((-1, -1), nd.suboffsets)
        self.assertFalse(nd.c_contiguous)
        self.assertEqual((2, (2, 3), (3, 1), (-1, -1), "B"), request(nd, v.PyBUF_FULL_RO))
        self.assertEqual((2, (2, 3), (3, 1), (-1, -1), ""), request(nd, v.PyBUF_STRIDES))
        self.assertEqual("ndarray is not C-contiguous", request(nd, v.PyBUF_ND))
        self.assertEqual([[0, 1, 2], [3, 4, 5]], memoryview(nd).tolist())

    def test_consumer_without_shape_refuses_shaped_requests(self):
        c = v.ndarray(b"abc", getbuf=v.PyBUF_SIMPLE)
        for flags in (v.PyBUF_ND, v.PyBUF_STRIDES, v.PyBUF_FULL_RO):
            with self.subTest(flags=flags):
                self.assertEqual("re-exporter does not provide format, shape or strides",
                                 request(c, flags))
        self.assertEqual((1, (), (), (), ""), request(c, v.PyBUF_SIMPLE))

    def test_forced_failure(self):
        for extra in (0, v.ND_GETBUF_UNDEFINED):
            nd = v.ndarray([1, 2], shape=[2], flags=v.ND_GETBUF_FAIL | extra)
            for name, flags in REQUESTS:
                with self.subTest(extra=extra, request=name):
                    self.assertEqual("ND_GETBUF_FAIL: forced test exception", request(nd, flags))
            with self.assertRaisesRegex(BufferError, "forced test exception"):
                memoryview(nd)
            self.assertEqual((2,), nd.shape)

    def test_redirect(self):
        b = bytearray(b"xyz")
        r = v.ndarray(b, flags=v.ND_REDIRECT)
        self.assertTrue(r.flags & v.ND_REDIRECT)
        self.assertIs(memoryview(r).obj, b)
        self.assertIs(v.ndarray(r).obj, b)
        plain = v.ndarray(b)
        self.assertIs(memoryview(plain).obj, plain)
        # The redirected request is the exporter's to refuse, in its own words.
        self.assertEqual("ndarray is not writable",
                         request(v.ndarray(b"abc"), v.PyBUF_WRITABLE))
        refused = request(v.ndarray(b"abc", flags=v.ND_REDIRECT), v.PyBUF_WRITABLE)
        self.assertIsInstance(refused, str)
        self.assertNotIn("ndarray", refused)


class MarkerTest(unittest.TestCase):
    """The interpreter's buffer API called from C: what a failed request leaves in view.obj."""

    SOURCE = r"""
#include <Python.h>
int main(int argc, char **argv) {
    Py_Initialize();
    PyObject *path = PySys_GetObject("path");
    PyList_Insert(path, 0, PyUnicode_FromString(argv[1]));
    PyObject *m = PyImport_ImportModule("_viewprobe");
    if (!m) { PyErr_Print(); return 2; }
    int flags[] = {64, 64 | 128};
    for (int i = 0; i < 2; i++) {
        PyObject *kw = Py_BuildValue("{s:(i),s:i}", "shape", 1, "flags", flags[i]);
        PyObject *args = Py_BuildValue("([i])", 1);
        PyObject *t = PyObject_GetAttrString(m, "ndarray");
        PyObject *a = PyObject_Call(t, args, kw);
        Py_buffer view = {0};
        int rc = PyObject_GetBuffer(a, &view, PyBUF_SIMPLE);
        printf("%d %p\n", rc, (void *)view.obj);
        PyErr_Clear();
        Py_DECREF(a); Py_DECREF(t); Py_DECREF(args); Py_DECREF(kw);
    }
    /* staticarray: a writable request succeeds, and the memory takes a write. */
    PyObject *sa = PyObject_CallMethod(m, "staticarray", NULL);
    Py_buffer view = {0};
    int rc = PyObject_GetBuffer(sa, &view, PyBUF_WRITABLE);
    unsigned char *p = view.buf;
    unsigned char old = p[11];
    p[11] = 99;
    printf("%d %d %d %d\n", rc, view.readonly, p[11], old);
    p[11] = old;
    PyBuffer_Release(&view);
    Py_DECREF(sa); Py_DECREF(m);
    return Py_FinalizeEx() < 0 ? 3 : 0;
}
"""

    def test_marker_and_writable_static_memory(self):
        exe = support.build_program("viewprobe_marker", self.SOURCE, embed=True)
        out = support.run_program(exe, support.MODULE_DIR, sanitized=support.SANITIZED)
        lines = out.split("\n")
        self.assertEqual(["-1 (nil)", "-1 0x1", "0 1 99 11"], lines[:3])


class ExportTest(unittest.TestCase):
    def test_push_and_pop_refused_while_exported(self):
        nd = v.ndarray([1, 2, 3], shape=[3])
        views = [memoryview(nd)]
        for n, text in ((1, "1 exported buffer"), (2, "2 exported buffers")):
            with self.subTest(views=n):
                with self.assertRaisesRegex(BufferError, f"^cannot change structure: {text}$"):
                    nd.push([4], shape=[1])
                with self.assertRaisesRegex(BufferError, f"^cannot change structure: {text}$"):
                    nd.pop()
            views.append(v.ndarray(nd))
        views.clear()
        nd.push([4, 5], shape=[2])
        self.assertEqual((2,), nd.shape)
        with memoryview(nd):
            with self.assertRaisesRegex(BufferError, "1 exported buffer"):
                nd.pop()
        nd.pop()
        self.assertEqual((3,), nd.shape)
        with self.assertRaisesRegex(BufferError, "^list only has a single base$"):
            nd.pop()

    def test_varexport_buries_an_exported_base(self):
        tracemalloc.start()
        try:
            nv = v.ndarray([1] * 200000, shape=[200000], flags=v.ND_VAREXPORT)
            self.assertEqual(0, nv.flags & v.ND_VAREXPORT)
            mm = memoryview(nv)
            nv.push([9], shape=[1])
            nv.push([8, 7], shape=[2])
            with memoryview(nv):
                nv.push([6], shape=[1])        # the exported head goes under too
            before = tracemalloc.get_traced_memory()[0]
            self.assertEqual(200000, len(mm.tolist()))
            mm.release()
            gc.collect()
            freed = before - tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        self.assertGreater(freed, 190000)     # the buried base went with its last view
        self.assertEqual((1,), nv.shape)
        with memoryview(nv):
            with self.assertRaisesRegex(BufferError, "1 exported buffer"):
                nv.pop()
        nv.pop()
        self.assertEqual([9], memoryview(nv).tolist())


if __name__ == "__main__":
    unittest.main()
