"""Tk on a private X server: start-up with and without Tk, loadtk, and a mapped window seen by
xwininfo."""
import gc
import os
import sys
import unittest

import support.xvfb
from common import DisplayCase, requires_xvfb, tcl


@requires_xvfb
class TkTest(DisplayCase):
    def test_create_with_tk(self):
        a = tcl.create()
        self.assertEqual(a.call("winfo", "class", "."), "Tk")
        self.assertEqual((a.eval("set argv0"), a.wantobjects()), ("tk", 0))
        self.assertEqual(a.eval("info exists argv"), "0")
        a.call("wm", "title", ".", "bridge-check")
        a.call("update")
        self.assertIn('"bridge-check": ("tk" "Tk")', support.xvfb.window_tree(self.display))
        a.call("destroy", ".")

    def test_screen_name_argument(self):
        a = tcl.create(self.display)
        self.assertEqual(a.call("winfo", "screen", "."), self.display + ".0")
        a.call("destroy", ".")

    def test_loadtk_later(self):
        a = tcl.create(None, "", "MyApp", False, 0, False)
        self.assertEqual(a.eval("info exists tk_version"), "0")
        self.assertIsNone(a.loadtk())
        self.assertEqual(a.call("winfo", "class", "."), "Myapp")
        self.assertIsNone(a.loadtk())
        a.call("destroy", ".")

    def test_loadtk_failure(self):
        a = tcl.create(":98", "", "Tk", False, 0, False)
        with self.assertRaises(tcl.TclError) as cm:
            a.loadtk()
        self.assertEqual(str(cm.exception), 'couldn\'t connect to display ":98"')

    def test_cycles_with_tk_leak_nothing(self):
        def cycle():
            a = tcl.create()
            a.call("update")
            del a
        for _ in range(5):
            cycle()
        gc.collect()
        fds, blocks = len(os.listdir("/proc/self/fd")), sys.getallocatedblocks()
        for _ in range(100):
            cycle()
        gc.collect()
        self.assertLessEqual(len(os.listdir("/proc/self/fd")), fds)   # X connections closed
        self.assertLess(sys.getallocatedblocks() - blocks, 50)


if __name__ == "__main__":
    unittest.main()
