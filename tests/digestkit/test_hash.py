"""HASH and HASHXOF objects: vectors, oracles, streaming, names and argument errors."""
import unittest

import support
from common import ALIASES, MiB, TABLE, XOF, coreutils, d, openssl_dgst, payload, rhash


class VectorTest(unittest.TestCase):
    def test_built_here(self):
        support.assert_built_here(self, d)

    def test_published_vectors(self):
        abc = {  # FIPS 180-4 examples, message "abc"
            "sha1": "a9993e364706816aba3e25717850c26c9cd0d89d",
            "sha224": "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
            "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "sha384": "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                      "8086072ba1e7cc2358baeca134c825a7",
            "sha512": "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
            "sha512_224": "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa",
            "sha512_256": "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23",
        }
        for name, want in abc.items():
            with self.subTest(name=name):
                self.assertEqual(d.new(name, b"abc").hexdigest(), want)
        # FIPS 202
        self.assertEqual(d.openssl_sha3_256().hexdigest(),
                         "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a")
        self.assertEqual(d.openssl_shake_128().hexdigest(32),
                         "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26")
        self.assertEqual(d.openssl_shake_256().hexdigest(64),
                         "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
                         "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be")

    def test_oracle_table(self):
        sizes = (0, 1, 2047, 2048, MiB)
        for size in sizes:
            data = payload(size)
            for name, (option, tool, rh) in TABLE.items():
                names = [name] + [a for a, n in ALIASES.items() if n == name]
                for as_name in names:
                    with self.subTest(name=as_name, size=size):
                        h = d.new(as_name, data)
                        if name in XOF:
                            got = h.hexdigest(40)
                            self.assertEqual(got, openssl_dgst(option, data, xoflen=40))
                            continue
                        got = h.hexdigest()
                        self.assertEqual(got, openssl_dgst(option, data))
                        if as_name != name:
                            continue
                        if tool:
                            self.assertEqual(got, coreutils(tool, data))
                        if rh and (name.startswith("sha3") or name == "blake2s"):
                            self.assertEqual(got, rhash(rh, data))

    def test_constructors_match_new(self):
        data = payload(3000, seed=1)
        for func, name in d._constructors.items():
            with self.subTest(name=name):
                self.assertEqual(func.__name__, "openssl_" + name)
                a, b = func(data), d.new(name, data)
                self.assertIs(type(a), type(b))
                if name in XOF:
                    self.assertEqual(a.digest(20), b.digest(20))
                else:
                    self.assertEqual(a.digest(), b.digest())
                self.assertEqual(func(string=data).hexdigest(*([7] if name in XOF else [])),
                                 a.hexdigest(*([7] if name in XOF else [])))


class StreamTest(unittest.TestCase):
    def test_pieces_equal_one_shot(self):
        data = payload(3 * MiB + 5000, seed=2)
        for name in ("sha256", "sha3_512", "blake2s", "shake_256"):
            want = d.new(name, data)
            for piece in (1, 2047, 2048, MiB):
                if piece == 1 and name != "sha256":
                    continue   # one-byte pieces are slow: once is enough
                with self.subTest(name=name, piece=piece):
                    h = d.new(name)
                    chunk = data[: 300_000] if piece == 1 else data
                    ref = d.new(name, chunk) if piece == 1 else want
                    for i in range(0, len(chunk), piece):
                        h.update(memoryview(chunk)[i:i + piece])
                    args = (50,) if name in XOF else ()
                    self.assertEqual(h.digest(*args), ref.digest(*args))

    def test_copy_and_repeated_digest(self):
        a, b = payload(5000, seed=3), payload(7000, seed=4)
        for name in ("md5", "sha512", "shake_128"):
            with self.subTest(name=name):
                args = (33,) if name in XOF else ()
                h = d.new(name, a)
                c = h.copy()
                self.assertIs(type(c), type(h))
                first = h.digest(*args)
                self.assertEqual(h.digest(*args), first)
                self.assertEqual(h.hexdigest(*args), first.hex())
                h.update(b)
                self.assertEqual(h.digest(*args), d.new(name, a + b).digest(*args))
                self.assertEqual(c.digest(*args), first)   # the copy did not move
                c.update(b"x")
                self.assertEqual(c.digest(*args), d.new(name, a + b"x").digest(*args))

    def test_buffer_kinds(self):
        data = payload(4096, seed=5)
        want = d.new("sha1", data).digest()
        import array
        for obj in (bytearray(data), memoryview(data), array.array("B", data),
                    memoryview(array.array("I", data)).cast("B")):
            with self.subTest(type=type(obj).__name__):
                self.assertEqual(d.new("sha1", obj).digest(), want)
                h = d.new("sha1")
                h.update(obj)
                self.assertEqual(h.digest(), want)
        # a non-byte format is hashed as its bytes
        self.assertEqual(d.new("sha1", array.array("I", data)).digest(), want)


