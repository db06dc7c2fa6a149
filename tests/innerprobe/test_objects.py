"""Object internals: look-up with a given hash against dict, the inline values of plain
instances, the freed-object checks under the debug memory hooks, and the small wrappers."""
import os
import unittest

import support
from common import innerprobe as m


class Point:
    def __init__(self):
        self.x = 1
        self.y = "two"


class SameHash:
    def __init__(self, name, fail=False):
        self.name, self.fail = name, fail

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if self.fail or getattr(other, "fail", False):
            raise ZeroDivisionError("compare")
        return self.name == other.name


class KnownHashTest(unittest.TestCase):
    def test_against_dict(self):
        k = SameHash("k")
        d = {"a": 1, 2: "b", (3, 4): None, k: "same", -1: "minus one"}
        for key in d:
            with self.subTest(key=key):
                self.assertIs(m.dict_getitem_knownhash(d, key, hash(key)), d[key])

    def test_missing_and_wrong_hash(self):
        for d, key, h in (({}, "k", 1), ({"a": 1}, "a", hash("a") + 1), ({1: 1}, 2, 2)):
            with self.subTest(key=key, h=h), self.assertRaises(KeyError) as cm:
                m.dict_getitem_knownhash(d, key, h)
            self.assertEqual(cm.exception.args, (key,))
        with self.assertRaises(KeyError) as cm:
            m.dict_getitem_knownhash({}, (1, 2), 0)
        self.assertEqual(cm.exception.args, ((1, 2),))   # a tuple key is not unpacked

    def test_comparison_error_passes_through(self):
        d = {SameHash("a"): 1}
        with self.assertRaisesRegex(ZeroDivisionError, "compare"):
            m.dict_getitem_knownhash(d, SameHash("b", fail=True), 7)

    def test_argument_errors(self):
        with self.assertRaisesRegex(TypeError, "dict_getitem_knownhash"):
            m.dict_getitem_knownhash({}, "k")
        with self.assertRaises(SystemError):
            m.dict_getitem_knownhash([], "k", 1)


class InlineValuesTest(unittest.TestCase):
    def test_plain_instance(self):
        p = Point()
        self.assertTrue(m.has_inline_values(p))
        self.assertEqual(m.get_object_dict_values(p), (1, "two"))

    def test_unset_slot_shows_the_placeholder(self):
        p = Point()
        del p.x
        self.assertEqual(m.get_object_dict_values(p), ("<NULL>", "two"))
        q = Point.__new__(Point)
        self.assertEqual(m.get_object_dict_values(q), ("<NULL>", "<NULL>"))

    def test_no_inline_values(self):
        for obj in (1, "s", [], {}, object(), Point, len):
            with self.subTest(obj=obj):
                self.assertFalse(m.has_inline_values(obj))
                self.assertIsNone(m.get_object_dict_values(obj))

    def test_values_that_left_the_object(self):
        p = Point()
        for i in range(40):       # more names than the inline slots hold
            setattr(p, f"a{i}", i)
        self.assertFalse(m.has_inline_values(p))
        self.assertIsNone(m.get_object_dict_values(p))


class FreedTest(unittest.TestCase):
    NAMES = ["check_pyobject_forbidden_bytes_is_freed", "check_pyobject_freed_is_freed",
             "check_pyobject_null_is_freed", "check_pyobject_uninitialized_is_freed"]

    def test_null(self):
        self.assertIsNone(m.check_pyobject_null_is_freed())

    def test_under_the_debug_hooks(self):
        code = ("import _innerprobe as m\n"
                f"print([getattr(m, n)() for n in {self.NAMES!r}], m.pymem_getallocatorsname())")
        env = dict(os.environ, PYTHONMALLOC="debug")
        env.pop("LD_PRELOAD", None)
        done = support.run_python(code, env=env)
        self.assertEqual(done.stdout.split(), ["[None,", "None,", "None,", "None]",
                                               "pymalloc_debug"], done.stderr)

    def test_without_the_hooks_unchecked(self):
        for name in self.NAMES:
            self.assertIsNone(getattr(m, name)())

    def test_allocator_name(self):
        for setting, name in (("malloc", "malloc"), ("pymalloc", "pymalloc"),
                              ("malloc_debug", "malloc_debug")):
            env = dict(os.environ, PYTHONMALLOC=setting)
            env.pop("LD_PRELOAD", None)
            done = support.run_python("import _innerprobe as m; print(m.pymem_getallocatorsname())",
                                      env=env)
            self.assertEqual(done.stdout.strip(), name, done.stderr)


class SmallWrappersTest(unittest.TestCase):
    def test_transform_decimal_and_space(self):
        cases = [("\u0663 1", "3 1"), ("\u0660\u2003\u0669", "0 9"), ("abc", "abc"), ("", "")]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(m._PyUnicode_TransformDecimalAndSpaceToASCII(text), expected)
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            m._PyUnicode_TransformDecimalAndSpaceToASCII(None)

    def test_hamt_is_fresh_and_empty(self):
        a = m.hamt()
        self.assertEqual(len(a), 0)
        c = a.set("k", 1)
        self.assertEqual((len(a), len(c), c.get("k")), (0, 1, 1))

    def test_free_threading_switches(self):
        self.assertIsNone(m.suppress_immortalization(True))
        self.assertIs(m.get_immortalize_deferred(), False)

    def test_tracemalloc_traceback(self):
        import tracemalloc
        tracemalloc.start()
        try:
            block = bytes(range(200)) * 5   # no GC header: the block starts at the object
            self.assertIsNone(m._PyTraceMalloc_GetTraceback(0, 0))
            frames = m._PyTraceMalloc_GetTraceback(0, id(block))
            self.assertTrue(any(f == __file__ for f, _ in frames), frames)
        finally:
            tracemalloc.stop()
        with self.assertRaises(TypeError):
            m._PyTraceMalloc_GetTraceback(0, "x")

    def test_clear_extension_of_unknown(self):
        self.assertIsNone(m.clear_extension("no_such_module", "no_such_file"))
        with self.assertRaisesRegex(TypeError, "clear_extension"):
            m.clear_extension("x")


if __name__ == "__main__":
    unittest.main()
