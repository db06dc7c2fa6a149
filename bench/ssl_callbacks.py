"""Full TLS 1.3 handshakes over memory-BIO pairs (as bench/ssl_handshake.py) with server-name
and ALPN callbacks and a key-log file on the server, against the same handshakes without them
in the same run."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _ssl  # noqa: E402
from ssl_common import handshake, tool_env  # noqa: E402

SECONDS = 3


def rate(cert, key, log=None):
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
    want = _ssl.SSLWantReadError
    count = 0
    start = time.perf_counter()
    while time.perf_counter() - start < SECONDS:
        c_in, c_out, s_in, s_out = (_ssl.MemoryBIO() for _ in range(4))
        client = client_ctx._wrap_bio(c_in, c_out, False, "bench.example")
        server = server_ctx._wrap_bio(s_in, s_out, True)
        handshake(client, server, c_in, c_out, s_in, s_out, want)
        count += 1
    server_ctx.keylog_filename = None
    return count / (time.perf_counter() - start)


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=tool_env())
    plain = max(rate(cert, key) for _ in range(2))
    with_callbacks = max(rate(cert, key, os.path.join(d, "keys.log")) for _ in range(2))
print(f"with callbacks and key log: {with_callbacks:,.0f}/s, without: {plain:,.0f}/s, "
      f"ratio {with_callbacks / plain:.2f}")
