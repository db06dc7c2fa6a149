"""_hostprobe's function, frame, code, evaluation and tracing wrappers, and the reference-tracer
and code-object self-tests."""
import sys
import types
import unittest
import warnings

import support
from common import hostprobe as h


def f(a, b=2, *, c=3):
    x = a  # noqa: F841
    return sys._getframe()


def gen():
    yield sys._getframe()


class FunctionTest(unittest.TestCase):
    def test_getters(self):
        lam = lambda: 0  # noqa: E731
        self.assertEqual((h.function_get_defaults(f), h.function_get_kw_defaults(f)),
                         ((2,), {"c": 3}))
        self.assertEqual([h.function_get_defaults(lam), h.function_get_kw_defaults(lam),
                          h.function_get_closure(lam)], [None, None, None])
        self.assertIs(h.function_get_code(f), f.__code__)
        self.assertIs(h.function_get_globals(f), globals())
        self.assertEqual(h.function_get_module(f), __name__)
        inner = (lambda y: lambda: y)(4)
        self.assertIs(h.function_get_closure(inner), inner.__closure__)

    def test_non_functions_raise_the_interpreters_error(self):
        for name in ("function_get_code", "function_get_globals", "function_get_module",
                     "function_get_defaults", "function_get_kw_defaults",
                     "function_get_closure"):
            with self.subTest(name=name), self.assertRaises(SystemError):
                getattr(h, name)(1)

    def test_setters(self):
        def g(a, *, k):
            return a, k
        self.assertIsNone(h.function_set_defaults(g, (5,)))
        self.assertIsNone(h.function_set_kw_defaults(g, {"k": 6}))
        self.assertEqual(g(), (5, 6))
        self.assertIsNone(h.function_set_defaults(g, None))
        self.assertIsNone(g.__defaults__)
        with self.assertRaises(SystemError):
            h.function_set_defaults(g, [1])
        with self.assertRaises(SystemError):
            h.function_set_kw_defaults(g, (1,))
        with self.assertRaises(SystemError):
            h.function_set_closure(g, 1)
        with self.assertRaises(SystemError):
            h.function_set_defaults(1, ())
        with self.assertRaises(TypeError):
            h.function_set_defaults(g)

    def test_warning(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertIsNone(h.function_set_warning())
        self.assertEqual([(w.category, str(w.message)) for w in caught],
                         [(RuntimeWarning, "Testing PyErr_WarnEx")])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaisesRegex(RuntimeWarning, "Testing PyErr_WarnEx"):
                h.function_set_warning()

    def test_clear_managed_dict(self):
        class C:
            pass
        o = C()
        o.x = 1
        self.assertIsNone(h.clear_managed_dict(o))
        self.assertEqual(vars(o), {})
        o.y = 2
        self.assertEqual(vars(o), {"y": 2})
        for obj in (1, "x", [], object(), types.SimpleNamespace(a=1), C):
            with self.subTest(obj=obj), self.assertRaisesRegex(TypeError,
                                                                "^object has no managed dict$"):
                h.clear_managed_dict(obj)


class FrameTest(unittest.TestCase):
    def test_frame_getters(self):
        fr = f(1)
        self.assertEqual((h.frame_getvar(fr, "x"), h.frame_getvarstring(fr, b"a")), (1, 1))
        self.assertIsInstance(h.frame_getlasti(fr), int)
        self.assertIs(h.frame_getglobals(fr), globals())
        self.assertIs(h.frame_getbuiltins(fr), fr.f_builtins)
        self.assertEqual(h.frame_getlocals(fr)["x"], 1)
        self.assertIsNone(h.frame_getgenerator(fr))
        g = gen()
        self.assertIs(h.frame_getgenerator(next(g)), g)
        with self.assertRaises(NameError):
            h.frame_getvar(fr, "nope")
        with self.assertRaises(TypeError):
            h.frame_getvar(fr, 1)

    def test_frame_check(self):
        for name in ("frame_getlocals", "frame_getglobals", "frame_getgenerator",
                     "frame_getbuiltins", "frame_getlasti"):
            with self.subTest(name=name), self.assertRaisesRegex(TypeError,
                                                                 "^argument must be a frame$"):
                getattr(h, name)(1)
        with self.assertRaisesRegex(TypeError, "^argument must be a frame$"):
            h.frame_getvar(None, "x")
        with self.assertRaisesRegex(TypeError, "^argument must be a frame$"):
            h.frame_getvarstring(f.__code__, b"x")

    def test_frame_new(self):
        code = compile("y = 2", "<m>", "exec")
        fr = h.frame_new(code, {}, None)
        self.assertIs(type(fr), types.FrameType)
        self.assertIs(fr.f_code, code)
        with self.assertRaisesRegex(TypeError, "^argument must be a code object$"):
            h.frame_new(1, {}, None)
        with self.assertRaises(SystemError):
            h.frame_new(code, 1, None)

    def test_generator_code(self):
        self.assertIs(h.gen_get_code(gen()), gen.__code__)
        for obj in (1, f, (x for x in ()).gi_code, iter(())):
            with self.subTest(obj=obj), self.assertRaisesRegex(
                    TypeError, "^argument must be a generator object$"):
                h.gen_get_code(obj)


class CodeTest(unittest.TestCase):
    def test_code_newempty_and_compile(self):
        co = h.code_newempty("f.py", "g", 3)
        self.assertEqual((co.co_filename, co.co_name, co.co_firstlineno), ("f.py", "g", 3))
        with self.assertRaisesRegex(TypeError, "code_newempty"):
            h.code_newempty("f.py", "g")
        co = h.Py_CompileString(b"x = 1")
        self.assertEqual(co.co_filename, "<string>")
        ns = {}
        exec(co, ns)
        self.assertEqual(ns["x"], 1)
        for bad in ("x=1", bytearray(b"x=1"), memoryview(b"x=1")):
            with self.subTest(bad=bad), self.assertRaisesRegex(
                    ValueError, "^Argument must be a bytes object$"):
                h.Py_CompileString(bad)
        with self.assertRaises(SyntaxError):
            h.Py_CompileString(b"x = = 1")
        self.assertIsNone(h.test_code_api())


class EvalCodeExTest(unittest.TestCase):
    def test_arguments_reach_the_code(self):
        def g(**kw):
            return list(kw)

        def k(a, b=5):
            return a + b

        def kw_only(*, a, b=4):
            return a * b
        fn = (lambda y: lambda: y)(4)
        self.assertEqual(h.eval_code_ex(g.__code__, {}, None, (), {"b": 2, "a": 1}), ["b", "a"])
        self.assertEqual(h.eval_code_ex(k.__code__, {}, None, (1,), {}, (7,)), 8)
        self.assertEqual(h.eval_code_ex(k.__code__, {}, None, (1, 2)), 3)
        self.assertEqual(h.eval_code_ex(fn.__code__, {}, None, (), {}, (), None, fn.__closure__),
                         4)
        self.assertEqual(h.eval_code_ex(kw_only.__code__, {}, None, (), {"a": 3}, (), {"b": 5}),
                         15)
        ns = {}
        self.assertIsNone(h.eval_code_ex(compile("z = 7", "<m>", "exec"), ns))
        self.assertEqual(ns["z"], 7)
        with self.assertRaises(TypeError):
            h.eval_code_ex(k.__code__, {})  # missing 'a': the interpreter's own error

    def test_checked_before_the_call(self):
        k = (lambda a: a).__code__
        fn = (lambda y: lambda: y)(4)
        cases = [
            ((1, {}), "argument must be a code object"),
            ((None, {}), "argument must be a code object"),
            ((k, None), "globals must be a dict"),
            ((k, []), "globals must be a dict"),
            ((k, {}, None, (1,), {}, (), []), "kw_defaults must be a dict"),
            ((fn.__code__, {}), "closure must be a tuple of cells, one per free variable"),
            ((fn.__code__, {}, None, (), {}, (), None, ()),
             "closure must be a tuple of cells, one per free variable"),
            ((fn.__code__, {}, None, (), {}, (), None, (1,)),
             "closure must be a tuple of cells, one per free variable"),
            ((fn.__code__, {}, None, (), {}, (), None, fn.__closure__ * 2),
             "closure must be a tuple of cells, one per free variable"),
            ((k, {}, None, (1,), {}, (), None, fn.__closure__),
             "closure must be a tuple of cells, one per free variable"),
        ]
        for args, message in cases:
            with self.subTest(args=args), self.assertRaisesRegex(TypeError, f"^{message}$"):
                h.eval_code_ex(*args)
        # The format checks the three typed positions.
        for args in ((k, {}, None, [1]), (k, {}, None, (), []), (k, {}, None, (), {}, [1])):
            with self.subTest(args=args), self.assertRaisesRegex(TypeError, "must be"):
                h.eval_code_ex(*args)


class TraceTest(unittest.TestCase):
    def test_settrace_to_record(self):
        # The recording frame itself is on one line, so it adds no line events of its own.
        ns = {"h": h, "sys": sys}
        exec("def t(): return 1\n"
             "def rec(): l = []; h.settrace_to_record(l); t(); sys.settrace(None); return l\n",
             ns)
        line = ns["t"].__code__.co_firstlineno
        self.assertEqual(ns["rec"](), [(0, line, None), (2, line, None), (3, line, 1)])

    def test_settrace_to_error(self):
        def run(events):
            h.settrace_to_error(events)
            return 0
        events = []
        with self.assertRaisesRegex(Exception, "^an exception$"):
            run(events)
        sys.settrace(None)
        self.assertEqual(events, [None])

    def test_list_required(self):
        class L(list):
            pass
        for name in ("settrace_to_record", "settrace_to_error"):
            with self.subTest(name=name):
                with self.assertRaisesRegex(TypeError, "^argument must be a list$"):
                    getattr(h, name)((1,))
                getattr(h, name)(L([1]))  # a subclass is a list; non-empty: error_func passes
                sys.settrace(None)

    def test_reftracer(self):
        self.assertIsNone(h.test_reftracer())
        self.assertIsNone(h.test_reftracer())

    def test_reftrace_printer(self):
        done = support.run_python(
            "import _hostprobe as h\n"
            "h.toggle_reftrace_printer(True); x = []; h.toggle_reftrace_printer(1)\n"
            "y = {}\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("CREATE list", lines)
        self.assertNotIn("CREATE dict", lines)
        done = support.run_python(
            "import _hostprobe as h\n"
            "h.toggle_reftrace_printer(True); x = bytearray(); del x\n"
            "h.toggle_reftrace_printer(None)\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("DESTROY bytearray", done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
