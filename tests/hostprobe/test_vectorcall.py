"""The vectorcall protocol from C: the three call entry points, a function's replaced
vectorcall, classes with a vectorcall pointer and the method-descriptor types."""
import unittest

from common import hostprobe as h


def f(*a, **k):
    return a, k


class CallTest(unittest.TestCase):
    def test_entry_points(self):
        self.assertEqual(h.pyobject_vectorcall(f, (1, 2, 3), ("a",)), ((1, 2), {"a": 3}))
        self.assertEqual(h.pyobject_vectorcall(f, None, ()), ((), {}))
        self.assertEqual(h.pyobject_vectorcall(f, (1,), None), ((1,), {}))
        self.assertEqual(h.pyobject_vectorcall(len, ("abc",), None), 3)
        self.assertEqual(h.pyobject_fastcalldict(f, (1,), {"b": 2}), ((1,), {"b": 2}))
        self.assertEqual(h.pyobject_fastcalldict(f, None, None), ((), {}))
        self.assertEqual(h.pyvectorcall_call(f, (1,)), ((1,), {}))
        self.assertEqual(h.pyvectorcall_call(f, (1,), {"c": 3}), ((1,), {"c": 3}))

        class T(tuple):
            pass

        class D(dict):
            pass
        self.assertEqual(h.pyobject_fastcalldict(f, T((1,)), D(b=2)), ((1,), {"b": 2}))
        self.assertEqual(h.pyvectorcall_call(f, T((1,)), D(b=2)), ((1,), {"b": 2}))

    def test_argument_errors(self):
        rows = [
            (h.pyobject_vectorcall, (f, (1, 2, 3), ("a", "b", "c", "d")), ValueError,
             "kwnames longer than args"),
            (h.pyobject_vectorcall, (f, [1], None), TypeError, "args must be None or a tuple"),
            (h.pyobject_vectorcall, (f, (1,), ["a"]), TypeError,
             "kwnames must be None or a tuple"),
            (h.pyobject_vectorcall, (f, (1,), (1,)), TypeError, "keywords must be strings"),
            (h.pyobject_vectorcall, (len, (1, 2), ("a", b"b")), TypeError,
             "keywords must be strings"),
            (h.pyobject_fastcalldict, (f, [1], None), TypeError, "args must be None or a tuple"),
            (h.pyobject_fastcalldict, (f, (1,), [("a", 1)]), TypeError,
             "kwnames must be None or a dict"),
            (h.pyvectorcall_call, (f, [1], 5), TypeError, "args must be a tuple"),
            (h.pyvectorcall_call, (f, (1,), 5), TypeError, "kwargs must be a dict"),
        ]
        for fn, args, exc, message in rows:
            with self.subTest(fn=fn.__name__, args=args):
                with self.assertRaises(exc) as cm:
                    fn(*args)
                self.assertEqual(str(cm.exception), message)
        for fn in (h.pyobject_vectorcall, h.pyobject_fastcalldict):
            with self.subTest(fn=fn.__name__), self.assertRaisesRegex(TypeError, fn.__name__):
                fn(f, None)
        self.assertRaisesRegex(TypeError, "pyvectorcall_call", h.pyvectorcall_call, f)
        # A callable without a vectorcall entry is the interpreter's error.
        self.assertRaises(TypeError, h.pyvectorcall_call, h.matmulType(), ())

    def test_function_setvectorcall(self):
        g = lambda *a, **k: 0  # noqa: E731
        self.assertIsNone(h.function_setvectorcall(g))
        self.assertEqual((g(), g(1, x=2)), ("overridden", "overridden"))
        with self.assertRaisesRegex(TypeError, "^'func' must be a function$"):
            h.function_setvectorcall(len)
        with self.assertRaisesRegex(TypeError, "^'func' must be a function$"):
            h.function_setvectorcall(h.matmulType)


