"""Full TLS 1.3 handshakes between our client and our server over memory-BIO pairs in one
thread (X25519, a P-256 certificate), without and with resumption, against a C++ program doing
the same handshakes over BIO_new_bio_pair with the same certificates in the same run."""
import os
import subprocess
import tempfile
import time

import _ssl

SECONDS = 3

PROGRAM = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <openssl/ssl.h>
int main(int argc, char **argv) {
    bool resume = std::atoi(argv[3]) != 0;
    double seconds = std::atof(argv[4]);
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method()), *cctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX *ctx : {sctx, cctx}) {
        SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                 SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    }
    SSL_CTX_use_certificate_chain_file(sctx, argv[1]);
    SSL_CTX_use_PrivateKey_file(sctx, argv[2], SSL_FILETYPE_PEM);
    SSL_SESSION *session = nullptr;
    long count = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() >= seconds) break;
        SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
        BIO *cb, *sb;
        BIO_new_bio_pair(&cb, 0, &sb, 0);
        SSL_set_bio(c, cb, cb);
        SSL_set_bio(s, sb, sb);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        static const unsigned char sid_ctx[] = "Python";   // as our server connections do
        SSL_set_session_id_context(s, sid_ctx, sizeof sid_ctx);
        if (resume && session) SSL_set_session(c, session);
        bool cdone = false, sdone = false;
        while (!cdone || !sdone) {
            if (!cdone) cdone = SSL_do_handshake(c) == 1;
            if (!sdone) sdone = SSL_do_handshake(s) == 1;
        }
        char byte = 'x';
        size_t n;
        SSL_write_ex(s, &byte, 1, &n);      // the tickets travel with the first data
        SSL_read_ex(c, &byte, 1, &n);
        if (resume && !session) session = SSL_get1_session(c);
        SSL_set_shutdown(c, SSL_SENT_SHUTDOWN);   // as our connections do when dropped
        SSL_set_shutdown(s, SSL_SENT_SHUTDOWN);
        SSL_free(c);
        SSL_free(s);
        count++;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", count / took.count());
    return 0;
}
"""


def env():
    e = dict(os.environ)
    e.pop("LD_PRELOAD", None)
    return e


def ours(cert, key, resume):
    server_ctx = _ssl._SSLContext(17)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = _ssl._SSLContext(16)
    client_ctx.check_hostname = False
    client_ctx.verify_mode = 0
    want = _ssl.SSLWantReadError
    session = None
    count = 0
    start = time.perf_counter()
    while time.perf_counter() - start < SECONDS:
        c_in, c_out, s_in, s_out = (_ssl.MemoryBIO() for _ in range(4))
        client = client_ctx._wrap_bio(c_in, c_out, False,
                                      session=session if resume else None)
        server = server_ctx._wrap_bio(s_in, s_out, True)
        cdone = sdone = False
        while not (cdone and sdone):
            if not cdone:
                try:
                    client.do_handshake()
                    cdone = True
                except want:
                    pass
            s_in.write(c_out.read())
            if not sdone:
                try:
                    server.do_handshake()
                    sdone = True
                except want:
                    pass
            c_in.write(s_out.read())
        server.write(b"x")
        c_in.write(s_out.read())
        client.read(1)
        if resume and session is None:
            session = client.session
        count += 1
    return count / (time.perf_counter() - start)


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=env())
    src, exe = os.path.join(d, "h.cpp"), os.path.join(d, "h")
    with open(src, "w") as f:
        f.write(PROGRAM)
    subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++17", "-o", exe, src, "-lssl",
                    "-lcrypto"], check=True, env=env())
    for resume in [False, True]:
        base = float(subprocess.run([exe, cert, key, str(int(resume)), str(SECONDS)],
                                    check=True, capture_output=True, text=True,
                                    env=env()).stdout)
        mine = ours(cert, key, resume)
        label = "resumed" if resume else "full"
        print(f"{label} handshakes: ours {mine:,.0f}/s, C++ {base:,.0f}/s, ratio {mine / base:.2f}")