class NameTest(unittest.TestCase):
    def test_attributes(self):
        cases = [("sha256", "sha256", 32, 64), ("SHA256", "sha256", 32, 64),
                 ("md5", "md5", 16, 64), ("sha512_224", "sha512_224", 28, 128),
                 ("blake2b512", "blake2b", 64, 128), ("blake2s256", "blake2s", 32, 64),
                 ("sha3_224", "sha3_224", 28, 144), ("shake_128", "shake_128", 0, 168),
                 ("shake_256", "shake_256", 0, 136),
                 # outside the table: the library's names
                 ("SHA3-256", "sha3_256", 32, 136), ("SHA2-256", "sha256", 32, 64),
                 ("ripemd160", "ripemd160", 20, 64), ("MD5-SHA1", "md5-sha1", 36, 64),
                 ("sm3", "sm3", 32, 64)]
        for given, name, size, block in cases:
            with self.subTest(name=given):
                h = d.new(given)
                self.assertEqual((h.name, h.digest_size, h.block_size), (name, size, block))
                tname = "HASHXOF" if name in XOF else "HASH"
                self.assertEqual(type(h).__name__, tname)
                self.assertRegex(repr(h), rf"^<{name} _digestkit\.{tname} object @ 0x[0-9a-f]+>$")

    def test_xof(self):
        x = d.openssl_shake_128()
        self.assertIsInstance(x, d.HASH)
        self.assertEqual((type(x).__name__, x.digest_size, len(x.digest(64)), x.digest(0)),
                         ("HASHXOF", 0, 64, b""))
        self.assertEqual(x.hexdigest(0), "")
        self.assertEqual(x.digest(length=10), x.digest(100)[:10])
        self.assertEqual(x.hexdigest(length=3), x.digest(3).hex())
        self.assertEqual(len(x.digest(100_000)), 100_000)

    def test_meth_names_and_constructors(self):
        names = d.openssl_md_meth_names
        self.assertIsInstance(names, frozenset)
        self.assertIn("sha256", names)
        self.assertNotIn("SHA256", names)
        self.assertEqual(d.new("sha512_224").name, "sha512_224")
        self.assertEqual(d._constructors[d.openssl_md5], "md5")
        self.assertEqual(list(d._constructors.values()),
                         ["md5", "sha1", "sha224", "sha256", "sha384", "sha512", "sha3_224",
                          "sha3_256", "sha3_384", "sha3_512", "shake_128", "shake_256"])
        with self.assertRaises(TypeError):
            d._constructors[len] = "x"
        self.assertTrue(issubclass(d.UnsupportedDigestmodError, ValueError))
        self.assertEqual(d.UnsupportedDigestmodError.__module__, "_digestkit")
        self.assertEqual(d.__doc__, "OpenSSL interface for digestkit module")

    def test_docs_and_signatures(self):
        import inspect
        self.assertEqual(str(inspect.signature(d.new)),
                         "(name, data=b'', *, usedforsecurity=True, string=None)")
        self.assertEqual(str(inspect.signature(d.openssl_sha3_256)),
                         "(data=b'', *, usedforsecurity=True, string=None)")
        self.assertTrue(d.new.__doc__.startswith("Return a new hash object using the named"))
        self.assertIn("The MD5 and SHA1 algorithms are always supported.", d.new.__doc__)
        self.assertEqual(d.openssl_md5.__doc__,
                         "Returns a md5 hash object; optionally initialized with a string")
        self.assertEqual(d.openssl_sha3_384.__doc__,
                         "Returns a sha3-384 hash object; optionally initialized with a string")
        self.assertEqual(d.openssl_shake_256.__doc__, "Returns a shake-256 variable hash "
                         "object; optionally initialized with a string")
        self.assertTrue(d.HASH.__doc__.startswith("HASH(name, string=b'')"))
        self.assertTrue(d.HASHXOF.__doc__.startswith("HASHXOF(name, string=b'')"))
        self.assertEqual(d.HASH.name.__doc__, "algorithm name.")


