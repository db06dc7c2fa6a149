"""_curses at import: constants against the library's headers, key names, the version values,
the capsule, and the initialisation checks and argument errors that need no terminal."""
import json
import os
import unittest

import support
import common

c = support.import_built(unittest.TestCase(), "_curses")


def oracle_values():
    out = support.run_program(common.constants_program())
    constants, keys = {}, {}
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "key":
            keys[int(parts[1])] = parts[2]
        else:
            constants[parts[0]] = int(parts[1])
    return constants, keys


class ConstantsTest(unittest.TestCase):
    def test_constants_match_the_headers(self):
        constants, _ = oracle_values()
        for name, value in constants.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(c, name), value)
        # 64-bit long: the high masks are positive.
        self.assertEqual((c.A_ATTRIBUTES, c.A_ITALIC), (4294967040, 2147483648))
        self.assertEqual(hex(c.ALL_MOUSE_EVENTS), "0xfffffff")
        self.assertEqual(c.BUTTON5_TRIPLE_CLICKED, 16777216)

    def test_key_names(self):
        _, keys = oracle_values()
        expected = {}
        for code, name in sorted(keys.items()):
            if name != "UNKNOWN KEY":
                expected[name.replace("(", "").replace(")", "")] = code
        expected.update(KEY_MIN=257, KEY_MAX=511)
        ours = {k: getattr(c, k) for k in dir(c) if k.startswith("KEY_")}
        self.assertEqual(ours, expected)
        self.assertEqual(len(ours), 156)
        self.assertEqual((c.KEY_F1, c.KEY_F12), (265, 276))
        self.assertFalse([k for k in dir(c) if "(" in k or " " in k])

    def test_version(self):
        self.assertIs(c.version, c.__version__)
        self.assertEqual(c.version, b"2.2")
        v = c.ncurses_version
        self.assertEqual(tuple(v), (6, 4, 20221231))
        self.assertEqual((v.major, v.minor, v.patch), tuple(v))
        self.assertEqual(type(v).__name__, "ncurses_version")
        with self.assertRaises(TypeError):
            type(v)()
        self.assertEqual((c.ERR, c.OK), (-1, 0))
        self.assertTrue(issubclass(c.error, Exception))
        self.assertEqual(c.error.__module__ + "." + c.error.__name__, "_curses.error")
        self.assertEqual(c.window.__module__ + "." + c.window.__name__, "_curses.window")
        with self.assertRaises(TypeError):
            c.window()


# Runs in a child: the checks are process-wide flags.
CAPSULE_SCRIPT = r"""
import importlib.machinery, importlib.util, json, os, sys
import _curses
spec = importlib.util.spec_from_file_location(
    "_curses_capsule_probe", os.environ["PROBE"],
    loader=importlib.machinery.ExtensionFileLoader("_curses_capsule_probe", os.environ["PROBE"]))
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
def state():
    out = []
    for slot in (1, 2, 3):
        ok, exc = probe.check(slot)
        out.append([ok, None if exc is None else [type(exc).__name__, str(exc)]])
    return out
before = state()
_curses.setupterm("xterm", 1)
print(json.dumps({"type": probe.window_type() is _curses.window,
                  "before": before, "after": state()}))
"""


class CapsuleTest(unittest.TestCase):
    def test_capsule_checks(self):
        done = support.run_python(CAPSULE_SCRIPT, env={"PROBE": common.capsule_probe()},
                                  check=True)
        got = json.loads(done.stdout)
        self.assertTrue(got["type"])
        self.assertEqual(got["before"], [
            [0, ["error", "must call (at least) setupterm() first"]],
            [0, ["error", "must call initscr() first"]],
            [0, ["error", "must call start_color() first"]]])
        self.assertEqual(got["after"][0], [1, None])
        self.assertEqual(got["after"][1:], got["before"][1:])


