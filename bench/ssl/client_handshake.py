"""Full TLS handshakes per second of our blocking client (connect, wrap, handshake, close)
against one openssl s_server, vs openssl s_time -new against the same server in the same run."""
import os
import re
import socket
import subprocess
import tempfile
import time

import _ssl
import support

HANDSHAKES = 200   # ours a round
SECONDS = 1        # s_time's a round


def ours(ctx, port):
    def connect():
        for _ in range(HANDSHAKES):
            with socket.create_connection(("127.0.0.1", port)) as sock:
                conn = ctx._wrap_socket(sock, False)
                conn.do_handshake()
                del conn
    return support.seconds(connect) / HANDSHAKES


def s_time(port):
    out = []
    wall = support.seconds(lambda: out.append(subprocess.run(
        ["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-time", str(SECONDS)],
        capture_output=True, text=True, env=support.tool_env()).stdout))
    return wall / int(re.search(r"(\d+) connections in [\d.]+s", out[0]).group(1))


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=support.tool_env())
    log = open(os.path.join(d, "server.log"), "w+")
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                               "-key", key], stdin=subprocess.PIPE, stdout=log,
                              stderr=subprocess.STDOUT, env=support.tool_env())
    try:
        port = None
        for _ in range(100):
            with open(log.name) as f:
                m = re.search(r"ACCEPT 127\.0\.0\.1:(\d+)", f.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        ctx = _ssl._SSLContext(16)
        ctx.check_hostname = False
        ctx.verify_mode = 0
        support.report("client handshakes/s / s_time -new", support.inverse(
            support.alternate_timed(lambda: ours(ctx, port), lambda: s_time(port), rounds=7)),
            None, better="higher")
    finally:
        server.kill()
        server.wait()
        log.close()
