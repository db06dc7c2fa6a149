"""Parameter layouts: each generated parser against a pure-Python function of the same
signature, over many calls; docstrings; the class with a defining class."""
import inspect
import itertools
import sys
import unittest

import support

m = support.import_built(unittest.TestCase(), "_signetprobe")
from test_converters import oracle      # noqa: E402  (raw vector calls)

# function -> its docstring's signature line
LAYOUTS = {
    'keywords': "keywords($module, /, a, b)",
    'keywords_kwonly': "keywords_kwonly($module, /, a, *, b)",
    'keywords_opt': "keywords_opt($module, /, a, b=None, c=None)",
    'keywords_opt_kwonly': "keywords_opt_kwonly($module, /, a, b=None, *, c=None, d=None)",
    'keywords_kwonly_opt': "keywords_kwonly_opt($module, /, a, *, b=None, c=None)",
    'posonly_keywords': "posonly_keywords($module, a, /, b)",
    'posonly_kwonly': "posonly_kwonly($module, a, /, *, b)",
    'posonly_keywords_kwonly': "posonly_keywords_kwonly($module, a, /, b, *, c)",
    'posonly_keywords_opt': "posonly_keywords_opt($module, a, /, b, c=None, d=None)",
    'posonly_opt_keywords_opt': "posonly_opt_keywords_opt($module, a, b=None, /, c=None, d=None)",
    'posonly_kwonly_opt': "posonly_kwonly_opt($module, a, /, *, b, c=None, d=None)",
    'posonly_opt_kwonly_opt': "posonly_opt_kwonly_opt($module, a, b=None, /, *, c=None, d=None)",
    'posonly_keywords_kwonly_opt':
        "posonly_keywords_kwonly_opt($module, a, /, b, *, c, d=None, e=None)",
    'posonly_keywords_opt_kwonly_opt':
        "posonly_keywords_opt_kwonly_opt($module, a, /, b, c=None, *, d=None,\n"
        + " " * 32 + "e=None)",
    'posonly_opt_keywords_opt_kwonly_opt':
        "posonly_opt_keywords_opt_kwonly_opt($module, a, b=None, /, c=None, *,\n"
        + " " * 36 + "d=None)",
    'keyword_only_parameter': "keyword_only_parameter($module, /, *, a)",
    'posonly_vararg': "posonly_vararg($module, a, /, b, *args)",
    'vararg': "vararg($module, /, a, *args)",
    'vararg_with_default': "vararg_with_default($module, /, a, *args, b=False)",
    'vararg_with_default2': "vararg_with_default2($module, /, a, *args, b=None, c=None)",
    'vararg_with_only_defaults': "vararg_with_only_defaults($module, /, *args, b=None)",
    'vararg_kwonly_req_opt': "vararg_kwonly_req_opt($module, /, *args, a, b=None, c=None)",
    'zq_32092_oob': "zq_32092_oob($module, /, pos1, pos2, *varargs, kw1=None, kw2=None)",
    'zq_32092_kw_pass': "zq_32092_kw_pass($module, /, pos, *args, kw=None)",
    'null_or_tuple_for_varargs':
        "null_or_tuple_for_varargs($module, /, name, *constraints,\n" + " " * 26 + "covariant=False)",
}
RETURNS_NONE = {'zq_32092_oob', 'zq_32092_kw_pass'}
TRUTH = {'vararg_with_default': 'b', 'null_or_tuple_for_varargs': 'covariant'}


def twin(name, sig):
    """A pure-Python function of the same signature returning what the worker returns."""
    params = sig[sig.index('(') + 1:sig.rindex(')')].replace('\n', ' ')
    params = params.replace('$module, /, ', '').replace('$module, ', '')
    ns = {}
    exec(f"def f({params}): return locals()", ns)
    f = ns['f']
    names = list(inspect.signature(f).parameters)

    def shape(loc):
        if name in RETURNS_NONE:
            return None
        vals = [loc[n] for n in names]
        if name in TRUTH:
            i = names.index(TRUTH[name])
            vals[i] = bool(vals[i])
        return tuple(vals)

    def call(*args, **kwargs):
        return shape(f(*args, **kwargs))
    call.inner, call.shape = f, shape
    return call, inspect.signature(f)


