"""resource: limits against procfs, prlimit(1) and a C program; usage; errors; audit events."""
import os
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import support

r = support.import_built(unittest.TestCase(), "resource")

LIMIT_NAMES = ["CPU", "FSIZE", "DATA", "STACK", "CORE", "NOFILE", "OFILE", "AS", "RSS", "NPROC",
               "MEMLOCK", "MSGQUEUE", "NICE", "RTPRIO", "RTTIME", "SIGPENDING"]
CONSTANTS = ["RLIMIT_" + n for n in LIMIT_NAMES] + ["RUSAGE_SELF", "RUSAGE_CHILDREN",
                                                    "RUSAGE_THREAD"]

# valgrind keeps descriptors of its own and answers getrlimit(RLIMIT_NOFILE) with fewer
UNDER_VALGRIND = "vgpreload" in os.environ.get("LD_PRELOAD", "")

ORACLE = r"""
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>
#define SHOW(name) printf(#name " %lld\n", (long long)(name))
int main(void) {
    SHOW(RLIMIT_CPU); SHOW(RLIMIT_FSIZE); SHOW(RLIMIT_DATA); SHOW(RLIMIT_STACK);
    SHOW(RLIMIT_CORE); SHOW(RLIMIT_NOFILE); SHOW(RLIMIT_OFILE); SHOW(RLIMIT_AS);
    SHOW(RLIMIT_RSS); SHOW(RLIMIT_NPROC); SHOW(RLIMIT_MEMLOCK); SHOW(RLIMIT_MSGQUEUE);
    SHOW(RLIMIT_NICE); SHOW(RLIMIT_RTPRIO); SHOW(RLIMIT_RTTIME); SHOW(RLIMIT_SIGPENDING);
    SHOW(RUSAGE_SELF); SHOW(RUSAGE_CHILDREN); SHOW(RUSAGE_THREAD);
    printf("RLIM_INFINITY %lld\n", (long long)(rlim_t)RLIM_INFINITY);
    printf("RLIM_NLIMITS %d\n", RLIM_NLIMITS);
    printf("pagesize %d\n", getpagesize());
    return 0;
}
"""


def c_values():
    program = support.build_program("resource_constants", ORACLE)
    out = support.run_program(program)
    return {name: int(value) for name, value in (line.split() for line in out.splitlines())}


def proc_limits(pid="self"):
    """The procfs limits table: one (soft, hard) per resource number, 'unlimited' as -1."""
    with open(f"/proc/{pid}/limits") as f:
        rows = f.read().splitlines()[1:]
    out = []
    for row in rows:
        soft, hard = row[26:47].strip(), row[47:68].strip()
        out.append(tuple(-1 if v == "unlimited" else int(v) for v in (soft, hard)))
    return out


def tool_limits(pid, option):
    out = support.cli("prlimit", "--pid", str(pid), option, "--raw", "--noheadings",
                      "-o", "SOFT,HARD", text=True)
    return tuple(-1 if v == "unlimited" else int(v) for v in out.split())


def busy(seconds):
    """Spends `seconds` of CPU time, nearly all of it in user mode."""
    end = time.process_time() + seconds
    while time.process_time() < end:
        sum(range(20000))


