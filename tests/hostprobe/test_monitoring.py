"""_hostprobe's monitoring part: CodeLike's states, firing each event through the inline
wrappers (inactive and active), entering and leaving a scope, and the checks on offsets and
event ids."""
import sys
import unittest

import support
from common import hostprobe as h

EXCEPTION_EVENTS = ["py_throw", "raise", "c_raise", "reraise", "exception_handled", "py_unwind"]
OBJECT_EVENTS = ["py_return", "c_return", "py_yield", "jump", "branch", "stop_iteration"]

SCRIPT = """
import sys, _hostprobe as h
M = sys.monitoring; E = M.events; c = h.CodeLike(2)
print(str(h.CodeLike(0)), "|", str(c), "|", h.fire_event_raise(c, 0, ValueError()))
M.use_tool_id(3, "probe"); seen = []
M.register_callback(3, E.PY_START, lambda code, off: seen.append((code, off)))
M.set_events(3, E.PY_START); h.monitoring_enter_scope(c, 0)
print(h.fire_event_py_start(c, 0), seen == [(c, 0)], str(c)); h.monitoring_exit_scope()
"""

# Every event active for one tool whose callbacks record their arguments when they come from a
# CodeLike (the script's own events are not recorded); the fired functions
# report the state's activity byte, and the callbacks what the interpreter handed them.
ACTIVE = """
import sys, _hostprobe as h
M = sys.monitoring; E = M.events
M.use_tool_id(4, "probe")
got = []
names = ["PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "CALL", "LINE", "JUMP", "BRANCH",
         "STOP_ITERATION", "RAISE", "EXCEPTION_HANDLED", "PY_UNWIND", "PY_THROW", "RERAISE"]
for name in names + ["C_RETURN", "C_RAISE"]:
    M.register_callback(4, getattr(E, name),
                        lambda *a, name=name: type(a[0]) is h.CodeLike and got.append(
                            (name, [type(x).__name__ for x in a[2:]])))
all_events = 0
for name in names:
    all_events |= getattr(E, name)
M.set_events(4, all_events)
ids = [getattr(E, n).bit_length() - 1 for n in names]
c = h.CodeLike(1)
results = []
for event_id in ids:
    h.monitoring_enter_scope(c, event_id)
    results.append(str(c))
print(results[0], results[-1])
h.monitoring_enter_scope(c, ids[0])
print(h.fire_event_py_start(c, 0), got[-1])
for name, fire in [("PY_RETURN", h.fire_event_py_return), ("PY_YIELD", h.fire_event_py_yield),
                   ("JUMP", h.fire_event_jump), ("BRANCH", h.fire_event_branch)]:
    c2 = h.CodeLike(1); h.monitoring_enter_scope(c2, ids[names.index(name)])
    print(name, fire(c2, 0, 5), got[-1])
c3 = h.CodeLike(2); h.monitoring_enter_scope(c3, ids[names.index("RAISE")], ids[names.index("LINE")])
print(str(c3), h.fire_event_raise(c3, 0, KeyError("k")), got[-1], h.fire_event_line(c3, 1, 7), got[-1])
c4 = h.CodeLike(1); h.monitoring_enter_scope(c4, ids[names.index("STOP_ITERATION")])
print(h.fire_event_stop_iteration(c4, 0, 3), got[-1], h.fire_event_stop_iteration(c4, 0, None))
def boom(*a): raise RuntimeError("tool failed")
M.register_callback(4, E.PY_START, boom)
try: h.fire_event_py_start(c, 0)
except RuntimeError as e: print("raised", e)
print(sys.exc_info()[0])
h.monitoring_exit_scope()
"""


class CodeLikeTest(unittest.TestCase):
    def test_states_as_text(self):
        self.assertEqual(str(h.CodeLike(0)), "PyCodeLikeObject")
        self.assertEqual(str(h.CodeLike(3)), "PyCodeLikeObject:  0:  0:  0")
        self.assertEqual(h.CodeLike.__doc__, "CodeLike objects")
        self.assertEqual((h.CodeLike.__module__, h.CodeLike.__name__), ("monitoring", "CodeLike"))
        with self.assertRaises(TypeError):
            type("Sub", (h.CodeLike,), {})

    def test_bad_counts(self):
        with self.assertRaises(MemoryError):
            h.CodeLike(-1)
        with self.assertRaises(OverflowError):
            h.CodeLike(2**31)
        with self.assertRaises(TypeError):
            h.CodeLike("2")
        self.assertEqual(str(h.CodeLike(1, nothing=1)), "PyCodeLikeObject:  0")


