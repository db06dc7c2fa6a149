"""_interpreters: creating, listing, configuring, reference-counting and destroying
interpreters, in this process and in interpreters made through the C API."""
import unittest

import support
from common import run

I = support.import_built(unittest.TestCase(), "_interpreters")


class LifecycleTest(unittest.TestCase):
    def test_first_session(self):
        out = run(self, """
            import _interpreters as I
            i = I.create(); print(i, I.whence(i), I.get_main(), I.list_all())
            s = I.exec(i, 'raise ValueError(7)'); print(s.type.__name__, s.msg, s.formatted)
            c = I.new_config('legacy', allow_fork=False); print(c.allow_fork, c.allow_exec, c.gil)
            print(I.get_config(i).gil, I.is_shareable(object()), I.is_shareable(memoryview(b'')))
            I.destroy(i); print(I.list_all())
            """)
        self.assertEqual(out.splitlines(), [
            "1 5 (0, 1) [(0, 1), (1, 5)]", "ValueError 7 ValueError: 7", "False True shared",
            "own False True", "[(0, 1)]"])

    def test_named_configs(self):
        fields = ("use_main_obmalloc", "allow_fork", "allow_exec", "allow_threads",
                  "allow_daemon_threads", "check_multi_interp_extensions", "gil")
        isolated = (False, False, False, True, False, True, "own")
        table = {"isolated": isolated, "default": isolated, "": isolated,
                 "legacy": (True, True, True, True, True, False, "shared"),
                 "empty": (False, False, False, False, False, False, "default")}
        for name, values in table.items():
            with self.subTest(name=name):
                c = I.new_config(name)
                self.assertEqual(tuple(getattr(c, f) for f in fields), values)
        self.assertEqual(vars(I.new_config()), vars(I.new_config("isolated")))
        c = I.new_config("legacy", allow_fork=False, gil="own")
        self.assertEqual((c.allow_fork, c.allow_exec, c.gil), (False, True, "own"))
        for config in (None, "default", I.new_config(), "legacy", I.new_config("legacy")):
            with self.subTest(config=config):
                i = I.create(config)
                try:
                    expected = config if not isinstance(config, (str, type(None))) else \
                        I.new_config(config or "isolated")
                    self.assertEqual(vars(I.get_config(i)), vars(expected))
                finally:
                    I.destroy(i)
        self.assertEqual(vars(I.get_config(None)), vars(I.get_config(0)))

    def test_bad_configs(self):
        table = [
            (lambda: I.new_config("nope"), ValueError, "unsupported config name 'nope'"),
            (lambda: I.create("nope"), ValueError, "unsupported config name 'nope'"),
            (lambda: I.create(42), TypeError, "bad config 42"),
            (lambda: I.new_config("a\0b"), ValueError, None),
            (lambda: I.new_config(1), TypeError, None),
            (lambda: I.new_config("isolated", "x"), TypeError, None),
            (lambda: I.new_config(nosuchfield=1), ValueError, None),
        ]
        for call, exc, text in table:
            with self.subTest(text=text, exc=exc):
                with self.assertRaises(exc) as cm:
                    call()
                if text:
                    self.assertEqual(str(cm.exception), text)
        self.assertEqual(I.list_all(), [(0, 1)])

    def test_list_all_in_creation_order_and_whence(self):
        made = [I.create() for _ in range(3)]
        try:
            self.assertEqual(I.list_all(), [(0, 1)] + [(i, 5) for i in made])
            self.assertEqual(I.list_all(require_ready=True), I.list_all())
            self.assertEqual([I.whence(i) for i in made], [I.WHENCE_STDLIB] * 3)
            self.assertEqual(I.get_current(), (0, I.WHENCE_RUNTIME))
            self.assertEqual((I.WHENCE_UNKNOWN, I.WHENCE_RUNTIME, I.WHENCE_LEGACY_CAPI,
                              I.WHENCE_CAPI, I.WHENCE_XI, I.WHENCE_STDLIB), tuple(range(6)))
        finally:
            for i in made:
                I.destroy(i)
        self.assertEqual(I.list_all(), [(0, 1)])

    def test_restrict_and_main(self):
        self.assertTrue(I.is_running(0))
        ops = {"destroy": lambda: I.destroy(0, restrict=True),
               "check if running for": lambda: I.is_running(0, restrict=True),
               "get the config of": lambda: I.get_config(0, restrict=True),
               "incref": lambda: I.incref(0, restrict=True),
               "decref": lambda: I.decref(0, restrict=True),
               "exec code for": lambda: I.exec(0, "pass", restrict=True),
               "make a call in": lambda: I.call(0, lambda: None, restrict=True),
               "run a string in": lambda: I.run_string(0, "pass", restrict=True),
               "run a function in": lambda: I.run_func(0, lambda: None, restrict=True),
               "update __main__ for": lambda: I.set___main___attrs(0, {"a": 1}, restrict=True)}
        for op, call in ops.items():
            with self.subTest(op=op):
                with self.assertRaises(I.InterpreterError) as cm:
                    call()
                self.assertEqual(str(cm.exception), f"cannot {op} unrecognized interpreter 0")
        with self.assertRaisesRegex(I.InterpreterError, "^cannot get the config of "
                                    "unrecognized current interpreter$"):
            I.get_config(None, restrict=True)
        i = I.create()
        try:
            I.exec(i, "import _interpreters as I\ntry: I.destroy(0)\n"
                      "except I.InterpreterError as e: raise Exception(str(e))")
            self.assertEqual(I.exec(i, "import _interpreters as I\ntry: I.destroy(0)\n"
                                       "except I.InterpreterError as e: raise Exception(str(e))"
                                    ).msg, "interpreter running")
            self.assertIsNone(I.exec(i, "pass", restrict=True))
            self.assertFalse(I.is_running(i, restrict=True))
        finally:
            I.destroy(i, restrict=True)
        for call in (lambda: I.destroy(i), lambda: I.whence(i), lambda: I.exec(i, "pass")):
            with self.subTest(call=call):
                with self.assertRaises(I.InterpreterNotFoundError) as cm:
                    call()
                self.assertEqual(str(cm.exception), f"unrecognized interpreter ID {i}")

    def test_reference_counted_interpreters(self):
        i = I.create(reqrefs=True)
        I.incref(i)
        self.assertIn((i, 5), I.list_all())
        I.decref(i)
        self.assertNotIn((i, 5), I.list_all())
        j = I.create()
        I.incref(j, implieslink=True)
        I.decref(j)
        self.assertEqual(I.list_all(), [(0, 1)])
        # a decref without a reference held is refused (the runtime would count below zero,
        # or crash for an interpreter whose id was never referenced)
        k = I.create()
        try:
            for target in (0, k):
                with self.subTest(target=target):
                    with self.assertRaises(I.InterpreterError) as cm:
                        I.decref(target)
                    self.assertEqual(str(cm.exception),
                                     f"cannot decref interpreter {target} (no references held)")
            I.incref(k)
            I.decref(k)
            self.assertIn((k, 5), I.list_all())
        finally:
            I.destroy(k)

    def test_keyword_calls_first_made_in_a_destroyed_interpreter(self):
        # The parsers' keyword records are completed by their first call; when that call is
        # made in an interpreter that then goes, later calls must not see its objects.
        out = run(self, """
            import _interpreters as I, gc
            i = I.create()
            I.exec(i, '''if 1:
                import _interpreters as I
                j = I.create(config=None, reqrefs=False)
                I.exec(id=j, code="pass", shared={}, restrict=True)
                I.is_running(j, restrict=False); I.get_config(j, restrict=False)
                I.list_all(require_ready=True); I.destroy(j, restrict=True)
                ''')
            I.destroy(i)
            gc.collect()
            for _ in range(3):
                j = I.create(config=None, reqrefs=False)
                I.exec(id=j, code="pass", shared={}, restrict=True)
                print(I.is_running(j, restrict=False), I.get_config(j, restrict=False).gil,
                      I.list_all(require_ready=True), I.destroy(j, restrict=True))
            """)
        self.assertEqual(out.splitlines(), ["False own [(0, 1), (%d, 5)] None" % k
                                            for k in (3, 4, 5)])

    def test_package_root(self):
        out = run(self, """
            import sys, interpreters as P
            print(P.UNBOUND_REMOVE, P.UNBOUND_RAISE, P.UNBOUND_MARK, repr(P.SENDER_GONE))
            print(issubclass(P.SenderGoneError, RuntimeError))
            print(sorted(m for m in sys.modules if m in ("_interpreters", "_conduits", "_mailslots")))
            # The interpreter's classes, under the names they show.
            from interpreters import InterpreterError, InterpreterNotFoundError, NotShareableError
            import _interpreters as I
            for cls in (InterpreterError, InterpreterNotFoundError, NotShareableError):
                print(f"{cls.__module__}.{cls.__qualname__}", cls is getattr(I, cls.__name__))
            try:
                P.Missing
            except AttributeError as e:
                print(e)
            """)
        self.assertEqual(out.splitlines(), [
            "1 2 3 SENDER_GONE", "True", "[]", "interpreters.InterpreterError True",
            "interpreters.InterpreterNotFoundError True", "interpreters.NotShareableError True",
            "module 'interpreters' has no attribute 'Missing'"])


class CApiInterpretersTest(unittest.TestCase):
    def test_in_two_capi_interpreters_at_once(self):
        out = support.run_subinterpreters("""
import _interpreters as I
me = I.get_current()
assert me[1] == I.WHENCE_CAPI == 3, me
try:
    I.is_running(me[0], restrict=True)
except I.InterpreterError as e:
    assert str(e) == f"cannot check if running for unrecognized interpreter {me[0]}", e
else:
    raise AssertionError("restrict accepted a C-API interpreter")
for _ in range(5):
    i = I.create()
    assert I.exec(i, "x = 6 * 7", shared={"n": interp_index}) is None
    s = I.exec(i, "raise KeyError(x + n)", shared={"n": interp_index})
    assert s.type.__name__ == "KeyError" and s.msg == str(42 + interp_index), s
    I.destroy(i)
    assert (i, 5) not in I.list_all()
print("done", interp_index)
""", threads=2)
        self.assertEqual(sorted(out.splitlines()), ["done 0", "done 1"])


if __name__ == "__main__":
    unittest.main()
