"""_digestkit HMAC, PBKDF2 and scrypt against OpenSSL's own tools and a one-shot HMAC() loop
in C++, the sides alternating round by round."""
import subprocess

import _digestkit as d
import support
from openssl_speed import speed_side

MiB = 1 << 20
block = bytes(range(256)) * 4096   # 1 MiB
key32 = bytes(range(32))
msg64 = bytes(range(64))


def hmac_stream():
    m = d.hmac_new(key32, digestmod="sha256")
    for _ in range(256):
        m.update(block)
    m.digest()


support.report("HMAC update 1 MiB pieces",
               support.inverse(support.alternate_timed(
                   lambda: support.seconds(hmac_stream) / (256 * MiB),
                   speed_side("-hmac", "sha256", "-bytes", str(MiB)), rounds=7)),
               0.95, better="higher")

# One-shot HMAC of 64 bytes, against a C++ loop of HMAC() on the same inputs
N = 100_000
LOOP = r"""
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
int main(int argc, char **argv) {
    long n = std::atol(argv[1]);
    unsigned char key[32], msg[64], out[EVP_MAX_MD_SIZE];
    for (int i = 0; i < 32; i++) key[i] = (unsigned char)i;
    for (int i = 0; i < 64; i++) msg[i] = (unsigned char)i;
    unsigned int len;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++)
        if (!HMAC(EVP_sha256(), key, 32, msg, 64, out, &len)) return 1;
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    std::printf("loop %.9f\n", dt.count());
    return 0;
}
"""
loop = support.build_c("hmac_loop", LOOP, libs=["-lcrypto"], cxx=True,
                       flags=("-O2", "-DOPENSSL_SUPPRESS_DEPRECATED"))
hmac_digest = d.hmac_digest


def one_shots():
    for _ in range(N):
        hmac_digest(key32, msg64, "sha256")


support.report("hmac_digest vs HMAC() loop",
               support.inverse(support.alternate_timed(
                   lambda: support.seconds(one_shots),
                   lambda: support.program_figures(loop, N)["loop"], rounds=7)),
               0.70, better="higher")


def kdf_side(common, slow, fast, name):
    """`openssl kdf` for the slow parameter less the start-up of a trivial run."""
    def run(opt):
        return support.seconds(lambda: subprocess.run(
            ["openssl", "kdf", *common, "-kdfopt", opt, name], check=True, capture_output=True))
    return lambda: run(slow) - run(fast)


pbkdf2 = ["-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:password",
          "-kdfopt", "salt:saltsaltsaltsalt"]
support.report("pbkdf2_hmac sha256 600000",
               support.inverse(support.alternate_timed(
                   lambda: support.seconds(lambda: d.pbkdf2_hmac(
                       "sha256", b"password", b"saltsaltsaltsalt", 600000, 32)),
                   kdf_side(pbkdf2, "iter:600000", "iter:1", "PBKDF2"), rounds=5)),
               0.95, better="higher")

scrypt = ["-keylen", "64", "-kdfopt", "pass:password", "-kdfopt", "salt:NaCl",
          "-kdfopt", "r:8", "-kdfopt", "p:1"]
support.report("scrypt n=2**14 r=8 p=1",
               support.inverse(support.alternate_timed(
                   lambda: support.seconds(lambda: d.scrypt(
                       b"password", salt=b"NaCl", n=16384, r=8, p=1)),
                   kdf_side(scrypt, "n:16384", "n:2", "SCRYPT"), rounds=5)),
               0.95, better="higher")
