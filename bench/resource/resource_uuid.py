"""resource.getrlimit, resource.getrusage and _uuid.generate_time_safe against the same calls
made by a C loop (resource_uuid_baseline.c), in alternating short rounds of one run."""
import os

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


def main():
    exe = support.build_file(os.path.join(HERE, "resource_uuid_baseline.c"), libs=["-luuid"])
    for name in CALLS:
        support.report(f"{name} / C loop", support.alternate_timed(
            lambda: py_round(name), lambda: support.program_figures(exe, CALLS[name])[name],
            rounds=ROUNDS), TARGETS[name])


if __name__ == "__main__":
    main()
