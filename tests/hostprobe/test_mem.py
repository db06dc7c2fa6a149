"""The allocator part: recording hooks, zero sizes, failure injection (also over a whole import of
the module), tracemalloc tracking, and the triggers of the debug hooks' checks.  Hooks change
only in child interpreters."""
import signal
import textwrap
import unittest

import support
from common import hostprobe as h

DEBUG_NEEDED = "needs the debug memory hooks (PYTHONMALLOC=debug)"
TRIGGERS = {
    "pymem_api_misuse": "bad ID: Allocated using API 'm', verified using API 'r'",
    "pymem_buffer_overflow": "bad trailing pad byte",
    "pymem_malloc_without_gil": "Python memory allocator called without holding the GIL",
    "pyobject_malloc_without_gil": "Python memory allocator called without holding the GIL",
}


def child(code, env=None):
    return support.run_python(textwrap.dedent(code), env=env)


class AllocatorTest(unittest.TestCase):
    def test_self_tests_and_constants(self):
        self.assertIs(h.WITH_PYMALLOC, True)
        self.assertIs(h.WITH_MIMALLOC, True)
        self.assertEqual(h.remove_mem_hooks.__doc__, "Remove memory hooks.")
        self.assertEqual(h.set_nomemory.__doc__, "set_nomemory(start:int, stop:int = 0)")
        # The recording tests install their hooks for one call; a hook left behind would point
        # at a dead stack record and the next requests would crash.
        done = child("""
            import _hostprobe as h
            names = ("test_pymem_alloc0", "test_pymem_setallocators",
                     "test_pymem_setrawallocators", "test_pyobject_setallocators",
                     "test_pyobject_new")
            results = set()
            for _ in range(50):
                results |= {getattr(h, name)() for name in names}
            print(results, len([str(i) for i in range(10000)]))
        """)
        self.assertEqual((done.returncode, done.stdout.split()), (0, ["{None}", "10000"]),
                         done.stderr)


class FailureInjectionTest(unittest.TestCase):
    def test_windows(self):
        done = child("""
            import _hostprobe as h
            def attempt():
                try:
                    x = [0] * 1000
                    h.remove_mem_hooks()
                    return "ok"
                except MemoryError:
                    h.remove_mem_hooks()
                    return "MemoryError"
            h.remove_mem_hooks()               # without hooks: nothing to do
            h.set_nomemory(0)
            r0 = attempt()
            after = len([0] * 1000)
            h.set_nomemory(1, 1)               # an empty window fails nothing
            r1 = attempt()
            h.set_nomemory(0, 1)               # only the first request fails
            r2 = attempt()
            h.set_nomemory(0, -5)              # a negative stop: no upper end
            r3 = attempt()
            h.remove_mem_hooks(); h.remove_mem_hooks()
            print(r0, after, r1, r2, r3)
        """)
        self.assertEqual(done.stdout.split(), ["MemoryError", "1000", "ok", "MemoryError",
                                               "MemoryError"], done.stderr)

    def test_self_tests_under_memory_failure(self):
        # Each allocation in turn fails: the self-test reports an error, never a failed check.
        # (One of the type-creation calls fails without an exception: SystemError says so.)
        for name in ("test_tstate_capi", "test_get_type_dict"):
            with self.subTest(name):
                done = support.run_python(
                    "import _hostprobe as h\n"
                    "for k in range(8):\n"
                    "    h.set_nomemory(k, k + 1)\n"
                    f"    try: h.{name}()\n"
                    "    except (MemoryError, SystemError): pass\n"
                    "    h.remove_mem_hooks()\n"
                    "print('done')\n")
                self.assertEqual((done.returncode, done.stdout), (0, "done\n"), done.stderr)

    def test_parse_errors_leave_no_hooks(self):
        for args in [(), ("x",), (1, "y"), (1, 2, 3), (2**40,)]:
            with self.subTest(args=args), self.assertRaises((TypeError, OverflowError)):
                h.set_nomemory(*args)
        self.assertEqual(len([0] * 1000), 1000)

    def test_import_under_every_failure(self):
        # The single-phase import runs again under each window start until one gets through.
        done = child("""
            import _imp, importlib.util, _hostprobe as h
            spec = importlib.util.find_spec("_hostprobe")
            outcomes = {}
            for n in range(100000):
                try:
                    h.set_nomemory(n)
                    m = _imp.create_dynamic(spec)
                    h.remove_mem_hooks()
                    outcome = "module"
                except MemoryError:
                    h.remove_mem_hooks()
                    outcome = "MemoryError"
                finally:
                    h.remove_mem_hooks()
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                if outcome == "module":
                    break
            print(n, outcomes.get("MemoryError", 0), type(m).__name__, m.the_number_three)
        """)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        n, failures, kind, three = done.stdout.split()
        self.assertEqual((kind, three), ("module", "3"))
        self.assertGreater(int(n), 100)
        self.assertEqual(int(failures), int(n))


class TracemallocTest(unittest.TestCase):
    def test_track_and_untrack(self):
        # Tracing installs allocator hooks: a child does it.
        done = child("""
            import tracemalloc, _hostprobe as h
            def domain5():
                snap = tracemalloc.take_snapshot()
                return [t.size for t in
                        snap.filter_traces([tracemalloc.DomainFilter(True, 5)]).traces]
            def attempt(f, *args):
                try:
                    return f(*args)
                except RuntimeError as e:
                    return str(e)
            print(attempt(h.tracemalloc_track, 5, 0x1000, 10))
            print(attempt(h.tracemalloc_untrack, 5, 0x1000))
            tracemalloc.start()
            try:
                print(h.tracemalloc_track(5, 0x1000, 10), h.tracemalloc_track(5, 0x1000, 10, 1))
                print(domain5())
                print(h.tracemalloc_untrack(5, 0x1000, 1), domain5(),
                      h.tracemalloc_untrack(5, 0x1000))
            finally:
                tracemalloc.stop()
        """)
        self.assertEqual(done.stdout.splitlines(),
                         ["PyTraceMalloc_Track error", "PyTraceMalloc_Untrack error",
                          "None None", "[10]", "None [] None"], done.stderr)

    def test_argument_errors(self):
        for args in [(5, "p", 1), (5, 2**70, 1), (5, 0, "n"), (5,)]:
            with self.subTest(args=args), self.assertRaises((TypeError, OverflowError)):
                h.tracemalloc_track(*args)


class DebugTriggerTest(unittest.TestCase):
    def test_refused_without_debug_hooks(self):
        for name in TRIGGERS:
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as cm:
                    getattr(h, name)()
                self.assertEqual(str(cm.exception), DEBUG_NEEDED)

    def test_refused_under_failure_injection_hooks(self):
        # The injection hooks hide the debug hooks' name: the triggers must not act then.
        done = child("""
            import _hostprobe as h
            h.set_nomemory(1000000)
            try:
                h.pymem_buffer_overflow()
            except RuntimeError as e:
                print(e)
            finally:
                h.remove_mem_hooks()
        """, env={"PYTHONMALLOC": "debug"})
        self.assertEqual(done.stdout.strip(), DEBUG_NEEDED, done.stderr)

    def test_each_trigger_fires_under_debug_hooks(self):
        for name, report in TRIGGERS.items():
            with self.subTest(name=name):
                done = child(f"import _hostprobe as h; h.{name}()",
                             env={"PYTHONMALLOC": "debug"})
                self.assertEqual(done.returncode, -signal.SIGABRT, done.stderr)
                self.assertIn(report, done.stderr)


if __name__ == "__main__":
    unittest.main()
