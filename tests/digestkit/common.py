"""Fixtures shared by the digest tests: the module, random payloads and the command-line oracles."""
import os
import random
import re
import unittest

import support

d = support.import_built(unittest.TestCase(), "_digestkit")

# Every table name and alias -> (openssl dgst option, coreutils tool, rhash option).
TABLE = {
    "md5": ("md5", "md5sum", "--md5"),
    "sha1": ("sha1", "sha1sum", "--sha1"),
    "sha224": ("sha224", "sha224sum", "--sha224"),
    "sha256": ("sha256", "sha256sum", "--sha256"),
    "sha384": ("sha384", "sha384sum", "--sha384"),
    "sha512": ("sha512", "sha512sum", "--sha512"),
    "sha512_224": ("sha512-224", None, None),
    "sha512_256": ("sha512-256", None, None),
    "sha3_224": ("sha3-224", None, "--sha3-224"),
    "sha3_256": ("sha3-256", None, "--sha3-256"),
    "sha3_384": ("sha3-384", None, "--sha3-384"),
    "sha3_512": ("sha3-512", None, "--sha3-512"),
    "shake_128": ("shake128", None, None),
    "shake_256": ("shake256", None, None),
    "blake2s": ("blake2s256", None, "--blake2s"),
    "blake2b": ("blake2b512", "b2sum", "--blake2b"),
}
ALIASES = {"MD5": "md5", "SHA1": "sha1", "SHA224": "sha224", "SHA256": "sha256",
           "SHA384": "sha384", "SHA512": "sha512", "SHA512_224": "sha512_224",
           "SHA512_256": "sha512_256", "blake2s256": "blake2s", "blake2b512": "blake2b"}
XOF = {"shake_128", "shake_256"}
MiB = 1 << 20


def payload(size, seed=0):
    return random.Random(seed * 1_000_003 + size).randbytes(size)


def _first_hex(out):
    return re.search(rb"[0-9a-f]{8,}", out).group().decode()


def openssl_dgst(option, data, xoflen=None):
    args = ["openssl", "dgst", "-r", "-" + option]
    if xoflen is not None:
        args += ["-xoflen", str(xoflen)]
    return _first_hex(support.cli(*args, stdin=data))


def coreutils(tool, data):
    return _first_hex(support.cli(tool, "-", stdin=data))


def rhash(option, data):
    return _first_hex(support.cli("rhash", option, "--simple", "-", stdin=data))


def slow_tests():
    return bool(os.environ.get("EXT_SLOW_TESTS"))


def assert_runs_unlocked(testcase, call, min_seconds=0.2):
    """Asserts that another thread runs while `call()` does: a thread that stamps the time
    every millisecond (it needs the GIL for that) leaves stamps well inside the call."""
    import threading
    import time
    stamps, stop = [], threading.Event()

    def stamper():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=stamper)
    t.start()
    time.sleep(0.02)
    t0 = time.perf_counter()
    result = call()
    t1 = time.perf_counter()
    stop.set()
    t.join()
    span = t1 - t0
    testcase.assertGreater(span, min_seconds * 0.1, "the call was too quick to judge")
    inside = [s for s in stamps if t0 + 0.1 * span < s < t1 - 0.1 * span]
    testcase.assertGreater(len(inside), 3, f"no other thread ran during a {span:.3f} s call")
    return result
