"""1 GiB from our client thread to our server thread over a socketpair (TLS 1.3, default
suite), in 16 KiB and 64 KiB writes read with read(n, buf), against a C++ program doing the
same with SSL_write_ex/SSL_read_ex and the same certificates in the same run.  Also prints the
ratio to `openssl speed -evp aes-256-gcm` (the cipher's one-core bound), without a target."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _ssl  # noqa: E402
from ssl_common import tool_env  # noqa: E402

TOTAL = int(os.environ.get("SSL_TRANSFER_BYTES", 1 << 30))

PROGRAM = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <openssl/ssl.h>
int main(int argc, char **argv) {
    const char *cert = argv[1], *key = argv[2];
    size_t total = std::strtoull(argv[3], nullptr, 10), chunk = std::strtoull(argv[4], nullptr, 10);
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method()), *cctx = SSL_CTX_new(TLS_client_method());
    // The settings our contexts get from their constructor.
    for (SSL_CTX *ctx : {sctx, cctx}) {
        SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                 SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    }
    SSL_CTX_use_certificate_chain_file(sctx, cert);
    SSL_CTX_use_PrivateKey_file(sctx, key, SSL_FILETYPE_PEM);
    SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
    SSL_set_fd(s, fds[0]);
    SSL_set_fd(c, fds[1]);
    auto start = std::chrono::steady_clock::now();
    std::thread server([&] {
        SSL_accept(s);
        std::vector<char> buf(chunk);
        size_t got = 0, n;
        while (got < total && SSL_read_ex(s, buf.data(), chunk, &n)) got += n;
    });
    SSL_connect(c);
    std::vector<char> data(chunk, 'x');
    size_t sent = 0, n;
    while (sent < total && SSL_write_ex(c, data.data(), chunk, &n)) sent += n;
    server.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
"""


def ours(cert, key, chunk):
    server_ctx = _ssl._SSLContext(17)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = _ssl._SSLContext(16)
    client_ctx.check_hostname = False
    client_ctx.verify_mode = 0
    a, b = socket.socketpair()
    server = server_ctx._wrap_socket(a, True)
    client = client_ctx._wrap_socket(b, False)
    start = time.perf_counter()

    def serve():
        server.do_handshake()
        buf = bytearray(chunk)
        got = 0
        while got < TOTAL:
            got += server.read(chunk, buf)

    t = threading.Thread(target=serve)
    t.start()
    client.do_handshake()
    data = b"x" * chunk
    sent = 0
    while sent < TOTAL:
        sent += client.write(data)
    t.join()
    took = time.perf_counter() - start
    a.close()
    b.close()
    return took


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=tool_env())
    src, exe = os.path.join(d, "t.cpp"), os.path.join(d, "t")
    with open(src, "w") as f:
        f.write(PROGRAM)
    subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++17", "-pthread", "-o", exe,
                    src, "-lssl", "-lcrypto"], check=True, env=tool_env())
    for chunk in [16 * 1024, 64 * 1024]:
        base = min(float(subprocess.run([exe, cert, key, str(TOTAL), str(chunk)], check=True,
                                        capture_output=True, text=True, env=tool_env()).stdout)
                   for _ in range(3))
        mine = min(ours(cert, key, chunk) for _ in range(3))
        print(f"{chunk // 1024} KiB writes: ours {TOTAL / mine / 1e6:,.0f} MB/s, "
              f"C++ {TOTAL / base / 1e6:,.0f} MB/s, ratio {base / mine:.2f}")
    speed = subprocess.run(["openssl", "speed", "-mr", "-evp", "aes-256-gcm", "-bytes", "16384"],
                           capture_output=True, text=True, env=tool_env()).stdout
    m = re.search(r"\+F:\d+:[^:]+:([\d.]+)", speed)
    if m:
        cipher = float(m.group(1))
        print(f"cipher bound {cipher / 1e6:,.0f} MB/s; ours/bound at 16 KiB "
              f"{TOTAL / ours(cert, key, 16384) / cipher:.2f}")
