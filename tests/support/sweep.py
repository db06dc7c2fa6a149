"""Hostile-argument sweeps: every public callable of a module or object, called with one table of
bad arguments, in a child interpreter so that a crash fails the test with the call named.

The parent side is `check(testcase, code, crashes=..., skip=...)`: `code` runs in a fresh
isolated child with `sweep` (a `Sweeper`) in scope and calls `sweep.module(mod)`,
`sweep.instances(label, factory)`, `sweep.callable(label, f)` and `sweep.hint(label, *base_args)`.
Every call must return or raise an `Exception`; a crash, a sanitizer report, a call that blocks
longer than `per_call` seconds, a `SystemError` or an escaping `BaseException` fails the test.
Each hostile value goes in every position behind fillers, by keyword behind fillers or a hint
for the parameters that must come first (names from `__text_signature__` where
`inspect.signature` fails), and huge sizes go behind non-empty containers too.  `crashes` maps
fnmatch patterns over call labels (`<target>.<name>`) to the reason a call ends the process by
design, `skip` those left out for another reason; `sweep.module(mod, after={...})` undoes after
each call what a function does to the whole process.  `shards` children share the calls.
`system_error=True` accepts SystemError, for the C-API probe modules, which raise it by design."""
import array
import fnmatch
import gc
import inspect
import os
import signal
import sys
import time
import warnings
import zlib

# ---- the hostile values (built on demand: callees may resize, release or close them) ----------


class _Reenter:
    """Every protocol method first calls back into the object under test (closing it, calling
    the current callable again), then answers plausibly."""

    def _poke(self):
        _SWEEPER.reenter()

    def __index__(self):
        self._poke()
        return 1

    def __int__(self):
        self._poke()
        return 1

    def __float__(self):
        self._poke()
        return 1.0

    def __len__(self):
        self._poke()
        return 1

    def __getitem__(self, key):
        self._poke()
        if isinstance(key, int) and key >= 1:
            raise IndexError(key)
        return 1

    def __iter__(self):
        self._poke()
        return iter((1,))

    def __buffer__(self, flags):
        self._poke()
        return memoryview(bytearray(b"abc"))

    def __bool__(self):
        self._poke()
        return True

    def __eq__(self, other):
        self._poke()
        return False

    def __hash__(self):
        self._poke()
        return 1

    def __str__(self):
        self._poke()
        return "x"

    def __fspath__(self):
        self._poke()
        return "x"

    def __call__(self, *args, **kwargs):
        self._poke()
        return None


class _Raise:
    """Every protocol method raises."""

    def _boom(self, *args, **kwargs):
        raise RuntimeError("hostile")

    __index__ = __int__ = __float__ = __len__ = __getitem__ = __iter__ = __buffer__ = _boom
    __bool__ = __eq__ = __lt__ = __hash__ = __str__ = __repr__ = __fspath__ = __call__ = _boom
    __release_buffer__ = __contains__ = __setitem__ = _boom

    def __getattr__(self, name):
        raise RuntimeError("hostile getattr " + name)


class _BadRelease:
    def __buffer__(self, flags):
        return memoryview(b"abc")

    def __release_buffer__(self, view):
        raise RuntimeError("hostile release")


class _Lying:
    """A sequence whose length promises more than its items give."""

    def __len__(self):
        return 5

    def __getitem__(self, i):
        if isinstance(i, int) and i < 1:
            return 1
        raise IndexError(i)


class _HugeIndex:
    def __index__(self):
        return 2**100

    def __len__(self):
        return sys.maxsize


class _WrongIndex:
    def __index__(self):
        return 1.5

    def __len__(self):
        return -1

    def __float__(self):
        return "x"


class _StrSub(str):
    def __hash__(self):
        raise RuntimeError("hostile hash")

    def __eq__(self, other):
        raise RuntimeError("hostile eq")


class _BytesSub(bytes):
    def __len__(self):
        return 1 << 40


class _IntSub(int):
    def __index__(self):
        raise RuntimeError("hostile index")


class _FloatSub(float):
    def __float__(self):
        raise RuntimeError("hostile float")


class _ListSub(list):
    def __len__(self):
        return 100

    def __iter__(self):
        raise RuntimeError("hostile iter")


class _DictSub(dict):
    def __getitem__(self, key):
        raise RuntimeError("hostile getitem")

    def keys(self):
        raise RuntimeError("hostile keys")


