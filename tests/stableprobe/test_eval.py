"""The evaluation, constant, OS string and sys wrappers: the caller's frame and namespaces, the
constants by id, the comparison self-tests and sys attributes, against Python's own view."""
import builtins
import sys
import unittest

from common import stableprobe as m

CONSTANTS = [None, False, True, Ellipsis, NotImplemented]


def plain_function():
    pass


class EvalTest(unittest.TestCase):
    def test_namespaces_are_the_callers(self):
        def inner():
            local_value = 42
            return (m.eval_getlocals(), m.eval_getframe(), m.eval_getframe_locals(),
                    m.eval_getglobals(), m.eval_getframe_globals())
        locals_, frame, frame_locals, globals_, frame_globals = inner()
        self.assertEqual(locals_["local_value"], 42)
        self.assertEqual(frame_locals["local_value"], 42)
        self.assertEqual(frame.f_code.co_name, "inner")
        self.assertIs(globals_, globals())
        self.assertIs(frame_globals, globals())
        self.assertIs(m.eval_getbuiltins(), builtins.__dict__)
        self.assertIs(m.eval_getframe_builtins(), builtins.__dict__)

    def test_recursion_limit_round_trip(self):
        saved = m.eval_get_recursion_limit()
        self.assertEqual(saved, sys.getrecursionlimit())
        try:
            m.eval_set_recursion_limit(saved + 123)
            self.assertEqual(m.eval_get_recursion_limit(), saved + 123)
            self.assertEqual(sys.getrecursionlimit(), saved + 123)
        finally:
            sys.setrecursionlimit(saved)
        with self.assertRaises(OverflowError):
            m.eval_set_recursion_limit(2**31)

    def test_function_names_and_descriptions(self):
        for func, name, desc in [(len, "len", "()"), (plain_function, "plain_function", "()"),
                                 (lambda: 0, "<lambda>", "()"), (object(), "object", " object"),
                                 ("text", "str", " object")]:
            with self.subTest(func=func):
                self.assertEqual(m.eval_get_func_name(func), name)
                self.assertEqual(m.eval_get_func_desc(func), desc)


class ConstantTest(unittest.TestCase):
    def test_constants_by_id(self):
        for i, constant in enumerate(CONSTANTS):
            self.assertIs(m.get_constant(i), constant)
            self.assertIs(m.get_constant_borrowed(i), constant)
        self.assertIsNone(m.test_constants())

    def test_unknown_ids_are_the_calls_error(self):
        for i in (-1, 99, 2**31 - 1):
            for getter in (m.get_constant, m.get_constant_borrowed):
                with self.subTest(i=i, getter=getter.__name__):
                    with self.assertRaisesRegex(SystemError, "bad argument to internal function"):
                        getter(i)

    def test_comparison_self_tests(self):
        self.assertIsNone(m.test_PyOS_mystrnicmp())
        self.assertIsNone(m.test_PyOS_mystricmp())


class SysTest(unittest.TestCase):
    def test_get_set_and_remove(self):
        self.assertIs(m.sys_getobject("path"), sys.path)
        self.assertIs(m.sys_getobject(b"path\0junk"), sys.path)   # read up to the NUL
        value = object()
        self.assertEqual(m.sys_setobject("_probe_attr", value), 0)
        self.assertIs(sys._probe_attr, value)
        self.assertIs(m.sys_getobject("_probe_attr"), value)
        self.assertEqual(m.sys_setobject("_probe_attr", None), 0)   # NULL: removes it
        self.assertFalse(hasattr(sys, "_probe_attr"))
        self.assertIs(m.sys_getobject("_probe_attr"), AttributeError)

    def test_xoptions(self):
        self.assertIs(m.sys_getxoptions(), sys._xoptions)

    def test_no_name_is_refused(self):
        for call in (lambda: m.sys_getobject(None), lambda: m.sys_setobject(None, 1)):
            with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
                call()


if __name__ == "__main__":
    unittest.main()
