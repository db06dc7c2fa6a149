"""Subinterpreters made by each creation path, code run in them, their refusals, and the
settings they report."""
import os
import threading
import unittest

import support
from common import innerprobe as m

InterpreterError = support.import_built(unittest.TestCase(), "_interpreters").InterpreterError


def in_thread(fn, *args, **kwargs):
    """Runs fn in a fresh threading.Thread and returns its result or raises its exception."""
    out = {}

    def run():
        try:
            out["value"] = fn(*args, **kwargs)
        except BaseException as e:
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class Config:
    def __init__(self, **fields):
        base = dict(use_main_obmalloc=False, allow_fork=False, allow_exec=False,
                    allow_threads=True, allow_daemon_threads=False,
                    check_multi_interp_extensions=True, gil="own")
        base.update(fields)
        self.__dict__.update(base)


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class CreateTest(unittest.TestCase):
    def make(self, *args, **kwargs):
        i = m.create_interpreter(*args, **kwargs)
        self.addCleanup(lambda: m.interpreter_exists(i) and m.destroy_interpreter(i))
        return i

    def test_origins(self):
        ready = {0: False, 2: True, 3: True, 4: True}
        for whence in (0, 2, 3, 4):
            with self.subTest(whence=whence):
                i = in_thread(m.create_interpreter, whence=whence)
                self.assertIsInstance(i, int)
                self.assertTrue(m.interpreter_exists(i))
                if ready[whence]:
                    self.assertEqual(m.exec_interpreter(i, "x = 1"), 0)
                else:
                    with self.assertRaisesRegex(InterpreterError, "interpreter is not ready"):
                        m.exec_interpreter(i, "pass")
                in_thread(m.destroy_interpreter, i)
                self.assertFalse(m.interpreter_exists(i))

    def test_refused_origins_and_configs(self):
        cases = [
            (dict(whence=1), ValueError, "^unsupported whence 1$"),
            (dict(whence=5), ValueError, "^unsupported whence 5$"),
            (dict(whence=9), ValueError, "^unsupported whence 9$"),
            (dict(config={}, whence=0), ValueError, "^got unexpected config$"),
            (dict(config=Config(), whence=2), ValueError, "^got unexpected config$"),
            (dict(config=object()), TypeError, "^bad config <object object"),
            (dict(config=Config(gil="bogus")), ValueError, ""),
        ]
        before = m.next_interpreter_id()
        for kwargs, exc, text in cases:
            with self.subTest(**{k: repr(v) for k, v in kwargs.items()}):
                with self.assertRaisesRegex(exc, text):
                    m.create_interpreter(**kwargs)
        self.assertEqual(m.next_interpreter_id(), before)

    def test_config_objects(self):
        shared = self.make(Config(gil="shared", use_main_obmalloc=True), whence=3)
        self.assertEqual(m.exec_interpreter(
            shared, "import _innerprobe as p; assert not p.get_interp_settings()['own_gil']"), 0)
        own = self.make(Config())
        self.assertEqual(m.exec_interpreter(
            own, "import _innerprobe as p; assert p.get_interp_settings()['own_gil']"), 0)

    def test_default_config_owns_gil(self):
        i = self.make()
        code = ("import _innerprobe as p\n"
                "s = p.get_interp_settings()\n"
                "assert s['own_gil'] is True and isinstance(s['feature_flags'], int)\n")
        self.assertEqual(m.exec_interpreter(i, code), 0)

    def test_many_keep_memory_flat(self):
        # This interpreter build keeps some memory of every ended own-GIL interpreter, so the
        # growth is measured against its own create-and-end pairing: a thread state or an
        # interpreter left behind here shows as growth beyond that.
        def ours(n):
            for _ in range(n):
                m.destroy_interpreter(m.create_interpreter())

        def theirs(n):
            for _ in range(n):
                m.run_in_subinterp_with_config("pass", Config())

        def growth(fn):
            in_thread(fn, 10)
            start = rss_kb()
            in_thread(fn, 100)
            return rss_kb() - start

        ours_kb, theirs_kb = growth(ours), growth(theirs)
        ours_kb2 = growth(ours)
        self.assertLess(min(ours_kb, ours_kb2), theirs_kb * 1.25 + 5_000,
                        f"grew {ours_kb}/{ours_kb2} kB against {theirs_kb} kB")


