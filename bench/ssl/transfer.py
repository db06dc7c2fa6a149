"""1 GiB from our client thread to our server thread over a socketpair (TLS 1.3, default
suite), in 16 KiB and 64 KiB writes read with read(n, buf), against a C++ program doing the
same with SSL_write_ex/SSL_read_ex and the same certificates in the same run.  Also prints the
ratio to `openssl speed -evp aes-256-gcm` (the cipher's one-core bound), without a target."""
import os
import socket
import subprocess
import tempfile
import threading

import _ssl
import support
from openssl_speed import openssl_speed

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
    std::printf("transfer %.6f\n", took.count());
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

    def serve():
        server.do_handshake()
        buf = bytearray(chunk)
        got = 0
        while got < TOTAL:
            got += server.read(chunk, buf)

    def send():
        t = threading.Thread(target=serve)
        t.start()
        client.do_handshake()
        data = b"x" * chunk
        sent = 0
        while sent < TOTAL:
            sent += client.write(data)
        t.join()
    took = support.seconds(send)
    a.close()
    b.close()
    return took


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=support.tool_env())
    exe = support.build_c("ssl_transfer", PROGRAM, libs=["-lssl", "-lcrypto"], cxx=True,
                          flags=("-O2", "-std=c++17", "-pthread"))
    for chunk in [16 * 1024, 64 * 1024]:
        ratio = support.alternate_timed(
            lambda: ours(cert, key, chunk),
            lambda: support.program_figures(exe, cert, key, TOTAL, chunk)["transfer"], rounds=5)
        support.report(f"{chunk // 1024} KiB writes, speed / C++", support.inverse(ratio), None,
                       better="higher", detail=f"{TOTAL >> 20} MiB a round")
    support.report("16 KiB writes, speed / aes-256-gcm one-core bound", support.inverse(
        support.alternate_timed(lambda: ours(cert, key, 16384) / TOTAL,
                                lambda: 1 / openssl_speed("-evp", "aes-256-gcm", "-bytes", "16384"),
                                rounds=3)), None, better="higher")
