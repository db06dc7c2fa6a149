"""The module face: constants, types, module objects, module functions, audit events."""
import importlib.util
import pickle
import sys
import textwrap
import unittest

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
import nativelink as nl  # noqa: E402


class ModuleTest(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(
            (m.FUNCFLAG_CDECL, m.FUNCFLAG_PYTHONAPI, m.FUNCFLAG_USE_ERRNO,
             m.FUNCFLAG_USE_LASTERROR, m.NATIVELINK_MAX_ARGCOUNT, m.SIZEOF_TIME_T,
             m.RTLD_LOCAL, m.RTLD_GLOBAL, m.__version__),
            (1, 4, 8, 16, 1024, 8, 0, 256, "1.1.0"))
        self.assertTrue(issubclass(m.ArgumentError, Exception))
        self.assertEqual((m.ArgumentError.__module__, m.ArgumentError.__name__),
                         ("nativelink", "ArgumentError"))
        self.assertIsInstance(m._pointer_type_cache, dict)
        for name in ("_memmove_addr", "_memset_addr", "_string_at_addr", "_cast_addr",
                     "_wstring_at_addr"):
            self.assertGreater(getattr(m, name), 0)

    def test_published_types(self):
        published = {"Structure", "Union", "_Pointer", "Array", "_SimpleCData", "CFuncPtr"}
        types = {k for k, v in vars(m).items() if isinstance(v, type)
                 and not issubclass(v, BaseException)}
        self.assertEqual(types, published)
        cdata = m.Structure.__base__
        self.assertEqual(cdata.__name__, "_CData")
        for name in published:
            self.assertIs(getattr(m, name).__base__, cdata)
        metas = {type(getattr(m, name)).__name__ for name in published}
        self.assertEqual(metas, {"PyCStructType", "UnionType", "PyCPointerType",
                                 "PyCArrayType", "PyCSimpleType", "PyCFuncPtrType"})
        self.assertEqual({type(getattr(m, n)).__base__.__name__ for n in published},
                         {"CType_Type"})

    def test_abstract_classes(self):
        class S(m.Structure):
            _abstract_ = True

        for cls in (m._SimpleCData, m.Structure, m.Union, m.Array, S):
            with self.subTest(cls=cls.__name__), self.assertRaisesRegex(TypeError,
                                                                       "^abstract class$"):
                cls()
        with self.assertRaisesRegex(TypeError, "abstract class"):
            m._SimpleCData.from_param(5)
        with self.assertRaisesRegex(TypeError, "^Cannot create instance: has no _type_$"):
            m._Pointer()
        with self.assertRaises(TypeError):
            m.Structure.__base__()

    def test_second_module_object_has_its_own_types(self):
        spec = importlib.util.find_spec("_nativelink")
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        self.assertIsNot(other.Structure, m.Structure)
        self.assertIsNot(other.ArgumentError, m.ArgumentError)
        self.assertIsNot(other._pointer_type_cache, m._pointer_type_cache)

        class X(other._SimpleCData):
            _type_ = "i"
        self.assertEqual(X(5).value, 5)
        self.assertEqual(other.sizeof(X), 4)
        self.assertRaises(TypeError, m.sizeof, X)   # not a type of this module object

    def test_sizeof_alignment_buffer_info(self):
        cases = [(nl.c_char, 1, 1, "<c"), (nl.c_short, 2, 2, "<h"), (nl.c_int, 4, 4, "<i"),
                 (nl.c_long, 8, 8, "<l"), (nl.c_longlong, 8, 8, "<q"), (nl.c_float, 4, 4, "<f"),
                 (nl.c_double, 8, 8, "<d"), (nl.c_longdouble, 16, 16, "<g"),
                 (nl.c_bool, 1, 1, "<?"), (nl.c_wchar, 4, 4, "<u"), (nl.c_void_p, 8, 8, "<P"),
                 (nl.c_char_p, 8, 8, "<z"), (nl.c_wchar_p, 8, 8, "<Z"), (nl.py_object, 8, 8, "<O")]
        for t, size, align, fmt in cases:
            with self.subTest(t=t.__name__):
                self.assertEqual((nl.sizeof(t), nl.sizeof(t()), nl.alignment(t),
                                  nl.alignment(t())), (size, size, align, align))
                self.assertEqual(nl.buffer_info(t), (fmt, 0, ()))
        self.assertEqual((nl.c_size_t, nl.c_ssize_t, nl.c_time_t, nl.c_int8, nl.c_uint32,
                          nl.c_int64), (nl.c_ulong, nl.c_long, nl.c_long, nl.c_byte, nl.c_uint,
                                        nl.c_long))
        for f, arg, text in [(nl.sizeof, 5, "this type has no size"),
                             (nl.alignment, 5, "no alignment info"),
                             (nl.buffer_info, int, "not a nativelink type or object"),
                             (nl.addressof, 5, "invalid type")]:
            with self.subTest(f=f.__name__), self.assertRaisesRegex(TypeError, text):
                f(arg)

    def test_resize(self):
        x = nl.c_int(7)
        nl.resize(x, 16)
        self.assertEqual((nl.sizeof(x), x.value), (16, 7))
        nl.resize(x, 64)
        self.assertEqual((nl.sizeof(x), nl.sizeof(nl.c_int), x.value), (64, 4, 7))
        self.assertEqual(bytes(memoryview(x).cast("B"))[:8], b"\x07\0\0\0\0\0\0\0")
        nl.resize(x, 4096)
        self.assertEqual(x.value, 7)
        nl.resize(x, 65536)   # a byte count whose upper half is set: still read as an int
        self.assertEqual((x.value, nl.sizeof(x)), (7, 65536))
        with self.assertRaisesRegex(ValueError, "^minimum size is 4$"):
            nl.resize(x, 2)
        view = nl.c_int.from_buffer(bytearray(4))
        with self.assertRaisesRegex(ValueError, "doesn't own it"):
            nl.resize(view, 8)
        with self.assertRaisesRegex(TypeError, "expected nativelink instance"):
            nl.resize(5, 8)

    def test_byref(self):
        x = nl.c_int(3)
        ref = nl.byref(x, 4)
        self.assertEqual(repr(ref), "<cparam 'P' (%#x)>" % (nl.addressof(x) + 4))
        self.assertIs(ref._obj, x)
        self.assertEqual(repr(nl.byref(x)), "<cparam 'P' (%#x)>" % nl.addressof(x))
        nl.byref(x, 2**70)   # clipped, not refused
        with self.assertRaisesRegex(
                TypeError, "^byref\\(\\) argument must be a nativelink instance, not 'int'$"):
            nl.byref(5)
        with self.assertRaises(TypeError):
            type(ref)()

    def test_dlopen_dlsym_dlclose(self):
        handle = m.dlopen(None)
        self.assertGreater(m.dlsym(handle, "strlen"), 0)
        with self.assertRaisesRegex(OSError, "no_such_symbol_here"):
            m.dlsym(handle, "no_such_symbol_here")
        with self.assertRaisesRegex(OSError, "nonexistent-library"):
            m.dlopen("/nonexistent-library.so")
        h = m.dlopen("libm.so.6", m.RTLD_GLOBAL)
        self.assertIsNone(m.dlclose(h))
        for bad in (0, "x"):
            with self.subTest(handle=bad), self.assertRaises((ValueError, TypeError)):
                m.dlsym(bad, "strlen")

    def test_refcount_functions(self):
        obj = object()
        before = sys.getrefcount(obj)
        self.assertIs(m.Py_INCREF(obj), obj)
        self.assertEqual(sys.getrefcount(obj), before + 1)
        self.assertIs(m.Py_DECREF(obj), obj)
        self.assertEqual(sys.getrefcount(obj), before)
        self.assertIs(m.PyObj_FromPtr(id(obj)), obj)

    def test_unpickle(self):
        x = m._unpickle(nl.c_int, ({"a": 1}, b"\x05\0\0\0"))
        self.assertEqual((type(x), x.value, x.a), (nl.c_int, 5, 1))
        self.assertEqual(pickle.loads(pickle.dumps(nl.c_double(2.5))).value, 2.5)


AUDIT = textwrap.dedent("""
    import sys, importlib.machinery
    import _nativelink as m
    from nativelink import *
    seen = []
    def hook(event, args):
        if event.startswith("nativelink."):
            seen.append((event, args))
        if event == "nativelink.cdata" and stop[0]:
            raise RuntimeError("stopped")
    stop = [False]
    sys.addaudithook(hook)
    path = importlib.machinery.PathFinder.find_spec("_nativelink_test").origin
    lib = CDLL(path)
    v = c_int.in_dll(lib, "an_integer")
    ba = bytearray(8)
    b = c_int.from_buffer(ba, 4)
    a = addressof(v)
    m.dlsym(lib._handle, "get_an_integer")
    o = object()
    m.PyObj_FromPtr(id(o))
    stop[0] = True
    try:
        c_int.from_address(a)
    except RuntimeError:
        seen.append(("stopped", ()))
    for event, args in seen:
        print(event, repr(args).replace(path, "PATH").replace(hex(a), "A"))
    print("ok")
""")


class AuditTest(unittest.TestCase):
    def test_events(self):
        done = support.run_python(AUDIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        events = [line.split(" ", 1)[0] for line in lines]
        self.assertEqual(events, [
            "nativelink.dlopen", "nativelink.dlsym", "nativelink.cdata",
            "nativelink.cdata/buffer", "nativelink.cdata", "nativelink.addressof",
            "nativelink.dlsym/handle", "nativelink.PyObj_FromPtr", "nativelink.cdata",
            "stopped", "ok"])
        self.assertEqual(lines[0], "nativelink.dlopen ('PATH',)")
        self.assertRegex(lines[1], r"^nativelink.dlsym \(<CDLL 'PATH', handle [0-9a-f]+ at 0x[0-9a-f]+>, 'an_integer'\)$")
        self.assertRegex(lines[3], r"^nativelink.cdata/buffer \(\d+, 8, 4\)$")
        self.assertRegex(lines[5], r"^nativelink.addressof \(c_int\(42\),\)$")
        self.assertRegex(lines[6], r"^nativelink.dlsym/handle \(\(\d+, 'get_an_integer'\),\)$")
        self.assertRegex(lines[7], r"^nativelink.PyObj_FromPtr \(<object object at .*>,\)$")


if __name__ == "__main__":
    unittest.main()
