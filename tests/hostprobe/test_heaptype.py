"""Heap types made from PyType_Spec records: sizes, dict and weak-reference offsets, buffer,
__setattr__, the class-changing finalizer, metaclasses made the same way, the items-at-end
collection and the type-creation self-tests."""
import gc
import sys
import unittest
import weakref

from common import hostprobe as h

TYPE_DOCS = {
    "HeapDocCType": "somedoc",
    "HeapGcCType": "A heap type with GC, and with overridden dealloc.\n\n"
                   "The 'value' attribute is set to 10 in __init__.",
    "HeapCTypeSubclass": "Subclass of HeapCType, without GC.\n\n"
                         "__init__ sets the 'value' attribute to 10 and 'value2' to 20.",
    "HeapCTypeWithBuffer": "Heap type with buffer support.\n\n"
                           "The buffer is set to [b'1', b'2', b'3', b'4']",
    "HeapCTypeSetattr": "A heap type without GC, but with overridden __setattr__.\n\n"
                        "The 'value' attribute is set to 10 in __init__ and updated via "
                        "attribute setting.",
    "HeapCTypeSubclassWithFinalizer":
        "Subclass of HeapCType with a finalizer that reassigns __class__.\n\n"
        "__class__ is set to plain HeapCTypeSubclass during finalization.\n"
        "__init__ sets the 'value' attribute to 10 and 'value2' to 20.",
    "HeapCCollection": "Tuple-like heap type that uses PyObject_GetItemData for items.",
}
HEAPCTYPE_DOC = ("A heap type without GC, but with overridden dealloc.\n\n"
                 "The 'value' attribute is set to 10 in __init__.")


class HeapTypeTest(unittest.TestCase):
    def test_values_layouts_and_offsets(self):
        s = h.HeapCTypeSubclass()
        self.assertEqual((s.value, s.value2), (10, 20))
        self.assertEqual(type(s).__base__.__name__, "HeapCType")
        self.assertFalse(hasattr(h, "HeapCType"))
        self.assertEqual(h.HeapGcCType().value, 10)
        self.assertEqual(h.HeapCTypeWithNegativeDict.__dictoffset__, -8)
        self.assertEqual(h.HeapCTypeWithDict.__dictoffset__, 16)
        self.assertEqual(h.HeapCTypeWithWeakref.__weakrefoffset__, 16)
        for t in (h.HeapCTypeWithDict, h.HeapCTypeWithDict2, h.HeapCTypeWithNegativeDict,
                  h.HeapCTypeWithManagedDict):
            with self.subTest(t=t.__name__):
                o = t()
                o.x = [1]
                self.assertEqual(o.__dict__, {"x": [1]})
                if t is not h.HeapCTypeWithManagedDict:
                    o.__dict__ = {"y": 2}
                    self.assertEqual((o.y, o.dictobj), (2, {"y": 2}))
        for t in (h.HeapCTypeWithWeakref, h.HeapCTypeWithWeakref2, h.HeapCTypeWithManagedWeakref):
            with self.subTest(t=t.__name__):
                o = t()
                calls = []
                r = weakref.ref(o, calls.append)
                self.assertIs(r(), o)
                del o
                self.assertIsNone(r())
                self.assertEqual(len(calls), 1)
        # The list of weak references is the interpreter's: shown, never replaced.
        for t in (h.HeapCTypeWithWeakref, h.HeapCTypeWithWeakref2):
            with self.subTest(t=t.__name__):
                o = t()
                r = weakref.ref(o)
                self.assertIs(o.weakreflist, r)
                for value in ([1, 2], 0, None):
                    with self.assertRaises(AttributeError):
                        o.weakreflist = value
                with self.assertRaises(AttributeError):
                    del o.weakreflist
                del o
                self.assertIsNone(r())

    def test_docstrings(self):
        for name, doc in TYPE_DOCS.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(h, name).__doc__, doc)
        self.assertEqual(h.HeapDocCType.__text_signature__, "(arg1, arg2)")
        self.assertIsNone(h.NullTpDocType.__doc__)
        self.assertEqual(h.HeapCTypeSubclass.__base__.__doc__, HEAPCTYPE_DOC)

    def test_setattr(self):
        o = h.HeapCTypeSetattr()
        self.assertEqual(o.pvalue, 10)
        del o.value
        self.assertEqual(o.pvalue, 0)
        o.value = 7.9
        self.assertEqual(o.pvalue, 7)
        self.assertRaises(ValueError, setattr, o, "value", "x")
        self.assertEqual(o.pvalue, 7)
        with self.assertRaises(AttributeError):
            o.other = 1  # the generic setter: no dict

    def test_buffer(self):
        b = memoryview(h.HeapCTypeWithBuffer())
        self.assertEqual((bytes(b), b.readonly), (b"1234", True))
        b.release()

    def test_collection(self):
        c = h.HeapCCollection(1, 2, 3)
        self.assertEqual((len(c), c[2], list(c)), (3, 3, [1, 2, 3]))
        with self.assertRaisesRegex(IndexError, "^index 3 out of range$"):
            c[3]
        self.assertNotEqual(h.pyobject_getitemdata(c), 0)
        self.assertEqual(len(h.HeapCCollection(a=1)), 0)
        self.assertRaises(TypeError, h.pyobject_getitemdata, object())
        # A cycle through the items is collected.
        class Box:
            pass
        box = Box()
        box.c = h.HeapCCollection(box)
        r = weakref.ref(box)
        del box
        gc.collect()
        self.assertIsNone(r())

    def test_finalizer_changes_the_class(self):
        x = h.HeapCTypeSubclassWithFinalizer()
        self.assertEqual((x.value, x.value2), (10, 20))
        old_count = sys.getrefcount(h.HeapCTypeSubclassWithFinalizer)
        del x
        self.assertTrue(hasattr(h.HeapCTypeSubclassWithFinalizer, "refcnt_in_del"))
        self.assertTrue(hasattr(h.HeapCTypeSubclass, "refcnt_in_del"))
        self.assertEqual(h.HeapCTypeSubclassWithFinalizer.refcnt_in_del, old_count - 1)

    def test_python_subclasses_free_through_their_type(self):
        # Each of these made in Python (with the collector) and dropped, many times over.
        for t in (h.HeapGcCType, h.HeapCTypeSubclass, h.HeapCTypeWithDict,
                  h.HeapCTypeWithNegativeDict, h.HeapCTypeWithManagedDict,
                  h.HeapCTypeWithManagedWeakref, h.HeapCTypeWithWeakref,
                  h.HeapCTypeWithBuffer, h.HeapCTypeSetattr, h.HeapCCollection):
            with self.subTest(t=t.__name__):
                sub = type("Sub", (t,), {"__slots__": ()})
                for _ in range(1000):
                    sub()
                gc.collect()

    def test_metaclasses(self):
        C = h.HeapCTypeMetaclass("C", (), {})
        self.assertIs(type(C), h.HeapCTypeMetaclass)
        D = h.HeapCTypeMetaclassCustomNew("D", (), {"x": 1})
        self.assertEqual((type(D), D.x), (h.HeapCTypeMetaclassCustomNew, 1))
        self.assertRaises(TypeError, h.HeapCTypeMetaclassNullNew)
        self.assertRaises(TypeError, h.HeapCTypeMetaclassNullNew, "E", (), {})
        T = h.pytype_fromspec_meta(h.HeapCTypeMetaclass)
        self.assertIs(type(T), h.HeapCTypeMetaclass)
        self.assertEqual(T.__name__, "HeapCTypeViaMetaclass")
        with self.assertRaisesRegex(TypeError,
                                    "^pytype_fromspec_meta: must be invoked with a type argument!$"):
            h.pytype_fromspec_meta(1)
        # The interpreter refuses a metaclass with a custom tp_new here.
        self.assertRaises(TypeError, h.pytype_fromspec_meta, h.HeapCTypeMetaclassCustomNew)


