"""The module against libcrypto itself: provided-digest names, error messages, FIPS properties."""
import os
import unittest

import support
from common import d

NAMES_ORACLE = r"""
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <stdio.h>

static const struct { int nid; const char *name; } table[] = {
    {NID_md5, "md5"}, {NID_sha1, "sha1"}, {NID_sha224, "sha224"}, {NID_sha256, "sha256"},
    {NID_sha384, "sha384"}, {NID_sha512, "sha512"}, {NID_sha512_224, "sha512_224"},
    {NID_sha512_256, "sha512_256"}, {NID_sha3_224, "sha3_224"}, {NID_sha3_256, "sha3_256"},
    {NID_sha3_384, "sha3_384"}, {NID_sha3_512, "sha3_512"}, {NID_shake128, "shake_128"},
    {NID_shake256, "shake_256"}, {NID_blake2s256, "blake2s"}, {NID_blake2b512, "blake2b"}};

static void walk(EVP_MD *md, void *arg) {
    (void)arg;
    int nid = md ? EVP_MD_get_type(md) : 0;
    if (nid == 0) return;
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
        if (table[i].nid == nid) { printf("%s\n", table[i].name); return; }
    const char *name = OBJ_nid2ln(nid);
    printf("%s\n", name ? name : OBJ_nid2sn(nid));
}

int main(void) { EVP_MD_do_all_provided(NULL, walk, NULL); return 0; }
"""

MESSAGE_ORACLE = r"""
#include "_digestkit.h"
#include <openssl/crypto.h>
#include <cerrno>
#include <cstdio>

static void show(unsigned long code) {
    char buf[digestkit::error_text_size];
    std::printf("%s\n", digestkit::error_message(code, "FALLBACK", buf));
}

static unsigned long raised(int lib, int reason) {
    ERR_raise(lib, reason);
    return ERR_get_error();
}

int main() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    show(raised(ERR_LIB_SYS, ENOENT));
    show(raised(ERR_LIB_EVP, ERR_R_UNSUPPORTED));
    show(ERR_PACK(200, 0, 4000));                   // no texts at all
    show(ERR_PACK(ERR_LIB_EVP, 0, 4000));           // library text, no reason text
    show(ERR_PACK(200, 0, ERR_R_MALLOC_FAILURE));   // reason text, no library text
    show(raised(ERR_LIB_SYS, 0));                   // errno 0
    show(ERR_SYSTEM_FLAG | 0x7fffffffUL);           // an errno no C library knows
    return 0;
}
"""

FIPS_CONF = """openssl_conf = openssl_init
[openssl_init]
alg_section = evp_properties
[evp_properties]
default_properties = fips=yes
"""


class LibraryTest(unittest.TestCase):
    def test_md_meth_names(self):
        prog = support.build_program("digestkit-md-names", NAMES_ORACLE, libs=["-lcrypto"])
        want = set(support.run_program(prog).split())
        self.assertEqual(d.openssl_md_meth_names, frozenset(want))
        self.assertTrue({"sha256", "sha3_512", "shake_128", "blake2b", "md5-sha1"} <= want)

    def test_error_messages(self):
        prog = support.build_program(
            "digestkit-errors", MESSAGE_ORACLE, cxx=True, embed=True, libs=["-lcrypto"],
            cflags=[f"-I{support.SOURCE_DIR}/Include", f"-I{support.SOURCE_DIR}/Modules/_digestkit"])
        lines = support.run_program(prog).splitlines()
        self.assertEqual(lines[:5], ["[system library] No such file or directory",
                                     "[digital envelope routines] unsupported",
                                     "FALLBACK", "FALLBACK", "malloc failure"])
        self.assertEqual(lines[5], "[system library] Success")
        self.assertTrue(lines[6].startswith("[system library] Unknown error"), lines[6])

    def test_fips_properties(self):
        code = r"""
import _digestkit as d
want = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'
assert d.new('sha256', b'abc', usedforsecurity=False).hexdigest() == want
assert d.openssl_sha256(b'abc', usedforsecurity=False).hexdigest() == want
for call in (lambda: d.new('sha256'), lambda: d.openssl_sha256(), lambda: d.new('SHA2-256')):
    try:
        call()
    except d.UnsupportedDigestmodError as e:
        print(e)
    else:
        print('no error')
"""
        with support.temp_dir() as tmp:
            conf = os.path.join(tmp, "fips.cnf")
            with open(conf, "w") as f:
                f.write(FIPS_CONF)
            done = support.run_python(code, env={"OPENSSL_CONF": conf})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         ["[digital envelope routines] unsupported"] * 3)


if __name__ == "__main__":
    unittest.main()