class _TupleSub(tuple):
    def __iter__(self):
        raise RuntimeError("hostile iter")


def _released():
    m = memoryview(b"abcdef")
    m.release()
    return m


def _exporting_bytearray():
    b = bytearray(b"abcdef")
    _SWEEPER.keep.append(memoryview(b))  # an export: resizing it must fail, not move memory
    return b


HOSTILE = [
    ("None", lambda: None),
    ("True", lambda: True),
    ("0", lambda: 0),
    ("1", lambda: 1),
    ("-1", lambda: -1),
    ("-2", lambda: -2),
    ("2**31", lambda: 2**31),
    ("-2**31-1", lambda: -2**31 - 1),
    ("2**32", lambda: 2**32),
    ("2**62", lambda: 2**62),
    ("2**63-1", lambda: 2**63 - 1),
    ("2**63", lambda: 2**63),
    ("-2**63", lambda: -2**63),
    ("-2**63-1", lambda: -2**63 - 1),
    ("2**64", lambda: 2**64),
    ("2**1000", lambda: 2**1000),
    ("nan", lambda: float("nan")),
    ("inf", lambda: float("inf")),
    ("-inf", lambda: float("-inf")),
    ("-0.0", lambda: -0.0),
    ("1e300", lambda: 1e300),
    ("1j", lambda: 1j),
    ("''", lambda: ""),
    ("'x'", lambda: "x"),
    ("'a\\0b'", lambda: "a\0b"),
    ("'\\udc80'", lambda: "\udc80"),
    ("'\\ud800x'", lambda: "\ud800x"),
    ("'\\U0001f600'", lambda: "\U0001f600\xe9"),
    ("'x'*2**20", lambda: "x" * 2**20),
    ("b''", lambda: b""),
    ("b'x'", lambda: b"x"),
    ("b'a\\0b'", lambda: b"a\0b"),
    ("b'\\xff\\xfe'", lambda: b"\xff\xfe\x80"),
    ("b'x'*2**20", lambda: b"x" * 2**20),
    ("bytearray()", lambda: bytearray()),
    ("bytearray(b'abc')", lambda: bytearray(b"abc")),
    ("exported bytearray", _exporting_bytearray),
    ("memoryview(b'abc')", lambda: memoryview(b"abc")),
    ("memoryview(writable)", lambda: memoryview(bytearray(b"abcdef"))),
    ("released memoryview", _released),
    ("strided memoryview", lambda: memoryview(bytearray(b"abcdefgh"))[::2]),
    ("2-d memoryview", lambda: memoryview(bytearray(12)).cast("B", (3, 4))),
    ("memoryview('d')", lambda: memoryview(array.array("d", [1.0, 2.0]))),
    ("empty memoryview", lambda: memoryview(b"")),
    ("array('i')", lambda: array.array("i", [1, 2, 3])),
    ("object()", lambda: object()),
    ("[]", lambda: []),
    ("[None]*3", lambda: [None] * 3),
    ("()", lambda: ()),
    ("(1, 'x', b'y')", lambda: (1, "x", b"y")),
    ("{}", lambda: {}),
    ("{'x': 1}", lambda: {"x": 1}),
    ("set()", lambda: set()),
    ("int", lambda: int),
    ("len", lambda: len),
    ("lambda raising", lambda: (lambda *a, **k: 1 / 0)),
    ("Ellipsis", lambda: ...),
    ("ValueError()", lambda: ValueError("x")),
    ("reentrant", _Reenter),
    ("raising", _Raise),
    ("bad release buffer", _BadRelease),
    ("lying sequence", _Lying),
    ("huge __index__/__len__", _HugeIndex),
    ("wrong __index__/__len__", _WrongIndex),
    ("str subclass", lambda: _StrSub("x")),
    ("bytes subclass", lambda: _BytesSub(b"xy")),
    ("int subclass", lambda: _IntSub(3)),
    ("float subclass", lambda: _FloatSub(2.5)),
    ("list subclass", lambda: _ListSub([1, 2])),
    ("dict subclass", lambda: _DictSub(x=1)),
    ("tuple subclass", lambda: _TupleSub((1, 2))),
]

# Earlier positions of a multi-argument call are filled with these, so that parsing reaches the
# hostile value in the last position.
FILLERS = [("0", lambda: 0), ("b'ab'", lambda: b"ab"), ("'ab'", lambda: "ab"),
           ("None", lambda: None)]

