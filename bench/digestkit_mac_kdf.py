"""_digestkit HMAC, PBKDF2 and scrypt against OpenSSL's own tools and a one-shot HMAC() loop,
all measured in the same run."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _digestkit as d  # noqa: E402
from digestkit_common import openssl_speed, verdict  # noqa: E402

MiB = 1 << 20
block = bytes(range(256)) * 4096   # 1 MiB
key32 = bytes(range(32))
msg64 = bytes(range(64))

# HMAC object, 1 MiB updates over 256 MiB
m = d.hmac_new(key32, digestmod="sha256")
t0 = time.perf_counter()
for _ in range(256):
    m.update(block)
m.digest()
ours = 256 * MiB / (time.perf_counter() - t0)
base = openssl_speed("-hmac", "sha256", "-bytes", str(MiB))
print(f"HMAC update 1 MiB: {ours / 1e6:.0f} MB/s, openssl {base / 1e6:.0f} MB/s")
verdict("HMAC update 1 MiB pieces", ours / base, 0.95)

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
    std::printf("%.9f\n", dt.count());
    return 0;
}
"""
with tempfile.TemporaryDirectory() as tmp:
    src, exe = os.path.join(tmp, "loop.cpp"), os.path.join(tmp, "loop")
    with open(src, "w") as f:
        f.write(LOOP)
    subprocess.run(["c++", "-O2", "-DOPENSSL_SUPPRESS_DEPRECATED", "-o", exe, src, "-lcrypto"],
                   check=True)
    loop_rate = N / float(subprocess.run([exe, str(N)], capture_output=True, text=True,
                                         check=True).stdout)
hmac_digest = d.hmac_digest
t0 = time.perf_counter()
for _ in range(N):
    hmac_digest(key32, msg64, "sha256")
ours = N / (time.perf_counter() - t0)
print(f"hmac_digest 64 bytes: {ours:.0f} op/s, C++ HMAC() loop {loop_rate:.0f} op/s")
verdict("hmac_digest vs HMAC() loop", ours / loop_rate, 0.70)
reused = openssl_speed("-hmac", "sha256", "-bytes", "64") / 64
print(f"hmac_digest vs openssl speed -hmac (reused context): ratio {ours / reused:.3f}")


# Derivations against `openssl kdf`, less the start-up of a trivial run
def kdf_seconds(*args, repeat=3):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(["openssl", "kdf", *args], check=True, capture_output=True)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def best_of(call, repeat=3):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


common = ["-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:password",
          "-kdfopt", "salt:saltsaltsaltsalt"]
tool = kdf_seconds(*common, "-kdfopt", "iter:600000", "PBKDF2") - \
    kdf_seconds(*common, "-kdfopt", "iter:1", "PBKDF2")
ours = best_of(lambda: d.pbkdf2_hmac("sha256", b"password", b"saltsaltsaltsalt", 600000, 32))
print(f"pbkdf2_hmac 600000: {ours:.3f} s, openssl kdf {tool:.3f} s")
verdict("pbkdf2_hmac sha256 600000", tool / ours, 0.95)

common = ["-keylen", "64", "-kdfopt", "pass:password", "-kdfopt", "salt:NaCl",
          "-kdfopt", "r:8", "-kdfopt", "p:1"]
tool = kdf_seconds(*common, "-kdfopt", "n:16384", "SCRYPT") - \
    kdf_seconds(*common, "-kdfopt", "n:2", "SCRYPT")
ours = best_of(lambda: d.scrypt(b"password", salt=b"NaCl", n=16384, r=8, p=1))
print(f"scrypt n=2**14: {ours:.3f} s, openssl kdf {tool:.3f} s")
verdict("scrypt n=2**14 r=8 p=1", tool / ours, 0.95)
