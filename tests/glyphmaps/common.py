"""What the codec tests share: the built modules, the iconv probe and its known differences."""
import gc
import os
import sys
import unittest

import support

PROBE_SOURCE = os.path.join(support.SOURCE_DIR, "tools", "glyphmaps", "iconvprobe.c")
KNOWN_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "iconv_known.txt")


def module(name):
    return support.import_built(unittest.TestCase(), name)


def probe():
    """The compiled iconv probe."""
    with open(PROBE_SOURCE) as f:
        return support.build_program("iconvprobe", f.read())


def iconv_lines(charset_from, charset_to, chunks):
    """glibc's conversion of each byte string alone: bytes, or None where iconv fails."""
    text = "".join(c.hex() + "\n" for c in chunks)
    out = support.run_program(probe(), charset_from, charset_to, stdin=text)
    return [None if line == "ERR" else bytes.fromhex(line) for line in out.splitlines()]


def parse_code(text):
    """'A3E1' -> 0xA3E1; 'U+20AC' -> 0x20AC."""
    return int(text[2:] if text.startswith("U+") else text, 16)


def known_differences():
    """{(codec, direction): [(lo, hi, reason)]} from iconv_known.txt, whose lines read
    `codec decode|encode CODE[-CODE] reason`; decode codes are byte strings in hex (one byte or
    two), encode codes U+XXXX."""
    known = {}
    with open(KNOWN_FILE) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            codec, direction, span, reason = line.split(None, 3)
            lo, _, hi = span.partition("-")
            width = None if lo.startswith("U+") else len(lo) // 2
            known.setdefault((codec, direction), []).append(
                (width, parse_code(lo), parse_code(hi or lo), line))
    return known


def unexplained(diffs, entries):
    """(differences no entry covers, entries that cover no difference); a difference is
    (width, code) with width None for code points."""
    used = set()
    left = []
    for width, code in sorted(diffs, key=lambda d: (d[0] or 0, d[1])):
        hits = [e for e in entries if e[0] == width and e[1] <= code <= e[2]]
        if hits:
            used.update(e[3] for e in hits)
        else:
            left.append((width, code))
    return left, [e[3] for e in entries if e[3] not in used]


def allocation_growth(work, rounds=1000, tries=5):
    """The least growth of allocated blocks over `tries` runs of `rounds` calls of `work`: a leak
    grows every run, the interpreter's caches and free lists do not."""
    for _ in range(200):
        work()
    growth = []
    for _ in range(tries):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            work()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return min(growth)


def registered():
    """glyphcodecs, registered (the standard library's own codec modules for these encodings
    are never asked first)."""
    os.environ["LC_ALL"] = "C.UTF-8"  # for child interpreters
    import glyphcodecs
    glyphcodecs.register()
    return glyphcodecs


class Recorder:
    """A stream that serves `data` and records every call made to it."""

    def __init__(self, data=b""):
        self.data = data
        self.calls = []
        self.written = []

    def read(self, *args):
        self.calls.append(("read",) + args)
        n = args[0] if args and args[0] >= 0 else len(self.data)
        out, self.data = self.data[:n], self.data[n:]
        return out

    def readline(self, *args):
        self.calls.append(("readline",) + args)
        end = self.data.find(b"\n") + 1 or len(self.data)
        if args and args[0] >= 0:
            end = min(end, args[0])
        out, self.data = self.data[:end], self.data[end:]
        return out

    def write(self, data):
        self.calls.append(("write", data))
        self.written.append(data)