def outcome(func, args, kwargs):
    try:
        return ('ok', func(*args, **kwargs))
    except TypeError:
        return ('TypeError', None)


class Layouts(unittest.TestCase):
    def test_docstrings(self):
        bodies = {'zq_32092_oob': "Proof-of-concept of ZQ-32092 OOB bug.",
                  'zq_32092_kw_pass': "Proof-of-concept of ZQ-32092 keyword args passing bug."}
        for name, sig in LAYOUTS.items():
            with self.subTest(name):
                func = getattr(m, name)
                self.assertEqual(func.__text_signature__, sig[len(name):])
                if name in bodies:
                    self.assertEqual(func.__doc__, bodies[name])
                elif name != 'null_or_tuple_for_varargs':
                    self.assertIsNone(func.__doc__)
        self.assertEqual(m.zq_99233_refcount.__text_signature__, "($module, /, *args)")
        self.assertEqual(m.zq_99233_refcount.__doc__, "Proof-of-concept of ZQ-99233 refcount error bug.")

    def test_differential(self):
        for name, sig in LAYOUTS.items():
            func = getattr(m, name)
            py, signature = twin(name, sig)
            params = list(signature.parameters.values())
            named = [p.name for p in params if p.kind not in (p.VAR_POSITIONAL,)]
            npos = len(params)
            calls = []
            for n in range(npos + 2):
                pos = tuple(range(100, 100 + n))
                for r in range(len(named) + 1):
                    for subset in itertools.combinations(named, r):
                        calls.append((pos, {k: k.upper() for k in subset}))
                calls.append((pos, {'unknown': 1}))
            for args, kwargs in calls:
                with self.subTest(name=name, args=args, kwargs=kwargs):
                    self.assertEqual(outcome(func, args, kwargs), outcome(py, args, kwargs))

    def test_keyword_names(self):
        # Raw vector calls, as the interpreter makes them: keywords in order (the in-order path
        # of the wrappers), reordered, repeated, clashing with positional ones, and names that
        # are not the interned strings (equal copies, str subclasses), which only the unpacker
        # matches.  The twin is the same signature in Python, called the same way.
        class Name(str):
            pass

        def copy(k):
            return ''.join(list(k)) if len(k) > 1 else Name(k)

        for name, sig in LAYOUTS.items():
            func = getattr(m, name)
            py, signature = twin(name, sig)
            params = list(signature.parameters.values())
            named = [p.name for p in params if p.kind != p.VAR_POSITIONAL]
            outcome(func, (), {'unknown': 1})       # the parser record is complete from here on
            calls = []
            for n in range(len(params) + 2):
                pos = tuple(range(100, 100 + n))
                for r in range(1, min(len(named), 3) + 1):
                    for names in itertools.permutations(named, r):
                        calls.append((pos, names))
                        calls.append((pos, tuple(copy(k) for k in names)))
                for k in named:
                    calls.append((pos, (k, k)))
            for pos, names in calls:
                vector = pos + tuple(str(k).upper() for k in names)
                kwnames = tuple(names)
                with self.subTest(name=name, nargs=len(pos), kwnames=kwnames,
                                  types=[type(k).__name__ for k in kwnames]):
                    want = outcome(lambda: py.shape(oracle.vectorcall(py.inner, vector, kwnames)),
                                   (), {})
                    self.assertIs(type(kwnames[0]), type(names[0]))
                    self.assertEqual(outcome(oracle.vectorcall, (func, vector, kwnames), {}), want)
            with self.subTest(name=name, keys='not str'):
                with self.assertRaises(TypeError):
                    func(**{1: 2})

    def test_in_order_keywords_borrow(self):
        obj = object()
        before = sys.getrefcount(obj)
        for _ in range(1000):
            m.keywords(a=obj, b=obj)
            m.posonly_keywords_opt(obj, b=obj, c=obj)
            m.keywords_opt_kwonly(obj, b=obj, c=obj, d=obj)
        self.assertEqual(sys.getrefcount(obj), before)
        self.assertEqual(m.posonly_keywords_kwonly_opt(1, b=2, c=3, d=4), (1, 2, 3, 4, None))
        self.assertEqual(m.keywords_opt(1, b=2), (1, 2, None))
        with self.assertRaises(TypeError) as cm:
            m.posonly_keywords(a=1, b=2)
        self.assertEqual(str(cm.exception),
                         "posonly_keywords() takes at least 1 positional argument (0 given)")

    def test_examples(self):
        self.assertEqual(m.posonly_opt_keywords_opt(1, d=4), (1, None, None, 4))
        self.assertEqual(m.vararg(1, 2, 3), (1, (2, 3)))
        self.assertEqual(m.vararg_kwonly_req_opt(1, 2, a=3), ((1, 2), 3, None, None))
        self.assertEqual(m.vararg_with_default(1, b=1), (1, (), True))
        self.assertEqual(str(inspect.signature(m.posonly_keywords_opt_kwonly_opt)),
                         "(a, /, b, c=None, *, d=None, e=None)")
        with self.assertRaises(TypeError) as cm:
            m.keywords(1)
        self.assertEqual(str(cm.exception), "keywords() missing required argument 'b' (pos 2)")
        self.assertEqual(m.null_or_tuple_for_varargs('a'), ('a', (), False))
        self.assertEqual(m.null_or_tuple_for_varargs(name='a'), ('a', (), False))
        self.assertTrue(m.null_or_tuple_for_varargs.__doc__.startswith("See "))
        self.assertNotIn("\n", m.null_or_tuple_for_varargs.__doc__)

    def test_truth_failure_drops_the_tuple(self):
        class Bad:
            def __bool__(self):
                raise ZeroDivisionError
        marker = object()
        before = sys.getrefcount(marker)
        for _ in range(100):
            with self.assertRaises(ZeroDivisionError):
                m.vararg_with_default(1, marker, b=Bad())
            with self.assertRaises(ZeroDivisionError):
                m.null_or_tuple_for_varargs('a', marker, covariant=Bad())
        self.assertEqual(sys.getrefcount(marker), before)

    def test_vararg_references_and_size(self):
        obj = object()
        before = sys.getrefcount(obj)
        for _ in range(1000):
            m.vararg(obj, obj, obj)
            m.posonly_vararg(obj, obj, obj, obj)
        self.assertEqual(sys.getrefcount(obj), before)
        result = m.vararg(*range(10**6))
        self.assertEqual((result[0], len(result[1]), result[1][-1]), (0, 10**6 - 1, 10**6 - 1))

    def test_empty_function(self):
        self.assertIsNone(m.test_empty_function())
        self.assertEqual(m.test_empty_function.__text_signature__, "($module, /)")
        self.assertRaises(TypeError, m.test_empty_function, 1)