class SpecFunctionTest(unittest.TestCase):
    def test_self_tests(self):
        self.assertIsNone(h.test_type_from_ephemeral_spec())
        self.assertIsNone(h.test_from_spec_metatype_inheritance())
        self.assertIsNone(h.test_from_spec_invalid_metatype_inheritance())
        # Twice: the inheritance test leaves its PyType_Spec record changed for later calls.
        self.assertIsNone(h.test_from_spec_metatype_inheritance())

    def test_repeated_slots(self):
        with self.assertRaisesRegex(SystemError, "^Multiple Py_tp_doc slots are not supported.$"):
            h.create_type_from_repeated_slots(0)
        self.assertRaises(SystemError, h.create_type_from_repeated_slots, 1)
        with self.assertRaisesRegex(ValueError, "^bad test variant$"):
            h.create_type_from_repeated_slots(2)
        self.assertRaises(TypeError, h.create_type_from_repeated_slots, "0")

    def test_types_with_base(self):
        class B:
            __slots__ = ("a",)
        S = h.make_type_with_base(B)
        I = h.make_immutable_type_with_base(B)
        self.assertEqual((S.__name__, S.__module__, S.__base__), ("Subclass", "_hostprobe", B))
        self.assertEqual(I.__name__, "ImmutableSubclass")
        self.assertRaises(TypeError, setattr, I, "x", 1)
        S.x = 1
        s = S()
        s.a = 5
        self.assertEqual(s.a, 5)
        for bad in (1, B(), None):
            for f in (h.make_type_with_base, h.make_immutable_type_with_base):
                with self.subTest(f=f.__name__, bad=bad):
                    with self.assertRaisesRegex(TypeError, "^base must be a type$"):
                        f(bad)
        self.assertRaises(TypeError, h.make_type_with_base, bool)


if __name__ == "__main__":
    unittest.main()
