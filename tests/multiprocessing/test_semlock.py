"""SemLock over named POSIX semaphores: ownership and counts, time-outs, signals, fork, the
error texts, and the standard library's multiprocessing (fork context) over it."""
import math
import multiprocessing
import os
import signal
import stat
import threading
import time
import unittest

import support

m = support.import_built(unittest.TestCase(), "_multiprocessing")

SEM_VALUE = r"""
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
int main(int argc, char **argv) {
    sem_t *s = sem_open(argv[1], 0);
    if (s == SEM_FAILED) return 2;
    int v;
    sem_getvalue(s, &v);
    printf("%d\n", v);
    return 0;
}
"""


class Names:
    """Semaphore names private to this process, all unlinked at the end."""

    def setUp(self):
        self.names = []

    def tearDown(self):
        for name in self.names:
            try:
                m.sem_unlink(name)
            except FileNotFoundError:
                pass

    def name(self, tag):
        name = f"/ext-test-{os.getpid()}-{tag}"
        self.names.append(name)
        return name


class LockTest(Names, unittest.TestCase):
    def test_module_constants(self):
        self.assertEqual(m.SemLock.SEM_VALUE_MAX, 2147483647)
        self.assertEqual(m.flags, {"HAVE_SEM_OPEN": 1, "HAVE_SEM_TIMEDWAIT": 1})

    def test_recursive_mutex(self):
        name = self.name("a")
        s = m.SemLock(0, 1, 1, name, False)
        self.assertEqual((s.kind, s.maxvalue, s.name), (0, 1, name))
        path = "/dev/shm/sem." + name[1:]
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertTrue(s.acquire())
        self.assertTrue(s.acquire())
        self.assertEqual((s._count(), s._is_mine(), s._get_value(), s._is_zero()),
                         (2, True, 0, True))
        errors = []

        def release_elsewhere():
            try:
                s.release()
            except AssertionError as e:
                errors.append(str(e))
        t = threading.Thread(target=release_elsewhere)
        t.start()
        t.join()
        self.assertEqual(errors, ["attempt to release recursive lock not owned by thread"])
        s.release()
        self.assertEqual(s._get_value(), 0)   # the first release only counts down
        s.release()
        self.assertEqual((s._get_value(), s._count(), s._is_mine()), (1, 0, False))
        with self.assertRaises(FileExistsError) as cm:
            m.SemLock(0, 1, 1, name, False)
        self.assertEqual(str(cm.exception), "[Errno 17] File exists")
        m.sem_unlink(name)
        self.assertFalse(os.path.exists(path))
        with self.assertRaises(FileNotFoundError) as cm:
            m.sem_unlink(name)
        self.assertEqual(str(cm.exception), "[Errno 2] No such file or directory")

    def test_value_seen_by_the_library(self):
        program = support.build_program("sem_value", SEM_VALUE, libs=["-pthread"])
        name = self.name("v")
        s = m.SemLock(1, 2, 2, name, False)
        read = lambda: int(support.run_program(program, name))
        self.assertEqual(read(), s._get_value())
        s.acquire()
        self.assertEqual((read(), s._get_value()), (1, 1))
        s.release()
        self.assertEqual((read(), s._get_value()), (2, 2))

    def test_context_manager_releases_on_error(self):
        s = m.SemLock(1, 1, 1, self.name("w"), True)
        with self.assertRaises(KeyError):
            with s:
                self.assertEqual(s._get_value(), 0)
                raise KeyError
        self.assertEqual(s._get_value(), 1)


class TimeoutTest(Names, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.t = m.SemLock(1, 1, 1, self.name("b"), True)

    def test_unlinked_at_creation(self):
        self.assertIsNone(self.t.name)
        self.assertFalse(os.path.exists("/dev/shm/sem." + self.names[0][1:]))
        with self.assertRaises(ValueError) as cm:
            self.t.release()
        self.assertEqual(str(cm.exception), "semaphore or lock released too many times")

    def test_timeouts(self):
        t = self.t
        self.assertTrue(t.acquire())
        for args, low, high in [((False,), 0, 0.05), ((True, 0.1), 0.08, 0.5),
                                ((True, -5), 0, 0.05)]:
            with self.subTest(args=args):
                start = time.monotonic()
                self.assertFalse(t.acquire(*args))
                self.assertTrue(low <= time.monotonic() - start <= high)
        self.assertFalse(t.acquire(timeout=-5))

    def test_unusable_timeouts(self):
        t = self.t
        t.acquire()
        cases = [(math.nan, ValueError, "Invalid value NaN (not a number)"),
                 (math.inf, OverflowError, "timestamp out of range for platform time_t"),
                 (1e300, OverflowError, "timestamp out of range for platform time_t")]
        for timeout, exc, text in cases:
            with self.subTest(timeout=timeout):
                with self.assertRaises(exc) as cm:
                    t.acquire(timeout=timeout)
                self.assertEqual(str(cm.exception), text)
        self.assertFalse(t.acquire(False, math.nan))   # not blocking: the timeout is unused
        with self.assertRaises(TypeError):
            t.acquire(timeout="1")

    def test_signal_handler_that_raises_ends_the_wait(self):
        t = self.t
        t.acquire()

        def handler(signum, frame):
            raise InterruptedError("alarm")
        old = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            with self.assertRaisesRegex(InterruptedError, "alarm"):
                t.acquire()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)

    def test_signals_keep_the_deadline(self):
        t = self.t
        t.acquire()
        ticks = []
        old = signal.signal(signal.SIGALRM, lambda *a: ticks.append(1))
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
            start = time.monotonic()
            self.assertFalse(t.acquire(timeout=0.3))
            elapsed = time.monotonic() - start
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        self.assertTrue(0.3 <= elapsed <= 1.0, elapsed)
        self.assertGreater(len(ticks), 1)


