"""Python commands and splitlist against C (command_baseline.c): a Tcl loop of 10^5
calls of a Python command returning its argument, target 4x the same loop calling a C object
command; 10^2 splitlist of a 10,000-element list, target 2.5x Tcl_SplitList with the elements
decoded to str (the C side embeds the interpreter)."""
import os
import sysconfig

import _tclbridge
import support
from common import c_seconds

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7
LOOP, SPLITS = 10**5, 10**2


def build():
    include = sysconfig.get_config_var("INCLUDEPY")
    libdir = sysconfig.get_config_var("LIBDIR")
    return support.build_file(os.path.join(HERE, "command_baseline.c"),
                              libs=["-ltcl8.6", f"-L{libdir}", f"-Wl,-rpath,{libdir}",
                                    "-lpython3.13", "-lm"],
                              flags=("-O2", "-I/usr/include/tcl8.6", f"-I{include}"))


def main():
    exe = build()
    a = _tclbridge.create(None, "", "Tk", False, 1, False)
    a.createcommand("echo", lambda x: x)
    script = f"for {{set i 0}} {{$i < {LOOP}}} {{incr i}} {{echo $i}}"
    text = " ".join(f"item{j}" for j in range(10000))
    splitlist = a.splitlist

    def splits():
        for _ in range(SPLITS):
            splitlist(text)

    for name, kind, n, fn, target in (
            ("Tcl loop of 10^5 Python command calls", "loop", LOOP, lambda: a.eval(script), 4),
            ("splitlist of 10,000 elements (10^2)", "split", SPLITS, splits, 2.5)):
        support.report(name, support.alternate_timed(lambda: support.seconds(fn),
                                                     lambda: c_seconds(exe, kind, n),
                                                     rounds=ROUNDS), target)


if __name__ == "__main__":
    main()