# Each row runs in a fresh child: (code, exception type, message).
BAD_INPUT = [
    ("c.newwin(5, 5)", "error", "must call initscr() first"),
    ("c.erasechar()", "error", "must call initscr() first"),
    ("c.tigetnum('colors')", "error", "must call (at least) setupterm() first"),
    ("c.setupterm('nosuchterm', 1)", "error", "setupterm: could not find terminal"),
    ("c.setupterm('xterm\\0')", "ValueError", "embedded null character"),
    ("c.setupterm(b'xterm')", "TypeError", None),
    ("c.setupterm('xterm', 1); c.tigetstr('cu\\0p')", "ValueError", "embedded null character"),
    ("c.setupterm('xterm', 1); c.tigetstr(b'cup')", "TypeError", None),
    ("c.setupterm('xterm', 1); c.tparm(b'x', *range(10))", "TypeError", None),
    # bytes only: a buffer exporter could free its memory under the pointer
    ("c.putp(bytearray(b'x'))", "TypeError",
     "putp() argument 1 must be read-only bytes-like object, not bytearray"),
    ("c.setupterm('xterm', 1); c.tparm(memoryview(b'%p1%d'), 1)", "TypeError",
     "tparm() argument 1 must be read-only bytes-like object, not memoryview"),
    ("c.putp(b'a\\0b')", "ValueError", "embedded null byte"),
    ("c.halfdelay(256)", "OverflowError", "unsigned byte integer is greater than maximum"),
    ("c.halfdelay(-1)", "OverflowError", "unsigned byte integer is less than minimum"),
    ("c.halfdelay(0)", "error", "must call initscr() first"),
    ("c.resizeterm(40000, 80)", "OverflowError", "signed short integer is greater than maximum"),
    ("c.resize_term(-40000, 80)", "OverflowError", "signed short integer is less than minimum"),
    ("c.set_escdelay(0)", "ValueError", "ms must be > 0"),
    ("c.set_tabsize(-1)", "ValueError", "size must be > 0"),
    ("c.newwin(1, 2, 3)", "TypeError", "_curses.newwin requires 2 to 4 arguments"),
    ("import sys; sys.stdout = None; c.setupterm()", "error", "lost sys.stdout"),
    ("c.setupterm('xterm', 1); import sys; sys.stdout = None; c.setupterm()", "error",
     "lost sys.stdout"),
]

BAD_INPUT_SCRIPT = r"""
import json, os, sys
import _curses as c
try:
    exec(os.environ["CODE"])
    result = None
except Exception as e:
    result = [type(e).__name__, str(e)]
sys.__stdout__.write(json.dumps(result))
"""


class BadInputTest(unittest.TestCase):
    def test_bad_input(self):
        for code, exc, message in BAD_INPUT:
            with self.subTest(code=code):
                done = support.run_python(BAD_INPUT_SCRIPT, env={"CODE": code}, check=True)
                got = json.loads(done.stdout)
                self.assertIsNotNone(got)
                self.assertEqual(got[0], exc)
                if message is not None:
                    self.assertEqual(got[1], message)

    def test_before_initscr(self):
        # Work that needs no screen: the setupterm flag only moves forward.
        code = ("import _curses as c; print(c.killchar() in (b'\\x15', b'\\x00', b'\\x7f') or "
                "len(c.killchar()) == 1, c.get_tabsize(), c.get_escdelay() > 0); "
                "c.setupterm('xterm', 1); c.setupterm('nosuchterm', 1); print('again ok')")
        done = support.run_python(code, check=True)
        self.assertEqual(done.stdout.split("\n")[:2], ["True 8 True", "again ok"])


class BuildTest(unittest.TestCase):
    @support.requires_tool("ninja")
    def test_objects_include_the_shared_window_header(self):
        if not os.path.exists(os.path.join(support.BUILD_DIR, "build.ninja")):
            self.skipTest("not a ninja build")
        deps = support.cli("ninja", "-C", support.BUILD_DIR, "-t", "deps", text=True)
        objects = [block for block in deps.split("\n\n") if "_curses_objects" in block]
        self.assertTrue(objects)
        header = os.path.join("Include", "py_curses", "window.h")
        self.assertTrue(all(header in block for block in objects))


if __name__ == "__main__":
    unittest.main()
