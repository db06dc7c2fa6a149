"""Hostile-argument sweep of mmap: the constructor, and every method and slot of anonymous,
file-backed and read-only maps, with re-entrant values that close or shrink the map."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "mmap")

CODE = r"""
import mmap as m
import os

class Map(m.mmap):
    # shrink() is what a re-entrant argument calls back: the map gets smaller under the call.
    def shrink(self):
        if not self.closed:
            self.resize(1)

def anonymous():
    a = Map(-1, 3 * m.PAGESIZE)
    a[:11] = b"hello world"
    return a

def on_file(**kwargs):
    # A fresh file each time: a swept resize() may have made the last one huge.
    with open("file", "wb") as f:
        f.write(b"0123456789" * 1000)
    fd = os.open("file", os.O_RDWR)
    try:
        return Map(fd, 0, **kwargs)
    finally:
        os.close(fd)

for label in ("anonymous", "anonymous(shrinking)", "file", "read-only", "copy"):
    sweep.hint(label + ".__setitem__", 0, 1)
    sweep.hint(label + ".__setitem__", slice(0, 3), b"abc")
    sweep.hint(label + ".__setitem__", slice(0, 6, 2), b"abc")
    sweep.hint(label + ".__getitem__", slice(0, 10, 3))
    sweep.hint(label + ".find", b"o", 0, 100)
    sweep.hint(label + ".rfind", b"o", 0, 100)
    sweep.hint(label + ".move", 0, 1, 2)
    sweep.hint(label + ".flush", 0, 4096)
    sweep.hint(label + ".madvise", m.MADV_NORMAL, 0, 4096)
    sweep.hint(label + ".seek", 1, 0)
sweep.hint("mmap.mmap", -1, 4096)
sweep.hint("mmap.mmap", -1, 4096, m.MAP_SHARED, m.PROT_READ, 0, 0)

sweep.instances("anonymous", anonymous)
sweep.instances("anonymous(shrinking)", anonymous, closers=("shrink",))
sweep.instances("file", on_file)
sweep.instances("read-only", lambda: on_file(access=m.ACCESS_READ))
sweep.instances("copy", lambda: on_file(access=m.ACCESS_COPY))
sweep.module(m)
"""

SKIP = {
    # Not ours: the subclass's own helper that the re-entrant values call.
    "*.shrink*": "the test's own helper",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
