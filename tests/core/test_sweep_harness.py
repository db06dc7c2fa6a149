"""The hostile-argument sweep itself: planted faults that only a value by keyword behind the
required arguments, a text signature or a huge size behind a non-empty container reaches must
fail the sweep, naming the call; a crash-by-design entry and an undo hook keep it passing."""
import unittest

import support.sweep

PLANTED = r"""
import os

def resize(seq, n, /):
    # Dies only where a real resize would: items to move and a size no object can have.
    if isinstance(seq, tuple) and seq and isinstance(n, int) and n >= 2**62:
        os.abort()

def make(name, doc=None, base=None, dict=None):
    # Dies only when the name passed the checks in front of the one under test.
    if "." in name and dict is not None and not isinstance(dict, type({})):
        os.abort()

class TextOnly:
    # inspect.signature refuses this one; its names come from the text signature alone.
    __signature__ = "not a signature"
    __text_signature__ = "($module, /, name, dict=<unrepresentable>)"

    def __call__(self, *args, **kwargs):
        if len(args) == 1 and type(kwargs.get("dict")) is int:
            os.abort()

state = {"armed": False}

def arm(*args, **kwargs):
    state["armed"] = True

def use(*args):
    if state["armed"]:
        os.abort()
"""

CASES = {
    "resize": ("sweep.callable('planted.resize', resize)", "planted.resize((1, 2), 0 x0, 2**62)"),
    "keyword after a hint": ("sweep.hint('planted.make', 'm.E', 'd')\n"
                             "sweep.callable('planted.make', make)",
                             "planted.make(hint x1, dict="),
    "text signature": ("sweep.callable('planted.text', TextOnly())", "planted.text("),
}


class SweepHarnessTest(unittest.TestCase):
    def test_planted_faults_are_found_and_named(self):
        for label, (code, named) in CASES.items():
            with self.subTest(label):
                with self.assertRaises(AssertionError) as cm:
                    support.sweep.check(self, PLANTED + code, shards=2)
                self.assertIn(named, str(cm.exception))
                self.assertIn("ended with status", str(cm.exception))

    def test_crash_list_and_undo_hook(self):
        code = ("sweep.callable('planted.resize', resize)\n"
                "sweep.callable('planted.arm', arm, after=lambda: state.update(armed=False))\n"
                "sweep.callable('planted.use', use)\n")
        last = support.sweep.check(self, PLANTED + code,
                                   crashes={"planted.resize*": "dies by design"})
        self.assertRegex(last, r"^SWEEP DONE \d+ calls, 0 faults$")


if __name__ == "__main__":
    unittest.main()
