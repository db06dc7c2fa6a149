"""The module: its constants, its two static types, and staticarray's fixed buffer."""
import unittest

from common import v

CONSTANTS = {
    "ND_MAX_NDIM": 128, "ND_VAREXPORT": 1, "ND_WRITABLE": 2, "ND_FORTRAN": 4, "ND_SCALAR": 8,
    "ND_PIL": 16, "ND_GETBUF_FAIL": 64, "ND_GETBUF_UNDEFINED": 128, "ND_REDIRECT": 32,
    "PyBUF_SIMPLE": 0, "PyBUF_WRITABLE": 1, "PyBUF_FORMAT": 4, "PyBUF_ND": 8, "PyBUF_STRIDES": 24,
    "PyBUF_INDIRECT": 280, "PyBUF_C_CONTIGUOUS": 56, "PyBUF_F_CONTIGUOUS": 88,
    "PyBUF_ANY_CONTIGUOUS": 152, "PyBUF_FULL": 285, "PyBUF_FULL_RO": 284, "PyBUF_RECORDS": 29,
    "PyBUF_RECORDS_RO": 28, "PyBUF_STRIDED": 25, "PyBUF_STRIDED_RO": 24, "PyBUF_CONTIG": 9,
    "PyBUF_CONTIG_RO": 8, "PyBUF_READ": 256, "PyBUF_WRITE": 512,
}


class ModuleTest(unittest.TestCase):
    def test_constants(self):
        got = {name: getattr(v, name) for name in dir(v) if name.startswith(("ND_", "PyBUF_"))}
        self.assertEqual(CONSTANTS, got)
        # The request bits are the interpreter's own: memoryview answers to them.
        nd = v.ndarray([1, 2], shape=[2])
        self.assertIs(nd, memoryview(nd).obj)

    def test_types(self):
        for t, name in ((v.ndarray, "ndarray"), (v.staticarray, "staticarray")):
            with self.subTest(type=name):
                self.assertEqual(name, t.__name__)
                self.assertIs(type, type(t))
                with self.assertRaises(TypeError):
                    type("Sub", (t,), {})
        self.assertIsNone(v.__doc__)


class StaticArrayTest(unittest.TestCase):
    def test_views(self):
        for args, legacy in (((), False), ((False,), False), ((True,), True), ((0,), True),
                             ((None,), True), (({"legacy_mode": False}), False)):
            with self.subTest(args=args):
                sa = v.staticarray(**args) if isinstance(args, dict) else v.staticarray(*args)
                mv = memoryview(sa)
                self.assertEqual((True, "B", (12,), (1,), 1, 12),
                                 (mv.readonly, mv.format, mv.shape, mv.strides, mv.itemsize,
                                  mv.nbytes))
                self.assertEqual(bytes(range(12)), mv.tobytes())
                self.assertIs(None if legacy else sa, mv.obj)

    def test_every_request_succeeds_read_only(self):
        sa = v.staticarray()
        for flags in (v.PyBUF_SIMPLE, v.PyBUF_WRITABLE, v.PyBUF_FULL, v.PyBUF_F_CONTIGUOUS):
            with self.subTest(flags=flags):
                c = v.ndarray(sa, getbuf=flags)
                self.assertEqual((True, "B", (12,), (1,)), (c.readonly, c.format, c.shape,
                                                            c.strides))
                self.assertIs(sa, c.obj)

    def test_uninitialised_and_bad_arguments(self):
        sa = v.staticarray.__new__(v.staticarray)
        self.assertIs(sa, memoryview(sa).obj)        # mode 0 until an initialiser runs
        for args, kwargs in (((1, 2), {}), ((), {"other": 1})):
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    v.staticarray(*args, **kwargs)


if __name__ == "__main__":
    unittest.main()
