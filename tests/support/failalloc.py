"""Allocation-failure walks: a call run again and again with its N-th allocation failing, for
N = 1, 2, 3, ... until a run completes without reaching N.

The child side is `walk(label, fn, *args, ...)`, run by `check(testcase, code)` in a fresh
isolated interpreter with `walk` in scope.  The interpreter's raw, mem and object allocators are
wrapped (tests/support/_failalloc.cpp) only during the call; a walk with `library=True` counts
and fails the allocations of SQLite and OpenSSL instead, whose allocators `hook_libraries()` puts
under the same count before either library starts.  A run whose allocation failed must
raise MemoryError (or one of the walk's `errors`, with `message` in its text) or return the same
result as a run without failure; either way it must leave the allocated block count and the
arguments' reference counts as they were, and the arguments usable (the call, repeated without
failure, gives the reference result again).  Anything else is printed as a FAULT line, and the
parent fails the test on any of them, on a crash or on a sanitizer report.  After every run the
interpreter's static MemoryError (raised once its preallocated ones are all in use) is cleared
of the traceback and context the run left on it.

Under EXT_FUZZ=1 (label fuzz) every failure point is tried; the default run tries every
`STRIDE`-th one, still up to the walk's natural end."""
import gc
import os
import sys

FUZZ = os.environ.get("EXT_FUZZ") == "1"
STRIDE = 1 if FUZZ else 11
LIMIT = 1_000_000
UNRAISABLE = [0]   # reports to sys.unraisablehook so far


def _last_resort_memory_error():
    """The interpreter's one static MemoryError, which PyErr_NoMemory raises once the free list
    of its preallocated ones is empty (they sit in cycles the collector has not reached yet,
    say).  Its traceback is never cleared: each raise puts the new frames before the old ones,
    so that it keeps every earlier run's frames alive, a growth that is the interpreter's, not
    the code's under test."""
    import _failalloc
    held = [MemoryError() for _ in range(64)]   # empties the free list
    exc = _failalloc.call(1, list, ((1, 2, 3),), False)[3]
    del held
    if not isinstance(exc, MemoryError) or sys.getrefcount(exc) < 1 << 30:  # not immortal
        raise AssertionError(f"no static MemoryError: got {exc!r}")
    return exc


def _describe(exc):
    return f"{type(exc).__name__}: {str(exc)[:200]}"


class _Walk:
    def __init__(self, label, fn, args, key, errors, message, usable, replaced, library):
        import _failalloc
        self._call = _failalloc.call
        self.last_resort = _last_resort_memory_error()
        self.label, self.fn, self.args, self.key = label, fn, args, key
        self.errors, self.message, self.usable = errors, message, usable
        self.replaced, self.library = replaced, library
        self.faults = []

    def fault(self, n, text):
        self.faults.append(n)
        print(f"FAULT {self.label} at allocation {n}: {text}", flush=True)

    def call(self, n, fn, args, library):
        """One run; then the static MemoryError forgets what the run left on it.  (The result
        stays out of this frame's variables: the traceback of a failed run reaches this frame,
        and a variable holding it would make a cycle.)"""
        try:
            return self._call(n, fn, args, library)
        finally:
            last = self.last_resort
            last.__traceback__ = last.__context__ = last.__cause__ = None

    def reference(self):
        fired, _, result, exc = self.call(0, self.fn, self.args, self.library)
        if exc is not None:
            raise AssertionError(f"{self.label}: the call fails without injection: "
                                 f"{_describe(exc)}") from exc
        return self.key(result)

    def measured(self, n, times=1, clean=False):
        """Blocks and reference counts gained over `times` more runs at `n` (each followed by
        a run without failure when `clean`)."""
        gc.collect()
        refs = [sys.getrefcount(a) for a in self.args]
        blocks = sys.getallocatedblocks()
        for _ in range(times):
            self.call(n, self.fn, self.args, self.library)
            if clean:
                self.call(0, self.fn, self.args, self.library)
        gc.collect()
        blocks = sys.getallocatedblocks() - blocks
        after = [sys.getrefcount(a) for a in self.args]
        return blocks, [b - a for a, b in zip(refs, after)]

    def point(self, n, expected):
        """One failure point; False once a run completes without reaching `n`."""
        unraisable = UNRAISABLE[0]
        fired, seen, result, exc = self.call(n, self.fn, self.args, self.library)
        if exc is not None:
            text = _describe(exc)
            exc.__traceback__ = None
            if not fired:
                self.fault(n, f"raised with no injected failure: {text}")
            elif not isinstance(exc, self.replaced) and (
                    not isinstance(exc, self.errors) or (
                        self.message and not isinstance(exc, MemoryError) and
                        not any(text in str(exc) for text in self.message))):
                self.fault(n, f"raised {text} instead of MemoryError")
        elif self.key(result) != expected and not (fired and UNRAISABLE[0] > unraisable):
            # (a failure inside a callback is reported through sys.unraisablehook: the C code
            # that called it goes on without the callback's result)
            self.fault(n, f"returned {self.key(result)!r}, expected {expected!r}" +
                       ("" if fired else " (no injected failure)"))
        del result, exc
        if not fired:
            return False
        blocks, refs = self.measured(n)
        # A cache fills once and a list pruned now and then (weak references to cursors, say)
        # drops back, though its pruning may be what fails at `n`, every time: the last checks
        # let a run without failure follow each.  A leak gains a block every run, however many;
        # warming up (the interpreter's type caches, say) stops short of a thousand.
        suspect = blocks > self.base
        for times, clean in ((4, False), (300, True), (1000, True)):
            if not suspect:
                break
            blocks = (self.measured(n, times + 1, clean)[0] -
                      self.measured(n, 1, clean)[0])
            if clean:   # less what as many runs without failure gain on their own
                blocks -= self.measured(0, 2 * times + 2)[0] - self.measured(0, 2)[0]
            suspect = blocks >= times
        if suspect:
            self.fault(n, f"leaks {blocks // 1000} blocks a run")
        if any(refs):
            self.fault(n, f"changes the arguments' reference counts by {refs}")
        if self.usable:
            fired, _, result, exc = self.call(0, self.fn, self.args, self.library)
            if exc is not None or self.key(result) != expected:
                what = _describe(exc) if exc is not None else repr(self.key(result))
                self.fault(n, f"leaves the arguments unusable: the next call gives {what}")
        return True


