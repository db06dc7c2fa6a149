"""The fuzzing harness: every target on the edge inputs, set-up once per process, findings that
abort, and the module's shape."""
import subprocess
import unittest

import support
from common import aborted, run_in_child

fz = support.import_built(unittest.TestCase(), "_chaosfeed")

EDGE_INPUTS = [
    b"", "abc", bytes.fromhex("3c690001000000"), bytes.fromhex("3c710001"), b"x" * 65537,
    b"x" * 65536 + b"\x00", bytes([24]) + b"y", bytes([47]) + b"aa", b"\x00\x01x = 1",
    b"\x02\x03x = 1", b"\x00\x00", b"1\x00", b"[1,\x00", b"<a/>", b"{\"a\": [1, 2]}",
    b"\xff\xfe\x00bad utf-8", b"(" * 200 + b"\x00",
]


class TargetTest(unittest.TestCase):
    def test_edge_inputs_return_none(self):
        for data in EDGE_INPUTS:
            with self.subTest(data=data[:20]):
                done = run_in_child("", data)
                self.assertEqual((done.returncode, done.stdout.strip()), (0, "None"), done.stderr)

    def test_set_up_runs_once(self):
        code = (
            "import sys, re, _chaosfeed as _fuzz\n"
            "_fuzz.run(b'1')\n"
            "print(all(n in sys.modules for n in "
            "('struct', 'json', 're', 'csv', 'ast', '_elementtree', 'io')))\n"
            "calls = []\n"
            "real = re.compile\n"
            "re.compile = lambda *a, **k: (calls.append(a), real(*a, **k))[1]\n"
            "_fuzz.run(b'1'); _fuzz.run(bytes([30]) + b'abc')\n"
            "print(calls)\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["True", "[]"], done.stderr)

    def test_arguments(self):
        self.assertEqual(fz.__name__, "_chaosfeed")   # named by its file, not its definition
        self.assertIsNone(fz.run(b""))
        with self.assertRaises(TypeError):
            fz.run(1)
        with self.assertRaises(TypeError):
            fz.run()

    def test_only_the_init_function_is_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", fz.__file__], capture_output=True,
                             text=True, check=True).stdout
        self.assertEqual([line.split()[-1] for line in out.splitlines()], ["PyInit__chaosfeed"])


class FindingTest(unittest.TestCase):
    """A facility that raises what its target does not expect is a finding: the traceback is
    printed and the process aborts."""

    CASES = [
        # (prelude, input, aborts, text on stderr)
        ("import json\ndef bad(s): raise KeyError('boom')\njson.loads = bad", b"1", True,
         "KeyError: 'boom'"),
        ("import json\ndef bad(s): raise ValueError('fine')\njson.loads = bad", b"1", False, ""),
        ("import io\ndef bad(b): raise RuntimeError('no stream')\nio.BytesIO = bad", b"<a/>",
         True, "RuntimeError: no stream"),
        ("import struct\ndef bad(f, b): raise KeyError('s')\nstruct.unpack = bad", b"i\x00abcd",
         True, "KeyError"),
        ("import struct\ndef bad(f, b): raise OverflowError\nstruct.unpack = bad", b"i\x00abcd",
         False, ""),
        ("import ast\ndef bad(s): raise LookupError('a')\nast.literal_eval = bad", b"1\x00",
         True, "LookupError"),
        ("import ast\ndef bad(s): raise RecursionError\nast.literal_eval = bad", b"1\x00",
         False, ""),
        ("import csv\ndef bad(lines): raise KeyError('c')\ncsv.reader = bad", b"a\x00", True,
         "KeyError"),
        ("import csv\ndef bad(lines): raise csv.Error('c')\ncsv.reader = bad", b"a\x00", False,
         ""),
        ("import re\nreal = re.compile\nre.compile = lambda p, f=0: real(p, f) if p[:2] != b'zz' "
         "else (_ for _ in ()).throw(KeyError('r'))", b"\x00\x00zzz", True, "KeyError"),
        ("import re\nreal = re.compile\nre.compile = lambda p, f=0: real(p, f) if p[:2] != b'zz' "
         "else (_ for _ in ()).throw(IndexError('r'))", b"\x00\x00zzz", False, ""),
        ("import json\njson.loads = 5", b"1", True, "TypeError"),
    ]

    def test_findings_abort(self):
        for prelude, data, aborts, text in self.CASES:
            with self.subTest(prelude=prelude.splitlines()[-1]):
                done = run_in_child(prelude, data)
                if aborts:
                    self.assertTrue(aborted(done), (done.returncode, done.stderr[-500:]))
                    self.assertIn(text, done.stderr)
                else:
                    self.assertEqual((done.returncode, done.stdout.strip()), (0, "None"),
                                     done.stderr[-500:])

    def test_failed_set_up_aborts(self):
        done = run_in_child("import sys\nsys.modules['json'] = None", b"1")
        self.assertTrue(aborted(done), done.stderr[-500:])
        self.assertIn("ModuleNotFoundError", done.stderr)


if __name__ == "__main__":
    unittest.main()