class ForkTest(Names, unittest.TestCase):
    def released_by_child(self, rebuild):
        pid = os.fork()
        if pid == 0:
            try:
                rebuild().release()
            finally:
                os._exit(0)
        os.waitpid(pid, 0)

    def test_children_rebuild_by_handle_and_by_name(self):
        name = self.name("c")
        s = m.SemLock(1, 0, 1, name, False)
        self.released_by_child(lambda: m.SemLock._rebuild(s.handle, 1, 1, None))
        self.assertTrue(s.acquire(timeout=2))
        self.released_by_child(lambda: m.SemLock._rebuild(0, 1, 1, name))
        self.assertTrue(s.acquire(timeout=2))

    def test_after_fork_rezeroes(self):
        s = m.SemLock(0, 1, 1, self.name("d"), True)
        s.acquire()
        s._after_fork()
        self.assertEqual((s._count(), s._is_mine()), (0, False))


class TextTest(unittest.TestCase):
    def test_argument_errors(self):
        cases = [
            (lambda: m.SemLock(2, 1, 1, "/x", True), ValueError, "unrecognized kind"),
            (lambda: m.SemLock(0, 1, 1, "/a\0b", True), ValueError, "embedded null character"),
            (lambda: m.SemLock(0, 1, 1, b"/x", True), TypeError,
             "SemLock() argument 'name' must be str, not bytes"),
            (lambda: m.sem_unlink(b"/x"), TypeError,
             "sem_unlink() argument must be str, not bytes"),
            (lambda: m.SemLock(0, 1, 1, "/x", True).__exit__(1, 2, 3, 4), TypeError, None),
        ]
        for call, exc, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    call()
                if text:
                    self.assertEqual(str(cm.exception), text)

    def test_names_and_docs(self):
        self.assertEqual(m.SemLock.__doc__, "Semaphore/Mutex type")
        self.assertEqual(m.SemLock.acquire.__doc__.splitlines()[-1], "Acquire the semaphore/lock.")


def ordered_puts(n, barrier, queue, lock):
    barrier.wait(10)
    for i in range(500):
        with lock:
            queue.put((n, i))


class StandardLibraryTest(unittest.TestCase):
    def test_fork_context_primitives(self):
        try:
            import mmap  # noqa: F401  (the Barrier's shared state lives in multiprocessing.heap)
        except ImportError:
            self.skipTest("mmap is not built")
        ctx = multiprocessing.get_context("fork")
        barrier, queue, lock = ctx.Barrier(3), ctx.Queue(), ctx.Lock()
        children = [ctx.Process(target=ordered_puts, args=(n, barrier, queue, lock))
                    for n in (1, 2)]
        for child in children:
            child.start()
        barrier.wait(10)
        got = sorted(queue.get(timeout=20) for _ in range(1000))
        for child in children:
            child.join(20)
        self.assertEqual((len(got), got[0], got[-1], [c.exitcode for c in children]),
                         (1000, (1, 0), (2, 499), [0, 0]))
        event = ctx.Event()
        setter = ctx.Process(target=event.set)
        setter.start()
        self.assertTrue(event.wait(5))
        setter.join(5)
        sem, rlock, cond = ctx.Semaphore(2), ctx.RLock(), ctx.Condition()
        with rlock, rlock, cond:
            self.assertTrue(sem.acquire(timeout=1) and sem.acquire(timeout=1))
            self.assertFalse(sem.acquire(timeout=0.05))


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_interpreters(self):
        snippet = (
            "import _multiprocessing as m, os\n"
            "s = m.SemLock(1, 1, 1, f'/ext-test-{os.getpid()}-i{interp_index}', True)\n"
            "print(interp_index, s.acquire(False), s.acquire(False), s._get_value())\n")
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.splitlines()), ["0 True False 0", "1 True False 0"])


if __name__ == "__main__":
    unittest.main()