class Limits(unittest.TestCase):
    def test_constants_match_the_c_library(self):
        want = c_values()
        for name in CONSTANTS + ["RLIM_INFINITY"]:
            with self.subTest(name):
                self.assertEqual(getattr(r, name), want[name])
        self.assertEqual(r.RLIM_INFINITY, -1)
        self.assertEqual(r.getpagesize(), want["pagesize"])
        self.assertEqual(r.getpagesize(), os.sysconf("SC_PAGESIZE"))
        self.assertIs(r.error, OSError)
        names = [k for k in vars(r) if not k.startswith("__")]
        self.assertEqual(names[names.index("error"):],
                         ["error", "struct_rusage"] + CONSTANTS + ["RLIM_INFINITY"])
        self.assertEqual(want["RLIM_NLIMITS"], 16)

    def test_getrlimit_matches_procfs(self):
        table = proc_limits()
        for name in LIMIT_NAMES:
            if UNDER_VALGRIND and name in ("NOFILE", "OFILE"):
                continue
            with self.subTest(name):
                c = getattr(r, "RLIMIT_" + name)
                self.assertEqual(r.getrlimit(c), table[c])
                self.assertIsInstance(r.getrlimit(c)[0], int)

    def test_prlimit_reads_and_sets_another_process(self):
        before = r.getrlimit(r.RLIMIT_CORE)
        self.assertEqual(r.prlimit(0, r.RLIMIT_CORE), before)
        self.assertEqual(r.prlimit(0, r.RLIMIT_CORE, None), before)
        self.assertEqual(r.getrlimit(r.RLIMIT_CORE), before)
        # without the sanitizer runtime, which lowers its process's core-file limit as it starts
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        child = subprocess.Popen(["sleep", "30"], env=env)
        try:
            old = tool_limits(child.pid, "--core")
            self.assertEqual(r.prlimit(child.pid, r.RLIMIT_CORE), old)
            self.assertEqual(r.prlimit(child.pid, r.RLIMIT_CORE, (1234, 5678)), old)
            self.assertEqual(tool_limits(child.pid, "--core"), (1234, 5678))
            self.assertEqual(proc_limits(child.pid)[r.RLIMIT_CORE], (1234, 5678))
            # any iterable of two ints
            self.assertEqual(r.prlimit(child.pid, r.RLIMIT_CORE, iter([5, 5000])), (1234, 5678))
            self.assertEqual(tool_limits(child.pid, "--core"), (5, 5000))
        finally:
            child.kill()
            child.wait()
        self.assertEqual(r.getrlimit(r.RLIMIT_CORE), before)

    def test_setrlimit_is_seen_by_the_tool(self):
        soft, hard = before = r.getrlimit(r.RLIMIT_CORE)
        try:
            self.assertIsNone(r.setrlimit(r.RLIMIT_CORE, [0, hard]))
            self.assertEqual(tool_limits(os.getpid(), "--core"), (0, hard))
            r.setrlimit(r.RLIMIT_CORE, (4096, hard))
            self.assertEqual(tool_limits(os.getpid(), "--core"), (4096, hard))
            self.assertEqual(r.getrlimit(r.RLIMIT_CORE), (4096, hard))
        finally:
            r.setrlimit(r.RLIMIT_CORE, before)
        self.assertEqual(r.getrlimit(r.RLIMIT_CORE), before)

    def test_errors(self):
        soft, hard = r.getrlimit(r.RLIMIT_NOFILE)
        core = r.getrlimit(r.RLIMIT_CORE)
        cases = [
            (r.getrlimit, (16,), ValueError, "invalid resource specified"),
            (r.getrlimit, (-1,), ValueError, "invalid resource specified"),
            (r.setrlimit, (16, (1, 1)), ValueError, "invalid resource specified"),
            (r.setrlimit, (-1, "not even limits"), ValueError, "invalid resource specified"),
            (r.prlimit, (0, 16), ValueError, "invalid resource specified"),
            (r.prlimit, (0, -5, (1, 2)), ValueError, "invalid resource specified"),
            (r.setrlimit, (r.RLIMIT_NOFILE, (hard + 1, hard)), ValueError,
             "current limit exceeds maximum limit"),
            (r.prlimit, (0, r.RLIMIT_NOFILE, (hard + 1, hard)), ValueError,
             "current limit exceeds maximum limit"),
            (r.setrlimit, (r.RLIMIT_CORE, (1, 2, 3)), ValueError, "expected a tuple of 2 integers"),
            (r.setrlimit, (r.RLIMIT_CORE, [1]), ValueError, "expected a tuple of 2 integers"),
            (r.setrlimit, (r.RLIMIT_CORE, ()), ValueError, "expected a tuple of 2 integers"),
            (r.prlimit, (0, r.RLIMIT_CORE, (1, 2, 3)), ValueError, "expected a tuple of 2 integers"),
            (r.setrlimit, (r.RLIMIT_CORE, 5), TypeError, "'int' object is not iterable"),
            (r.setrlimit, (r.RLIMIT_CORE, (1, "x")), TypeError, None),
            (r.setrlimit, (r.RLIMIT_CORE, (1.0, 2)), TypeError, None),
            (r.setrlimit, (r.RLIMIT_CORE, (2**63, 2)), OverflowError, None),
            (r.setrlimit, (1,), TypeError, "setrlimit expected 2 arguments, got 1"),
            (r.setrlimit, (1, 2, 3), TypeError, "setrlimit expected 2 arguments, got 3"),
            (r.prlimit, (1,), TypeError, "prlimit expected at least 2 arguments, got 1"),
            (r.prlimit, (1, 2, 3, 4), TypeError, "prlimit expected at most 3 arguments, got 4"),
            (r.prlimit, (2**31, r.RLIMIT_CORE), OverflowError, None),
            (r.prlimit, (-12345678, r.RLIMIT_CORE), ProcessLookupError, None),
            (r.getrlimit, ("x",), TypeError, None),
            (r.getrlimit, (2**31,), OverflowError, None),
            (r.getrusage, (5,), ValueError, "invalid who parameter"),
            (r.getrusage, (2**40,), OverflowError, None),
            (r.getpagesize, (1,), TypeError, None),
        ]
        for func, args, exc, text in cases:
            with self.subTest(func=func.__name__, args=args):
                with self.assertRaises(exc) as cm:
                    func(*args)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
        self.assertRaises(TypeError, r.getrlimit, resource=1)
        self.assertEqual(r.getrlimit(r.RLIMIT_NOFILE), (soft, hard))
        self.assertEqual(r.getrlimit(r.RLIMIT_CORE), core)

    def test_refusals_without_privilege(self):
        code = textwrap.dedent("""
            import os, resource as r
            soft, hard = r.getrlimit(r.RLIMIT_NOFILE)
            os.setuid(65534)
            for call in (lambda: r.setrlimit(r.RLIMIT_NOFILE, (soft, hard + 1)),
                         lambda: r.prlimit(0, r.RLIMIT_NOFILE, (soft, hard + 1)),
                         lambda: r.prlimit(1, r.RLIMIT_CORE, (0, 0))):
                try:
                    call()
                    print("no error")
                except Exception as e:
                    print(type(e).__name__, e)
            print(r.getrlimit(r.RLIMIT_NOFILE) == (soft, hard))
            """)
        if os.getuid() != 0:
            self.skipTest("needs root to drop privileges")
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.splitlines(), [
            "ValueError not allowed to raise maximum limit",
            "PermissionError [Errno 1] Operation not permitted",
            "PermissionError [Errno 1] Operation not permitted",
            "True"])

    def test_audit_events(self):
        code = textwrap.dedent("""
            import sys, resource as r
            seen = []
            def hook(event, args):
                if event.startswith("resource."):
                    seen.append((event, args))
                    if args[-1] == (7, 7):
                        raise RuntimeError("refused by hook")
            sys.addaudithook(hook)
            before = r.getrlimit(r.RLIMIT_CORE)
            try:
                r.setrlimit(r.RLIMIT_CORE, (1, 2, 3))
            except ValueError as e:
                print("ValueError", e)
            r.prlimit(0, r.RLIMIT_CORE)
            try:
                r.setrlimit(r.RLIMIT_CORE, (7, 7))
            except RuntimeError as e:
                print("RuntimeError", e)
            try:
                r.prlimit(0, r.RLIMIT_CORE, (7, 7))
            except RuntimeError as e:
                print("RuntimeError", e)
            try:
                r.getrlimit(99)
                r.setrlimit(99, (1, 2))
            except ValueError as e:
                print("ValueError", e)
            print(r.getrlimit(r.RLIMIT_CORE) == before)
            print(seen)
            """)
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout.splitlines(), [
            "ValueError expected a tuple of 2 integers",
            "RuntimeError refused by hook",
            "RuntimeError refused by hook",
            "ValueError invalid resource specified",
            "True",
            "[('resource.setrlimit', (4, (1, 2, 3))), ('resource.prlimit', (0, 4, None)), "
            "('resource.setrlimit', (4, (7, 7))), ('resource.prlimit', (0, 4, (7, 7)))]"])