def walk(label, fn, *args, key=lambda r: r, errors=(MemoryError,), message=None, usable=True,
         replaced=(), library=False, stride=None):
    """Walks `fn(*args)` over its allocation-failure points; returns the number tried.  `key`
    maps a result to what is compared (default: the result itself).  A failing run may raise
    MemoryError, one of `errors` whose text holds `message` (a text, or a tuple of texts of
    which one), or one of `replaced`, which the interpreter raises in place of a MemoryError.
    `usable` repeats the call without failure after each point.  With `library`, the
    allocations counted and failed are those of the libraries hooked by `hook_libraries()`.

    `fn` must not make a function (a lambda, a generator expression, a nested def or class
    body): a failed allocation while the interpreter makes one corrupts its state and crashes
    later, which is the interpreter's fault, not the code under test."""
    if isinstance(message, str):
        message = (message,)
    w = _Walk(label, fn, args, key, tuple(errors), message, usable, tuple(replaced), library)
    expected = w.reference()
    w.reference()                              # caches warm, as in every later run
    w.base = min(w.measured(0)[0] for _ in range(3))   # the measurement's own blocks
    n, tried = 1, 0
    step = stride or STRIDE
    while n < LIMIT:
        print(f"AT {label} {n}", flush=True)
        tried += 1
        if not w.point(n, expected):
            break
        n += step
    else:
        w.fault(n, "no natural end")
    print(f"POINTS {label} {tried}{'' if step == 1 else f' (every {step}th)'}", flush=True)
    return tried


def hook_libraries():
    """Puts SQLite's and OpenSSL's allocators under the walks with `library=True`; call it
    before importing the modules over them.  Returns whether each library took its hook."""
    import _failalloc
    return _failalloc.hook_libraries()


def leave_out_lru_cache():
    """Makes functools.lru_cache run unhooked, for modules that take it at import: a failed
    allocation while the interpreter makes the closures inside it leaves the interpreter's state
    corrupt (a later call runs another function's code, or crashes), the interpreter's fault,
    not the caller's."""
    import functools
    import _failalloc
    real = functools.lru_cache

    def lru_cache(*args):
        return functools.partial(_failalloc.unhooked, _failalloc.unhooked(real, *args))
    functools.lru_cache = lru_cache


_PRELUDE = """\
import sys
sys.path.insert(0, {support_dir!r})
import failalloc
from failalloc import walk, leave_out_lru_cache, hook_libraries
def _unraisable(u):
    failalloc.UNRAISABLE[0] += 1
sys.unraisablehook = _unraisable
"""


def check(testcase, code, *, timeout=1500):
    """Runs `code` (with `walk` in scope) in a child interpreter; fails `testcase` on a crash, a
    sanitizer report or a FAULT line, naming the walk and the failure point.  Prints and returns
    the walks' `POINTS` lines."""
    import subprocess
    import support
    from support.sweep import SANITIZER_MARKS
    source = _PRELUDE.format(support_dir=os.path.dirname(os.path.abspath(__file__)))
    source += code + "\nprint('FAILALLOC DONE', flush=True)\n"
    try:
        with support.temp_dir() as cwd:
            done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        testcase.fail(f"walk timed out at {_last(out)}")
    out, err = done.stdout, done.stderr
    marks = [m for m in SANITIZER_MARKS if m in err]
    if done.returncode != 0 or marks or "FAILALLOC DONE" not in out:
        testcase.fail(f"walk ended with status {done.returncode} {marks} at {_last(out)}\n"
                      f"--- stderr (tail) ---\n{err[-6000:]}")
    lines = out.splitlines()
    points = [line for line in lines if line.startswith("POINTS ")]
    print("", *points, sep="\n", flush=True)
    faults = [line for line in lines if line.startswith("FAULT ")]
    testcase.assertEqual(faults, [], "failure points that misbehaved:\n" + "\n".join(faults))
    return points


def _last(out):
    at = [line for line in out.splitlines() if line.startswith("AT ")]
    return at[-1][3:] if at else "(before the first walk)"
