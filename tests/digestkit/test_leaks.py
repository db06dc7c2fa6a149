"""Repeated main and error paths leave no Python blocks behind."""
import sys
import unittest

from common import d


def paths():
    data = bytes(3000)
    h = d.new("sha256", data)
    h.update(data)
    h.copy().hexdigest()
    d.openssl_shake_256(data).hexdigest(40)
    d.new("SHA3-256").name
    repr(h)
    m = d.hmac_new(b"k", data, d.openssl_sha1)
    m.copy().digest()
    m.name
    repr(m)
    d.hmac_digest(b"k", data, "md5")
    d.pbkdf2_hmac("sha256", b"p", b"s", 2)
    d.scrypt(b"p", salt=b"s", n=2, r=1, p=1)
    d.compare_digest(b"a", bytearray(b"a"))
    d.compare_digest("a", "b")
    for call in (lambda: d.new("nope"), lambda: d.new("sha1", "s"), lambda: h.update(1),
                 lambda: d.hmac_new(b"k", digestmod=None), lambda: d.hmac_new(b"k", "x", "md5"),
                 lambda: d.hmac_digest(b"k", b"", "shake_128"),
                 lambda: d.pbkdf2_hmac("nope", b"", b"", 0),
                 lambda: d.pbkdf2_hmac("sha1", b"", b"", 2 ** 31),
                 lambda: d.scrypt(b"p", salt=b"s", n=2 ** 20, r=8, p=1),
                 lambda: d.scrypt(b"p", salt=b"s", n=3, r=1, p=1),
                 lambda: d.compare_digest("\xe9", "a"), lambda: d.compare_digest(b"a", "a")):
        try:
            call()
        except (ValueError, TypeError, OverflowError):
            pass


class LeakTest(unittest.TestCase):
    def test_no_blocks_left(self):
        for _ in range(20):
            paths()
        before = sys.getallocatedblocks()
        for _ in range(200):
            paths()
        self.assertLess(sys.getallocatedblocks() - before, 50)


if __name__ == "__main__":
    unittest.main()
