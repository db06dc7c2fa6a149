"""The limited-API vectorcall class and vectorcalls made from the limited API."""
import unittest

from common import stableprobe as m

C = m.LimitedVectorCallClass


class VectorcallClassTest(unittest.TestCase):
    def test_calls_go_through_the_vectorcall_function(self):
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"a": 1}), ((1,), {"a": 2})]:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertEqual(C(*args, **kwargs)(*args, **kwargs), "vectorcall called")
        self.assertEqual(m.call_vectorcall(C()), "vectorcall called")
        self.assertEqual(C.__call__(C()), "tp_call called")

    def test_layout(self):
        self.assertEqual(C.__basicsize__, 24)
        self.assertEqual((C.__module__, C.__qualname__), ("_stableprobe", "LimitedVectorCallClass"))
        with self.assertRaises(AttributeError):
            C().__vectorcalloffset__ = 0

    def test_subclass_keeps_the_protocol(self):
        class Sub(C):
            pass
        self.assertEqual(Sub(1)(2), "vectorcall called")
        self.assertEqual(m.call_vectorcall(Sub()), "vectorcall called")


class VectorcallFunctionsTest(unittest.TestCase):
    def test_call_vectorcall(self):
        self.assertEqual(m.call_vectorcall(lambda *a, **k: (a, k)), (("foo",), {"baz": "bar"}))
        with self.assertRaises(TypeError):
            m.call_vectorcall(len)   # len() takes no keyword arguments
        with self.assertRaises(TypeError):
            m.call_vectorcall(1)

    def test_call_vectorcall_method(self):
        class O:
            def f(self, *a, **k):
                return self, a, k
        o = O()
        self.assertEqual(m.call_vectorcall_method(o), (o, ("foo",), {"baz": "bar"}))
        with self.assertRaisesRegex(AttributeError, "'object' object has no attribute 'f'"):
            m.call_vectorcall_method(object())

    def test_signatures(self):
        self.assertEqual(m.call_vectorcall.__text_signature__, "($module, callable, /)")
        self.assertEqual(m.call_vectorcall_method.__text_signature__, "($module, callable, /)")


if __name__ == "__main__":
    unittest.main()
