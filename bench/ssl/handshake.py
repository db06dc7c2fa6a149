"""Full TLS 1.3 handshakes between our client and our server over memory-BIO pairs in one
thread (X25519, a P-256 certificate), without and with resumption, against a C++ program doing
the same handshakes over BIO_new_bio_pair with the same certificates in the same run.

Each round runs the same number of handshakes on both sides, alternating which goes first.  Both
sides check that every timed handshake resumed (or, without resumption, that none did)."""
import os
import subprocess
import tempfile

import _ssl
import support
from common import handshake

ROUNDS = 21
ROUND_SECONDS = 0.2    # per side and round
WARMUP = 50            # handshakes per side before the timed rounds, also used to size a round

# The baseline configures its contexts and connections as _SSLContext and _wrap_bio do
# (options, modes, verification flags, session id context), so both verify and resume alike.
# It reads a handshake count per line and answers "<seconds> <resumed>".
PROGRAM = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
int main(int argc, char **argv) {
    bool resume = std::atoi(argv[3]) != 0;
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method()), *cctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX *ctx : {sctx, cctx}) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                 SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_TRUSTED_FIRST);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_CTX_set_post_handshake_auth(ctx, 0);
    }
    if (SSL_CTX_use_certificate_chain_file(sctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx, argv[2], SSL_FILETYPE_PEM) != 1)
        return 1;
    SSL_SESSION *session = nullptr;
    long n;
    while (std::scanf("%ld", &n) == 1) {
        long resumed = 0;
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < n; i++) {
            SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
            static const unsigned char sid_ctx[] = "Python";   // as our server connections do
            SSL_set_session_id_context(s, sid_ctx, sizeof sid_ctx);
            for (SSL *ssl : {s, c}) {
                X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl),
                                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
            }
            BIO *cb, *sb;
            BIO_new_bio_pair(&cb, 0, &sb, 0);
            SSL_set_bio(c, cb, cb);
            SSL_set_bio(s, sb, sb);
            SSL_set_connect_state(c);
            SSL_set_accept_state(s);
            if (resume && session) SSL_set_session(c, session);
            bool cdone = false, sdone = false;
            while (!cdone || !sdone) {
                if (!cdone) cdone = SSL_do_handshake(c) == 1;
                if (!sdone) sdone = SSL_do_handshake(s) == 1;
            }
            char byte = 'x';
            size_t len;
            SSL_write_ex(s, &byte, 1, &len);      // the tickets travel with the first data
            SSL_read_ex(c, &byte, 1, &len);
            resumed += SSL_session_reused(c);
            if (resume && !session) session = SSL_get1_session(c);
            SSL_set_shutdown(c, SSL_SENT_SHUTDOWN);   // as our connections do when dropped
            SSL_set_shutdown(s, SSL_SENT_SHUTDOWN);
            SSL_free(c);
            SSL_free(s);
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.9f %ld\n", took.count(), resumed);
        std::fflush(stdout);
    }
    return 0;
}
"""


class Ours:
    def __init__(self, cert, key, resume):
        self.server_ctx = _ssl._SSLContext(17)
        self.server_ctx.load_cert_chain(cert, key)
        self.client_ctx = _ssl._SSLContext(16)
        self.client_ctx.check_hostname = False
        self.client_ctx.verify_mode = 0
        self.resume = resume
        self.session = None

    def run(self, n):
        client_ctx, server_ctx, resume = self.client_ctx, self.server_ctx, self.resume
        want = _ssl.SSLWantReadError
        resumed = 0

        def handshakes():
            nonlocal resumed
            for _ in range(n):
                c_in, c_out, s_in, s_out = (_ssl.MemoryBIO() for _ in range(4))
                client = client_ctx._wrap_bio(c_in, c_out, False,
                                              session=self.session if resume else None)
                server = server_ctx._wrap_bio(s_in, s_out, True)
                handshake(client, server, c_in, c_out, s_in, s_out, want)
                server.write(b"x")
                c_in.write(s_out.read())
                client.read(1)
                resumed += client.session_reused
                if resume and self.session is None:
                    self.session = client.session
        return support.seconds(handshakes), resumed


class Baseline(support.Coprocess):
    def run(self, n):
        line = self.ask(str(n))
        if not line:
            raise SystemExit("the C++ baseline stopped")
        took, resumed = line.split()
        return float(took), int(resumed)


def check(side, resume, n, resumed):
    if resumed != (n if resume else 0):
        raise SystemExit(f"{side}: {resumed} of {n} handshakes resumed, expected "
                         f"{n if resume else 0}")


with tempfile.TemporaryDirectory() as d:
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True,
                   env=support.tool_env())
    exe = support.build_c("ssl_handshake", PROGRAM, libs=["-lssl", "-lcrypto"], cxx=True,
                          flags=("-O2", "-std=c++17"))
    for resume in [False, True]:
        mine, base = Ours(cert, key, resume), Baseline(exe, cert, key, int(resume))
        try:
            # The first connection of each side makes the session the others resume.
            warm_base, warm_mine = base.run(WARMUP)[0], mine.run(WARMUP)[0]
            n = max(20, round(ROUND_SECONDS * WARMUP / max(warm_base, warm_mine)))

            def per_handshake(name, side):
                def run():
                    took, resumed = side.run(n)
                    check(name, resume, n, resumed)
                    return took / n
                return run
            ratio = support.alternate_timed(per_handshake("ours", mine),
                                            per_handshake("C++", base), rounds=ROUNDS)
        finally:
            base.close()
        label = "resumed" if resume else "full"
        support.report(f"{label} handshakes/s / C++ over BIO pairs", support.inverse(ratio),
                       None, better="higher", detail=f"{n} handshakes a round")
