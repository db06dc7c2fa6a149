"""Hostile-argument sweep of _ssl: module functions, contexts, memory transports, connections
(fresh, established, server side with callbacks, over a non-blocking socket), sessions and
certificates."""
import unittest

import common
import support
import support.sweep

support.import_built(unittest.TestCase(), "_ssl")

CODE = r"""
import _ssl as m, socket
from support.sweep import _Reenter
CERT, KEY = CERTFILES

def client():
    c = m._SSLContext(16)
    c.check_hostname = False
    c.verify_mode = 0
    return c

def server():
    c = m._SSLContext(17)
    c.load_cert_chain(CERT, KEY)
    return c

def hooked():
    c = server()
    r = _Reenter()
    c.sni_callback = r
    c._msg_callback = r
    c._set_alpn_protocols(b"\x02h2")
    return c

def bio_conn(ctx=client, side=False):
    return ctx()._wrap_bio(m.MemoryBIO(), m.MemoryBIO(), side, "localhost")

def pair(server_ctx=server):
    # A client and a server over memory transports, handshakes completed.
    bios = [m.MemoryBIO() for _ in range(4)]
    c = client()._wrap_bio(bios[0], bios[1], False, "localhost")
    s = server_ctx()._wrap_bio(bios[2], bios[3], True, None)
    for _ in range(20):
        done = True
        for conn in (c, s):
            try:
                conn.do_handshake()
            except (m.SSLWantReadError, m.SSLWantWriteError):
                done = False
        bios[2].write(bios[1].read())
        bios[0].write(bios[3].read())
        if done:
            break
    KEEP.append(bios)
    return c, s

def established():
    c, s = pair()
    return c

def established_server():
    c, s = pair(hooked)
    return s

def on_socket():
    a, b = socket.socketpair()
    a.settimeout(0.0)
    b.settimeout(0.0)
    s = client()._wrap_socket(a, False, "localhost")
    KEEP.append((a, b))
    return s

KEEP = []
c0, s0 = pair()
session = c0.session
chain = c0.get_unverified_chain() or []

sweep.hint("_ssl._SSLContext", 16)
for label in ("_SSLContext(client)", "_SSLContext(server)", "_SSLContext(hooked)"):
    sweep.hint(label + "._wrap_bio", m.MemoryBIO(), m.MemoryBIO(), False, "localhost")
    sweep.hint(label + "._wrap_socket", socket.socket(), False, "localhost")
    sweep.hint(label + ".load_cert_chain", CERT, KEY)
    sweep.hint(label + ".load_verify_locations", CERT)
    sweep.hint(label + ".load_verify_locations", None, None, open(CERT).read())
    sweep.hint(label + ".set_psk_client_callback", len)
    sweep.hint(label + ".set_psk_server_callback", len, "hint")
sweep.hint("MemoryBIO.write", b"abc")
sweep.hint("MemoryBIO.read", 2)
for label in ("_SSLSocket(bio)", "_SSLSocket(established)", "_SSLSocket(server)",
              "_SSLSocket(socket)"):
    sweep.hint(label + ".read", 4, bytearray(8))
    sweep.hint(label + ".write", b"abc")
    sweep.hint(label + ".get_channel_binding", "tls-unique")
    sweep.hint(label + ".getpeercert", True)
sweep.hint("_ssl.RAND_add", b"x", 1.0)
sweep.hint("_ssl._test_decode_cert", CERT)
sweep.hint("_ssl.txt2obj", "1.2.3", True)

sweep.module(m)
sweep.instances("_SSLContext(client)", client)
sweep.instances("_SSLContext(server)", server)
sweep.instances("_SSLContext(hooked)", hooked)
sweep.instances("MemoryBIO", m.MemoryBIO, closers=("write_eof",))
sweep.instances("_SSLSocket(bio)", bio_conn)
sweep.instances("_SSLSocket(established)", established, closers=("shutdown",))
sweep.instances("_SSLSocket(server)", established_server, closers=("shutdown",))
sweep.instances("_SSLSocket(socket)", on_socket, closers=("shutdown",))
if session is not None:
    sweep.instances("SSLSession", lambda: session)
for cert in chain[:1]:
    sweep.instances("Certificate", lambda: cert)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        with support.temp_dir() as d:
            files = common.make_ec_cert(d)
            support.sweep.check(self, f"CERTFILES = {files!r}\n" + CODE)


if __name__ == "__main__":
    unittest.main()
