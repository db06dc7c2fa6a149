"""_digestkit under failing allocations: every failure point of its main paths ends in
MemoryError or the right result, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _digestkit as d
data = bytes(range(256)) * 40


def hash_once(name, payload):
    h = d.new(name, payload[:100])
    h.update(payload)
    c = h.copy()
    c.update(b"tail")
    return [h.hexdigest(), c.digest(), h.name, h.digest_size]


def xof(payload):
    h = d.new("shake_256", payload)
    return [h.hexdigest(40), h.digest(7)]


def hmac_object(key, payload):
    h = d.hmac_new(key, payload[:10], "sha256")
    h.update(payload)
    return [h.hexdigest(), h.copy().digest(), h.name]
"""

CASES = {
    "new": 'walk("digestkit.new", hash_once, "sha256", data)',
    "sha3": 'walk("digestkit.sha3", hash_once, "sha3_384", data)',
    "constructor": 'walk("digestkit.constructor", lambda p: d.openssl_md5(p, usedforsecurity=False)'
                   '.hexdigest(), data)',
    "xof": 'walk("digestkit.xof", xof, data)',
    "hmac_digest": 'walk("digestkit.hmac_digest", d.hmac_digest, b"key" * 30, data, "sha512")',
    "hmac": 'walk("digestkit.hmac", hmac_object, b"secret", data)',
    "pbkdf2_hmac": 'walk("digestkit.pbkdf2_hmac", d.pbkdf2_hmac, "sha256", b"password", '
                   'b"salt" * 4, 50, 48)',
}


# OpenSSL's own allocator: its failures come out as MemoryError or as the module's error for
# a failed library call.
LIBRARY = """
hook_libraries()
import _digestkit as d


def walk(label, *args, _walk=walk, **kwargs):
    return _walk("library." + label, *args, library=True, errors=(MemoryError, ValueError), **kwargs)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)

    def test_library_allocator(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, LIBRARY + SETUP + code)


if __name__ == "__main__":
    unittest.main()
