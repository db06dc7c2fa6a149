"""Fixtures of the _lzma tests: the module, the corpus, and xz as the oracle."""
import glob
import os
import random
import subprocess
import unittest

import support

m = support.import_built(unittest.TestCase(), "_lzma")

KiB, MiB = 1 << 10, 1 << 20


def corpus():
    """1 MiB of system header text followed by 256 KiB of random bytes (fixed seed)."""
    text = bytearray()
    for path in sorted(glob.glob("/usr/include/*.h")):
        with open(path, "rb") as f:
            text += f.read()
        if len(text) >= MiB:
            break
    return bytes(text[:MiB]) + random.Random(56).randbytes(256 * KiB)


def xz(*args, stdin):
    return support.cli("xz", *args, stdin=stdin)


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def compress_pieces(compressor, data, size):
    return b"".join(compressor.compress(p) for p in pieces(data, size)) + compressor.flush()


def cached_bomb(name, shell):
    """Output of a shell pipeline, made once per build and kept beside the test oracles."""
    os.makedirs(support.ORACLE_DIR, exist_ok=True)
    path = os.path.join(support.ORACLE_DIR, name)
    if not os.path.exists(path):
        tmp = path + f".tmp{os.getpid()}"
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run(f"{shell} > {tmp}", shell=True, check=True, env=env)
        os.replace(tmp, path)
    with open(path, "rb") as f:
        return f.read()


def assert_raises_all(testcase, cases):
    """Each (call, exception class, text or None) raises that class with that text."""
    for call, exc, text in cases:
        with testcase.subTest(text=text):
            with testcase.assertRaises(exc) as cm:
                call()
            if text is not None:
                testcase.assertEqual(str(cm.exception), text)