class Usage(unittest.TestCase):
    def test_fields(self):
        u = r.getrusage(r.RUSAGE_SELF)
        self.assertIsInstance(u, r.struct_rusage)
        self.assertEqual((len(u), r.struct_rusage.n_fields, r.struct_rusage.n_sequence_fields),
                         (16, 16, 16))
        names = ["ru_utime", "ru_stime", "ru_maxrss", "ru_ixrss", "ru_idrss", "ru_isrss",
                 "ru_minflt", "ru_majflt", "ru_nswap", "ru_inblock", "ru_oublock", "ru_msgsnd",
                 "ru_msgrcv", "ru_nsignals", "ru_nvcsw", "ru_nivcsw"]
        for i, name in enumerate(names):
            with self.subTest(name):
                self.assertIs(type(u[i]), float if i < 2 else int)
                self.assertEqual(getattr(u, name), u[i])
        self.assertEqual(u[2], u.ru_maxrss)
        self.assertEqual(r.struct_rusage.__module__, "resource")
        self.assertTrue(r.struct_rusage.__doc__.startswith("struct_rusage: Result from getrusage."))
        self.assertEqual(r.struct_rusage.ru_maxrss.__doc__, "max. resident set size")
        with open("/proc/self/status") as f:
            hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLessEqual(abs(r.getrusage(r.RUSAGE_SELF).ru_maxrss - hwm), max(hwm // 10, 64))

    def test_result_is_a_complete_struct_sequence(self):
        # The result must behave exactly like one the type builds from a tuple: same length,
        # repr, pickling, hashing and collector tracking.
        import gc
        import pickle
        u = r.getrusage(r.RUSAGE_SELF)
        made = r.struct_rusage(tuple(u))
        self.assertEqual(u, made)
        self.assertEqual(hash(u), hash(made))
        self.assertEqual(repr(u), repr(made))
        self.assertTrue(repr(u).startswith("resource.struct_rusage(ru_utime="))
        self.assertEqual(pickle.loads(pickle.dumps(u)), u)
        self.assertEqual(u[-1], u.ru_nivcsw)
        self.assertEqual(len(u[:]), 16)
        self.assertTrue(gc.is_tracked(u))

    def test_times_grow(self):
        before = r.getrusage(r.RUSAGE_SELF).ru_utime
        busy(0.3)
        self.assertGreaterEqual(r.getrusage(r.RUSAGE_SELF).ru_utime - before, 0.2)
        children = r.getrusage(r.RUSAGE_CHILDREN)
        subprocess.run([sys.executable, "-c", "import time\nend = time.process_time() + 0.3\n"
                        "while time.process_time() < end: sum(range(20000))"], check=True)
        after = r.getrusage(r.RUSAGE_CHILDREN)
        self.assertGreaterEqual(after.ru_utime + after.ru_stime
                                - children.ru_utime - children.ru_stime, 0.2)

    def test_thread_usage_is_its_own(self):
        out = {}

        def work():
            start = r.getrusage(r.RUSAGE_THREAD)
            busy(0.2)
            out["thread"] = r.getrusage(r.RUSAGE_THREAD).ru_utime - start.ru_utime
        main = r.getrusage(r.RUSAGE_THREAD).ru_utime
        t = threading.Thread(target=work)
        t.start()
        t.join()
        self.assertGreaterEqual(out["thread"], 0.1)
        self.assertLess(r.getrusage(r.RUSAGE_THREAD).ru_utime - main, 0.1)
        self.assertIsInstance(r.getrusage(r.RUSAGE_THREAD), r.struct_rusage)

    def test_no_leaks(self):
        def round_():
            r.getrusage(r.RUSAGE_SELF)
            r.getrlimit(r.RLIMIT_NOFILE)
            r.prlimit(0, r.RLIMIT_CORE)
            r.setrlimit(r.RLIMIT_CORE, r.getrlimit(r.RLIMIT_CORE))
            for bad in ((1, 2, 3), (1, "x"), 5):
                try:
                    r.setrlimit(r.RLIMIT_CORE, bad)
                except (ValueError, TypeError):
                    pass
            try:
                r.getrusage(5)
            except ValueError:
                pass
        for _ in range(200):
            round_()
        start = sys.getallocatedblocks()
        for _ in range(2000):
            round_()
        self.assertLess(sys.getallocatedblocks() - start, 50)


class Build(unittest.TestCase):
    def test_subinterpreters(self):
        code = ("import resource as r\n"
                "for _ in range(200):\n"
                "    u = r.getrusage(r.RUSAGE_SELF)\n"
                "    assert type(u) is r.struct_rusage and len(u) == 16\n"
                "    assert r.getrlimit(r.RLIMIT_CORE) == r.prlimit(0, r.RLIMIT_CORE)\n"
                "print('ok', interp_index)\n")
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(sorted(out.split("\n")[:2]), ["ok 0", "ok 1"])

    @support.requires_tool("nm")
    def test_only_stable_symbols(self):
        self.assertEqual(support.private_api_imports(r.__file__), set())


if __name__ == "__main__":
    unittest.main()