class BadInputTest(unittest.TestCase):
    def test_errors(self):
        # (a C-contiguous 2-D memoryview exports as 1-D under PyBUF_SIMPLE: the interpreter
        # offers no exporter that reaches the "Buffer must be single dimension" check)
        cases = [
            (lambda: d.new("sha256", "abc"), TypeError, "Strings must be encoded before hashing"),
            (lambda: d.new("sha256", None), TypeError,
             "object supporting the buffer API required"),
            (lambda: d.new("sha256", 5), TypeError, "object supporting the buffer API required"),
            (lambda: d.new("sha256", string="x"), TypeError,
             "Strings must be encoded before hashing"),
            (lambda: d.new("sha256", b"", string=b""), TypeError,
             "'data' and 'string' are mutually exclusive and support for 'string' keyword "
             "parameter is slated for removal in a future version."),
            (lambda: d.openssl_md5(b"a", string=b"b"), TypeError,
             "'data' and 'string' are mutually exclusive"),
            (lambda: d.new(b"sha256"), TypeError, r"new\(\) argument 'name' must be str, not bytes"),
            (lambda: d.new("sha\x00256"), ValueError, "embedded null character"),
            (lambda: d.new("nope"), d.UnsupportedDigestmodError,
             r"^\[digital envelope routines\] unsupported$"),
            (lambda: d.new("SHA3_256"), d.UnsupportedDigestmodError,
             r"^\[digital envelope routines\] unsupported$"),
            (lambda: d.new(""), d.UnsupportedDigestmodError, "unsupported"),
            (lambda: d.new("sha256").update("x"), TypeError, "Strings must be encoded"),
            (lambda: d.new("sha256").update(), TypeError, ""),
            (lambda: d.new("sha256").digest(1), TypeError, ""),
            (lambda: d.HASH(), TypeError, "cannot create '_digestkit.HASH' instances"),
            (lambda: d.HASHXOF(), TypeError, "cannot create"),
            (lambda: d.openssl_shake_128().digest(), TypeError, ""),
            (lambda: d.openssl_shake_128().digest("1"), TypeError, ""),
            (lambda: d.openssl_shake_128().hexdigest(-1), MemoryError, ""),
            (lambda: d.openssl_shake_128().digest(-1), SystemError, "Negative size"),
            (lambda: d.openssl_shake_128().digest(2 ** 62), MemoryError, ""),
            (lambda: d.openssl_shake_128().hexdigest(2 ** 62), MemoryError, ""),
            (lambda: d.openssl_shake_128().digest(2 ** 64), OverflowError, ""),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaisesRegex(exc, text):
                    call()

    def test_usedforsecurity_and_string(self):
        data = payload(100, seed=6)
        want = d.new("sha256", data).digest()
        for kwargs in ({"usedforsecurity": False}, {"usedforsecurity": 0},
                       {"usedforsecurity": []}, {"usedforsecurity": "yes"}):
            with self.subTest(**kwargs):
                self.assertEqual(d.new("sha256", data, **kwargs).digest(), want)
        self.assertEqual(d.new("sha256", string=data).digest(), want)
        self.assertEqual(d.new(name="sha256", data=data).digest(), want)
        self.assertEqual(d.new("sha256", data=b"").digest(), d.new("sha256").digest())


if __name__ == "__main__":
    unittest.main()
