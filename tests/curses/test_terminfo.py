"""Terminfo queries against the library's own tools (infocmp, tput), tparm's refusal of string
parameters, and initscr() with a terminal the database lacks."""
import json
import unittest

import support

support.import_built(unittest.TestCase(), "_curses")


def infocmp(term):
    """name -> value of every capability of `term`: True for flags, ints, escaped strings."""
    caps = {}
    for line in support.cli("infocmp", "-1", "-x", term, text=True).splitlines()[1:]:
        entry = line.strip().rstrip(",")
        if not entry or entry.startswith("#"):
            continue
        if "#" in entry:
            name, value = entry.split("#", 1)
            caps[name] = int(value, 0)
        elif "=" in entry:
            name, value = entry.split("=", 1)
            caps[name] = value
        elif not entry.endswith("@"):
            caps[entry] = True
    return caps


QUERY = r"""
import json, os, sys
import _curses as c
c.setupterm(os.environ["QUERY_TERM"], 1)
names = json.loads(os.environ["QUERY_NAMES"])
out = {n: [c.tigetflag(n), c.tigetnum(n),
           None if c.tigetstr(n) is None else c.tigetstr(n).decode("latin-1")] for n in names}
out["_"] = [c.tigetnum("colors"), c.tigetflag("am"), c.tigetstr("colors"), c.tigetnum("cup"),
            c.tigetflag("cup")]
print(json.dumps(out))
"""

TPARM = r"""
import json, os
import _curses as c
c.setupterm(os.environ["QUERY_TERM"], 1)
out = {}
for name, args in json.loads(os.environ["QUERY_CALLS"]):
    out[name + repr(args)] = c.tparm(c.tigetstr(name), *args).decode("latin-1")
def attempt(f):
    try:
        return ["ok", f().decode("latin-1")]
    except Exception as e:
        return [type(e).__name__, str(e)]
out["%s"] = attempt(lambda: c.tparm(b"%p1%s", 5))
out["%l"] = attempt(lambda: c.tparm(b"%p1%l%d", 5))
out["%:-5s"] = attempt(lambda: c.tparm(b"%p1%:-5s", 5))
out["%%s"] = attempt(lambda: c.tparm(b"100%%s"))
out["empty"] = attempt(lambda: c.tparm(b""))
out["nul"] = attempt(lambda: c.tparm(b"a\0b"))
print(json.dumps(out))
"""


@support.requires_tool("infocmp")
class TerminfoTest(unittest.TestCase):
    def query(self, term, names):
        done = support.run_python(QUERY, check=True, env={"QUERY_TERM": term,
                                                          "QUERY_NAMES": json.dumps(names)})
        return json.loads(done.stdout)

    def test_capabilities_match_infocmp(self):
        for term in ("xterm", "xterm-256color", "vt100"):
            caps = infocmp(term)
            standard = [n for n in caps if n.isidentifier() and len(n) <= 8]
            got = self.query(term, standard)
            for name, value in caps.items():
                if name not in got:
                    continue
                flag, num, text = got[name]
                with self.subTest(term=term, name=name):
                    if value is True:
                        self.assertEqual((flag, num, text), (1, -2, None))
                    elif isinstance(value, int):
                        self.assertEqual((flag, num, text), (-1, value, None))
                    else:
                        self.assertEqual(flag, -1)
                        self.assertEqual(num, -2)
                        self.assertIsInstance(text, str)
        self.assertEqual(self.query("xterm", [])["_"], [8, 1, None, -2, -1])

    @support.requires_tool("tput")
    def test_tparm_matches_tput(self):
        calls = [("cup", [5, 10]), ("cup", [0, 0]), ("cup", [29, 99]), ("setaf", [1]),
                 ("setaf", [200]), ("setab", [7]), ("cub", [3]), ("csr", [2, 20]),
                 ("ech", [12])]
        done = support.run_python(TPARM, check=True, env={
            "QUERY_TERM": "xterm-256color", "QUERY_CALLS": json.dumps(calls)})
        got = json.loads(done.stdout)
        for name, args in calls:
            with self.subTest(cap=name, args=args):
                expected = support.cli("tput", "-T", "xterm-256color", name,
                                       *map(str, args)).decode("latin-1")
                self.assertEqual(got[name + repr(args)], expected)
        self.assertEqual(got["cup[5, 10]"], "\x1b[6;11H")
        refused = ["error", "tparm() cannot take string parameters"]
        self.assertEqual(got["%s"], refused)
        self.assertEqual(got["%l"], refused)
        self.assertEqual(got["%:-5s"], refused)
        self.assertEqual(got["%%s"], ["ok", "100%s"])
        self.assertEqual(got["empty"], ["ok", ""])
        self.assertEqual(got["nul"][0], "ValueError")

    def test_initscr_with_unknown_terminal(self):
        code = ("import _curses\ntry: _curses.initscr()\nexcept _curses.error as e: print(e)\n"
                "try: _curses.newwin(1, 1)\nexcept _curses.error as e: print(e)\n"
                "try: _curses.tigetnum('cols')\nexcept _curses.error as e: print(e)\n")
        for term, message in (("bogus", "setupterm: could not find terminal"),):
            with self.subTest(term=term):
                done = support.run_python(code, env={"TERM": term})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines(), [
                    message, "must call initscr() first",
                    "must call (at least) setupterm() first"])
                self.assertNotIn("Error opening terminal", done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
