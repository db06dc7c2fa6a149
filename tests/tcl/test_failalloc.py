"""_tclbridge under failing allocations, without Tk: evaluating and calling with values of every
kind converted both ways, variables, list splitting and a command calling back into Python end
in MemoryError or the right result at every failure point, with nothing leaked.  The Tk side
needs a display and stays unwalked."""
import unittest

from support import failalloc

SETUP = """
import _tclbridge as tcl

app = tcl.create(None, "", "Tk", False, 1, False)


def pyjoin(*parts):
    return "-".join(parts)


app.createcommand("pyjoin", pyjoin)
VALUES = (1, 2**70, 2.5, "text \\u00e9\\U0001f600", b"by\\x00tes", (1, ("a", "b c")), True)


def values(a):
    try:
        out = [a.call("set", "v", v) for v in VALUES]
        a.setvar("w", VALUES[3])
        out.append(a.getvar("w"))
        a.unsetvar("w")
        out.append(a.eval("list 1 {2 3} [expr {2**40}] [pyjoin a b c]"))
        out.append(a.splitlist("a {b c} {d {e f}}"))
        out.append(a.call("string", "length", VALUES[3]))
        out.append(a.call("lindex", "{x y} z", 0))
        return out
    finally:
        # A failure inside pyjoin waits as the pending callback exception (the eval raises
        # TclError), with this frame and `a` in its traceback, until mainloop reports it or a
        # later failing callback replaces it: it must be the MemoryError, and no run may leave
        # it for the next.
        a.mainloop()


walk("tcl.values", values, app, errors=(MemoryError, tcl.TclError))
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
