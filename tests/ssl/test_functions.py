"""_ssl module functions: object identifiers, default verify paths, the random generator."""
import unittest

import support

_ssl = support.import_built(unittest.TestCase(), "_ssl")

OBJ_PROGRAM = r"""
#include <stdio.h>
#include <openssl/objects.h>
static void show(int nid) {
    char oid[256];
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1);
    printf("%d|%s|%s|%s\n", nid, OBJ_nid2sn(nid), OBJ_nid2ln(nid), oid);
}
int main(void) {
    show(NID_server_auth); show(NID_client_auth); show(NID_commonName); show(NID_sha256);
    show(NID_rsaEncryption); show(NID_subject_alt_name); show(NID_X9_62_prime256v1);
    return 0;
}
"""

PATHS_PROGRAM = r"""
#include <stdio.h>
#include <openssl/x509.h>
int main(void) {
    printf("%s\n%s\n%s\n%s\n", X509_get_default_cert_file_env(), X509_get_default_cert_file(),
           X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    return 0;
}
"""


class ObjectTest(unittest.TestCase):
    def test_against_the_library(self):
        exe = support.build_program("ssl_objects", OBJ_PROGRAM, libs=["-lcrypto"])
        for line in support.run_program(exe).splitlines():
            nid, sn, ln, oid = line.split("|")
            expected = (int(nid), sn, ln, oid)
            with self.subTest(sn=sn):
                self.assertEqual(_ssl.nid2obj(int(nid)), expected)
                self.assertEqual(_ssl.txt2obj(oid), expected)
                self.assertEqual(_ssl.txt2obj(sn, name=True), expected)
                self.assertEqual(_ssl.txt2obj(ln, True), expected)
                self.assertEqual(_ssl.txt2obj(txt=oid, name=False), expected)

    def test_errors(self):
        cases = [
            (lambda: _ssl.nid2obj(0), ValueError, "Unknown object"),
            (lambda: _ssl.nid2obj(-1), ValueError, "NID must be positive."),
            (lambda: _ssl.nid2obj(10**6), ValueError, "unknown NID 1000000"),
            (lambda: _ssl.txt2obj("serverAuth"), ValueError, "unknown object 'serverAuth'"),
            (lambda: _ssl.txt2obj("x" * 300), ValueError, "unknown object '" + "x" * 100 + "'"),
            (lambda: _ssl.txt2obj("1.2\0"), ValueError, "embedded null character"),
            (lambda: _ssl.txt2obj(b"1.2"), TypeError, None),
            (lambda: _ssl.nid2obj("1"), TypeError, None),
            (lambda: _ssl.nid2obj(2**40), OverflowError, None),
            (lambda: _ssl.nid2obj(nid=1), TypeError, None),
        ]
        for call, exc, text in cases:
            with self.subTest(text=text, exc=exc):
                with self.assertRaises(exc) as cm:
                    call()
                if text:
                    self.assertEqual(str(cm.exception), text)

    def test_long_oid(self):
        oid = "1.2." + ".".join(["123456789"] * 40)      # longer than the 256-byte buffer
        with self.assertRaises(ValueError) as cm:            # a valid OID without a NID
            _ssl.txt2obj(oid)
        self.assertEqual(str(cm.exception), "Unknown object")


class VerifyPathsTest(unittest.TestCase):
    def test_against_the_library(self):
        exe = support.build_program("ssl_verify_paths", PATHS_PROGRAM, libs=["-lcrypto"])
        expected = tuple(support.run_program(exe).splitlines())
        self.assertEqual(_ssl.get_default_verify_paths(), expected)
        self.assertEqual(expected[0], "SSL_CERT_FILE")
        self.assertEqual(expected[2], "SSL_CERT_DIR")


class RandomTest(unittest.TestCase):
    def test_rand(self):
        self.assertIs(_ssl.RAND_status(), True)
        self.assertEqual(_ssl.RAND_bytes(0), b"")
        a, b = _ssl.RAND_bytes(64), _ssl.RAND_bytes(64)
        self.assertEqual((type(a), len(a)), (bytes, 64))
        self.assertNotEqual(a, b)
        with self.assertRaises(ValueError) as cm:
            _ssl.RAND_bytes(-1)
        self.assertEqual(str(cm.exception), "num must be positive")
        for data in ["text", b"text", bytearray(b"text"), memoryview(b"text"), ""]:
            self.assertIsNone(_ssl.RAND_add(data, 1.5))
        self.assertIsNone(_ssl.RAND_add(b"x", 2))            # an int converts to float
        for bad in [(1, 1.0), (b"x", "y"), (b"x",), ()]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                _ssl.RAND_add(*bad)

    def test_rand_add_refuses_more_than_an_int(self):
        big = bytes(2**31)          # calloc: pages stay untouched
        with self.assertRaises(OverflowError):
            _ssl.RAND_add(big, 1.0)

    def test_docstrings(self):
        self.assertEqual(_ssl.RAND_add.__doc__.splitlines()[-2:],
                         ["entropy (a float) is a lower bound on the entropy contained in",
                          "string.  See RFC 4086."])
        self.assertTrue(_ssl.nid2obj.__doc__.endswith(
            "Lookup NID, short name, long name and OID of an ASN1_OBJECT by NID."))


if __name__ == "__main__":
    unittest.main()