class Module(unittest.TestCase):
    def test_contents(self):
        funcs = [k for k, v in vars(m).items() if type(v).__name__ == 'builtin_function_or_method']
        self.assertEqual(len(funcs), 77)
        self.assertEqual(funcs[0], 'test_empty_function')
        self.assertEqual(funcs[-1], 'depr_multi')
        for t in ('TestClass', 'DeprStarNew', 'DeprStarInit', 'DeprStarInitNoInline', 'DeprKwdNew',
                  'DeprKwdInit', 'DeprKwdInitNoInline'):
            cls = getattr(m, t)
            self.assertEqual(cls.__module__ + '.' + cls.__name__, '_signetprobe.' + t)
            self.assertIsNone(cls.__doc__)
            with self.assertRaises(TypeError):
                type('X', (cls,), {})

    def test_defining_class(self):
        t = m.TestClass()
        self.assertIs(t.get_defining_class(), m.TestClass)
        self.assertEqual(t.get_defining_class_arg(1), (m.TestClass, 1))
        self.assertEqual(t.get_defining_class_arg(arg=1), (m.TestClass, 1))
        for args, kwargs in (((1,), {}), ((), {'x': 1})):
            with self.assertRaises(TypeError) as cm:
                t.get_defining_class(*args, **kwargs)
            self.assertEqual(str(cm.exception), "get_defining_class() takes no arguments")
        self.assertRaises(TypeError, t.get_defining_class_arg)
        self.assertRaises(TypeError, t.get_defining_class_arg, 1, arg=1)
        self.assertEqual(m.TestClass.get_defining_class.__text_signature__, "($self, /)")
        self.assertEqual(m.TestClass.get_defining_class_arg.__text_signature__, "($self, /, arg)")


if __name__ == '__main__':
    unittest.main()
