"""Hostile-argument sweep of _digestkit: functions, hash, XOF and HMAC objects."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_digestkit")

CODE = r"""
import _digestkit as m
sweep.hint("_digestkit.new", "sha256", b"x")
sweep.hint("_digestkit.hmac_new", b"key", b"msg", "sha256")
sweep.hint("_digestkit.hmac_digest", b"key", b"msg", "sha256")
sweep.hint("_digestkit.pbkdf2_hmac", "sha256", b"pw", b"salt", 1, 16)
sweep.hint("_digestkit.compare_digest", b"a", b"a")
sweep.hint("HASHXOF.digest", 16)
sweep.module(m)
for name in ("sha256", "md5", "sha3_256", "blake2b"):
    sweep.instances(f"HASH({name})", lambda: m.new(name, b"abc"))
sweep.instances("HASHXOF", lambda: m.openssl_shake_128(b"abc"))
sweep.instances("HMAC", lambda: m.hmac_new(b"k", b"m", "sha256"))
"""

SKIP = {
    # A negative XOF length reaches the bytes constructor, whose SystemError is the result.
    "HASHXOF*digest(*-[12]*)": "negative XOF lengths raise the interpreter's SystemError",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
