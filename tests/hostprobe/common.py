"""What the _hostprobe tests share: the module, and rows of code run in a child interpreter
that prints a line around each row, so that an abort names the row it happened in."""
import unittest

import support

hostprobe = support.import_built(unittest.TestCase(), "_hostprobe")

_CHILD = r"""
import sys, traceback
{prelude}
ROWS = {rows!r}
for label, code in ROWS:
    print("ROW", label, flush=True)
    try:
        value = eval(compile(code, label, "eval"), globals())
        print("VALUE", label, repr(value), flush=True)
    except Exception as e:
        print("RAISE", label, type(e).__name__, str(e).replace("\n", " "), flush=True)
print("ALL ROWS DONE", flush=True)
"""


def run_rows(testcase, rows, prelude="import _hostprobe as h"):
    """Evaluates each (label, expression) row in order in one fresh child interpreter and returns
    {label: ("VALUE", repr) or ("RAISE", "Type message")}; an abort fails with the row named."""
    done = support.run_python(_CHILD.format(prelude=prelude, rows=list(rows)))
    lines = done.stdout.splitlines()
    if done.returncode != 0 or "ALL ROWS DONE" not in lines:
        started = [line for line in lines if line.startswith("ROW ")]
        testcase.fail(f"child ended with {done.returncode} in "
                      f"{started[-1][4:] if started else '(prelude)'}:\n{done.stderr[-3000:]}")
    out = {}
    for line in lines:
        kind, _, rest = line.partition(" ")
        if kind in ("VALUE", "RAISE"):
            label, _, text = rest.partition(" ")
            out[label] = (kind, text)
    return out
