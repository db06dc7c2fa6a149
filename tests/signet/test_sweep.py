"""Hostile-argument sweep of the generated parsers: every function and type of _signetprobe and
_signetprobe_limited, with deprecation warnings ignored and then raised as errors."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_signetprobe")
support.import_built(unittest.TestCase(), "_signetprobe_limited")

CODE = r"""
import warnings
import _signetprobe as m, _signetprobe_limited as lim
for mode in ("ignore", "error"):
    warnings.simplefilter(mode)
    sweep.module(m, f"_signetprobe[{mode}]")
    sweep.instances(f"TestClass[{mode}]", m.TestClass)
sweep.module(lim)
"""

SKIP = {
    # The interpreter's own conversion of a read-only buffer to a bare char pointer keeps the
    # pointer after releasing the view; an exporter that frees its memory on release (here a
    # temporary memoryview) leaves it dangling.
    "*.str_converter(*reentrant*": "the interpreter's buffer-to-char* conversion",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
