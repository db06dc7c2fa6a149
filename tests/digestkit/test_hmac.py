"""HMAC objects and one-shot HMAC: published vectors, the openssl oracle, streaming, errors."""
import random
import threading
import unittest

import support
from common import MiB, assert_runs_unlocked, d, payload

K131 = b"\xaa" * 131
K25 = bytes(range(1, 26))
# RFC 4231 test cases 1-7: key, data, then HMAC-SHA-224/256/384/512 (case 5: first 128 bits).
RFC4231 = [
    (b"\x0b" * 20, b"Hi There",
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
     "faea9ea9076ede7f4af152e8b2fa9cb6",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"),
    (b"Jefe", b"what do ya want for nothing?",
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
     "8e2240ca5e69e2c78b3239ecfab21649",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"),
    (b"\xaa" * 20, b"\xdd" * 50,
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b"
     "2a5ab39dc13814b94e3ab6e101a34f27",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
     "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"),
    (K25, b"\xcd" * 50,
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e"
     "6801dd23c4a7d679ccf8a386c674cffb",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
     "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"),
    (b"\x0c" * 20, b"Test With Truncation",
     "0e2aea68a90c8d37c988bcdb9fca6fa8", "a3b6167473100ee06e0c796c2955552b",
     "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"),
    (K131, b"Test Using Larger Than Block-Size Key - Hash Key First",
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
     "0c2ef6ab4030fe8296248df163f44952",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"),
    (K131, b"This is a test using a larger than block-size key and a larger than block-size"
           b" data. The key needs to be hashed before being used by the HMAC algorithm.",
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5"
     "a678cc31e799176d3860e6110c46523e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
     "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"),
]
# RFC 2202: key, data, HMAC-MD5, HMAC-SHA-1.
RFC2202 = [
    (b"\x0b" * 16, b"\x0b" * 20, b"Hi There",
     "9294727a3638bb1c13f48ef8158bfc9d", "b617318655057264e28bc0b6fb378c8ef146be00"),
    (b"Jefe", b"Jefe", b"what do ya want for nothing?",
     "750c783e6ab0b503eaa86e310a5db738", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"),
    (b"\xaa" * 16, b"\xaa" * 20, b"\xdd" * 50,
     "56be34521d144c88dbb8c733f0e8b3f6", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"),
    (K25, K25, b"\xcd" * 50,
     "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"),
    (b"\x0c" * 16, b"\x0c" * 20, b"Test With Truncation",
     "56461ef2342edc00f9bab995690efd4c", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"),
    (b"\xaa" * 80, b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"),
    (b"\xaa" * 80, b"\xaa" * 80,
     b"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"),
]


def openssl_mac(digest, key, data):
    out = support.cli("openssl", "mac", "-digest", digest, "-macopt", "hexkey:" + key.hex(),
                      "HMAC", stdin=data)
    return out.decode().strip().lower()


class VectorTest(unittest.TestCase):
    def test_built_here(self):
        support.assert_built_here(self, d)

    def test_rfc4231(self):
        for case, (key, data, *want) in enumerate(RFC4231, 1):
            for name, hexd in zip(("sha224", "sha256", "sha384", "sha512"), want):
                with self.subTest(case=case, digest=name):
                    n = len(hexd)
                    self.assertEqual(d.hmac_digest(key, data, name).hex()[:n], hexd)
                    self.assertEqual(d.hmac_new(key, data, name).hexdigest()[:n], hexd)

    def test_rfc2202(self):
        for case, (kmd5, ksha1, data, md5, sha1) in enumerate(RFC2202, 1):
            with self.subTest(case=case):
                self.assertEqual(d.hmac_digest(kmd5, data, "md5").hex(), md5)
                self.assertEqual(d.hmac_new(ksha1, data, d.openssl_sha1).hexdigest(), sha1)

    def test_openssl_mac_oracle(self):
        rng = random.Random(21)
        names = {"md5": "MD5", "sha1": "SHA1", "sha224": "SHA224", "sha256": "SHA256",
                 "sha384": "SHA384", "sha512": "SHA512", "sha512_256": "SHA512-256",
                 "sha3_256": "SHA3-256", "sha3_512": "SHA3-512", "blake2b": "BLAKE2B-512",
                 "blake2s": "BLAKE2S-256"}
        for name, oname in names.items():
            for klen, mlen in ((1, 0), (rng.randrange(2, 64), rng.randrange(1, 2048)),
                               (rng.randrange(64, 300), 2048), (32, MiB)):
                key, msg = rng.randbytes(klen), rng.randbytes(mlen)
                with self.subTest(digest=name, key=klen, msg=mlen):
                    self.assertEqual(d.hmac_digest(key, msg, name).hex(),
                                     openssl_mac(oname, key, msg))


class ObjectTest(unittest.TestCase):
    def test_attributes(self):
        m = d.hmac_new(b"\x0b" * 20, b"Hi There", d.openssl_sha256)
        self.assertEqual((m.name, m.digest_size, m.block_size), ("hmac-sha256", 32, 64))
        self.assertRegex(repr(m), r"^<sha256 HMAC object @ 0x[0-9a-f]+>$")
        self.assertEqual(d.hmac_new(b"k", digestmod="SHA256").name, "hmac-sha256")
        self.assertEqual(d.hmac_new(b"k", digestmod="blake2b512").name, "hmac-blake2b")
        m5 = d.hmac_new(b"k", digestmod="md5")
        self.assertEqual((m5.digest_size, m5.block_size, len(m5.digest())), (16, 64, 16))
        self.assertEqual(len(d.hmac_digest(b"k", b"", "md5")), 16)
        self.assertEqual(type(m).__name__, "HMAC")
        self.assertIs(type(m), d.HMAC)
        with self.assertRaisesRegex(TypeError, "cannot create"):
            d.HMAC()
        with self.assertRaises(TypeError):
            type("Sub", (d.HMAC,), {})

    def test_constructor_digestmod_equals_name(self):
        key, msg = payload(40, seed=11), payload(5000, seed=12)
        for func, name in d._constructors.items():
            if name.startswith("shake"):
                continue
            with self.subTest(name=name):
                self.assertEqual(d.hmac_new(key, msg, func).digest(),
                                 d.hmac_digest(key, msg, name))
                self.assertEqual(d.hmac_digest(key, msg, func), d.hmac_digest(key, msg, name))

    def test_pieces_copy_and_repeats(self):
        key, data = payload(32, seed=13), payload(3 * MiB + 77, seed=14)
        want = d.hmac_digest(key, data, "sha256")
        for piece in (1, 2047, 2048, MiB):
            chunk = data[:200_000] if piece == 1 else data
            ref = d.hmac_digest(key, chunk, "sha256") if piece == 1 else want
            with self.subTest(piece=piece):
                m = d.hmac_new(key, digestmod="sha256")
                for i in range(0, len(chunk), piece):
                    m.update(memoryview(chunk)[i:i + piece])
                self.assertEqual(m.digest(), ref)
        m = d.hmac_new(key, data[:1000], "sha512")
        c = m.copy()
        first = m.digest()
        self.assertEqual(m.digest(), first)
        self.assertEqual(m.hexdigest(), first.hex())
        m.update(data[1000:5000])
        self.assertEqual(m.digest(), d.hmac_digest(key, data[:5000], "sha512"))
        self.assertEqual(c.digest(), first)
        c.update(msg=b"x")
        self.assertEqual(c.digest(), d.hmac_digest(key, data[:1000] + b"x", "sha512"))
        self.assertIs(type(c), d.HMAC)

    def test_msg_argument(self):
        key = b"key"
        empty = d.hmac_digest(key, b"", "sha1")
        self.assertEqual(d.hmac_new(key, None, "sha1").digest(), empty)
        self.assertEqual(d.hmac_new(key, digestmod="sha1").digest(), empty)
        self.assertEqual(d.hmac_new(key=key, msg=b"ab", digestmod="sha1").digest(),
                         d.hmac_digest(key=key, msg=b"ab", digest="sha1"))
        self.assertEqual(d.hmac_new(b"", b"", "sha256").digest(),
                         d.hmac_digest(b"", b"", "sha256"))
        big = payload(4096, seed=15)
        self.assertEqual(d.hmac_new(key, big, "sha1").digest(), d.hmac_digest(key, big, "sha1"))


class BadInputTest(unittest.TestCase):
    def test_errors(self):
        U = d.UnsupportedDigestmodError
        m = d.hmac_new(b"k", digestmod="sha256")
        cases = [
            (lambda: d.hmac_new(b"k"), TypeError, r"^Missing required parameter 'digestmod'\.$"),
            (lambda: d.hmac_new(b"k", b"m"), TypeError, "Missing required parameter"),
            (lambda: d.hmac_new(b"k", digestmod=None), U, r"^Unsupported digestmod None$"),
            (lambda: d.hmac_new(b"k", digestmod=b"sha256"), U, r"Unsupported digestmod b'sha256'"),
            (lambda: d.hmac_new(b"k", digestmod=len), U, "Unsupported digestmod <built-in"),
            (lambda: d.hmac_new(b"k", digestmod=d.new), U, "Unsupported digestmod"),
            (lambda: d.hmac_new(b"k", digestmod=[]), TypeError, "unhashable"),
            (lambda: d.hmac_new(b"k", digestmod="nope"), U, "unsupported"),
            (lambda: d.hmac_new(b"k", digestmod="sha256\x00x"), ValueError,
             "^embedded null character$"),
            (lambda: d.hmac_digest(b"k", b"", "sha256\x00"), ValueError, "embedded null"),
            (lambda: d.hmac_new(b"k", "m", "sha256"), TypeError,
             "Strings must be encoded before hashing"),
            (lambda: d.hmac_new(b"k", 5, "sha256"), TypeError,
             "object supporting the buffer API required"),
            (lambda: d.hmac_new("k", b"", "sha256"), TypeError, ""),
            (lambda: d.hmac_new(b"k", digestmod="shake_128"), ValueError,
             r"^no reason supplied$"),
            (lambda: d.hmac_digest(b"k", b"", "shake_128"), ValueError, r"^no reason supplied$"),
            (lambda: d.hmac_digest(b"k", b"", None), U, "Unsupported digestmod None"),
            (lambda: d.hmac_digest(b"k", "m", "sha256"), TypeError, ""),
            (lambda: d.hmac_digest(b"k", b"m"), TypeError, ""),
            (lambda: m.update("x"), TypeError, "Strings must be encoded before hashing"),
            (lambda: m.update(), TypeError, ""),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaisesRegex(exc, text):
                    call()


class ThreadTest(unittest.TestCase):
    def test_concurrent_updates_lose_nothing(self):
        block = payload(4096, seed=16)
        m = d.hmac_new(b"key", digestmod="sha256")
        barrier = threading.Barrier(8)

        def work():
            barrier.wait()
            for i in range(100):
                m.update(block)
                if i % 25 == 0:
                    m.copy().digest()

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(m.digest(), d.hmac_digest(b"key", block * 800, "sha256"))

    def test_large_updates_release_the_gil(self):
        data = bytes(200 * MiB)
        m = d.hmac_new(b"key", digestmod="sha256")
        assert_runs_unlocked(self, lambda: m.update(data))
        m2 = assert_runs_unlocked(self, lambda: d.hmac_new(b"key", data, "sha256"))
        one = assert_runs_unlocked(self, lambda: d.hmac_digest(b"key", data, "sha256"))
        self.assertEqual(m.digest(), one)
        self.assertEqual(m2.digest(), one)


if __name__ == "__main__":
    unittest.main()