class ExecTest(unittest.TestCase):
    def setUp(self):
        self.interp = m.create_interpreter()
        self.addCleanup(lambda: m.destroy_interpreter(self.interp))

    def test_result_and_no_escape(self):
        i = self.interp
        self.assertEqual(m.exec_interpreter(i, "pass"), 0)
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        # The traceback is printed in the target interpreter, on its own stderr.
        code = f"import os, sys; sys.stderr = open({w}, 'w', buffering=1, closefd=False)\nraise ValueError('x')"
        self.assertEqual(m.exec_interpreter(i, code), -1)
        os.close(w)
        self.assertIn(b"ValueError: x", os.read(r, 4096))
        self.assertEqual(m.exec_interpreter(i, "pass", main=True), 0)
        self.assertEqual(m.exec_interpreter(i, "raise KeyError", main=True), -1)
        # State persists between runs in one interpreter.
        m.exec_interpreter(i, "kept = 41")
        self.assertEqual(m.exec_interpreter(i, "assert kept == 41"), 0)

    def test_main_refused_while_running(self):
        i = self.interp
        started = threading.Event()
        r, w = os.pipe()  # the target says it runs
        r2, w2 = os.pipe()  # the target is let go
        for fd in (r, w, r2, w2):
            self.addCleanup(os.close, fd)
        t = threading.Thread(target=m.exec_interpreter,
                             args=(i, f"import os\nos.write({w}, b'!')\nos.read({r2}, 1)"),
                             kwargs=dict(main=True))
        t.start()
        try:
            os.read(r, 1)
            with self.assertRaisesRegex(InterpreterError, "running"):
                m.exec_interpreter(i, "pass", main=True)
            with self.assertRaisesRegex(InterpreterError, "^interpreter is running$"):
                m.destroy_interpreter(i)
            # The caller's thread state is back: this thread still runs Python normally.
            self.assertEqual(sum(range(4)), 6)
        finally:
            os.write(w2, b"x")
            t.join()
        self.assertEqual(m.exec_interpreter(i, "pass", main=True), 0)

    def test_getargs_first_used_in_subinterpreter(self):
        code = ("import _innerprobe as p\n"
                "assert p.zq_119213_getargs(spam=1) == 1\n"
                "assert p.zq_119213_getargs() is None\n")
        self.assertEqual(m.exec_interpreter(self.interp, code), 0)
        self.assertEqual(m.zq_119213_getargs(spam=2), 2)
        self.assertEqual(m.zq_119213_getargs(3), 3)
        self.assertIsNone(m.zq_119213_getargs())
        self.assertEqual(m.zq_119213_getargs.__text_signature__, "($module, /, spam=None)")


class RefusalTest(unittest.TestCase):
    def test_refusals(self):
        cases = [
            (lambda: m.destroy_interpreter(0), "^cannot destroy the main interpreter$"),
            (lambda: m.destroy_interpreter(m.unused_interpreter_id()), ""),
            (lambda: m.exec_interpreter(m.unused_interpreter_id(), "pass"), ""),
        ]
        for fn, text in cases:
            with self.assertRaisesRegex(InterpreterError, text):
                fn()

    def test_destroy_current(self):
        i = m.create_interpreter()
        self.addCleanup(m.destroy_interpreter, i)
        code = ("import _innerprobe as p, _interpreters\n"
                "try:\n"
                "    p.destroy_interpreter(_interpreters.get_current()[0])\n"
                "except Exception as e:\n"
                "    assert str(e) == 'cannot destroy the current interpreter', e\n"
                "    assert type(e).__name__ == 'InterpreterError', type(e)\n"
                "else:\n"
                "    raise AssertionError('not refused')\n")
        self.assertEqual(m.exec_interpreter(i, code), 0)

    def test_not_ready(self):
        i = m.create_interpreter(whence=0)
        self.addCleanup(m.destroy_interpreter, i)
        with self.assertRaisesRegex(InterpreterError, "^interpreter is not ready$"):
            m.exec_interpreter(i, "pass")


class RunWithConfigTest(unittest.TestCase):
    def test_both_ways(self):
        for xi in (False, True):
            with self.subTest(xi=xi):
                before = m.next_interpreter_id()
                self.assertEqual(m.run_in_subinterp_with_config(
                    "import _innerprobe as p; assert p.get_interp_settings()['own_gil']",
                    Config(), xi=xi), 0)
                self.assertEqual(m.run_in_subinterp_with_config("raise OSError", Config(), xi=xi),
                                 -1)
                self.assertEqual(m.run_in_subinterp_with_config(
                    "import _innerprobe as p; assert not p.get_interp_settings()['own_gil']",
                    Config(gil="shared", use_main_obmalloc=True), xi=xi), 0)
                # Each run ends its interpreter.
                after = m.next_interpreter_id()
                for n in range(before, after):
                    self.assertFalse(m.interpreter_exists(n))

    def test_bad_config(self):
        for config in (None, object()):
            with self.assertRaisesRegex(TypeError, "^bad config "):
                m.run_in_subinterp_with_config("pass", config)
        with self.assertRaisesRegex(InterpreterError, "^sub-interpreter creation failed$") as cm:
            m.run_in_subinterp_with_config("pass", Config(check_multi_interp_extensions=False))
        self.assertIsNotNone(cm.exception.__context__)


class SettingsTest(unittest.TestCase):
    def test_settings(self):
        main = m.get_interp_settings(0)
        self.assertEqual(m.get_interp_settings(), main)
        self.assertEqual(set(main), {"feature_flags", "own_gil"})
        self.assertIs(main["own_gil"], True)  # the main interpreter made its GIL itself
        self.assertGreater(main["feature_flags"], 0)
        for n in (1, 7):
            with self.assertRaisesRegex(NotImplementedError, f"^{n}$"):
                m.get_interp_settings(n)


if __name__ == "__main__":
    unittest.main()
