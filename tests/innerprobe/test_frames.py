"""The frame-evaluation recorder and the frame readers, against what the frames themselves
report, and the perf hooks in a child."""
import os
import sys
import unittest

import support
from common import innerprobe as m


def g():
    pass


def f():
    g()


class RecorderTest(unittest.TestCase):
    def tearDown(self):
        m.set_eval_frame_default()

    def test_records_in_call_order(self):
        rec = []
        m.set_eval_frame_record(rec)
        f()
        f()
        m.set_eval_frame_default()
        f()
        self.assertEqual(rec, ["f", "g", "f", "g"])

    def test_replacement_and_refusal(self):
        first, second = [], []
        m.set_eval_frame_record(first)
        g()
        with self.assertRaisesRegex(TypeError, "^argument must be a list$"):
            m.set_eval_frame_record(())
        g()                                  # still recording into the first list
        m.set_eval_frame_record(second)
        f()
        m.set_eval_frame_default()
        ours = lambda rec: [n for n in rec if n in ("f", "g")]   # the test machinery runs too
        self.assertEqual(ours(first), ["g", "g"])
        self.assertEqual(ours(second), ["f", "g"])

    def test_list_subclass_and_names_not_qualnames(self):
        class Rec(list):
            pass

        class C:
            def meth(self):
                return 1
        rec = Rec()
        m.set_eval_frame_record(rec)
        C().meth()
        (lambda: None)()
        m.set_eval_frame_default()
        self.assertEqual(rec, ["meth", "<lambda>"])

    def test_list_dropped_with_the_module(self):
        code = ("import sys, gc, weakref, _innerprobe as m\n"
                "class L(list): pass\n"
                "rec = L(); ref = weakref.ref(rec)\n"
                "m.set_eval_frame_record(rec)\n"
                "def h(): pass\n"
                "h(); del rec\n"
                "print(ref() is not None)\n"
                "m.set_eval_frame_default(); gc.collect()\n"
                "print(ref() is None)\n"
                "rec = L(); ref = weakref.ref(rec)\n"
                "m.set_eval_frame_record(rec); del rec\n"
                "del sys.modules['_innerprobe']; del m; gc.collect()\n"
                "h(); h()\n"                        # recorder still installed, module gone
                "print(ref() is None)\n"
                "sys.modules['_innerprobe'] = 5\n"   # another object under the name
                "h()\n"
                "print('alive')\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["True", "True", "True", "alive"], done.stderr)


class FrameReaderTest(unittest.TestCase):
    def test_against_the_frame(self):
        frame = sys._getframe()
        self.assertIs(m.iframe_getcode(frame), frame.f_code)

        def gen():
            yield 1
            yield 2
        it = gen()
        next(it)                # a suspended frame stays on one instruction
        frame = it.gi_frame
        first = (m.iframe_getline(frame), m.iframe_getlasti(frame))
        self.assertEqual(first, (frame.f_lineno, frame.f_lasti))
        next(it)
        self.assertEqual((m.iframe_getline(frame), m.iframe_getlasti(frame)),
                         (frame.f_lineno, frame.f_lasti))
        self.assertEqual(m.iframe_getline(frame), first[0] + 1)
        self.assertIs(m.iframe_getcode(frame), gen.__code__)

    def test_refused_arguments(self):
        for fn in (m.iframe_getcode, m.iframe_getline, m.iframe_getlasti):
            with self.assertRaisesRegex(TypeError, "^argument must be a frame$"):
                fn(f.__code__)
        with self.assertRaisesRegex(TypeError, "^argument must be a code object$"):
            m.get_co_framesize(f)

    def test_framesize_grows_with_locals(self):
        def few():
            a = 1
            return a

        def many():
            a = b = c = d = e = g = h = i = 1
            return a + b + c + d + e + g + h + i
        self.assertGreater(m.get_co_framesize(many.__code__), m.get_co_framesize(few.__code__))

    def test_recursion_counters(self):
        def depth(n):
            return m.get_recursion_depth() if n == 0 else depth(n - 1)
        base = depth(0)
        self.assertEqual(depth(10), base + 10)
        self.assertIsInstance(m.get_c_recursion_remaining(), int)
        self.assertGreater(m.get_c_recursion_remaining(), 0)

    def test_rare_events(self):
        m.reset_rare_event_counters()
        names = ["set_class", "set_bases", "set_eval_frame_func", "builtin_dict",
                 "func_modification"]
        self.assertEqual(m.get_rare_event_counters(), dict.fromkeys(names, 0))

        class A: pass
        class B: pass
        a = A()
        a.__class__ = B
        self.assertEqual(m.get_rare_event_counters()["set_class"], 1)
        m.set_eval_frame_record([])
        m.set_eval_frame_default()
        self.assertGreaterEqual(m.get_rare_event_counters()["set_eval_frame_func"], 1)


class PerfTest(unittest.TestCase):
    def test_perf_map_in_a_child(self):
        code = ("import os, _innerprobe as m\n"
                "print(m.write_perf_map_entry(0x1234, 5678, 'entry'))\n"
                "path = f'/tmp/perf-{os.getpid()}.map'\n"
                "print(open(path).read().strip())\n"
                "m.perf_map_state_teardown(); os.unlink(path); print(os.path.exists(path))\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.splitlines(), ["0", "1234 162e entry", "False"], done.stderr)

    def test_trampoline_in_a_child(self):
        # Without an active trampoline the compile is refused (it would crash the process).
        code = ("import os, sys, _innerprobe as m\n"
                "def f(): pass\n"
                "print(m.perf_trampoline_set_persist_after_fork(1))\n"
                "try:\n"
                "    m.compile_perf_trampoline_entry(f.__code__)\n"
                "except AssertionError as e: print(e)\n"
                "sys.activate_stack_trampoline('perf')\n"
                "print(m.compile_perf_trampoline_entry(f.__code__))\n"
                "sys.deactivate_stack_trampoline()\n"
                "m.perf_map_state_teardown()\n"
                "p = f'/tmp/perf-{os.getpid()}.map'\n"
                "if os.path.exists(p): os.unlink(p)\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.splitlines(), ["1", "Failed to compile trampoline", "0"],
                         done.stderr)
        with self.assertRaises(TypeError):
            m.compile_perf_trampoline_entry(f)
        with self.assertRaises(TypeError):
            m.write_perf_map_entry("x", 1, "e")


if __name__ == "__main__":
    unittest.main()
