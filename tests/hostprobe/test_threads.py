"""_hostprobe's thread-state, GIL, pending-call, TSS and subinterpreter probes: calls from C
threads, the one-at-a-time records, the pending-call queue's limit, and the fatal-error provoker
(in children)."""
import sys
import threading
import time
import unittest

import support
from common import hostprobe as h, run_rows

# Registers ten exit callbacks on a subinterpreter and counts how many run when it ends: the
# interpreter's own answer, against which test_atexit is judged.
ATEXIT_ORACLE = r"""
#include <Python.h>
#include <stdio.h>

static int called;
static void on_exit_cb(void *data) { (void)data; called++; }

int main(int argc, char **argv) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    config.module_search_paths_set = 1;
    for (int i = 1; i < argc; i++) {
        wchar_t *w = Py_DecodeLocale(argv[i], NULL);
        PyWideStringList_Append(&config.module_search_paths, w);
        PyMem_RawFree(w);
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
    PyThreadState *main_state = PyThreadState_Swap(NULL);
    PyThreadState *sub = Py_NewInterpreter();
    if (!sub)
        return 2;
    for (int i = 0; i < 10; i++)
        if (PyUnstable_AtExit(sub->interp, on_exit_cb, NULL) < 0)
            return 3;
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_state);
    printf("%d\n", called);
    return Py_FinalizeEx() < 0 ? 4 : 0;
}
"""


def interpreter_paths():
    with open(sys.executable + "._pth") as f:
        return [line.strip() for line in f if line.strip()]


class ThreadStateTest(unittest.TestCase):
    def test_calls_from_started_threads_and_the_caller(self):
        seen = []
        self.assertIsNone(h._test_thread_state(lambda: seen.append(threading.get_ident())))
        self.assertEqual((len(seen), seen.count(threading.get_ident())), (5, 3))

    def test_errors(self):
        with self.assertRaisesRegex(TypeError, r"^'int' object is not callable$"):
            h._test_thread_state(1)
        with self.assertRaisesRegex(TypeError, "test_thread_state"):
            h._test_thread_state()
        calls = []

        def fails():
            calls.append(threading.get_ident())
            raise KeyError("first")

        # The caller's own failed call is reported; every call is still made.
        with self.assertRaisesRegex(KeyError, "first"):
            h._test_thread_state(fails)
        self.assertEqual(len(calls), 5)
        self.assertIsNone(h._test_thread_state(lambda: None))

    def test_gilstate_ensure_release(self):
        self.assertIsNone(h.gilstate_ensure_release())
        out = []
        t = threading.Thread(target=lambda: out.append(h.gilstate_ensure_release()))
        t.start()
        t.join()
        self.assertEqual(out, [None])

    def test_pthread_waiter_one_at_a_time(self):
        for _ in range(3):
            self.assertIsNone(h._spawn_pthread_waiter())
            with self.assertRaisesRegex(RuntimeError, "^thread already running$"):
                h._spawn_pthread_waiter()
            self.assertIsNone(h._end_spawned_pthread())
            with self.assertRaisesRegex(RuntimeError, r"^call _spawn_pthread_waiter 1st$"):
                h._end_spawned_pthread()

    def test_waiter_ended_at_once_races_no_free(self):
        # The waiter frees its own lock: ending it right after starting, many times over,
        # leaves nothing for either side to touch twice (the sanitizer run watches this).
        for _ in range(200):
            h._spawn_pthread_waiter()
            h._end_spawned_pthread()


