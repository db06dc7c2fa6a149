"""Certificate decoding, certificate/key/CA loading and verified TLS over our module."""
import gc
import os
import re
import socket
import unittest
import warnings

import support
import common

_ssl = support.import_built(unittest.TestCase(), "_ssl")
HERE = os.path.dirname(os.path.abspath(__file__))

OTHERNAME_PROGRAM = r"""
#include <stdio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
int main(int argc, char **argv) {
    FILE *f = fopen(argv[1], "r");
    X509 *x = PEM_read_X509(f, NULL, NULL, NULL);
    GENERAL_NAMES *names = X509_get_ext_d2i(x, NID_subject_alt_name, NULL, NULL);
    BIO *out = BIO_new_fp(stdout, BIO_NOCLOSE);
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_OTHERNAME) continue;
        GENERAL_NAME_print(out, n);
        BIO_printf(out, "\n");
    }
    return 0;
}
"""


def pki_fixture(cls):
    cls._tmp = support.temp_dir()
    cls.dir = cls._tmp.__enter__()
    cls.pki = common.Pki(cls.dir)


class DecodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pki_fixture(cls)
        cls.dec = os.path.join(cls.dir, "dec.pem")
        support.cli("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", cls.dec + ".key",
                    "-out", cls.dec, "-subj", "/O=Org/CN=a+UID=x", "-multivalue-rdn",
                    "-days", "30", "-config", os.path.join(HERE, "decode.cnf"),
                    "-extensions", "ext")
        cls.badip = os.path.join(cls.dir, "badip.pem")
        support.cli("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", cls.badip + ".key",
                    "-out", cls.badip, "-subj", "/CN=badip", "-days", "30",
                    "-addext", "subjectAltName=DER:30:07:87:05:01:02:03:04:05",
                    "-config", os.path.join(HERE, "decode.cnf"))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.__exit__(None, None, None)

    def openssl_field(self, path, flag, prefix):
        out = support.cli("openssl", "x509", "-in", path, "-noout", flag, text=True).strip()
        self.assertTrue(out.startswith(prefix))
        return out[len(prefix):]

    def test_fields_against_the_tool(self):
        for path in [self.dec, self.pki.leaf, self.pki.ca]:
            with self.subTest(path=os.path.basename(path)):
                d = _ssl._test_decode_cert(path)
                self.assertEqual(d["serialNumber"], self.openssl_field(path, "-serial", "serial="))
                self.assertEqual(d["notBefore"], self.openssl_field(path, "-startdate", "notBefore="))
                self.assertEqual(d["notAfter"], self.openssl_field(path, "-enddate", "notAfter="))
                self.assertEqual(d["version"], 3)
                self.assertEqual(list(d)[:6], ["subject", "issuer", "version", "serialNumber",
                                               "notBefore", "notAfter"])

    def test_decoding_fixture(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            d = _ssl._test_decode_cert(self.dec)
        exe = support.build_program("ssl_othername", OTHERNAME_PROGRAM, libs=["-lcrypto"])
        others = [tuple(line.split(":", 1))
                  for line in support.run_program(exe, self.dec).splitlines()]
        self.assertEqual(len(others), 2)
        self.assertEqual(d["subject"], ((("organizationName", "Org"),),
                                        (("commonName", "a"), ("userId", "x"))))
        self.assertEqual(d["subjectAltName"], (
            ("DNS", "dec.example"), ("IP Address", "192.0.2.1"),
            ("IP Address", "2001:DB8:0:0:0:0:0:1"), ("email", "user@example.org"),
            ("URI", "https://dec.example/path"), ("Registered ID", "1.2.3.4"),
            others[0], others[1],
            ("DirName", ((("countryName", "US"),), (("organizationName", "Dir Org"),),
                         (("commonName", "dirname"),)))))
        self.assertEqual(d["OCSP"], ("http://ocsp.example/",))
        self.assertEqual(d["caIssuers"], ("http://ca.example/ca.der",))
        self.assertEqual(d["crlDistributionPoints"], ("http://crl.example/a.crl",))
        self.assertEqual(list(d)[6:], ["subjectAltName", "OCSP", "caIssuers",
                                       "crlDistributionPoints"])

    def test_invalid_ip_and_plain_certificate(self):
        d = _ssl._test_decode_cert(self.badip)
        self.assertEqual(d["subjectAltName"], (("IP Address", "<invalid>"),))
        ca = _ssl._test_decode_cert(self.pki.ca)
        self.assertEqual(ca["subject"], ((("organizationName", "Test"),),
                                         (("commonName", "Test CA"),)))
        for key in ["subjectAltName", "OCSP", "caIssuers", "crlDistributionPoints"]:
            self.assertNotIn(key, ca)
        leaf = _ssl._test_decode_cert(self.pki.leaf)
        self.assertEqual(leaf["subjectAltName"], (("DNS", "localhost"),
                                                  ("IP Address", "127.0.0.1"),
                                                  ("IP Address", "0:0:0:0:0:0:0:1")))
        self.assertEqual(leaf["issuer"], ca["subject"])

    def test_errors(self):
        empty = os.path.join(self.dir, "empty.pem")
        with open(empty, "w") as f:
            f.write("no certificate here\n")
        for path, text in [(os.path.join(self.dir, "missing.pem"), "Can't open file"),
                           (empty, "Error decoding PEM-encoded file")]:
            with self.assertRaises(_ssl.SSLError) as cm:
                _ssl._test_decode_cert(path)
            self.assertEqual(cm.exception.args, (text,))
        self.assertEqual(_ssl._test_decode_cert(os.fsencode(self.pki.ca))["version"], 3)
        import pathlib
        self.assertEqual(_ssl._test_decode_cert(pathlib.Path(self.pki.ca))["version"], 3)
        with self.assertRaises(TypeError):
            _ssl._test_decode_cert(1)

    def test_non_utf8_name(self):
        path = os.path.join(self.dir, "latin.pem")
        # A UTF8String that is not UTF-8 (byte 0xff) in the subject.
        support.cli("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", path + ".key", "-out", path,
                    "-subj", "/CN=plain", "-days", "30",
                    "-addext", "subjectAltName=DNS:ok.example",
                    "-config", os.path.join(HERE, "decode.cnf"))
        with open(path, "rb") as f:
            pem = f.read()
        der = self.pki.der(path)
        bad = der.replace(b"ok.example", b"ok\xffexample")
        badpem = os.path.join(self.dir, "bad.pem")
        with open(badpem, "wb") as f:
            f.write(support.cli("openssl", "x509", "-inform", "DER", "-outform", "PEM",
                                stdin=bad))
        with self.assertRaises(UnicodeDecodeError):
            _ssl._test_decode_cert(badpem)


class LoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pki_fixture(cls)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.__exit__(None, None, None)

    def test_cert_chain_passwords(self):
        p = self.pki
        calls = []

        def callback(value):
            def cb():
                calls.append(1)
                return value
            return cb

        for password in ["secret", b"secret", bytearray(b"secret"), callback("secret"),
                         callback(b"secret"), callback(bytearray(b"secret"))]:
            with self.subTest(password=password):
                calls.clear()
                _ssl._SSLContext(17).load_cert_chain(p.leaf, p.leaf_key_enc, password)
                self.assertEqual(len(calls), 1 if callable(password) else 0)
        ctx = _ssl._SSLContext(17)
        ctx.load_cert_chain(p.leaf, p.leaf_key_long, common.PASSWORD_1024)
        with self.assertRaises(ValueError) as cm:
            ctx.load_cert_chain(p.leaf, p.leaf_key_long, common.PASSWORD_1024 + "p")
        self.assertEqual(str(cm.exception), "password cannot be longer than 1024 bytes")
        with self.assertRaises(TypeError) as cm:
            ctx.load_cert_chain(p.leaf, p.leaf_key_enc, 1)
        self.assertEqual(str(cm.exception), "password should be a string or callable")
        with self.assertRaises(TypeError) as cm:
            ctx.load_cert_chain(p.leaf, p.leaf_key_enc, lambda: 1)
        self.assertEqual(str(cm.exception), "password callback must return a string")

        class Boom(Exception):
            pass

        def boom():
            raise Boom
        with self.assertRaises(Boom):
            ctx.load_cert_chain(p.leaf, p.leaf_key_enc, boom)
        with self.assertRaises(_ssl.SSLError):
            ctx.load_cert_chain(p.leaf, p.leaf_key_enc, "wrong")
        # The callbacks of those calls are gone: a PEM load with no password fails plainly.
        with self.assertRaises(_ssl.SSLError):
            ctx.load_verify_locations(cadata=open(p.leaf_key_enc).read())
        ctx.load_cert_chain(p.leaf, p.leaf_key)

    def test_cert_chain_errors(self):
        p = self.pki
        ctx = _ssl._SSLContext(17)
        with self.assertRaises(FileNotFoundError) as cm:
            ctx.load_cert_chain("no-such-file.pem")
        self.assertEqual(str(cm.exception), "[Errno 2] No such file or directory")
        with self.assertRaises(FileNotFoundError):
            ctx.load_cert_chain(p.leaf, "no-such.key")
        for args, text in [((1,), "certfile should be a valid filesystem path"),
                           ((p.leaf, 1), "keyfile should be a valid filesystem path")]:
            with self.assertRaises(TypeError) as cm:
                ctx.load_cert_chain(*args)
            self.assertEqual(str(cm.exception), text)
        with self.assertRaises(_ssl.SSLError) as cm:
            ctx.load_cert_chain(p.leaf, p.client_key)          # key does not match
        self.assertEqual(cm.exception.library, "X509")
        with self.assertRaises(_ssl.SSLError) as cm:
            ctx.load_cert_chain(p.dh)                          # no certificate in it
        self.assertIsNotNone(cm.exception.library)
        ctx.load_cert_chain(certfile=p.leaf, keyfile=p.leaf_key, password=None)

    def test_verify_locations(self):
        p = self.pki
        ctx = _ssl._SSLContext(16)
        self.assertEqual(ctx.cert_store_stats(), {"x509": 0, "crl": 0, "x509_ca": 0})
        with self.assertRaises(TypeError) as cm:
            ctx.load_verify_locations()
        self.assertEqual(str(cm.exception), "cafile, capath and cadata cannot be all omitted")
        ctx.load_verify_locations(p.ca)
        self.assertEqual(ctx.cert_store_stats(), {"x509": 1, "crl": 0, "x509_ca": 1})
        ctx.load_verify_locations(p.crl)
        self.assertEqual(ctx.cert_store_stats(), {"x509": 1, "crl": 1, "x509_ca": 1})
        ctx.load_verify_locations(cadata=open(p.leaf).read())    # not a CA
        self.assertEqual(ctx.cert_store_stats()["x509"], 2)
        self.assertEqual(ctx.get_ca_certs(True), [p.der(p.ca)])
        self.assertEqual(ctx.get_ca_certs(), [_ssl._test_decode_cert(p.ca)])

        fresh = _ssl._SSLContext(16)
        two = open(p.ca).read() + open(p.client).read() + "# trailing comment\n"
        fresh.load_verify_locations(cadata=two)
        fresh.load_verify_locations(cadata=two)                # duplicates are fine
        self.assertEqual(fresh.cert_store_stats()["x509"], 2)
        der = p.der(p.ca)
        fresh2 = _ssl._SSLContext(16)
        fresh2.load_verify_locations(cadata=der + p.der(p.leaf))
        self.assertEqual(fresh2.cert_store_stats()["x509"], 2)
        fresh3 = _ssl._SSLContext(16)
        with self.assertRaises(_ssl.SSLError) as cm:
            fresh3.load_verify_locations(cadata=der + p.der(p.leaf)[:100])
        self.assertIsNotNone(cm.exception.library)
        self.assertEqual(fresh3.cert_store_stats()["x509"], 1)   # the first stays
        fresh4 = _ssl._SSLContext(16)
        fresh4.load_verify_locations(capath=self.dir)
        self.assertEqual(fresh4.cert_store_stats()["x509"], 0)   # loaded only when used

        cases = [
            ({"cadata": b"\x00"}, _ssl.SSLError,
             "not enough data: cadata does not contain a certificate"),
            ({"cadata": "no certificate"}, _ssl.SSLError,
             "no start line: cadata does not contain a certificate"),
            ({"cadata": ""}, ValueError, "Empty certificate data"),
            ({"cadata": b""}, ValueError, "Empty certificate data"),
            ({"cadata": "caf\u00e9"}, TypeError,
             "cadata should be an ASCII string or a bytes-like object"),
            ({"cadata": 1}, TypeError, "cadata should be an ASCII string or a bytes-like object"),
            ({"cafile": 1}, TypeError, "cafile should be a valid filesystem path"),
            ({"capath": 1}, TypeError, "capath should be a valid filesystem path"),
            ({"cafile": "no-such-ca.pem"}, FileNotFoundError, None),
        ]
        for kwargs, exc, text in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(exc) as cm:
                    ctx.load_verify_locations(**kwargs)
                if text and exc is _ssl.SSLError:
                    self.assertEqual(cm.exception.args[0], 0)
                    self.assertIsNone(cm.exception.reason)
                    self.assertEqual(cm.exception.args[1].split(" (_ssl:")[0], text)
                elif text:
                    self.assertEqual(str(cm.exception), text)

    def test_dh_and_default_paths(self):
        ctx = _ssl._SSLContext(17)
        ctx.load_dh_params(self.pki.dh)
        with self.assertRaises(FileNotFoundError) as cm:
            ctx.load_dh_params("no-such-dh.pem")
        self.assertEqual(cm.exception.filename, "no-such-dh.pem")
        with self.assertRaises(_ssl.SSLError):
            ctx.load_dh_params(self.pki.leaf)
        self.assertIsNone(ctx.set_default_verify_paths())

    @unittest.skipUnless(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") > 6 << 30,
                         "needs 6 GiB of free memory")
    def test_cadata_longer_than_an_int(self):
        with self.assertRaises(OverflowError):
            _ssl._SSLContext(16).load_verify_locations(cadata=bytes(2**31))


@support.requires_tool("openssl")
class VerifiedTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pki_fixture(cls)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.__exit__(None, None, None)

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.stop()

    def s_server(self):
        peer = common.SServer(self.pki.leaf, self.pki.leaf_key)
        self.peers.append(peer)
        return peer

    def verified_client(self, with_ca=True):
        ctx = _ssl._SSLContext(16)
        if with_ca:
            ctx.load_verify_locations(self.pki.ca)
        return ctx

    def test_verified_client(self):
        peer = self.s_server()
        sock = common.connect(peer.port, 10.0)
        self.addCleanup(sock.close)
        conn = self.verified_client()._wrap_socket(sock, False, "localhost")
        conn.do_handshake()
        conn.write(b"hello\n")
        self.assertEqual(conn.read(6), b"olleh\n")

    def test_verification_failures(self):
        import subprocess
        verify20 = subprocess.run(["openssl", "verify", self.pki.leaf], capture_output=True,
                                  text=True, env=common.peer_env())
        verify20 = verify20.stdout + verify20.stderr
        cases = [("wrong.example", True, 62,
                  "Hostname mismatch, certificate is not valid for 'wrong.example'."),
                 ("127.0.0.2", True, 64,
                  "IP address mismatch, certificate is not valid for '127.0.0.2'."),
                 ("localhost", False, 20, None)]
        for hostname, with_ca, code, message in cases:
            with self.subTest(hostname=hostname, with_ca=with_ca):
                peer = self.s_server()
                sock = common.connect(peer.port, 10.0)
                self.addCleanup(sock.close)
                conn = self.verified_client(with_ca)._wrap_socket(sock, False, hostname)
                with self.assertRaises(_ssl.SSLCertVerificationError) as cm:
                    conn.do_handshake()
                e = cm.exception
                self.assertIsInstance(e, ValueError)
                self.assertEqual((e.verify_code, e.library, e.reason),
                                 (code, "SSL", "CERTIFICATE_VERIFY_FAILED"))
                if message is None:
                    message = e.verify_message
                    self.assertIn(f"error 20 at 0 depth lookup: {message}", verify20)
                self.assertEqual(e.verify_message, message)
                self.assertEqual(e.args[0], 1)
                self.assertRegex(e.args[1], r"^\[SSL: CERTIFICATE_VERIFY_FAILED\] certificate "
                                            r"verify failed: " + re.escape(message) +
                                 r" \(_ssl:\d+\)$")

    def serve_one(self, ctx, handler):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self.addCleanup(listener.close)
        import threading
        result = {}

        def run():
            try:
                conn_sock, _ = listener.accept()
                conn_sock.settimeout(10.0)
                with conn_sock:
                    conn = ctx._wrap_socket(conn_sock, True)
                    conn.do_handshake()
                    handler(conn)
            except Exception as e:     # reported by the test thread
                result["error"] = e

        t = threading.Thread(target=run)
        t.start()
        return listener.getsockname()[1], t, result

    def test_our_server_against_s_client(self):
        p = self.pki
        for key, password in [(p.leaf_key, None), (p.leaf_key_enc, "secret"),
                              (p.leaf_key_enc, b"secret"), (p.leaf_key_enc, lambda: "secret")]:
            with self.subTest(password=password):
                ctx = _ssl._SSLContext(17)
                ctx.load_cert_chain(p.leaf, key, password)

                def handler(conn):
                    data = conn.read(5)
                    conn.write(data.upper())

                port, t, result = self.serve_one(ctx, handler)
                client = common.SClient(port, "-CAfile", p.ca, "-verify_return_error",
                                          "-verify_hostname", "localhost",
                                          ready="Verify return code")
                self.peers.append(client)
                self.assertIn("Verify return code: 0 (ok)", client.ready_line)
                client.proc.stdin.write("ping\n")
                client.proc.stdin.flush()
                client.wait_for("PING")
                t.join(10)
                self.assertNotIn("error", result)

    @support.requires_tool("gnutls-cli")
    def test_our_server_against_gnutls_cli(self):
        p = self.pki
        ctx = _ssl._SSLContext(17)
        ctx.load_cert_chain(p.leaf, p.leaf_key)

        def handler(conn):
            conn.write(conn.read(5).upper())

        port, t, result = self.serve_one(ctx, handler)
        client = common.Peer(["gnutls-cli", f"--x509cafile={p.ca}",
                                "--verify-hostname=localhost", "-p", str(port), "127.0.0.1"],
                               "Handshake was completed")
        self.peers.append(client)
        client.proc.stdin.write("ping\n")
        client.proc.stdin.flush()
        client.wait_for("PING")
        t.join(10)
        self.assertNotIn("error", result)

    def test_verified_handshake_over_memory_bios(self):
        p = self.pki
        server_ctx = _ssl._SSLContext(17)
        server_ctx.load_cert_chain(p.leaf, p.leaf_key)
        c_in, c_out, s_in, s_out = (_ssl.MemoryBIO() for _ in range(4))
        client = self.verified_client()._wrap_bio(c_in, c_out, False, "localhost")
        server = server_ctx._wrap_bio(s_in, s_out, True)
        done = {"client": False, "server": False}
        for _ in range(10):
            for name, conn in [("client", client), ("server", server)]:
                if not done[name]:
                    try:
                        conn.do_handshake()
                        done[name] = True
                    except _ssl.SSLWantReadError:
                        pass
            s_in.write(c_out.read())
            c_in.write(s_out.read())
            if all(done.values()):
                break
        self.assertTrue(all(done.values()))
        client.write(b"over bios")
        s_in.write(c_out.read())
        self.assertEqual(server.read(100), b"over bios")

    def test_ssl_package_client(self):
        import ssl
        peer = self.s_server()
        ctx = ssl.create_default_context(cafile=self.pki.ca)
        with socket.create_connection(("127.0.0.1", peer.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"hello\n")
                self.assertEqual(s.recv(6), b"olleh\n")


if __name__ == "__main__":
    unittest.main()
