"""Full TLS handshakes per second of our blocking client (connect, wrap, handshake, close)
against one openssl s_server, vs openssl s_time -new against the same server in the same run."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _ssl  # noqa: E402
from ssl_common import tool_env  # noqa: E402

SECONDS = 5


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=tool_env())
    log = open(os.path.join(d, "server.log"), "w+")
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                               "-key", key], stdin=subprocess.PIPE, stdout=log,
                              stderr=subprocess.STDOUT, env=tool_env())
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
        count = 0
        start = time.perf_counter()
        while time.perf_counter() - start < SECONDS:
            with socket.create_connection(("127.0.0.1", port)) as sock:
                conn = ctx._wrap_socket(sock, False)
                conn.do_handshake()
                del conn
            count += 1
        ours = count / (time.perf_counter() - start)

        start = time.perf_counter()
        out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                              "-time", str(SECONDS)], capture_output=True, text=True,
                             env=tool_env()).stdout
        wall = time.perf_counter() - start
        connections = int(re.search(r"(\d+) connections in [\d.]+s", out).group(1))
        baseline = connections / wall
    finally:
        server.kill()
        server.wait()
        log.close()

print(f"our client: {ours:,.0f} handshakes/s, s_time: {baseline:,.0f} handshakes/s, "
      f"ratio {ours / baseline:.2f}")