class TemporaryThreadTest(unittest.TestCase):
    def test_runs_on_another_thread_and_waits(self):
        got = []
        self.assertIsNone(h.call_in_temporary_c_thread(
            lambda: got.append(threading.get_ident())))
        self.assertEqual(len(got), 1)
        self.assertNotEqual(got[0], threading.get_ident())

    def test_second_call_while_one_is_pending(self):
        release = threading.Event()
        self.assertIsNone(h.call_in_temporary_c_thread(lambda: release.wait(10), 0))
        try:
            with self.assertRaisesRegex(RuntimeError, "^a temporary C thread is still pending$"):
                h.call_in_temporary_c_thread(lambda: None, 0)
            with self.assertRaisesRegex(RuntimeError, "still pending"):
                h.call_in_temporary_c_thread(lambda: None)
        finally:
            release.set()
            self.assertIsNone(h.join_temporary_c_thread())
        self.assertIsNone(h.join_temporary_c_thread())  # nothing pending: at once
        self.assertIsNone(h.call_in_temporary_c_thread(lambda: None))

    def test_callback_references_are_dropped(self):
        cb = lambda: None  # noqa: E731
        before = sys.getrefcount(cb)
        h.call_in_temporary_c_thread(cb)
        h.call_in_temporary_c_thread(cb, 0)
        h.join_temporary_c_thread()
        self.assertEqual(sys.getrefcount(cb), before)

    def test_raising_callback_is_printed(self):
        done = support.run_python(
            "import _hostprobe as h\n"
            "def cb(): raise ValueError('from the C thread')\n"
            "print(h.call_in_temporary_c_thread(cb))\n")
        self.assertEqual((done.returncode, done.stdout), (0, "None\n"), done.stderr)
        self.assertIn("ValueError: from the C thread", done.stderr)

    def test_argument_errors_name_no_function(self):
        with self.assertRaises(TypeError) as cm:
            h.call_in_temporary_c_thread()
        self.assertNotIn("call_in_temporary_c_thread", str(cm.exception))
        with self.assertRaises(TypeError):
            h.call_in_temporary_c_thread(len, "x")


PENDING = """
import sys, threading, time, _hostprobe as h
n = [0]
def cb(): n[0] += 1
"""