class FireTest(unittest.TestCase):
    def test_script(self):
        done = support.run_python(SCRIPT)
        self.assertEqual(done.stdout.splitlines(),
                         ["PyCodeLikeObject | PyCodeLikeObject:  0:  0 | 0",
                          "8 True PyCodeLikeObject:  8:  0"], done.stderr)

    def test_inactive_states_fire_nothing(self):
        c = h.CodeLike(1)
        for name in ["py_start", "py_resume"]:
            self.assertEqual(getattr(h, "fire_event_" + name)(c, 0), 0)
        for name in OBJECT_EVENTS:
            self.assertEqual(getattr(h, "fire_event_" + name)(c, 0, None), 0)
        for name in EXCEPTION_EVENTS:
            with self.subTest(name=name):
                fire = getattr(h, "fire_event_" + name)
                self.assertEqual(fire(c, 0, ValueError("set, then cleared")), 0)
                self.assertEqual(fire(c, 0, None), 0)
                self.assertIsNone(sys.exc_info()[0])
        self.assertEqual(h.fire_event_call(c, 0, len, None), 0)
        self.assertEqual(h.fire_event_line(c, 0, 5), 0)
        with self.assertRaises(TypeError):
            h.fire_event_line(c, 0, None)

    def test_active_states_reach_the_tool(self):
        done = support.run_python(ACTIVE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "PyCodeLikeObject:  16 PyCodeLikeObject:  16",
            "16 ('PY_START', [])",
            "PY_RETURN 16 ('PY_RETURN', ['int'])",
            "PY_YIELD 16 ('PY_YIELD', ['int'])",
            "JUMP 16 ('JUMP', ['int'])",
            "BRANCH 16 ('BRANCH', ['int'])",
            "PyCodeLikeObject:  16:  16 16 ('RAISE', ['KeyError']) 16 ('LINE', [])",
            "16 ('STOP_ITERATION', ['StopIteration']) 16",
            "raised tool failed",
            "None"])

    def test_checks(self):
        c = h.CodeLike(2)
        fire_calls = [(h.fire_event_py_start, ()), (h.fire_event_py_return, (None,)),
                      (h.fire_event_raise, (ValueError(),)), (h.fire_event_call, (len, 1)),
                      (h.fire_event_line, (3,)), (h.fire_event_stop_iteration, (None,))]
        for fire, extra in fire_calls:
            with self.subTest(fire=fire.__name__):
                for offset in (-1, 2, 2**31 - 1):
                    with self.assertRaisesRegex(ValueError, "^offset out of range$"):
                        fire(c, offset, *extra)
                for obj in (5, "c", None, c.__class__):
                    with self.assertRaisesRegex(TypeError,
                                                f"^expected a code-like, got {type(obj).__name__}$"):
                        fire(obj, 0, *extra)
                self.assertIsNone(sys.exc_info()[0])

    def test_scope_checks(self):
        c = h.CodeLike(2)
        cases = [((c, 15), ValueError, "invalid event id 15"),
                 ((c, 0, 255), ValueError, "invalid event id 255"),
                 ((c, -1), ValueError, "invalid event id -1"),
                 ((h.CodeLike(1), 1, 2), ValueError, "too few monitoring states for the event ids"),
                 ((h.CodeLike(0), 1), ValueError, "too few monitoring states for the event ids"),
                 ((c,), TypeError, "monitoring_enter_scope expected 2 or 3 arguments, got 1"),
                 ((), TypeError, "monitoring_enter_scope expected 2 or 3 arguments, got 0"),
                 ((c, 1, 2, 3), TypeError, "monitoring_enter_scope expected 2 or 3 arguments, got 4"),
                 ((5, 1), TypeError, "expected a code-like, got int")]
        for args, exc, message in cases:
            with self.subTest(args=args), self.assertRaisesRegex(exc, f"^{message}$"):
                h.monitoring_enter_scope(*args)
        self.assertIsNone(h.monitoring_enter_scope(c, 0, 14))
        self.assertIsNone(h.monitoring_exit_scope(1, 2, 3))


if __name__ == "__main__":
    unittest.main()
