"""TLS connections of our client over sockets and memory BIOs against openssl s_server and
gnutls-serv on loopback: echo, SNI, blocking modes, time-outs, closes, errors, resumption."""
import gc
import signal
import socket
import threading
import time
import unittest

import support
import common

_ssl = support.import_built(unittest.TestCase(), "_ssl")


def client_context():
    return common.client_context(_ssl)


@support.requires_tool("openssl")
class SServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = support.temp_dir()
        cls.dir = cls._dir.__enter__()
        cls.cert, cls.key = common.make_ec_cert(cls.dir)
        cls.cert2, cls.key2 = common.make_ec_cert(cls.dir, "other", "other")

    @classmethod
    def tearDownClass(cls):
        cls._dir.__exit__(None, None, None)

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.stop()

    def server(self, *extra, **kwargs):
        peer = common.SServer(self.cert, self.key, *extra, **kwargs)
        self.peers.append(peer)
        return peer

    def connect(self, peer, ctx=None, hostname=None, timeout=None, **kwargs):
        sock = common.connect(peer.port, timeout)
        self.addCleanup(sock.close)
        conn = (ctx or client_context())._wrap_socket(sock, False, hostname, **kwargs)
        return sock, conn

    def test_echo(self):
        for max_version in [-1, 0x303]:
            with self.subTest(max_version=max_version):
                ctx = client_context()
                ctx.maximum_version = max_version
                peer = self.server()
                sock, conn = self.connect(peer, ctx)
                conn.do_handshake()
                self.assertEqual(conn.write(b"hello\n"), 6)
                self.assertEqual(conn.read(6), b"olleh\n")
                buf = bytearray(10)
                self.assertEqual(conn.write(memoryview(b"abc\n")), 4)
                self.assertEqual(conn.read(6, buf), 4)
                self.assertEqual(bytes(buf[:4]), b"cba\n")
                self.assertEqual(conn.pending(), 0)

    def test_timed_socket_echo(self):
        peer = self.server()
        sock, conn = self.connect(peer, timeout=10.0)
        conn.do_handshake()
        conn.write(b"timed\n")
        self.assertEqual(conn.read(6), b"demit\n")

    def test_sni(self):
        for hostname, seen in [("other", True), ("127.0.0.1", False)]:
            with self.subTest(hostname=hostname):
                peer = self.server("-servername", "other", "-cert2", self.cert2,
                                   "-key2", self.key2)
                sock, conn = self.connect(peer, hostname=hostname)
                conn.do_handshake()
                conn.write(b"CLOSE\n")
                self.assertEqual(conn.read(2), b"")
                conn.shutdown()
                sock.close()
                peer.proc.wait(timeout=10)       # its last connection: it ends and flushes
                peer.stop()
                self.assertEqual('Hostname in TLS extension: "other"' in peer.output(), seen)
                self.assertEqual(conn.server_hostname, hostname)

    def test_non_blocking(self):
        # A peer that accepts and never answers: the client's first flight is out, and the
        # non-blocking read of the reply must report "want read", however fast the machine.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            sock = socket.create_connection(listener.getsockname())
            self.addCleanup(sock.close)
            sock.settimeout(0.0)
            conn = client_context()._wrap_socket(sock, False)
            with self.assertRaises(_ssl.SSLWantReadError) as cm:
                conn.do_handshake()
        self.assertEqual(cm.exception.args[0], 2)
        self.assertEqual(cm.exception.library, None)

    def test_handshake_timeout(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            sock = socket.create_connection(listener.getsockname())
            self.addCleanup(sock.close)
            sock.settimeout(0.5)
            conn = client_context()._wrap_socket(sock, False)
            start = time.monotonic()
            with self.assertRaises(TimeoutError) as cm:
                conn.do_handshake()
            took = time.monotonic() - start
        self.assertEqual(str(cm.exception), "_ssl:1012: The handshake operation timed out")
        self.assertTrue(0.5 <= took < 1.5, took)

    def test_read_timeout(self):
        peer = self.server()
        sock, conn = self.connect(peer)
        conn.do_handshake()
        sock.settimeout(0.5)                    # followed by the next operation
        start = time.monotonic()
        with self.assertRaises(TimeoutError) as cm:
            conn.read(1)
        self.assertEqual(str(cm.exception), "The read operation timed out")
        self.assertTrue(0.4 <= time.monotonic() - start < 1.5)
        conn.write(b"still\n")                  # the connection stays usable
        self.assertEqual(conn.read(6), b"llits\n")

    def test_clean_close(self):
        peer = self.server()
        sock, conn = self.connect(peer)
        conn.do_handshake()
        conn.write(b"CLOSE\n")
        self.assertEqual(conn.read(10), b"")
        self.assertIs(conn.shutdown(), sock)
        with self.assertRaises(_ssl.SSLZeroReturnError) as cm:
            conn.read(1)
        self.assertEqual(cm.exception.args[0], 6)

    def test_abrupt_close(self):
        peer = self.server()
        sock, conn = self.connect(peer)
        conn.do_handshake()
        conn.write(b"x\n")
        conn.read(2)
        peer.kill()
        with self.assertRaises(_ssl.SSLEOFError) as cm:
            conn.read(1)
        e = cm.exception
        self.assertEqual((e.args[0], e.library, e.reason),
                         (8, "SSL", "UNEXPECTED_EOF_WHILE_READING"))
        self.assertRegex(e.args[1], r"^\[SSL: UNEXPECTED_EOF_WHILE_READING\] EOF occurred in "
                                    r"violation of protocol \(_ssl:\d+\)$")

    def test_error_from_the_queue(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()

            def answer():
                conn, _ = listener.accept()
                with conn:
                    conn.recv(4096)
                    conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")

            t = threading.Thread(target=answer)
            t.start()
            sock = socket.create_connection(listener.getsockname())
            self.addCleanup(sock.close)
            conn = client_context()._wrap_socket(sock, False)
            with self.assertRaises(_ssl.SSLError) as cm:
                conn.do_handshake()
            t.join(10)
        e = cm.exception
        self.assertEqual((e.library, e.reason), ("SSL", "WRONG_VERSION_NUMBER"))
        self.assertEqual(e.args[0], 1)          # SSL_ERROR_SSL
        self.assertRegex(e.args[1],
                         r"^\[SSL: WRONG_VERSION_NUMBER\] wrong version number \(_ssl:\d+\)$")
        self.assertEqual(str(e), e.args[1])

    def test_signal_ends_a_blocking_read(self):
        peer = self.server()
        sock, conn = self.connect(peer)
        conn.do_handshake()

        class Alarm(Exception):
            pass

        def handler(signum, frame):
            raise Alarm

        old = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            with self.assertRaises(Alarm):
                conn.read(1)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)

    def test_memory_bios_over_tcp(self):
        peer = self.server()
        sock = common.connect(peer.port, 10.0)
        self.addCleanup(sock.close)
        inc, out = _ssl.MemoryBIO(), _ssl.MemoryBIO()
        conn = client_context()._wrap_bio(inc, out, False)

        def pump(op, *args):
            for _ in range(100):
                try:
                    return op(*args)
                except _ssl.SSLWantReadError:
                    data = out.read()
                    if data:
                        sock.sendall(data)
                    inc.write(sock.recv(65536))
            self.fail("no progress")

        with self.assertRaises(_ssl.SSLWantReadError):
            conn.do_handshake()
        first = out.read()
        self.assertTrue(first.startswith(b"\x16\x03\x01"))
        sock.sendall(first)
        pump(conn.do_handshake)
        sock.sendall(out.read())
        self.assertEqual(conn.write(b"bio\n"), 4)
        sock.sendall(out.read())
        self.assertEqual(pump(conn.read, 4), b"oib\n")
        inc.write_eof()
        with self.assertRaises(_ssl.SSLEOFError):
            conn.read(1)

    def test_resumption(self):
        peer = self.server(naccept=2)
        ctx = client_context()
        sock, conn = self.connect(peer, ctx)
        conn.do_handshake()
        conn.write(b"one\n")
        self.assertEqual(conn.read(4), b"eno\n")
        session = conn.session
        self.assertTrue(session.has_ticket)
        self.assertLess(abs(session.time - time.time()), 60)
        self.assertGreater(session.timeout, 0)
        self.assertGreaterEqual(session.ticket_lifetime_hint, 0)
        self.assertIsInstance(session.id, bytes)
        self.assertEqual(session, conn.session)
        self.assertFalse(session != conn.session)
        self.assertNotEqual(session, 1)
        with self.assertRaises(TypeError):
            session < conn.session
        with self.assertRaises(ValueError) as cm:
            conn.session = session
        self.assertEqual(str(cm.exception), "Cannot set session after handshake.")
        other = client_context()._wrap_bio(_ssl.MemoryBIO(), _ssl.MemoryBIO(), False)
        with self.assertRaises(ValueError) as cm:
            other.session = session
        self.assertEqual(str(cm.exception), "Session refers to a different SSLContext.")
        server_side = _ssl._SSLContext(17)
        conn.shutdown()

        sock2, conn2 = self.connect(peer, ctx, session=session)
        conn2.do_handshake()
        conn2.write(b"two\n")
        self.assertEqual(conn2.read(4), b"owt\n")
        self.assertTrue(conn2.session_reused)
        self.assertFalse(conn.session_reused)

    def test_server_side_session_refused(self):
        peer = self.server()
        sock, conn = self.connect(peer)
        conn.do_handshake()
        conn.write(b"x\n")
        conn.read(2)
        session = conn.session
        srv_ctx = _ssl._SSLContext(2 if False else 17)
        # A session of another context is refused before the side is looked at.
        srv = srv_ctx._wrap_bio(_ssl.MemoryBIO(), _ssl.MemoryBIO(), True)
        with self.assertRaises(ValueError) as cm:
            srv.session = session
        self.assertEqual(str(cm.exception), "Session refers to a different SSLContext.")

    def test_socket_gone(self):
        peer = self.server()
        sock = common.connect(peer.port)
        conn = client_context()._wrap_socket(sock, False)
        sock.close()
        del sock
        gc.collect()
        for op, args in [(conn.do_handshake, ()), (conn.write, (b"x",)), (conn.read, (1,)),
                         (conn.shutdown, ())]:
            with self.subTest(op=op.__name__):
                with self.assertRaises(_ssl.SSLError) as cm:
                    op(*args)
                self.assertEqual(cm.exception.args[0], 0)
                self.assertTrue(cm.exception.args[1].startswith(
                    "Underlying socket connection gone (_ssl:"))

    def test_closed_socket_shutdown(self):
        peer = self.server()
        sock, conn = self.connect(peer)
        conn.do_handshake()
        sock.close()
        with self.assertRaises(_ssl.SSLError) as cm:
            conn.shutdown()
        self.assertIn("Underlying socket connection gone", str(cm.exception))

    def test_wrap_socket_arguments(self):
        peer = self.server()
        sock = common.connect(peer.port)
        self.addCleanup(sock.close)
        ctx = client_context()
        conn = ctx._wrap_socket(sock=sock, server_side=False, server_hostname="h.example",
                                owner=None, session=None)
        self.assertEqual(conn.server_hostname, "h.example")
        with self.assertRaises(TypeError):
            ctx._wrap_socket(sock, False, None, None)        # owner is keyword-only
        with self.assertRaises(TypeError) as cm:
            ctx._wrap_socket(1, False)
        self.assertEqual(str(cm.exception),
                         "_wrap_socket() argument 'sock' must be _socket.socket, not int")
        conn.context = client_context()                     # swapped before the handshake
        conn.do_handshake()
        conn.write(b"ok\n")
        self.assertEqual(conn.read(3), b"ko\n")


@support.requires_tool("gnutls-serv")
class GnutlsTest(unittest.TestCase):
    def test_echo(self):
        with support.temp_dir() as d:
            cert, key = common.make_ec_cert(d)
            peer = common.GnutlsServer(cert, key)
            try:
                sock = common.connect(peer.port, 10.0)
                with sock:
                    conn = client_context()._wrap_socket(sock, False, "localhost")
                    conn.do_handshake()
                    self.assertEqual(conn.write(b"echo me\n"), 8)
                    got = b""
                    while len(got) < 8:
                        got += conn.read(8 - len(got))
                    self.assertEqual(got, b"echo me\n")
            finally:
                peer.stop()


if __name__ == "__main__":
    unittest.main()