# Sizes and counts no object can have: tried at every int position behind a non-empty container
# too (a resize or an index check reaches them only on a container with items).
HUGE = [("2**62", lambda: 2**62), ("2**63-1", lambda: 2**63 - 1), ("-1", lambda: -1),
        ("-2**63", lambda: -2**63), ("2**64", lambda: 2**64)]
CONTAINERS = [("(1, 2)", lambda: (1, 2)), ("[1, 2]", lambda: [1, 2]),
              ("{1: 2}", lambda: {1: 2}), ("bytearray(b'ab')", lambda: bytearray(b"ab"))]


class _Param:
    """One parameter: its name, whether it is taken by position and by keyword, and whether it
    must be given."""

    def __init__(self, name, positional, keyword, required):
        self.name, self.positional, self.keyword, self.required = \
            name, positional, keyword, required


def _split_top_level(text):
    """Splits a signature's parameter list at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            if c == quote and text[i - 1] != "\\":
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def _text_signature_params(f):
    """The parameters `__text_signature__` names, for a callable `inspect.signature` refuses
    (a default shown as <unrepresentable>, say); None when there is no text signature."""
    text = getattr(f, "__text_signature__", None)
    if not text or not text.startswith("(") or not text.endswith(")"):
        return None
    parts = _split_top_level(text[1:-1])
    slash = parts.index("/") if "/" in parts else -1
    out, keyword_only, var = [], False, False
    for i, part in enumerate(parts):
        if part == "/" or part.startswith("$") or part.startswith("**"):
            continue
        if part.startswith("*"):
            keyword_only, var = True, var or part != "*"
            continue
        name, _, default = part.partition("=")
        name = name.split(":")[0].strip()
        out.append(_Param(name, not keyword_only, i > slash, not default))
    return out, var


def _signature_params(f):
    """(parameters, takes *args), or None when the callable shows no signature."""
    try:
        sig = inspect.signature(f)
    except (TypeError, ValueError):
        return _text_signature_params(f)
    out, var = [], False
    for p in sig.parameters.values():
        if p.kind == p.VAR_POSITIONAL:
            var = True
        elif p.kind != p.VAR_KEYWORD:
            out.append(_Param(p.name, p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD),
                              p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY),
                              p.default is p.empty))
    return out, var

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "Fatal Python error",
                   "ERROR: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")


class _Blocked(BaseException):
    pass


def _on_alarm(signum, frame):
    raise _Blocked()


class Sweeper:
    """Runs in the child: calls everything and records what went wrong."""

    def __init__(self, skip, per_call, system_error=False, shard=0, shards=1):
        self.skip = skip            # pattern -> reason
        self.shard, self.shards = shard, shards   # this child makes the calls of its share
        self.after = None           # run after each call of the callable being swept
        self.system_error = system_error   # SystemError is an answer, not a fault
        self.skipped = set()
        self.per_call = per_call
        self.hints = {}             # label -> list of base argument tuples
        self.closers = []           # called by reentrant arguments
        self.current = None         # the callable being swept (called again on reentry)
        self.depth = 0
        self.keep = []
        self.calls = 0
        self.faults = []
        self.out = sys.stdout

    # ---- reentry --------------------------------------------------------------------------
    def reenter(self):
        if self.depth:
            return
        self.depth += 1
        try:
            for close in self.closers:
                try:
                    close()
                except Exception:
                    pass
            if self.current is not None:
                try:
                    self.current()
                except Exception:
                    pass
        finally:
            self.depth -= 1

    # ---- the calls ------------------------------------------------------------------------
    def _skipped(self, label):
        for pattern in self.skip:
            if fnmatch.fnmatchcase(label, pattern):
                self.skipped.add(pattern)
                return True
        return False

    def _do(self, label, what, fn):
        """One call: `what` names the arguments; `fn` performs it."""
        # The share of a call depends on its text alone: the same in every child.
        if self.shards > 1 and \
                zlib.crc32((label + what).encode(errors="replace")) % self.shards != self.shard:
            return
        if self.skip and self._skipped(label + what):
            return
        self.calls += 1
        self.out.write(f"CALL {label}{what}\n")
        self.out.flush()
        signal.setitimer(signal.ITIMER_REAL, self.per_call)
        start = time.monotonic()
        try:
            try:
                fn()
            finally:
                if self.after is not None:  # first: it undoes what may stop the lines below
                    self.after()
                # The alarm can still fire between the call's end and this line.
                signal.setitimer(signal.ITIMER_REAL, 0)
        except _Blocked:
            self.faults.append(f"{label}{what}: blocked for more than {self.per_call} s")
        except SystemError as e:
            if not self.system_error:
                self.faults.append(f"{label}{what}: SystemError {e}")
        except Exception:
            pass
        except BaseException as e:
            self.faults.append(f"{label}{what}: {type(e).__name__} escaped")
        spent = time.monotonic() - start
        if spent > 0.2:
            self.out.write(f"SLOW {spent:.2f} s {label}{what}\n")
        self.keep.clear()

    def _arity(self, params):
        if params is None:
            return 3
        plist, var = params
        return min(sum(p.positional for p in plist) + 2 * var, 4)

    def _by_keyword(self, label, f, plist, hints):
        """Each hostile value by keyword, with the parameters that must be given filled first
        (by fillers, or from each hint), so that the value itself is what the call meets."""
        for at, param in enumerate(plist):
            if not param.keyword:
                continue
            before = [p for p in plist[:at] if p.positional]
            needed = [p for p in before if p.required]
            others = [p for p in plist if not p.positional and p.required and p is not param]
            fillers = FILLERS if needed or others else FILLERS[:1]
            containers = CONTAINERS if needed or others else CONTAINERS[:1]
            for hname, h in HOSTILE:
                for fname, fill in fillers:
                    self._do(label, f"({fname} x{len(needed)}, {param.name}={hname})",
                             lambda: f(*[fill() for _ in needed], **{p.name: fill() for p in others},
                                       **{param.name: h()}))
            for hname, h in HUGE:
                for cname, cont in containers:
                    self._do(label, f"({cname} x{len(needed)}, {param.name}={hname})",
                             lambda: f(*[cont() for _ in needed],
                                       **{p.name: cont() for p in others}, **{param.name: h()}))
            for base in hints:
                # The hint's values for the parameters that must come first, and no others:
                # the parameter's own default is then what the value replaces.
                if not needed or len(base) < len(needed):
                    continue
                head = base[:len(needed)]
                for hname, h in HOSTILE:
                    self._do(label, f"(hint x{len(head)}, {param.name}={hname})",
                             lambda: f(*head, **{p.name: fillers[0][1]() for p in others},
                                       **{param.name: h()}))

    def callable(self, label, f, closers=(), after=None):
        """Calls `f` with no arguments, with each hostile value in each position (after
        fillers), by keyword, with too many arguments, and over the hinted argument lists.
        `after`, when given, runs after every call (to undo what a call does to the process)."""
        if self._skipped(label):
            return
        saved = self.current, self.closers, self.after
        self.current, self.closers, self.after = f, list(closers), after
        try:
            params = _signature_params(f)
            n = self._arity(params)
            hints = self.hints.get(label, ())
            self._do(label, "()", lambda: f())
            for hname, h in HOSTILE:
                self._do(label, f"({hname})", lambda: f(h()))
                for k in range(2, n + 1):
                    self._do(label, f"({hname} x{k})", lambda: f(*[h() for _ in range(k)]))
                    for fname, fill in FILLERS:
                        self._do(label, f"({fname} x{k - 1}, {hname})",
                                 lambda: f(*[fill() for _ in range(k - 1)], h()))
            for hname, h in HUGE:
                for k in range(2, n + 1):
                    for cname, cont in CONTAINERS:
                        self._do(label, f"({cname}, 0 x{k - 2}, {hname})",
                                 lambda: f(cont(), *[0] * (k - 2), h()))
            if params is not None:
                self._by_keyword(label, f, params[0], hints)
            self._do(label, "(0 x8)", lambda: f(*[0] * 8))
            self._do(label, "(bogus keyword)", lambda: f(no_such_keyword_xyz=1))
            for base in hints:
                self._do(label, f"{base!r}", lambda: f(*base))
                for i in range(len(base)):
                    for hname, h in HOSTILE:
                        self._do(label, f"(hint {i}={hname})",
                                 lambda: f(*base[:i], h(), *base[i + 1:]))
        finally:
            self.current, self.closers, self.after = saved

    def call(self, label, fn):
        """One call of `fn()`, judged like every swept call (for hand-picked arguments)."""
        self._do(label, "", fn)

    def hint(self, label, *base):
        """A valid argument list for `label`: each position is then replaced by each hostile
        value in turn, so that checks behind the first argument are reached too."""
        self.hints.setdefault(label, []).append(base)

    # ---- objects --------------------------------------------------------------------------
    @staticmethod
    def _owner(obj, name):
        """The class in type(obj)'s MRO that defines `name`, or None."""
        for klass in type(obj).__mro__:
            if name in klass.__dict__:
                return klass, klass.__dict__[name]
        return None, None

    def members(self, obj):
        """Names of obj's own callables and data descriptors (not those of object or type)."""
        out = []
        for name in sorted(set(dir(obj))):
            if name in ("__class__", "__dict__", "__weakref__", "__del__", "__init_subclass__",
                        "__subclasshook__", "__new__"):
                continue
            owner, attr = self._owner(obj, name)
            if owner in (object, type) or owner is None and isinstance(obj, type) and \
                    not isinstance(inspect.getattr_static(obj, name, None),
                                   (classmethod, staticmethod, type(dict.fromkeys))):
                continue
            out.append(name)
        return out

    def instances(self, label, factory, closers=("close",)):
        """Sweeps every method and attribute of objects made by `factory`, a fresh one for each
        name, then again on objects that were closed first."""
        try:
            probe = factory()
        except Exception as e:
            self.faults.append(f"{label}: factory failed: {type(e).__name__}: {e}")
            return
        names = self.members(probe)
        del probe
        for state in ("open", "closed"):
            for name in names:
                full = f"{label}.{name}" if state == "open" else f"{label}[closed].{name}"
                if self._skipped(full):
                    continue
                obj = factory()
                close = [getattr(obj, c) for c in closers if callable(getattr(obj, c, None))]
                if state == "closed":
                    if not close:
                        break
                    for c in close:
                        self._do(full, " (closing)", c)
                self._member(full, obj, name, close)
                del obj
            gc.collect()

    def _member(self, label, obj, name, close):
        owner, attr = self._owner(obj, name)
        if hasattr(attr, "__set__") and not callable(attr) or isinstance(attr, property):
            self._do(label, " get", lambda: getattr(obj, name))
            for hname, h in HOSTILE:
                self._do(label, f" = {hname}", lambda: setattr(obj, name, h()))
            self._do(label, " del", lambda: delattr(obj, name))
            self._do(label, " get", lambda: getattr(obj, name))
            return
        try:
            bound = getattr(obj, name)
        except Exception:
            return
        if callable(bound):
            self.callable(label, bound, close)

    def type(self, label, t):
        """Constructs `t` (and a subclass) with hostile arguments, then sweeps uninitialised
        instances (`t.__new__(t)`) and the type's own class-level callables."""
        self.callable(label, t)
        if t.__flags__ & (1 << 10):  # Py_TPFLAGS_BASETYPE
            try:
                sub = type("Sub" + t.__name__, (t,), {})
            except Exception:
                sub = None
            if sub is not None:
                self.callable(f"{label}[subclass]", sub)
        for name in self.members(t):
            attr = inspect.getattr_static(t, name, None)
            if isinstance(attr, (classmethod, staticmethod, type(dict.fromkeys))) or \
                    self._owner(t, name)[0] is not None:
                try:
                    bound = getattr(t, name)
                except Exception:
                    continue
                if callable(bound) and not isinstance(bound, type):
                    self.callable(f"{label}.{name}", bound)
        try:
            t.__new__(t)
        except Exception:
            return
        self.instances(f"{label}[uninit]", lambda: t.__new__(t), closers=())

    def module(self, mod, label=None, after=None):
        """Every public callable of a module: functions and types.  `after` maps fnmatch
        patterns over function names to what runs after each call of such a function."""
        label = label or mod.__name__
        after = after or {}
        for name in sorted(dir(mod)):
            if name.startswith("__"):
                continue
            value = getattr(mod, name)
            full = f"{label}.{name}"
            if isinstance(value, type):
                if issubclass(value, BaseException):
                    if not self._skipped(full):
                        for hname, h in HOSTILE:
                            self._do(full, f"({hname})", lambda: str(value(h())))
                    continue
                if not self._skipped(full):
                    self.type(full, value)
            elif callable(value):
                undo = [fn for pattern, fn in after.items() if fnmatch.fnmatchcase(name, pattern)]
                self.callable(full, value, after=undo[0] if undo else None)
            gc.collect()

    def finish(self):
        gc.collect()
        for pattern, reason in self.skip.items():
            self.out.write(f"SKIPPED {pattern}: {reason}\n")
        for fault in self.faults:
            self.out.write(f"FAULT {fault}\n")
        self.out.write(f"SWEEP DONE {self.calls} calls, {len(self.faults)} faults\n")
        self.out.flush()


