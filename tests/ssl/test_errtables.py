"""The OpenSSL library and reason tables generated from the installed error headers."""
import glob
import os
import re
import unittest

import support

_ssl = support.import_built(unittest.TestCase(), "_ssl")

TABLE = os.path.join(support.BUILD_DIR, "Modules", "_ssl_gen", "_ssl_data.h")
INCLUDE = "/usr/include/openssl"
ROW = re.compile(r'^\s*\{"([A-Z0-9_]+)", (\d+), (\d+)\},$')
LIB_ROW = re.compile(r'^\s*\{"([A-Z0-9_]+)", (\d+)\},$')


def read_table():
    reasons, libs = [], []
    with open(TABLE) as f:
        for line in f:
            m = ROW.match(line)
            if m:
                reasons.append((m.group(1), int(m.group(2)), int(m.group(3))))
                continue
            m = LIB_ROW.match(line)
            if m:
                libs.append((m.group(1), int(m.group(2))))
    return reasons, libs


class ErrorTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reasons, cls.libs = read_table()

    def test_counts_match_the_headers(self):
        lib_names = set()
        for path in glob.glob(os.path.join(INCLUDE, "*.h")):
            with open(path, encoding="latin-1") as f:
                lib_names |= set(re.findall(r"^#\s*define\s+ERR_LIB_(\w+)\s", f.read(), re.M))
        count = 0
        for path in glob.glob(os.path.join(INCLUDE, "*err.h")):
            with open(path, encoding="latin-1") as f:
                for name in re.findall(r"^#\s*define\s+(\w+_R_\w+)\s+\d+", f.read(), re.M):
                    if not name.startswith("ERR_R_") and any(
                            name.startswith(lib + "_R_") for lib in lib_names):
                        count += 1
        self.assertEqual(len(self.reasons), count)
        self.assertEqual(sorted(n for n, _ in self.libs), sorted(lib_names))
        self.assertIn(("MASK", 255), self.libs)
        self.assertIn(("OFFSET", 23), self.libs)

    def test_rows_against_the_headers(self):
        lib_name = {code: name for name, code in self.libs if name not in ("MASK", "OFFSET")}
        checks = []
        for mnemonic, lib, reason in self.reasons:
            macro = f"{lib_name[lib]}_R_{mnemonic}"
            checks.append(f'    if ({macro} != {reason} || ERR_LIB_{lib_name[lib]} != {lib}) '
                          f'{{ puts("{macro}"); bad++; }}')
        for name, code in self.libs:
            checks.append(f'    if (ERR_LIB_{name} != {code}) {{ puts("ERR_LIB_{name}"); bad++; }}')
        headers = sorted(os.path.basename(p) for p in glob.glob(os.path.join(INCLUDE, "*err.h")))
        source = "#include <stdio.h>\n#include <openssl/err.h>\n"
        source += "".join(f"#include <openssl/{h}>\n" for h in headers)
        source += "int main(void) {\n    int bad = 0;\n" + "\n".join(checks)
        source += '\n    printf("%d rows\\n", ' + str(len(checks)) + ');\n    return bad != 0;\n}\n'
        exe = support.build_program("ssl_errtable_check", source,
                                    cflags=["-DOPENSSL_SUPPRESS_DEPRECATED"])
        self.assertEqual(support.run_program(exe).strip(), f"{len(checks)} rows")

    def test_order_and_telling_rows(self):
        lib_name = {code: name for name, code in self.libs}
        full = [f"{lib_name[lib]}_R_{m}" for m, lib, _ in self.reasons]
        self.assertEqual(full, sorted(full))
        self.assertEqual([n for n, _ in self.libs], sorted(n for n, _ in self.libs))
        self.assertLess(full.index("X509V3_R_BAD_IP_ADDRESS"), full.index("X509_R_AKID_MISMATCH"))
        for row in [("CERTIFICATE_VERIFY_FAILED", 20, 134),
                    ("UNEXPECTED_EOF_WHILE_READING", 20, 294),
                    ("WRONG_VERSION_NUMBER", 20, 267), ("NO_SHARED_CIPHER", 20, 193),
                    ("TLSV1_ALERT_UNKNOWN_CA", 20, 1048), ("NO_START_LINE", 9, 108)]:
            self.assertIn(row, self.reasons)

    @support.requires_tool("openssl")
    def test_against_openssl_errstr(self):
        for code in ["0A000086", "0A00010B", "0480006C"]:
            with self.subTest(code=code):
                text = support.cli("openssl", "errstr", code, text=True).strip()
                # error:0A000086:SSL routines::certificate verify failed
                _, _, lib_text, _, reason_text = text.split(":", 4)
                packed = int(code, 16)
                lib, reason = (packed >> 23) & 0xFF, packed & 0x7FFFFF
                names = {(l, r): m for m, l, r in self.reasons}
                self.assertEqual(names[(lib, reason)], reason_text.upper().replace(" ", "_"))
                self.assertIn(dict(self.libs)[lib_text.split()[0].upper()], (lib,))


if __name__ == "__main__":
    unittest.main()
