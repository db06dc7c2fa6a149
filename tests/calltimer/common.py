"""What the profiler tests share: the module, a counting profiler run, and a model of the call
accounting that monitoring feeds under another tool id."""
import itertools
import sys
import unittest

import support

calltimer = support.import_built(unittest.TestCase(), "_calltimer")
M = sys.monitoring
MODEL_TOOL = 3


def profile(work, *, subcalls=True, builtins=False, timer=None, timeunit=1.0):
    """Runs `work()` under a counting profiler and returns it, disabled."""
    p = calltimer.Profiler(timer or itertools.count().__next__, timeunit, subcalls, builtins)
    p.enable()
    try:
        work()
    finally:
        p.disable()
    return p


def rows(p):
    """getstats() as plain sorted tuples: (name, calls, recursive calls, total, inline, calls)."""
    out = []
    for r in p.getstats():
        calls = None if r.calls is None else sorted(
            (c.code.co_name, c.callcount, c.reccallcount, c.totaltime, c.inlinetime)
            for c in r.calls)
        out.append((r.code.co_name, r.callcount, r.reccallcount, r.totaltime, r.inlinetime,
                    calls))
    return sorted(out)


class Model:
    """The profiler's accounting in Python, with its own tick counter.  Its state lives in one
    dict so that profiled code can clear it with a C call (no event of its own)."""

    def __init__(self, subcalls):
        self.subcalls = subcalls
        self.ticks = itertools.count()
        self.state = {}

    def _entries(self):
        return self.state.setdefault("entries", {})

    def _stack(self):
        return self.state.setdefault("stack", [])

    def enter(self, code, *_):
        entries, stack = self._entries(), self._stack()
        entry = entries.setdefault(code, {"name": code.co_name, "tt": 0, "it": 0, "cc": 0,
                                          "rcc": 0, "level": 0, "calls": {}})
        caller = stack[-1] if stack else None
        ctx = {"entry": entry, "subt": 0}
        stack.append(ctx)
        entry["level"] += 1
        if self.subcalls and caller:
            sub = caller["entry"]["calls"].setdefault(
                id(entry), {"callee": entry, "tt": 0, "it": 0, "cc": 0, "rcc": 0, "level": 0})
            sub["level"] += 1
        ctx["t0"] = next(self.ticks)

    def leave(self, code, *_):
        stack = self._stack()
        if not stack:
            return
        entry = self._entries().get(code)
        if entry is None:
            stack.pop()
        else:
            self._stop(stack[-1], entry)

    def _stop(self, ctx, entry):
        stack = self._stack()
        tt = next(self.ticks) - ctx["t0"]
        it = tt - ctx["subt"]
        stack.pop()
        caller = stack[-1] if stack else None
        if caller:
            caller["subt"] += tt
        for record in [entry] + ([caller["entry"]["calls"].get(id(entry))]
                                 if self.subcalls and caller else []):
            if record is None:
                continue
            record["level"] -= 1
            if record["level"] == 0:
                record["tt"] += tt
            else:
                record["rcc"] += 1
            record["it"] += it
            record["cc"] += 1

    def rows(self):
        out = []
        for e in self._entries().values():
            if e["cc"] == 0:
                continue
            calls = sorted((s["callee"]["name"], s["cc"], s["rcc"], float(s["tt"]),
                            float(s["it"])) for s in e["calls"].values()) or None
            out.append((e["name"], e["cc"], e["rcc"], float(e["tt"]), float(e["it"]), calls))
        return sorted(out)

    def install(self):
        E = M.events
        M.use_tool_id(MODEL_TOOL, "model")
        for event in (E.PY_START, E.PY_RESUME, E.PY_THROW):
            M.register_callback(MODEL_TOOL, event, self.enter)
        for event in (E.PY_RETURN, E.PY_YIELD, E.PY_UNWIND):
            M.register_callback(MODEL_TOOL, event, self.leave)
        return (E.PY_START | E.PY_RESUME | E.PY_THROW | E.PY_RETURN | E.PY_YIELD
                | E.PY_UNWIND)

    def uninstall(self):
        M.set_events(MODEL_TOOL, 0)
        M.free_tool_id(MODEL_TOOL)


def profile_with_model(work, *, subcalls=True, clear_hook=None):
    """Runs `work(clear)` under a counting profiler and the model at once; `clear()` clears
    both from profiled code.  Returns (profiler rows, model rows)."""
    model = Model(subcalls)
    mask = model.install()
    p = calltimer.Profiler(itertools.count().__next__, 1.0, subcalls, False)
    clears = (p.clear, model.state.clear)
    try:
        # Only C calls between the two switches, so neither side sees an event the other misses.
        p.enable()
        M.set_events(MODEL_TOOL, mask)
        work(clears)
        M.set_events(MODEL_TOOL, 0)
        p.disable()
    finally:
        model.uninstall()
    return rows(p), model.rows()
