"""Shared by the sqlite benchmarks: C baselines over libsqlite3 (each run prints one
`<name> <seconds>` line a figure) and one alternating comparison a figure."""
import os

import support

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 5


def build(name, source=None):
    """Compiles <name>.c beside this file (or `source`) against libsqlite3."""
    if source is None:
        return support.build_file(os.path.join(HERE, name + ".c"), libs=["-lsqlite3"])
    return support.build_c(name, source, libs=["-lsqlite3"])


class Baseline:
    """A baseline program and its arguments; each figure reruns it in its own rounds."""

    def __init__(self, program, *args):
        self.program, self.args = program, args

    def side(self, figure):
        return lambda: support.program_figures(self.program, *self.args)[figure]


def compare(name, fn, baseline, figure, target, setup=None):
    """Ours, one timed call of fn() after an untimed setup(), against the baseline's `figure`."""
    def ours():
        if setup:
            setup()
        return support.seconds(fn)
    support.report(name, support.alternate_timed(ours, baseline.side(figure), rounds=ROUNDS),
                   target)