class PendingCallTest(unittest.TestCase):
    def run_fresh(self, code):
        done = support.run_python(PENDING + code, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.split()

    def test_queue_limit_without_retry(self):
        self.assertEqual(self.run_fresh(
            "print(h._pending_threadfunc(cb, 100)); time.sleep(0.05); print(n[0])\n"
            "print(h._pending_threadfunc(cb, 0), sys.getrefcount(cb))\n"
            "print(h._pending_threadfunc(cb))\n"
            "time.sleep(0.05); print(n[0], sys.getrefcount(cb))\n"),
            ["32", "32", "0", "2", "1", "33", "2"])

    def test_ensure_added_on_the_main_thread(self):
        # The main thread runs the full queue in place instead of spinning on it.
        for blocking in (True, False):
            with self.subTest(blocking=blocking):
                self.assertEqual(self.run_fresh(
                    f"print(h._pending_threadfunc(cb, 100, blocking={blocking}, "
                    "ensure_added=True))\ntime.sleep(0.05); print(n[0], sys.getrefcount(cb))\n"),
                    ["100", "100", "2"])

    def test_ensure_added_from_another_thread(self):
        self.assertEqual(self.run_fresh(
            "out = []\n"
            "t = threading.Thread(target=lambda: out.append(h._pending_threadfunc(\n"
            "    cb, 100, ensure_added=True)))\n"
            "t.start()\n"
            "while t.is_alive(): time.sleep(0.001)\n"
            "time.sleep(0.05); print(out[0], n[0])\n"), ["100", "100"])

    def test_stalled_queue_gives_up(self):
        # The adder is a temporary C thread; the main thread waits for it in C with the GIL
        # released and so runs no pending call meanwhile.
        started = time.monotonic()
        self.assertEqual(self.run_fresh(
            "out = []\n"
            "def adder():\n"
            "    try: h._pending_threadfunc(cb, 40, ensure_added=True)\n"
            "    except RuntimeError as e: out.append(str(e))\n"
            "h.call_in_temporary_c_thread(adder)\n"
            "print(repr(out[0])); time.sleep(0.05); print(n[0], sys.getrefcount(cb))\n"),
            ["'pending-call", "queue", "stayed", "full'", "32", "2"])
        self.assertGreater(time.monotonic() - started, 9)

    def test_raising_pending_call_stops_the_retry(self):
        self.assertEqual(self.run_fresh(
            "calls = []\n"
            "def bad():\n"
            "    calls.append(1)\n"
            "    if len(calls) == 1: raise KeyError('pending')\n"
            "try: h._pending_threadfunc(bad, 100, blocking=True, ensure_added=True)\n"
            "except KeyError as e: print('KeyError')\n"
            "time.sleep(0.05); print(len(calls), sys.getrefcount(bad))\n"), ["KeyError", "32", "2"])

    def test_count_out_of_range(self):
        # Refused before anything is queued or referenced; a count far past the queue's size
        # takes references only for the calls the queue accepted.
        self.assertEqual(self.run_fresh(
            "for num in (-1, -2**63, 2**32, 2**64):\n"
            "    try: h._pending_threadfunc(cb, num)\n"
            "    except (ValueError, OverflowError) as e: print(type(e).__name__)\n"
            "print(sys.getrefcount(cb), h._pending_threadfunc(cb, 2**32 - 1))\n"
            "time.sleep(0.05); print(n[0], sys.getrefcount(cb))\n"),
            ["ValueError", "ValueError", "OverflowError", "OverflowError", "2", "32", "32", "2"])

    def test_argument_forms(self):
        with self.assertRaisesRegex(TypeError, "_pending_threadfunc"):
            h._pending_threadfunc(len, 1, True)
        with self.assertRaisesRegex(TypeError, "_pending_threadfunc"):
            h._pending_threadfunc()


class SubinterpreterTest(unittest.TestCase):
    def test_run_in_subinterp(self):
        done = support.run_python(
            "import _hostprobe as h, threading\n"
            "print(h.run_in_subinterp('x = 1'), h.run_in_subinterp('1/0'))\n"
            "print(h.run_in_subinterp('print(\"sub\")'))\n"
            "print(threading.current_thread() is threading.main_thread())\n")
        self.assertEqual(done.stdout.split(), ["0", "-1", "sub", "0", "True"], done.stderr)
        self.assertIn("ZeroDivisionError", done.stderr)
        with self.assertRaisesRegex(TypeError, "run_in_subinterp"):
            h.run_in_subinterp(b"x = 1")
        with self.assertRaises(ValueError):
            h.run_in_subinterp("x\0= 1")

    def test_self_tests_return_none(self):
        rows = [(name, f"h.{name}()") for name in (
            "test_current_tstate_matches", "test_tstate_capi", "test_pythread_tss_key_state",
            "gilstate_ensure_release", "tracemalloc_track_race")]
        rows.append(("tss_with_args", "h.test_pythread_tss_key_state(1, 2)"))
        rows.append(("tracing_after", "__import__('tracemalloc').is_tracing()"))
        out = run_rows(self, rows)
        for label, _ in rows[:-1]:
            self.assertEqual(out[label], ("VALUE", "None"), label)
        self.assertEqual(out["tracing_after"], ("VALUE", "False"))

    def test_atexit_callbacks_as_the_interpreter_runs_them(self):
        program = support.build_program("hostprobe-atexit", ATEXIT_ORACLE, embed=True)
        count = support.run_program(program, *interpreter_paths()).strip()
        done = support.run_python(
            "import _hostprobe as h\n"
            "try: print(h.test_atexit())\n"
            "except RuntimeError as e: print('RuntimeError', e)\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The interpreter's own count decides: all ten callbacks run, or the test says so.
        expected = "None" if count == "10" else "RuntimeError atexit callback not called"
        self.assertEqual(done.stdout.strip(), expected, f"the interpreter ran {count} of 10")

    def test_crash_no_current_thread(self):
        done = support.run_python("import _hostprobe as h\nh.crash_no_current_thread()\n")
        self.assertEqual(done.returncode, -6)
        self.assertIn("Fatal Python error: PyThreadState_Get: the function must be called with "
                      "the GIL held", done.stderr)


if __name__ == "__main__":
    unittest.main()
