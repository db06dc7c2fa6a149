"""Certificate objects, connection queries, cipher lists, session statistics and curves."""
import os
import socket
import subprocess
import threading
import unittest

import support
import common

_ssl = support.import_built(unittest.TestCase(), "_ssl")


class Fixture:
    @classmethod
    def setUpClass(cls):
        cls._tmp = support.temp_dir()
        cls.dir = cls._tmp.__enter__()
        cls.pki = common.Pki(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.__exit__(None, None, None)

    def server_ctx(self):
        return common.server_context(_ssl, self.pki.leaf, self.pki.leaf_key)

    def client_ctx(self, verified=True):
        if not verified:
            return common.client_context(_ssl)
        ctx = _ssl._SSLContext(16)
        ctx.load_verify_locations(self.pki.ca)
        return ctx

    def pair(self, client_ctx=None, server_ctx=None, hostname="localhost", **kwargs):
        return common.BioPair(_ssl, client_ctx or self.client_ctx(), server_ctx or
                                self.server_ctx(), hostname, **kwargs)


class CertificateTest(Fixture, unittest.TestCase):
    def test_certificate_objects(self):
        p = self.pki
        pair = self.pair()
        with self.assertRaises(ValueError) as cm:
            pair.client.getpeercert()
        self.assertEqual(str(cm.exception), "handshake not done yet")
        pair.handshake()
        unverified = pair.client.get_unverified_chain()
        verified = pair.client.get_verified_chain()
        self.assertEqual(len(verified), 2)
        leaf, again = unverified[0], verified[0]
        with open(p.leaf) as f:
            pem = f.read()
        self.assertEqual(leaf.public_bytes(), pem)
        self.assertEqual(leaf.public_bytes(_ssl.ENCODING_PEM), pem)
        self.assertEqual(leaf.public_bytes(format=_ssl.ENCODING_DER), p.der(p.leaf))
        self.assertEqual(leaf.public_bytes(_ssl.ENCODING_DER), pair.client.getpeercert(True))
        self.assertTrue(leaf.public_bytes(257).startswith("-----BEGIN TRUSTED CERTIFICATE-----"))
        with self.assertRaises(ValueError) as cm:
            leaf.public_bytes(3)
        self.assertEqual(str(cm.exception), "Unsupported format")
        self.assertEqual(leaf, again)
        self.assertEqual(hash(leaf), hash(again))
        self.assertNotEqual(leaf, verified[1])
        self.assertFalse(leaf == 1)
        self.assertTrue(leaf != 1)
        with self.assertRaises(TypeError):
            leaf < again
        subject_hash = support.cli("openssl", "x509", "-in", p.leaf, "-noout", "-subject_hash",
                                   text=True).strip()
        self.assertEqual(hash(leaf), int(subject_hash, 16))
        subject = support.cli("openssl", "x509", "-in", p.leaf, "-noout", "-subject",
                              "-nameopt", "RFC2253", text=True).strip()
        self.assertEqual(repr(leaf), f"<_ssl.Certificate '{subject[len('subject='):]}'>")
        self.assertEqual(leaf.get_info(), _ssl._test_decode_cert(p.leaf))
        self.assertEqual(verified[1].get_info(), _ssl._test_decode_cert(p.ca))
        self.assertEqual(pair.client.getpeercert()["subject"], ((("commonName", "localhost"),),))

    def test_same_subject_hashes_equal(self):
        a, _ = common.make_ec_cert(self.dir, "same", "same1")
        b, _ = common.make_ec_cert(self.dir, "same", "same2")
        certs = []
        for path, key in [(a, a[:-4] + ".key"), (b, b[:-4] + ".key")]:
            ctx = _ssl._SSLContext(17)
            ctx.load_cert_chain(path, key)
            pair = self.pair(self.client_ctx(False), ctx, None).handshake()
            certs.append(pair.client.get_unverified_chain()[0])
        self.assertEqual(hash(certs[0]), hash(certs[1]))
        self.assertNotEqual(certs[0], certs[1])

    def test_client_certificates_on_the_server(self):
        p = self.pki
        server = self.server_ctx()
        server.load_verify_locations(p.ca)
        server.verify_mode = 1
        client = self.client_ctx()
        client.load_cert_chain(p.client, p.client_key)
        pair = self.pair(client, server).handshake()
        pair.send(pair.client, pair.server, b"x")        # TLS 1.3: the client's Finished
        self.assertEqual(pair.server.getpeercert()["subject"], ((("commonName", "client"),),))
        chain = pair.server.get_unverified_chain()
        self.assertEqual(chain[0].public_bytes(_ssl.ENCODING_DER), p.der(p.client))
        self.assertEqual(pair.server.get_verified_chain()[0], chain[0])
        server.verify_mode = 0
        self.assertEqual(pair.server.getpeercert(), {})
        self.assertEqual(pair.server.getpeercert(True), p.der(p.client))
        plain = self.pair().handshake()                  # no client certificate
        self.assertIsNone(plain.server.getpeercert())
        self.assertIsNone(plain.server.get_unverified_chain())


class QueryTest(Fixture, unittest.TestCase):
    def test_versions_and_ciphers(self):
        for max_version, expected in [(-1, "TLSv1.3"), (0x303, "TLSv1.2")]:
            with self.subTest(max_version=max_version):
                client = self.client_ctx()
                client.maximum_version = max_version
                pair = self.pair(client)
                for query in ["version", "cipher", "shared_ciphers", "compression",
                              "selected_alpn_protocol"]:
                    self.assertIsNone(getattr(pair.client, query)())
                self.assertIsNone(pair.client.get_channel_binding())
                pair.handshake()
                self.assertEqual(pair.client.version(), expected)
                self.assertEqual(pair.server.version(), expected)
                name, proto, bits = pair.client.cipher()
                self.assertEqual(pair.server.cipher(), (name, proto, bits))
                self.assertEqual(proto, expected if expected == "TLSv1.3" else "TLSv1.2")
                self.assertEqual(bits, 256)
                self.assertIsNone(pair.client.shared_ciphers())
                shared = pair.server.shared_ciphers()
                offered = {c["name"] for c in client.get_ciphers()}
                self.assertTrue(shared)
                self.assertTrue({c[0] for c in shared} <= offered)
                server_order = [c["name"] for c in self.server_ctx().get_ciphers()]
                positions = [server_order.index(c[0]) for c in shared]
                self.assertEqual(positions, sorted(positions))
                self.assertIsNone(pair.client.compression())

    def test_channel_binding(self):
        seen = []
        for _ in range(2):
            client = self.client_ctx()
            client.maximum_version = 0x303
            pair = self.pair(client).handshake()
            cb = pair.client.get_channel_binding("tls-unique")
            self.assertEqual(len(cb), 12)
            self.assertEqual(pair.server.get_channel_binding(), cb)
            seen.append(cb)
        self.assertNotEqual(seen[0], seen[1])
        o = pair.client
        with self.assertRaises(ValueError) as cm:
            o.get_channel_binding("tls-server-end-point")
        self.assertEqual(str(cm.exception),
                         "'tls-server-end-point' channel binding type not implemented")
        with self.assertRaises(TypeError):
            o.get_channel_binding(1)
        with self.assertRaises(ValueError) as cm:
            o.get_channel_binding("tls\0unique")
        self.assertEqual(str(cm.exception), "embedded null character")
        self.assertEqual(o.get_channel_binding(cb_type="tls-unique"), seen[1])

    def test_cipher_lists(self):
        ctx = _ssl._SSLContext(16)
        ctx.set_ciphers("ECDHE+AESGCM")
        ciphers = ctx.get_ciphers()
        expected = support.cli("openssl", "ciphers", "-v", "ECDHE+AESGCM", text=True).splitlines()
        self.assertEqual([c["description"] for c in ciphers], expected)
        keys = ["id", "name", "protocol", "description", "strength_bits", "alg_bits", "aead",
                "symmetric", "digest", "kea", "auth"]
        for c in ciphers:
            self.assertEqual(list(c), keys)
            if c["aead"]:
                self.assertIsNone(c["digest"])
        self.assertEqual(ciphers[0]["name"], "TLS_AES_256_GCM_SHA384")
        self.assertEqual(ciphers[0]["id"], 50336514)
        for bad in ["", "NOPE"]:
            with self.assertRaises(_ssl.SSLError) as cm:
                ctx.set_ciphers(bad)
            self.assertEqual(cm.exception.args, ("No cipher can be selected.",))
            self.assertIsNone(cm.exception.errno)
        with self.assertRaises(TypeError):
            ctx.set_ciphers(1)
        with self.assertRaises(ValueError):
            ctx.set_ciphers("ALL\0")

    def test_session_stats(self):
        server = self.server_ctx()
        stats = server.session_stats()
        self.assertEqual(list(stats), ["number", "connect", "connect_good",
                                       "connect_renegotiate", "accept", "accept_good",
                                       "accept_renegotiate", "hits", "misses", "timeouts",
                                       "cache_full"])
        self.assertEqual(set(stats.values()), {0})
        client = self.client_ctx()
        pair = self.pair(client, server).handshake()
        pair.send(pair.client, pair.server, b"a")
        pair.send(pair.server, pair.client, b"b")        # the tickets reach the client
        stats = server.session_stats()
        self.assertEqual((stats["accept"], stats["accept_good"]), (1, 1))
        again = self.pair(client, server, session=pair.client.session).handshake()
        self.assertTrue(again.client.session_reused)
        self.assertEqual(server.session_stats()["hits"], 1)

    def test_ecdh_curve(self):
        for name in ["nope", b"nope"]:
            with self.assertRaises(ValueError) as cm:
                _ssl._SSLContext(17).set_ecdh_curve(name)
            self.assertEqual(str(cm.exception), f"unknown elliptic curve name {name!r}")
        with self.assertRaises(TypeError):
            _ssl._SSLContext(17).set_ecdh_curve(1)
        for curve, text in [(None, "X25519"), ("prime256v1", "ECDH, prime256v1, 256 bits"),
                            (b"prime256v1", "ECDH, prime256v1, 256 bits")]:
            with self.subTest(curve=curve):
                ctx = self.server_ctx()
                if curve is not None:
                    ctx.set_ecdh_curve(curve)
                port, thread = self.serve(ctx, lambda conn: None)
                client = common.SClient(port, ready="Server Temp Key")
                try:
                    self.assertIn(text, client.ready_line)
                finally:
                    client.stop()
                    thread.join(10)

    def serve(self, ctx, handler):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self.addCleanup(listener.close)

        def run():
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.settimeout(10.0)
            with sock:
                conn = ctx._wrap_socket(sock, True)
                try:
                    conn.do_handshake()
                    handler(conn)
                except (OSError, _ssl.SSLError):
                    pass

        t = threading.Thread(target=run)
        t.start()
        return listener.getsockname()[1], t

    def test_cipher_against_s_client(self):
        got = {}

        def handler(conn):
            got["cipher"] = conn.cipher()
            got["version"] = conn.version()
            conn.write(b"done\n")

        port, thread = self.serve(self.server_ctx(), handler)
        client = common.SClient(port, ready="done")
        try:
            thread.join(10)
            line = next(l for l in client.lines if "Cipher is" in l)
        finally:
            client.stop()
        self.assertEqual(line.split("Cipher is ")[1].strip(), got["cipher"][0])
        self.assertEqual(got["cipher"], ("TLS_AES_256_GCM_SHA384", "TLSv1.3", 256))
        self.assertEqual(got["version"], "TLSv1.3")

    def test_post_handshake_auth(self):
        p = self.pki
        ctx = self.server_ctx()
        ctx.load_verify_locations(p.ca)
        ctx.post_handshake_auth = True
        ctx.verify_mode = 2
        result = {}

        def handler(conn):
            result["before"] = conn.getpeercert()
            conn.verify_client_post_handshake()
            conn.write(b"pha\n")
            result["data"] = conn.read(5)
            result["after"] = conn.getpeercert()

        port, thread = self.serve(ctx, handler)
        client = common.SClient(port, "-enable_pha", "-cert", p.client, "-key", p.client_key,
                                  "-CAfile", p.ca, ready="Verify return code")
        try:
            client.wait_for("pha")
            client.proc.stdin.write("back\n")
            client.proc.stdin.flush()
            thread.join(10)
        finally:
            client.stop()
        self.assertIsNone(result["before"])
        self.assertEqual(result["data"], b"back\n")
        self.assertEqual(result["after"]["subject"], ((("commonName", "client"),),))

    def test_ssl_package(self):
        import ssl
        peer = common.SServer(self.pki.leaf, self.pki.leaf_key)
        try:
            ctx = ssl.create_default_context(cafile=self.pki.ca)
            with socket.create_connection(("127.0.0.1", peer.port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    self.assertEqual(s.version(), "TLSv1.3")
                    self.assertEqual(s.getpeercert()["subject"], ((("commonName", "localhost"),),))
                    self.assertEqual(s.cipher()[1], "TLSv1.3")
                    chain = s.get_verified_chain()
                    self.assertEqual(len(chain), 2)
        finally:
            peer.stop()


if __name__ == "__main__":
    unittest.main()