class VectorcallClassTest(unittest.TestCase):
    def test_tp_call_then_vectorcall(self):
        C = h.make_vectorcall_class()
        o = C()
        self.assertEqual(o(), "tp_call")
        self.assertIsNone(o.set_vectorcall(C))
        self.assertEqual((o(), o(1, a=2)), ("vectorcall", "vectorcall"))
        self.assertEqual(C().__call__(), "tp_call")
        self.assertEqual(C.__name__, "VectorcallClass")
        self.assertTrue(h.has_vectorcall_flag(C))
        self.assertFalse(h.has_vectorcall_flag(int))

    def test_on_a_base(self):
        class Base:
            __slots__ = ("a", "b")
        C = h.make_vectorcall_class(Base)
        self.assertEqual(C.__base__, Base)
        self.assertEqual(C.__basicsize__, Base.__basicsize__ + 8)
        o = C()
        o.a, o.b = 1, 2
        o.set_vectorcall(C)
        self.assertEqual((o(), o.a, o.b), ("vectorcall", 1, 2))
        # Each class keeps the offset it was made with.
        D = h.make_vectorcall_class()
        d = D()
        d.set_vectorcall(D)
        o2 = C()
        o2.set_vectorcall(C)
        self.assertEqual((d(), o2()), ("vectorcall", "vectorcall"))

    def test_errors(self):
        C = h.make_vectorcall_class()
        o = C()
        with self.assertRaisesRegex(TypeError, "^expected int instance$"):
            o.set_vectorcall(int)
        with self.assertRaisesRegex(TypeError, "^type object has no vectorcall offset$"):
            o.set_vectorcall(object)
        self.assertRaisesRegex(TypeError, "set_vectorcall", o.set_vectorcall, 5)
        for base in (int, tuple, bytes):
            with self.subTest(base=base):
                with self.assertRaisesRegex(TypeError, "^base must have fixed-size instances$"):
                    h.make_vectorcall_class(base)
        self.assertRaisesRegex(TypeError, "make_vectorcall_class", h.make_vectorcall_class, 5)
        self.assertRaises(TypeError, h.make_vectorcall_class, bool)  # not an acceptable base
        self.assertRaisesRegex(TypeError, "has_vectorcall_flag", h.has_vectorcall_flag, 5)

    def test_docstrings(self):
        cls = h.make_vectorcall_class()
        rows = [
            (h.pyobject_fastcalldict, "($module, func, func_args, kwargs, /)", None),
            (h.pyobject_vectorcall, "($module, func, func_args, kwnames, /)", None),
            (h.pyvectorcall_call, "($module, func, argstuple, kwargs=<unrepresentable>, /)",
             None),
            (h.make_vectorcall_class, "($module, base=<unrepresentable>, /)",
             'Create a class whose instances return "tpcall" when called.\n\n'
             'When the "set_vectorcall" method is called on an instance, a vectorcall\n'
             'function that returns "vectorcall" will be installed.'),
            (h.has_vectorcall_flag, "($module, type, /)",
             "Return true iff Py_TPFLAGS_HAVE_VECTORCALL is set on the class."),
            (cls.set_vectorcall, "($self, type, /)",
             "Set self's vectorcall function for `type` to one that returns \"vectorcall\""),
        ]
        for fn, signature, doc in rows:
            with self.subTest(fn=fn.__name__):
                self.assertEqual((fn.__text_signature__, fn.__doc__), (signature, doc))
        self.assertIsNone(h.function_setvectorcall.__doc__)


class MethodDescriptorTest(unittest.TestCase):
    def test_calls_and_binding(self):
        self.assertIs(h.MethodDescriptorBase()(), True)
        self.assertIs(h.MethodDescriptorDerived()(), True)
        self.assertIs(h.MethodDescriptor2()(), False)
        self.assertEqual(h.MethodDescriptorNopGet()(1, 2), (1, 2))
        for t in (h.MethodDescriptorBase, h.MethodDescriptorDerived, h.MethodDescriptorNopGet,
                  h.MethodDescriptor2):
            with self.subTest(t=t.__name__):
                self.assertEqual(t.__module__, "builtins")
                # A type with its own tp_call does not inherit the vectorcall flag.
                self.assertEqual(h.has_vectorcall_flag(t), t is not h.MethodDescriptorNopGet)

        class Owner:
            base = h.MethodDescriptorBase()
            nop = h.MethodDescriptorNopGet()
        o = Owner()
        self.assertIs(o.base(), True)               # bound: still the vectorcall entry
        self.assertIs(Owner.__dict__["base"].__get__(None, Owner), Owner.__dict__["base"])
        self.assertIs(o.nop, Owner.__dict__["nop"])
        self.assertEqual(o.nop(5), (5,))

    def test_python_subclasses(self):
        for t in (h.MethodDescriptorBase, h.MethodDescriptor2):
            with self.subTest(t=t.__name__):
                sub = type("Sub", (t,), {})
                s = sub()
                s.x = 1
                self.assertIs(s(), t is h.MethodDescriptorBase)
                del s


if __name__ == "__main__":
    unittest.main()
