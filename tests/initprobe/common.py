"""What the initialisation-probe tests share: a fresh child interpreter per scenario (module
state of these modules is process-wide), with a loader for one file under any module name."""
import ast
import glob
import os

import support

_PRELUDE = r"""
import importlib.machinery as im, importlib.util as iu, sys
def load(name, path):
    spec = iu.spec_from_file_location(name, path, loader=im.ExtensionFileLoader(name, path))
    mod = iu.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod
def outcome(fn):
    try:
        return ("value", fn())
    except Exception as e:
        return ("raise", type(e).__name__, str(e))
"""


def module_path(name):
    """The built shared object of deliverable `name`."""
    found = glob.glob(os.path.join(support.MODULE_DIR, name + ".*.so"))
    assert len(found) == 1, f"{name}: {found}"
    return os.path.realpath(found[0])


def child(testcase, code, **paths):
    """Runs `code` after the prelude in a fresh interpreter (each keyword becomes a variable
    holding a path) and returns the literal the child printed last (`print(repr(...))`)."""
    header = "".join(f"{k} = {v!r}\n" for k, v in paths.items())
    done = support.run_python(_PRELUDE + header + code)
    if done.returncode != 0:
        testcase.fail(f"child ended with {done.returncode}:\n{done.stderr[-3000:]}")
    lines = done.stdout.strip().splitlines()
    testcase.assertTrue(lines, f"child printed nothing:\n{done.stderr[-2000:]}")
    return ast.literal_eval(lines[-1])


def exported(path):
    """The dynamic symbols a shared object defines (binutils' own reading)."""
    out = support.cli("nm", "-D", "--defined-only", path, text=True)
    return {line.split()[-1] for line in out.splitlines() if line.strip()}
