"""Hostile-argument sweep of _viewprobe: the module's types and every kind of ndarray (exporter,
consumer, indirect, scalar, uninitialised) with its methods and attributes."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_viewprobe")

CODE = r"""
import _viewprobe as v
sweep.module(v)
sweep.hint("_viewprobe.ndarray", [1, 2, 3], [3])
sweep.hint("_viewprobe.ndarray", [1, 2, 3], [3], [1], 0, "B", 0)
sweep.hint("_viewprobe.ndarray", b"abc", None)
kinds = {
    "exporter": lambda: v.ndarray(list(range(12)), shape=[3, 4], flags=v.ND_WRITABLE),
    "varexport": lambda: v.ndarray(list(range(6)), shape=[6], flags=v.ND_VAREXPORT),
    "consumer": lambda: v.ndarray(bytearray(b"abcdef")),
    "sub-consumer": lambda: v.ndarray(v.ndarray(list(range(6)), shape=[2, 3])),
    "pil": lambda: v.ndarray(list(range(6)), shape=[2, 3], strides=[-3, 1], offset=3,
                             flags=v.ND_PIL | v.ND_WRITABLE),
    "scalar": lambda: v.ndarray(7, shape=[], flags=v.ND_WRITABLE),
    "uninitialised": lambda: v.ndarray.__new__(v.ndarray),
    "static": v.staticarray,
}
for label, make in kinds.items():
    sweep.hint(f"{label}.push", [1, 2], [2])
    sweep.hint(f"{label}.__init__", [1, 2], [2])
    sweep.instances(label, make)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
