"""Fixtures shared by the compression-module tests: the corpus, pieces, cached tool output and
a table of expected exceptions."""
import glob
import os
import random
import subprocess

import support
from support import ORACLE_DIR

KiB, MiB = 1 << 10, 1 << 20


def corpus(seed):
    """1 MiB of system header text followed by 256 KiB of random bytes (fixed seed)."""
    text = bytearray()
    for path in sorted(glob.glob("/usr/include/*.h")):
        with open(path, "rb") as f:
            text += f.read()
        if len(text) >= MiB:
            break
    return bytes(text[:MiB]) + random.Random(seed).randbytes(256 * KiB)


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def shell_output(name, shell):
    """The path of a file holding the output of a shell pipeline, made once per build beside
    the test oracles (the sanitizer runtime is not preloaded into the tools)."""
    os.makedirs(ORACLE_DIR, exist_ok=True)
    path = os.path.join(ORACLE_DIR, name)
    if not os.path.exists(path):
        tmp = path + f".tmp{os.getpid()}"
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run(f"{shell} > {tmp}", shell=True, check=True, env=env)
        os.replace(tmp, path)
    return path


def assert_raises_all(testcase, cases):
    """Each (call, exception class, text or None) raises exactly that class with that text."""
    for call, exc, text in cases:
        with testcase.subTest(text=text):
            support.raises(testcase, exc, text, call)


def run_child(testcase, code, *prefix):
    """Runs `code` in a fresh interpreter (after the `prefix` command, e.g. prlimit) and
    returns its output lines; fails `testcase` if it does not exit cleanly."""
    import sys
    import textwrap
    done = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=600)
    testcase.assertEqual(done.returncode, 0, done.stderr)
    return done.stdout.split("\n")


# The child limits its own address space to what it uses now plus 96 MiB, then compresses
# 160 MiB that do not shrink: the output blocks cannot all be had.  It prints what each call
# raised.
_LOSING_COMPRESSOR = """
import os, subprocess, {module}
data = os.urandom(160 << 20)
c = {module}.{make}
size = int(open("/proc/self/stat").read().split(") ")[1].split()[20])
subprocess.run(["prlimit", f"--pid={{os.getpid()}}", f"--as={{size + (96 << 20)}}"], check=True)
for call in (lambda: c.compress(data), lambda: c.compress(b"x"), c.flush):
    try:
        call()
        print("no error")
    except Exception as e:
        print(type(e).__name__, e)
"""


def assert_compressor_refuses_after_lost_output(testcase, module, make):
    out = run_child(testcase, _LOSING_COMPRESSOR.format(module=module, make=make))
    testcase.assertEqual(out[:3], ["MemoryError Unable to allocate output buffer.",
                                   "ValueError Compressor is unusable after a previous error",
                                   "ValueError Compressor is unusable after a previous error"])


# Under a 768 MiB address-space limit the child decompresses a bomb in one call, then once more.
_LOSING_DECOMPRESSOR = """
import {module}
data = open({path!r}, "rb").read()
d = {module}.{make}
for call in (lambda: d.decompress(data), lambda: d.decompress(b"")):
    try:
        call()
        print("no error")
    except Exception as e:
        print(type(e).__name__, e)
print(d.eof, d.needs_input)
"""


def assert_decompressor_refuses_after_lost_output(testcase, module, make, path):
    out = run_child(testcase, _LOSING_DECOMPRESSOR.format(module=module, make=make, path=path),
                    "prlimit", "--as=805306368")
    testcase.assertEqual(out[:3], ["MemoryError Unable to allocate output buffer.",
                                   "ValueError Decompressor is unusable after a previous error",
                                   "False False"])


def assert_flush_ends(testcase, compressor):
    """After flush() the compressor refuses both calls with the texts of the flushed state."""
    compressor.compress(b"abc")
    compressor.flush()
    for call, text in [(compressor.flush, "Repeated call to flush()"),
                       (lambda: compressor.compress(b"x"), "Compressor has been flushed")]:
        with testcase.assertRaises(ValueError) as cm:
            call()
        testcase.assertEqual(str(cm.exception), text)


def assert_flush_waits_for_compress(testcase, compressor, decode):
    """While one thread compresses 8 MiB of random bytes, another thread runs (so the GIL is
    released) and a flush() from this thread waits for the compress: both outputs, in that
    order, decode (with `decode`) to the input."""
    import threading
    import time
    data = os.urandom(8 * MiB)
    stamps, results, started, stop = [], {}, threading.Event(), threading.Event()

    def ticker():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    def compress():
        started.set()
        t0 = time.perf_counter()
        results["compress"] = compressor.compress(data)
        results["span"] = (t0, time.perf_counter())

    tick = threading.Thread(target=ticker)
    tick.start()
    worker = threading.Thread(target=compress)
    worker.start()
    started.wait()
    time.sleep(0.02)
    flush_called = time.perf_counter()
    tail = compressor.flush()
    worker.join()
    stop.set()
    tick.join()
    t0, t1 = results["span"]   # a KeyError here: compress raised (a flush went first)
    testcase.assertLess(flush_called, t1, "compress was over before flush was called")
    testcase.assertGreater(len([s for s in stamps if t0 < s < t1]), 3,
                           "no other thread ran during compress")
    testcase.assertEqual(decode(results["compress"] + tail), data)


def read_bomb(testcase, decompressor, stream, limit, exact):
    """Reads `stream` (all zeros when decoded) in calls of at most `limit` bytes (exactly
    `limit` but for the last, with `exact`) under tracemalloc, whose peak must stay below
    16 MiB.  Returns the decoded size."""
    import tracemalloc
    total, chunk = 0, stream
    tracemalloc.start()
    try:
        while not decompressor.eof:
            out = decompressor.decompress(chunk, max_length=limit)
            chunk = b""
            if exact and not decompressor.eof:
                testcase.assertEqual(len(out), limit)
            testcase.assertLessEqual(len(out), limit)
            testcase.assertEqual(out.count(0), len(out))
            total += len(out)
            del out
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    testcase.assertLess(peak, 16 * MiB)
    return total
