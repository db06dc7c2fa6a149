"""_ssl module frame: constants and their order, version facts, exceptions, the ssl package."""
import subprocess
import unittest

import support

_ssl = support.import_built(unittest.TestCase(), "_ssl")

# (name, value) in the order the module adds them after the exception classes.
CONSTANTS = [
    ("_DEFAULT_CIPHERS", "ALL:!COMPLEMENTOFDEFAULT:!eNULL"),
    ("SSL_ERROR_ZERO_RETURN", 6), ("SSL_ERROR_WANT_READ", 2), ("SSL_ERROR_WANT_WRITE", 3),
    ("SSL_ERROR_WANT_X509_LOOKUP", 4), ("SSL_ERROR_SYSCALL", 5), ("SSL_ERROR_SSL", 1),
    ("SSL_ERROR_WANT_CONNECT", 7), ("SSL_ERROR_EOF", 8), ("SSL_ERROR_INVALID_ERROR_CODE", 10),
    ("CERT_NONE", 0), ("CERT_OPTIONAL", 1), ("CERT_REQUIRED", 2),
    ("VERIFY_DEFAULT", 0), ("VERIFY_CRL_CHECK_LEAF", 4), ("VERIFY_CRL_CHECK_CHAIN", 12),
    ("VERIFY_X509_STRICT", 32), ("VERIFY_ALLOW_PROXY_CERTS", 64),
    ("VERIFY_X509_TRUSTED_FIRST", 0x8000), ("VERIFY_X509_PARTIAL_CHAIN", 0x80000),
    ("ALERT_DESCRIPTION_CLOSE_NOTIFY", 0), ("ALERT_DESCRIPTION_UNEXPECTED_MESSAGE", 10),
    ("ALERT_DESCRIPTION_BAD_RECORD_MAC", 20), ("ALERT_DESCRIPTION_RECORD_OVERFLOW", 22),
    ("ALERT_DESCRIPTION_DECOMPRESSION_FAILURE", 30), ("ALERT_DESCRIPTION_HANDSHAKE_FAILURE", 40),
    ("ALERT_DESCRIPTION_BAD_CERTIFICATE", 42), ("ALERT_DESCRIPTION_UNSUPPORTED_CERTIFICATE", 43),
    ("ALERT_DESCRIPTION_CERTIFICATE_REVOKED", 44), ("ALERT_DESCRIPTION_CERTIFICATE_EXPIRED", 45),
    ("ALERT_DESCRIPTION_CERTIFICATE_UNKNOWN", 46), ("ALERT_DESCRIPTION_ILLEGAL_PARAMETER", 47),
    ("ALERT_DESCRIPTION_UNKNOWN_CA", 48), ("ALERT_DESCRIPTION_ACCESS_DENIED", 49),
    ("ALERT_DESCRIPTION_DECODE_ERROR", 50), ("ALERT_DESCRIPTION_DECRYPT_ERROR", 51),
    ("ALERT_DESCRIPTION_PROTOCOL_VERSION", 70), ("ALERT_DESCRIPTION_INSUFFICIENT_SECURITY", 71),
    ("ALERT_DESCRIPTION_INTERNAL_ERROR", 80), ("ALERT_DESCRIPTION_USER_CANCELLED", 90),
    ("ALERT_DESCRIPTION_NO_RENEGOTIATION", 100), ("ALERT_DESCRIPTION_UNSUPPORTED_EXTENSION", 110),
    ("ALERT_DESCRIPTION_CERTIFICATE_UNOBTAINABLE", 111),
    ("ALERT_DESCRIPTION_UNRECOGNIZED_NAME", 112),
    ("ALERT_DESCRIPTION_BAD_CERTIFICATE_STATUS_RESPONSE", 113),
    ("ALERT_DESCRIPTION_BAD_CERTIFICATE_HASH_VALUE", 114),
    ("ALERT_DESCRIPTION_UNKNOWN_PSK_IDENTITY", 115),
    ("PROTOCOL_SSLv23", 2), ("PROTOCOL_TLS", 2), ("PROTOCOL_TLS_CLIENT", 16),
    ("PROTOCOL_TLS_SERVER", 17), ("PROTOCOL_TLSv1", 3), ("PROTOCOL_TLSv1_1", 4),
    ("PROTOCOL_TLSv1_2", 5),
    ("OP_ALL", 0x80000050), ("OP_NO_SSLv2", 0), ("OP_NO_SSLv3", 0x2000000),
    ("OP_NO_TLSv1", 0x4000000), ("OP_NO_TLSv1_1", 0x10000000), ("OP_NO_TLSv1_2", 0x8000000),
    ("OP_NO_TLSv1_3", 0x20000000), ("OP_CIPHER_SERVER_PREFERENCE", 0x400000),
    ("OP_SINGLE_DH_USE", 0), ("OP_NO_TICKET", 0x4000), ("OP_LEGACY_SERVER_CONNECT", 4),
    ("OP_SINGLE_ECDH_USE", 0), ("OP_NO_COMPRESSION", 0x20000),
    ("OP_ENABLE_MIDDLEBOX_COMPAT", 0x100000), ("OP_NO_RENEGOTIATION", 0x40000000),
    ("OP_IGNORE_UNEXPECTED_EOF", 0x80), ("OP_ENABLE_KTLS", 8),
    ("HOSTFLAG_ALWAYS_CHECK_SUBJECT", 1), ("HOSTFLAG_NEVER_CHECK_SUBJECT", 32),
    ("HOSTFLAG_NO_WILDCARDS", 2), ("HOSTFLAG_NO_PARTIAL_WILDCARDS", 4),
    ("HOSTFLAG_MULTI_LABEL_WILDCARDS", 8), ("HOSTFLAG_SINGLE_LABEL_SUBDOMAINS", 16),
    ("ENCODING_PEM", 1), ("ENCODING_DER", 2),
    ("PROTO_MINIMUM_SUPPORTED", -2), ("PROTO_MAXIMUM_SUPPORTED", -1), ("PROTO_SSLv3", 768),
    ("PROTO_TLSv1", 769), ("PROTO_TLSv1_1", 770), ("PROTO_TLSv1_2", 771), ("PROTO_TLSv1_3", 772),
    ("HAS_SNI", True), ("HAS_TLS_UNIQUE", True), ("HAS_ECDH", True), ("HAS_NPN", False),
    ("HAS_ALPN", True), ("HAS_SSLv2", False), ("HAS_SSLv3", False), ("HAS_TLSv1", True),
    ("HAS_TLSv1_1", True), ("HAS_TLSv1_2", True), ("HAS_TLSv1_3", True), ("HAS_PSK", True),
]

