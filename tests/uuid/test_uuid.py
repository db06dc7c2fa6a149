"""_uuid: time-based UUIDs against libuuid called from a C program, and the uuid module over ours."""
import sys
import threading
import time
import unittest
import uuid

import support
import support.sweep

u = support.import_built(unittest.TestCase(), "_uuid")

ORACLE = r"""
#include <stdio.h>
#include <uuid/uuid.h>
int main(void) {
    uuid_t out;
    int rc = uuid_generate_time_safe(out);
    printf("%d ", rc);
    for (int i = 0; i < 16; i++) printf("%02x", out[i]);
    printf("\n");
    return 0;
}
"""

# 100-ns intervals between the Gregorian reform (the UUID epoch) and the Unix epoch
GREGORIAN_OFFSET = 0x01B21DD213814000


def oracle():
    program = support.build_program("uuid_time_safe", ORACLE, libs=["-luuid"])
    rc, hexed = support.run_program(program).split()
    return int(rc), bytes.fromhex(hexed)


class Generate(unittest.TestCase):
    def test_result_matches_the_library(self):
        rc, c_bytes = oracle()
        b, flag = u.generate_time_safe()
        self.assertIs(type(b), bytes)
        self.assertEqual(len(b), 16)
        self.assertIs(type(flag), int)
        self.assertEqual(flag, rc)
        value = uuid.UUID(bytes=b)
        self.assertEqual(value.version, 1)
        self.assertEqual(b[6] >> 4, 1)
        self.assertEqual(value.variant, uuid.RFC_4122)
        self.assertEqual(value.variant, "specified in RFC 4122")
        self.assertEqual(b[10:], c_bytes[10:], "the node is the library's")
        now = time.time_ns() // 100 + GREGORIAN_OFFSET
        self.assertLess(abs(value.time - now), 10 * 10**7, "the timestamp is the current time")
        self.assertEqual(u.has_uuid_generate_time_safe, 1)

    def test_values_are_distinct_across_threads(self):
        results = [[] for _ in range(8)]

        def work(out):
            for _ in range(1000):
                out.append(u.generate_time_safe()[0])
        threads = [threading.Thread(target=work, args=(out,)) for out in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        values = [b for out in results for b in out]
        self.assertEqual(len(values), 8000)
        self.assertEqual(len(set(values)), 8000)

    def test_uuid_module_runs_over_ours(self):
        rc, c_bytes = oracle()
        value = uuid.uuid1()
        self.assertEqual(value.version, 1)
        self.assertIs(value.is_safe, uuid.SafeUUID(rc))
        self.assertEqual(uuid.getnode(), int.from_bytes(c_bytes[10:], "big"))

    def test_signature_and_errors(self):
        self.assertIsNone(u.generate_time_safe.__doc__)
        self.assertEqual(u.generate_time_safe.__text_signature__, "($module, /)")
        self.assertIsNone(u.__doc__)
        with self.assertRaises(TypeError):
            u.generate_time_safe(1)
        self.assertEqual(sorted(k for k in vars(u) if not k.startswith("__")),
                         ["generate_time_safe", "has_uuid_generate_time_safe"])

    def test_no_leaks(self):
        for _ in range(100):
            u.generate_time_safe()
        start = sys.getallocatedblocks()
        for _ in range(3000):
            u.generate_time_safe()
        self.assertLess(sys.getallocatedblocks() - start, 30)


class Build(unittest.TestCase):
    def test_subinterpreters(self):
        code = ("import _uuid\n"
                "seen = {_uuid.generate_time_safe()[0] for _ in range(500)}\n"
                "assert len(seen) == 500 and _uuid.has_uuid_generate_time_safe == 1\n"
                "print('ok', interp_index)\n")
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(sorted(out.split("\n")[:2]), ["ok 0", "ok 1"])

    @support.requires_tool("nm")
    def test_only_stable_symbols(self):
        self.assertEqual(support.private_api_imports(u.__file__), set())

    def test_sweep(self):
        support.sweep.check(self, "import _uuid\nsweep.module(_uuid)\n")


if __name__ == "__main__":
    unittest.main()
