"""resource.getrlimit, resource.getrusage and _uuid.generate_time_safe against the same calls
made by a C loop, in alternating short rounds of one run.  The targets are on the fair floors
(_resourcebench): C loops in this process that also build and drop the result each call must
return (a tuple of two ints, a struct_rusage, a tuple of 16 bytes and an int).  The bare loops of
resource_uuid_baseline.c, which build nothing, stay as rows for information."""
import os

import _resourcebench
import _uuid
import resource
import support

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 15
CALLS = {"getrlimit": 200_000, "getrusage": 100_000, "generate_time_safe": 20_000}
TARGETS = {"getrlimit": 1.5, "getrusage": 1.6, "generate_time_safe": 1.05}


def py_round(name):
    n = CALLS[name]
    if name == "getrlimit":
        f, arg = resource.getrlimit, resource.RLIMIT_NOFILE
    elif name == "getrusage":
        f, arg = resource.getrusage, resource.RUSAGE_SELF
    else:
        f, arg = None, None
    loop = range(n)

    def run():
        if f is None:
            g = _uuid.generate_time_safe
            for _ in loop:
                g()
        else:
            for _ in loop:
                f(arg)
    return support.seconds(run) / n


def fair_round(name):
    n = CALLS[name]
    if name == "getrlimit":
        return _resourcebench.getrlimit_loop(n, resource.RLIMIT_NOFILE)
    if name == "getrusage":
        return _resourcebench.getrusage_loop(n, resource.RUSAGE_SELF, resource.struct_rusage)
    return _resourcebench.generate_time_safe_loop(n)


def main():
    exe = support.build_file(os.path.join(HERE, "resource_uuid_baseline.c"), libs=["-luuid"])
    for name in CALLS:
        support.report(f"{name} / C loop", support.alternate_timed(
            lambda: py_round(name), lambda: support.program_figures(exe, CALLS[name])[name],
            rounds=ROUNDS), None)
        support.report(f"{name} / C loop building the result", support.alternate_timed(
            lambda: py_round(name), lambda: fair_round(name), rounds=ROUNDS), TARGETS[name])


if __name__ == "__main__":
    main()