TYPES = ["_SSLContext", "_SSLSocket", "MemoryBIO", "SSLSession", "Certificate"]
EXCEPTIONS = ["SSLError", "SSLCertVerificationError", "SSLZeroReturnError", "SSLWantWriteError",
              "SSLWantReadError", "SSLSyscallError", "SSLEOFError"]
VERSION_FACTS = ["OPENSSL_VERSION_NUMBER", "OPENSSL_VERSION_INFO", "OPENSSL_VERSION",
                 "_OPENSSL_API_VERSION"]

VERSION_PROGRAM = r"""
#include <stdio.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
int main(void) {
    printf("%lu %lu\n", (unsigned long)OPENSSL_VERSION_NUMBER, OpenSSL_version_num());
    printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
    return 0;
}
"""


def split_version(v):
    return ((v >> 28) & 0xFF, (v >> 20) & 0xFF, (v >> 12) & 0xFF, (v >> 4) & 0xFF, v & 0xF)


class ModuleFrameTest(unittest.TestCase):
    def test_attribute_order(self):
        names = [n for n in vars(_ssl) if not n.startswith("__")]
        functions = {n for n in names if callable(getattr(_ssl, n))
                     and not isinstance(getattr(_ssl, n), type)}
        names = [n for n in names if n not in functions]
        expected = TYPES + EXCEPTIONS + [n for n, _ in CONSTANTS] + VERSION_FACTS
        self.assertEqual(names, expected)

    def test_constant_values(self):
        for name, value in CONSTANTS:
            with self.subTest(name=name):
                got = getattr(_ssl, name)
                self.assertEqual(got, value)
                self.assertIs(type(got), type(value))
        self.assertGreater(_ssl.OP_ALL, 0)   # top bit set, still positive
        self.assertEqual(_ssl.OP_ALL & 0x800, 0)

    def test_version_facts(self):
        exe = support.build_program("ssl_version", VERSION_PROGRAM, libs=["-lcrypto"])
        out = support.run_program(exe).splitlines()
        api, lib = map(int, out[0].split())
        self.assertEqual(_ssl._OPENSSL_API_VERSION, split_version(api))
        self.assertEqual(_ssl.OPENSSL_VERSION_INFO, split_version(lib))
        self.assertEqual(_ssl.OPENSSL_VERSION_NUMBER, lib)
        self.assertEqual(_ssl.OPENSSL_VERSION, out[1])

    def test_module_and_types(self):
        self.assertEqual(_ssl.__doc__, "Implementation module for SSL socket operations.  "
                                       "See the socket module\nfor documentation.")
        for name in TYPES:
            with self.subTest(type=name):
                t = getattr(_ssl, name)
                self.assertEqual(t.__module__, "_ssl")
                self.assertIsNone(t.__doc__)
        for name in ["_SSLSocket", "SSLSession", "Certificate"]:
            with self.assertRaises(TypeError):
                getattr(_ssl, name)()
        self.assertTrue(_ssl._SSLContext.__flags__ & (1 << 10))      # subclassable
        with self.assertRaises(TypeError):
            _ssl._SSLContext.x = 1                                 # immutable

    def test_exceptions(self):
        docs = {
            "SSLError": "An error occurred in the SSL implementation.",
            "SSLCertVerificationError": "A certificate could not be verified.",
            "SSLZeroReturnError": "SSL/TLS session closed cleanly.",
            "SSLWantWriteError": "Non-blocking SSL socket needs to write more data\n"
                                 "before the requested operation can be completed.",
            "SSLWantReadError": "Non-blocking SSL socket needs to read more data\n"
                                "before the requested operation can be completed.",
            "SSLSyscallError": "System error when attempting SSL operation.",
            "SSLEOFError": "SSL/TLS connection terminated abruptly.",
        }
        for name, doc in docs.items():
            with self.subTest(name=name):
                cls = getattr(_ssl, name)
                self.assertEqual(cls.__module__, "ssl")
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__doc__, doc)
                expected = (OSError,) if name == "SSLError" else (
                    (_ssl.SSLError, ValueError) if name == "SSLCertVerificationError"
                    else (_ssl.SSLError,))
                self.assertEqual(cls.__bases__, expected)
                self.assertEqual(str(cls(1, "x")), "x")
                self.assertEqual(str(cls(1, 2)), "(1, 2)")
                self.assertEqual(cls(1, "x").errno, 1)
        self.assertEqual(str(_ssl.SSLError("only")), "('only',)")   # no strerror: the args
        self.assertEqual(str(_ssl.SSLError()), "()")
        self.assertTrue(issubclass(_ssl.SSLCertVerificationError, ValueError))

    def test_ssl_package_over_our_module(self):
        import ssl
        self.assertIs(ssl.SSLError, _ssl.SSLError)
        self.assertEqual(ssl.Options.OP_NO_TLSv1_3.value, 536870912)
        self.assertEqual(ssl.TLSVersion.MAXIMUM_SUPPORTED.value, -1)
        self.assertEqual(ssl.Purpose.SERVER_AUTH.nid, 129)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.assertIsInstance(ctx, _ssl._SSLContext)
        self.assertEqual(ctx.minimum_version, ssl.TLSVersion.MINIMUM_SUPPORTED)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        self.assertEqual((ctx.minimum_version, ctx.maximum_version),
                         (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3))
        self.assertIn(ssl.Options.OP_NO_COMPRESSION, ctx.options)
        ctx.options |= ssl.OP_NO_TICKET
        self.assertIn(ssl.Options.OP_NO_TICKET, ctx.options)
        self.assertEqual(ctx.verify_mode, ssl.CERT_REQUIRED)

    def test_import_without_socket_capsule_fails(self):
        # A child whose socket module cannot give its capsule cannot import _ssl.
        code = ("import sys; sys.modules['_socket'] = None\n"
                "try:\n    import _ssl\nexcept ImportError as e:\n    print('ImportError')\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.strip(), "ImportError", done.stderr)


if __name__ == "__main__":
    unittest.main()
