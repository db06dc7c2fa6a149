"""_ssl under failing allocations: every failure point of its main paths ends in MemoryError or
the right result, with nothing leaked."""
import unittest

import support
from common import make_ec_cert
from support import failalloc

SETUP = """
import _ssl as s
CERT, KEY = {cert!r}, {key!r}


def context(side):
    ctx = s._SSLContext(side)
    ctx.check_hostname = False
    ctx.verify_mode = 0
    ctx.set_ciphers("ECDHE+AESGCM")
    return [ctx.protocol, ctx.verify_mode, len(ctx.get_ciphers()) > 0]


def load(path, key):
    ctx = s._SSLContext(17)
    ctx.load_cert_chain(path, key)
    ctx.load_verify_locations(path)
    # Not "x509_ca": the library counts a certificate whose extensions it could not allocate as
    # no authority, and says nothing.
    return ctx.cert_store_stats()["x509"]


client_ctx = s._SSLContext(16)
client_ctx.check_hostname = False
client_ctx.verify_mode = 0
server_ctx = s._SSLContext(17)
server_ctx.load_cert_chain(CERT, KEY)


def handshake(cctx, sctx, payload):
    c_in, c_out, s_in, s_out = s.MemoryBIO(), s.MemoryBIO(), s.MemoryBIO(), s.MemoryBIO()
    client = cctx._wrap_bio(c_in, c_out, False, "localhost")
    server = sctx._wrap_bio(s_in, s_out, True)
    done = [False, False]
    for _ in range(10):
        for i, conn in enumerate((client, server)):
            if not done[i]:
                try:
                    conn.do_handshake()
                    done[i] = True
                except s.SSLWantReadError:
                    pass
        s_in.write(c_out.read())
        c_in.write(s_out.read())
    client.write(payload)
    s_in.write(c_out.read())
    got = server.read(len(payload))
    server.write(got[::-1])
    c_in.write(s_out.read())
    back = client.read(len(payload))
    return [done, got == payload, back, client.version(), client.cipher()[0],
            len(client.getpeercert(True)), server.selected_alpn_protocol()]
"""

CASES = {
    "client_context": 'walk("ssl.client_context", context, 16)',
    "server_context": 'walk("ssl.server_context", context, 17)',
    "load_cert_chain": 'walk("ssl.load_cert_chain", load, CERT, KEY)',
    "handshake": 'walk("ssl.handshake", handshake, client_ctx, server_ctx, bytes(range(200)))',
    # Every point, even in the short run: the printed serial number and dates fail near the end.
    "decode_cert": 'walk("ssl.decode_cert", s._test_decode_cert, CERT, stride=1)',
}


# OpenSSL's own allocator: its failures come out as MemoryError or as SSLError with the
# library's reason.
LIBRARY = """
hook_libraries()
import _ssl as s


def walk(label, *args, _walk=walk, **kwargs):
    return _walk("library." + label, *args, library=True, errors=(MemoryError, s.SSLError),
                 **kwargs)
"""


@support.requires_tool("openssl")
class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        with support.temp_dir() as d:
            cert, key = make_ec_cert(d)
            for name, code in CASES.items():
                with self.subTest(name):
                    failalloc.check(self, SETUP.format(cert=cert, key=key) + code)

    def test_library_allocator(self):
        with support.temp_dir() as d:
            cert, key = make_ec_cert(d)
            for name, code in CASES.items():
                with self.subTest(name):
                    failalloc.check(self, LIBRARY + SETUP.format(cert=cert, key=key) + code)


if __name__ == "__main__":
    unittest.main()
