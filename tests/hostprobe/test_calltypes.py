"""The static types that probe single slots and the six calling conventions, as module
functions and as instance, class and static methods."""
import gc
import sys
import unittest

from common import hostprobe as h

CONVENTIONS = ["meth_varargs", "meth_varargs_keywords", "meth_o", "meth_noargs",
               "meth_fastcall", "meth_fastcall_keywords"]


def call_each(owner):
    """Each convention called the way it accepts: (1, 2) and a=3 where keywords are taken."""
    return {
        "meth_varargs": owner.meth_varargs(1, 2),
        "meth_varargs_keywords": owner.meth_varargs_keywords(1, a=3),
        "meth_o": owner.meth_o(1),
        "meth_noargs": owner.meth_noargs(),
        "meth_fastcall": owner.meth_fastcall(1, 2),
        "meth_fastcall_keywords": owner.meth_fastcall_keywords(1, 2, a=3),
    }


class SlotTypesTest(unittest.TestCase):
    def test_matmul_and_ipow(self):
        m = h.matmulType()
        self.assertEqual(m @ 5, ("matmul", m, 5))
        self.assertEqual(5 @ m, ("matmul", 5, m))
        n = m
        n @= 7
        self.assertEqual(n, ("imatmul", m, 7))
        i = h.ipowType()
        i **= 3
        self.assertEqual(i, (3, None))
        self.assertEqual(h.ipowType().__ipow__(2, 5), (2, 5))

    def test_await_iterates_the_stored_object(self):
        async def f():
            return await h.awaitType(iter([1, 2]))
        c = f()
        self.assertEqual((c.send(None), c.send(None)), (1, 2))
        with self.assertRaises(StopIteration):
            c.send(None)
        for args, message in [((), "awaitObject expected 1 argument, got 0"),
                              ((1, 2), "awaitObject expected 1 argument, got 2")]:
            with self.subTest(args=args), self.assertRaisesRegex(TypeError, message):
                h.awaitType(*args)

    def test_mylist(self):
        x = h.MyList([1, 2])
        self.assertEqual((type(x), x), (h.MyList, [1, 2]))

        class Sub(h.MyList):
            pass
        s = Sub("ab")
        self.assertEqual(s + [3], ["a", "b", 3])
        del x, s
        gc.collect()     # a second deallocation would have ended the process

    def test_generic_alias_and_mro_entries(self):
        alias = h.Generic[int]
        self.assertIs(type(alias), h.GenericAlias)
        self.assertEqual(alias.__mro_entries__(()), (int,))

        class C(h.Generic[int]):
            pass
        self.assertEqual(C.__bases__, (int,))
        for t in (h.GenericAlias, h.Generic):
            with self.subTest(t=t.__name__), self.assertRaisesRegex(
                    TypeError, f"cannot create '{t.__name__}' instances"):
                t()

    def test_container_nogc(self):
        v = object()
        before = sys.getrefcount(v)
        o = h.ContainerNoGC(value=v)
        self.assertIs(o.value, v)
        self.assertIs(h.ContainerNoGC(v).value, v)
        self.assertFalse(gc.is_tracked(o))
        with self.assertRaisesRegex(AttributeError, "readonly attribute"):
            o.value = 1
        self.assertEqual(type(o).value.__doc__, "a container value for test purposes")
        del o
        self.assertEqual(sys.getrefcount(v), before)
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"other": 1})]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                h.ContainerNoGC(*args, **kwargs)


class CallingConventionTest(unittest.TestCase):
    def test_module_level(self):
        got = call_each(h)
        self.assertEqual(got, {
            "meth_varargs": (h, (1, 2)),
            "meth_varargs_keywords": (h, (1,), {"a": 3}),
            "meth_o": (h, 1),
            "meth_noargs": h,
            "meth_fastcall": (h, (1, 2)),
            "meth_fastcall_keywords": (h, (1, 2), {"a": 3}),
        })
        self.assertEqual(h.meth_varargs_keywords(1), (h, (1,), None))
        self.assertEqual(h.meth_fastcall_keywords(), (h, (), {}))
        self.assertEqual(h.meth_fastcall(), (h, ()))

    def test_instance_class_and_static(self):
        inst = h.MethInstance()
        for owner, self_value in [(inst, inst), (h.MethClass, h.MethClass),
                                  (h.MethClass(), h.MethClass), (h.MethStatic, None),
                                  (h.MethStatic(), None)]:
            with self.subTest(owner=owner):
                got = call_each(owner)
                self.assertIs(got["meth_noargs"], self_value)
                for name in CONVENTIONS:
                    if name != "meth_noargs":
                        self.assertIs(got[name][0], self_value, name)

    def test_arguments_keep_no_reference(self):
        x = object()
        before = sys.getrefcount(x)
        for name in CONVENTIONS:
            if name != "meth_noargs":
                getattr(h, name)(x)
        h.meth_fastcall_keywords(x, k=x)
        h.meth_varargs_keywords(x, k=x)
        h.Generic[x].__mro_entries__(x)
        h.awaitType(x).__await__()
        h.matmulType() @ x
        h.ContainerNoGC(x)
        self.assertEqual(sys.getrefcount(x), before)

    def test_create_cfunction(self):
        f = h.create_cfunction()
        self.assertEqual((f.__name__, f.__doc__), ("create_cfunction", None))
        self.assertIs(f.__self__, h)
        self.assertIsNot(f, h.create_cfunction)
        g = f()
        self.assertEqual(g.__name__, "create_cfunction")
        with self.assertRaises(TypeError):
            f(1)


if __name__ == "__main__":
    unittest.main()
