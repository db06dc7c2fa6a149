"""PBKDF2, scrypt, compare_digest and the FIPS query: vectors, the openssl oracle, checks."""
import os
import random
import re
import unittest

import support
from common import assert_runs_unlocked, d, slow_tests

# RFC 6070: password, salt, iterations, dklen, PBKDF2-HMAC-SHA1
RFC6070 = [
    (b"password", b"salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"),
    (b"password", b"salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"),
    (b"password", b"salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"),
    (b"passwordPASSWORDpassword", b"saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"),
    (b"pass\0word", b"sa\0lt", 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"),
]
RFC6070_SLOW = (b"password", b"salt", 16777216, 20, "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984")
# RFC 7914: password, salt, n, r, p, 64-byte key
RFC7914 = [
    (b"", b"", 16, 1, 1,
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
     "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"),
    (b"password", b"NaCl", 1024, 8, 16,
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
     "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"),
    (b"pleaseletmein", b"SodiumChloride", 16384, 8, 1,
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
     "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"),
]
RFC7914_SLOW = (b"pleaseletmein", b"SodiumChloride", 1048576, 8, 1,
                "2101cb9b6a511aaeaddbbe09cf70f881ec568d574a2ffd4dabe5ee9820adaa47"
                "8e56fd8f4ba5d09ffa1c6d927c40f4c337304049e8a952fbcbf45c6fa77a41a4")
INT_MAX = 2 ** 31 - 1


def openssl_kdf(keylen, kind, **opts):
    args = ["openssl", "kdf", "-keylen", str(keylen)]
    for k, v in opts.items():
        args += ["-kdfopt", f"{k}:{v}"]
    out = support.cli(*args, kind).decode()
    return re.sub(r"[^0-9A-Fa-f]", "", out).lower()


def free_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


class Pbkdf2Test(unittest.TestCase):
    def test_built_here(self):
        support.assert_built_here(self, d)

    def test_rfc6070(self):
        cases = RFC6070 + ([RFC6070_SLOW] if slow_tests() else [])
        for password, salt, c, dklen, want in cases:
            with self.subTest(c=c, dklen=dklen):
                self.assertEqual(d.pbkdf2_hmac("sha1", password, salt, c, dklen).hex(), want)

    def test_openssl_kdf_oracle(self):
        rng = random.Random(43)
        for name, oname in (("sha1", "SHA1"), ("sha256", "SHA256"), ("SHA512", "SHA512"),
                            ("sha3_256", "SHA3-256"), ("md5", "MD5")):
            for _ in range(2):
                pw, salt = rng.randbytes(rng.randrange(0, 40)), rng.randbytes(rng.randrange(0, 40))
                iters, dklen = rng.randrange(1, 3000), rng.randrange(1, 150)
                with self.subTest(digest=name, pw=len(pw), salt=len(salt), iters=iters,
                                  dklen=dklen):
                    want = openssl_kdf(dklen, "PBKDF2", digest=oname, hexpass=pw.hex(),
                                       hexsalt=salt.hex(), iter=iters)
                    self.assertEqual(d.pbkdf2_hmac(name, pw, salt, iters, dklen).hex(), want)

    def test_defaults_and_arguments(self):
        self.assertEqual(len(d.pbkdf2_hmac("sha256", b"p", b"s", 1)), 32)
        self.assertEqual(len(d.pbkdf2_hmac("sha512", b"p", b"s", 1, None)), 64)
        self.assertEqual(d.pbkdf2_hmac(hash_name="sha1", password=bytearray(b"password"),
                                       salt=memoryview(b"salt"), iterations=2, dklen=20).hex(),
                         RFC6070[1][4])
        self.assertEqual(len(d.pbkdf2_hmac("sha256", b"", b"", 1, 7)), 7)

    def test_errors(self):
        U = d.UnsupportedDigestmodError
        cases = [
            (("sha256", b"p", b"s", 0), ValueError, r"^iteration value must be greater than 0\.$"),
            (("sha256", b"p", b"s", -5), ValueError, "iteration value must be greater than 0"),
            (("nope", b"p", b"s", 0), U, "unsupported"),
            (("sha256", b"p", b"s", 1, 0), ValueError, r"^key length must be greater than 0\.$"),
            (("sha256", b"p", b"s", 1, -1), ValueError, "key length must be greater than 0"),
            (("sha256", b"p", b"s", 1, "3"), TypeError, ""),
            (("sha256", b"p", b"s", 1, 2 ** 64), OverflowError, ""),
            (("sha256", b"p", b"s", 2 ** 64), OverflowError, ""),
            (("sha256", b"p", b"s", 1.0), TypeError, ""),
            ((b"sha256", b"p", b"s", 1), TypeError,
             r"pbkdf2_hmac\(\) argument 'hash_name' must be str, not bytes"),
            (("sha\x00256", b"p", b"s", 1), ValueError, "embedded null character"),
            (("sha256", "p", b"s", 1), TypeError, ""),
            (("sha256", b"p", None, 1), TypeError, ""),
            (("sha256", b"p", b"s"), TypeError, ""),
            # values the library cannot take as int are refused before any work
            (("sha256", b"p", b"s", 2 ** 31), OverflowError, r"^iteration value is too great\.$"),
            (("sha256", b"p", b"s", 2 ** 32 + 1), OverflowError, "iteration value is too great"),
            (("sha256", b"p", b"s", 1, 2 ** 31), OverflowError, r"^key length is too great\.$"),
            (("sha256", b"p", b"s", 1, 2 ** 32 + 32), OverflowError, "key length is too great"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args[:1] + args[3:]):
                with self.assertRaisesRegex(exc, text):
                    d.pbkdf2_hmac(*args)
        self.assertEqual(len(d.pbkdf2_hmac("sha256", b"p", b"s", 1, INT_MAX // 2 ** 20)), 2047)

    @unittest.skipUnless(free_memory() >= 6 << 30, "needs 6 GiB of free memory")
    def test_two_gib_inputs(self):
        huge = bytes(2 ** 31)
        with self.assertRaisesRegex(OverflowError, r"^password is too long\.$"):
            d.pbkdf2_hmac("sha256", huge, b"s", 1)
        with self.assertRaisesRegex(OverflowError, r"^salt is too long\.$"):
            d.pbkdf2_hmac("sha256", b"p", memoryview(huge), 1)
        with self.assertRaisesRegex(OverflowError, r"^key is too long\.$"):
            d.hmac_new(huge, b"", "sha256")
        with self.assertRaisesRegex(OverflowError, r"^key is too long\.$"):
            d.hmac_digest(huge, b"", "sha256")
        limit = memoryview(huge)[:INT_MAX]   # the largest length the library takes
        self.assertEqual(d.hmac_digest(limit, b"m", "sha256"),
                         d.hmac_digest(d.new("sha256", limit).digest(), b"m", "sha256"))

    def test_long_derivation_releases_the_gil(self):
        key = assert_runs_unlocked(self, lambda: d.pbkdf2_hmac("sha256", b"p", b"s", 1_500_000))
        self.assertEqual(len(key), 32)


class ScryptTest(unittest.TestCase):
    def test_rfc7914(self):
        cases = RFC7914 + ([RFC7914_SLOW] if slow_tests() else [])
        for password, salt, n, r, p, want in cases:
            with self.subTest(n=n, r=r, p=p):
                maxmem = 2 ** 31 if n > 16384 else 0
                self.assertEqual(d.scrypt(password, salt=salt, n=n, r=r, p=p,
                                          maxmem=maxmem).hex(), want)

    def test_openssl_kdf_oracle(self):
        rng = random.Random(44)
        for n, r, p in ((2, 1, 1), (64, 2, 3), (1024, 8, 1)):
            pw, salt = rng.randbytes(rng.randrange(0, 30)), rng.randbytes(rng.randrange(0, 30))
            dklen = rng.randrange(1, 100)
            with self.subTest(n=n, r=r, p=p, dklen=dklen):
                want = openssl_kdf(dklen, "SCRYPT", hexpass=pw.hex(), hexsalt=salt.hex(),
                                   n=n, r=r, p=p)
                self.assertEqual(d.scrypt(pw, salt=salt, n=n, r=r, p=p, dklen=dklen).hex(), want)

    def test_errors(self):
        ok = dict(salt=b"s", n=16, r=1, p=1)
        bad = [
            (dict(n=16, r=1, p=1), TypeError, r"^salt is required$"),
            (dict(ok, salt=None), TypeError, ""),
            (dict(ok, n=3), ValueError, r"^n must be a power of 2\.$"),
            (dict(ok, n=1), ValueError, r"^n must be a power of 2\.$"),
            (dict(ok, n=0), ValueError, r"^n must be a power of 2\.$"),
            (dict(ok, n=-2), TypeError, r"^n is required and must be an unsigned int$"),
            (dict(ok, n=2 ** 64), TypeError, r"^n is required and must be an unsigned int$"),
            (dict(salt=b"s", r=1, p=1), TypeError, r"^n is required and must be an unsigned int$"),
            (dict(salt=b"s", n=16, r=1), TypeError, r"^p is required and must be an unsigned int$"),
            (dict(salt=b"s", n=16, p=1), TypeError, r"^r is required and must be an unsigned int$"),
            (dict(ok, r=-1), TypeError, r"^r is required and must be an unsigned int$"),
            (dict(ok, n=16.0), TypeError, r"scrypt\(\) argument 'n' must be int, not float"),
            (dict(ok, n=None), TypeError, r"scrypt\(\) argument 'n' must be int, not None"),
            (dict(ok, p="1"), TypeError, r"scrypt\(\) argument 'p' must be int, not str"),
            (dict(ok, maxmem=-1), ValueError,
             r"^maxmem must be positive and smaller than 2147483647$"),
            (dict(ok, dklen=0), ValueError,
             r"^dklen must be greater than 0 and smaller than 2147483647$"),
            (dict(ok, dklen=2 ** 64), OverflowError, ""),
            (dict(salt=b"s", n=2 ** 20, r=8, p=1), ValueError,
             r"^\[digital envelope routines\] memory limit exceeded$"),
            (dict(ok, r=0), ValueError, ""),
        ]
        for i, (kwargs, exc, text) in enumerate(bad):
            with self.subTest(case=i, **{k: v for k, v in kwargs.items() if k != "salt"}):
                with self.assertRaisesRegex(exc, text):
                    d.scrypt(b"password", **kwargs)
        with self.assertRaises(TypeError):
            d.scrypt(b"password", b"salt", 16, 1, 1)   # keyword-only
        self.assertEqual(len(d.scrypt(b"", salt=b"", n=2, r=1, p=1)), 64)
        self.assertEqual(len(d.scrypt(password=b"x", salt=bytearray(), n=4, r=1, p=1, dklen=5)), 5)


class CompareDigestTest(unittest.TestCase):
    def test_values(self):
        cases = [(b"abc", b"abc", True), (b"abc", b"abd", False), (b"ab", b"abc", False),
                 (b"abc", b"ab", False), (b"", b"", True), (b"", b"a", False),
                 ("abc", "abc", True), ("abc", "abd", False), ("a", "ab", False),
                 (bytearray(b"xy"), memoryview(b"xy"), True), (b"\x00" * 64, bytes(64), True),
                 (b"xyz", bytearray(b"xyz"), True)]
        for a, b, want in cases:
            with self.subTest(a=a, b=b):
                self.assertIs(d.compare_digest(a, b), want)

    def test_errors(self):
        cases = [
            (("\xe9", "\xe9"), TypeError,
             "^comparing strings with non-ASCII characters is not supported$"),
            (("abc", "\u20ac"), TypeError, "non-ASCII"),
            ((1, 2), TypeError, r"^unsupported operand types\(s\) or combination of types: "
                                r"'int' and 'int'$"),
            (("abc", b"abc"), TypeError, ""),
            ((b"abc", "abc"), TypeError, ""),
            ((b"abc", 1), TypeError, ""),
            ((b"abc",), TypeError, "compare_digest"),
            ((b"a", b"b", b"c"), TypeError, "compare_digest"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(exc, text):
                    d.compare_digest(*args)
        with self.assertRaises(TypeError):
            d.compare_digest(a=b"a", b=b"a")


class FipsTest(unittest.TestCase):
    def test_default_is_off(self):
        self.assertEqual(d.get_fips_mode(), 0)

    def test_fips_properties(self):
        code = r"""
import _digestkit as d
print(d.get_fips_mode())
for call in (lambda: d.pbkdf2_hmac('sha256', b'p', b's', 1),
             lambda: d.hmac_digest(b'k', b'm', 'sha256'),
             lambda: d.hmac_new(b'k', b'm', d.openssl_sha256)):
    try:
        call()
    except d.UnsupportedDigestmodError as e:
        print('unsupported', e)
"""
        with support.temp_dir() as tmp:
            conf = os.path.join(tmp, "fips.cnf")
            with open(conf, "w") as f:
                f.write("openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp\n"
                        "[evp]\ndefault_properties = fips=yes\n")
            done = support.run_python(code, env={"OPENSSL_CONF": conf})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         ["1"] + ["unsupported [digital envelope routines] unsupported"] * 3)


if __name__ == "__main__":
    unittest.main()
