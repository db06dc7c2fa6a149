"""Type-object probes: version tags, bases and MRO, names, the static-type pool and the three
self-tests."""
import unittest

from common import hostprobe as h, run_rows

TYPE_ARG_FUNCTIONS = ["type_get_version", "type_modified", "type_assign_version",
                      "type_get_tp_bases", "type_get_tp_mro", "get_type_name",
                      "get_type_qualname", "get_type_fullyqualname", "get_type_module_name"]


class TypeObjectTest(unittest.TestCase):
    def test_names(self):
        T = h.get_heaptype_for_name()
        self.assertIsNot(T, h.get_heaptype_for_name())
        rows = [(T, ("HeapTypeNameType", "HeapTypeNameType", "_hostprobe.HeapTypeNameType",
                     "_hostprobe")),
                (int, ("int", "int", "int", "builtins")),
                (h.ContainerNoGC, ("ContainerNoGC", "ContainerNoGC", "_hostprobe.ContainerNoGC",
                                   "_hostprobe"))]
        for t, expected in rows:
            with self.subTest(t=t):
                self.assertEqual((h.get_type_name(t), h.get_type_qualname(t),
                                  h.get_type_fullyqualname(t), h.get_type_module_name(t)),
                                 expected)

    def test_bases_and_mro(self):
        class C:
            pass
        self.assertEqual(h.type_get_tp_bases(C), (object,))
        self.assertEqual(h.type_get_tp_bases(object), ())
        self.assertEqual(h.type_get_tp_mro(C), (C, object))
        self.assertEqual(h.type_get_tp_mro(bool), (bool, int, object))

    def test_versions(self):
        class C:
            pass
        h.type_modified(C)
        self.assertEqual(h.type_get_version(C), 0)
        self.assertEqual(h.type_assign_version(C), 1)
        self.assertNotEqual(h.type_get_version(C), 0)
        h.type_assign_specific_version_unsafe(C, 42)
        self.assertEqual(h.type_get_version(C), 42)
        C.x = 1          # a change still drops the forged tag
        self.assertEqual(h.type_get_version(C), 0)

    def test_immutable_types_keep_their_tag(self):
        for t in (int, h.matmulType, h.get_heaptype_for_name().__base__):
            with self.subTest(t=t), self.assertRaisesRegex(TypeError,
                                                           "argument must be a mutable type"):
                h.type_assign_specific_version_unsafe(t, 42)

    def test_non_types_are_refused(self):
        for name in TYPE_ARG_FUNCTIONS:
            for arg in (1, None, int(5), "int"):
                with self.subTest(name=name, arg=arg), self.assertRaisesRegex(
                        TypeError, "^argument must be a type$"):
                    getattr(h, name)(arg)
        with self.assertRaisesRegex(TypeError, "^argument must be a type$"):
            h.type_assign_specific_version_unsafe(1, 42)
        with self.assertRaises(TypeError):
            h.type_assign_specific_version_unsafe(int)
        with self.assertRaises(OverflowError):
            h.type_assign_specific_version_unsafe(type("C", (), {}), 2**40)

    def test_self_tests_pass(self):
        for name in ("test_lazy_hash_inheritance", "test_get_statictype_slots",
                     "test_get_type_dict"):
            with self.subTest(name=name):
                self.assertIsNone(getattr(h, name)())


class BasicStaticTypeTest(unittest.TestCase):
    """The pool is process-wide: each scenario runs in a fresh interpreter."""

    def test_plain_then_with_base_then_exhausted(self):
        got = run_rows(self, [
            ("a", "h.get_basic_static_type()"),
            ("b", "h.get_basic_static_type(int)"),
            ("third", "h.get_basic_static_type()"),
        ], prelude="import _hostprobe as h")
        self.assertEqual(got["third"],
                         ("RAISE", "RuntimeError no more available basic static types"))
        got = run_rows(self, [
            ("shape", "(lambda a, b: (a.__bases__, b.__bases__, b.__base__ is int, b(5) + 1, "
                      "type(b(5)) is b, a.__name__))(h.get_basic_static_type(), "
                      "h.get_basic_static_type(int))"),
        ])
        self.assertEqual(got["shape"], ("VALUE", "((<class 'object'>,), (<class 'int'>,), True, "
                                                 "6, True, 'BasicStaticType')"))

    def test_big_instances_of_an_inheriting_type(self):
        # Its instances need the base's size: a large int and a long tuple fill theirs.
        got = run_rows(self, [
            ("int", "h.get_basic_static_type(int)(2**200) >> 199"),
            ("tuple", "len(h.get_basic_static_type(tuple)(range(100)))"),
        ])
        self.assertEqual(got, {"int": ("VALUE", "2"), "tuple": ("VALUE", "100")})

    def test_a_refused_base_uses_up_its_entry(self):
        got = run_rows(self, [
            ("nontype", "h.get_basic_static_type(5)"),
            ("ok", "h.get_basic_static_type().__name__"),
            ("none_left", "h.get_basic_static_type()"),
        ])
        self.assertEqual(got, {
            "nontype": ("RAISE", "TypeError argument must be a type"),
            "ok": ("VALUE", "'BasicStaticType'"),
            "none_left": ("RAISE", "RuntimeError no more available basic static types"),
        })


if __name__ == "__main__":
    unittest.main()
