"""Hostile-argument sweep of _tclbridge: the module, tkapp, Tcl_Obj and the timer token."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_tclbridge")

CODE = r"""
import os
os.environ.pop("DISPLAY", None)
import _tclbridge as m
sweep.module(m)
sweep.instances("tkapp", lambda: m.create(None, "", "Tk", False, 1, False), closers=())
base = m.create(None, "", "Tk", False, 1, False)
sweep.instances("Tcl_Obj", lambda: base.call("dict", "create", "k", "v"), closers=())
sweep.instances("tktimertoken", lambda: base.createtimerhandler(10**6, lambda: None), closers=())
"""

SKIP = {
    "*.dooneevent*": "without DONT_WAIT it waits for the next event, by design",
    "tkapp.mainloop(-*": "a negative threshold runs the loop until quit(), by design",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
