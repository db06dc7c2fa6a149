"""10,000 _SSLContext(PROTOCOL_TLS_CLIENT) created and dropped, against a C++ program making the
same library calls (SSL_CTX_new, the constructor's settings, SSL_CTX_free) in the same run."""
import _ssl
import support

N = 10_000
PROGRAM = r"""
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
int main(int argc, char **argv) {
    int n = std::atoi(argv[1]);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                 SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_TRUSTED_FIRST);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_CTX_set_post_handshake_auth(ctx, 0);
        SSL_CTX_free(ctx);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("contexts %.9f\n", took.count());
    return 0;
}
"""


def contexts():
    for _ in range(N):
        _ssl._SSLContext(16)


program = support.build_c("ssl_context", PROGRAM, libs=["-lssl", "-lcrypto"], cxx=True)
support.report("_SSLContext() x10^4 / C++ SSL_CTX_new", support.alternate_timed(
    lambda: support.seconds(contexts),
    lambda: support.program_figures(program, N)["contexts"], rounds=9), None)
