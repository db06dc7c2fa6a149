"""Full TLS 1.3 handshakes over memory-BIO pairs (as handshake.py) with server-name
and ALPN callbacks and a key-log file on the server, against the same handshakes without them
in the same run."""
import os
import subprocess
import tempfile

import _ssl
import support
from common import handshake


def contexts(cert, key, log=None):
    server_ctx = _ssl._SSLContext(17)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = _ssl._SSLContext(16)
    client_ctx.check_hostname = False
    client_ctx.verify_mode = 0
    if log:
        server_ctx.sni_callback = lambda conn, name, ctx: None
        server_ctx._set_alpn_protocols(b"\x02h2\x08http/1.1")
        client_ctx._set_alpn_protocols(b"\x08http/1.1")
        server_ctx.keylog_filename = log
    return client_ctx, server_ctx


def one_handshake(client_ctx, server_ctx):
    want = _ssl.SSLWantReadError

    def run():
        c_in, c_out, s_in, s_out = (_ssl.MemoryBIO() for _ in range(4))
        client = client_ctx._wrap_bio(c_in, c_out, False, "bench.example")
        server = server_ctx._wrap_bio(s_in, s_out, True)
        handshake(client, server, c_in, c_out, s_in, s_out, want)
    return run


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=support.tool_env())
    with_callbacks = contexts(cert, key, os.path.join(d, "keys.log"))
    support.report("handshake with callbacks and key log / without", support.alternate(
        one_handshake(*with_callbacks), one_handshake(*contexts(cert, key)), rounds=11,
        min_time=0.2), None)
    with_callbacks[1].keylog_filename = None