_SWEEPER = None

_PRELUDE = """\
import sys, os, signal, warnings, faulthandler
sys.path.insert(0, {support_dir!r})
faulthandler.enable()
sys.unraisablehook = lambda unraisable: None
warnings.simplefilter("ignore")
import support.sweep as _sweepmod
sweep = _sweepmod._SWEEPER = _sweepmod.Sweeper({skip!r}, {per_call!r}, {system_error!r},
                                              {shard!r}, {shards!r})
signal.signal(signal.SIGALRM, _sweepmod._on_alarm)
"""


def check(testcase, code, *, crashes=None, skip=None, per_call=10.0, timeout=600,
          memory_mb=1024, system_error=False, shards=1):
    """Runs `code` (with `sweep` in scope) in child interpreters and fails `testcase` on a
    crash, a sanitizer report or any recorded fault, naming the call.  Allocations beyond
    `memory_mb` fail (MemoryError), so a hostile size costs no real work.  `crashes` lists the
    calls that end the process by design, `skip` those left out for another reason (both map
    patterns to reasons).  With `shards`, that many children run side by side, each making the
    calls of its share of the callables."""
    import subprocess
    import support
    if support.SANITIZED:  # instrumented code on a busy machine: a stuck loop still shows
        per_call *= 3
    skip = {**(crashes or {}), **(skip or {})}
    env = dict(os.environ)
    prefix = []
    if support.SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":max_allocation_size_mb={memory_mb}"
    else:
        prefix = ["prlimit", f"--data={memory_mb << 20}"]
    problems, last = [], ""
    with support.temp_dir() as cwd, support.temp_dir() as logs:  # hostile file names: cwd
        children = []
        for shard in range(shards):
            source = _PRELUDE.format(support_dir=os.path.dirname(os.path.dirname(__file__)),
                                     skip=skip, per_call=per_call, system_error=system_error,
                                     shard=shard, shards=shards)
            source += code + "\nsweep.finish()\n"
            out = open(os.path.join(logs, f"{shard}.out"), "w+", errors="backslashreplace")
            err = open(os.path.join(logs, f"{shard}.err"), "w+", errors="backslashreplace")
            # No terminal of ours within reach of hostile descriptors.
            child = subprocess.Popen([*prefix, sys.executable, "-c", source], stdout=out,
                                     stderr=err, env=env, stdin=subprocess.DEVNULL, cwd=cwd)
            children.append((shard, child, out, err))
        deadline = time.monotonic() + timeout
        for shard, child, out, err in children:
            name = f"sweep (share {shard + 1} of {shards})" if shards > 1 else "sweep"
            try:
                child.wait(max(deadline - time.monotonic(), 0.1))
                timed_out = False
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
                timed_out = True
            # A library may print hostile bytes on its own: decoded without failing.
            out.seek(0)
            err.seek(0)
            text, errtext = out.read(), err.read()
            out.close()
            err.close()
            if timed_out:
                problems.append(f"{name} timed out; last call: {_last_call(text)}")
                continue
            marks = [m for m in SANITIZER_MARKS if m in errtext]
            if child.returncode != 0 or marks or "SWEEP DONE" not in text:
                problems.append(f"{name} ended with status {child.returncode} {marks} in "
                                f"{_last_call(text)}\n--- stderr (tail) ---\n{errtext[-6000:]}")
                continue
            problems += [line for line in text.splitlines() if line.startswith("FAULT ")]
            slow = [line for line in text.splitlines() if line.startswith("SLOW ")]
            if slow:  # shown in the log, so that the sweep stays fast
                print(f"{name}: {len(slow)} slow calls\n" + "\n".join(slow[:40]),
                      file=sys.stderr)
            last = text.splitlines()[-1]
    testcase.assertEqual(problems, [], "calls that misbehaved:\n" + "\n".join(problems))
    return last


def _last_call(out):
    calls = [line for line in out.splitlines() if line.startswith("CALL ")]
    return calls[-1][5:] if calls else "(before the first call)"
