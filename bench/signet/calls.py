"""Generated argument parsers against hand-written twins (_signetbench), timed in one run.
Reports each call's ratio generated/hand-written (target: at most 1.05).

Absolute times drift by up to 2x on a shared machine, so the two sides are timed in many short
rounds, alternating which goes first, and each process takes the median of its per-round
ratios; the figure is the median over several processes, with their range beside it.  Each side
is net of the timing loop (each round also times the loop with a bare name load), so the ratio
is that of the calls alone, not diluted by the loop.  Where code lands in memory moves a
timing by several per cent (see the control row); the instruction counts do not depend on it.

    calls.py              # timings
    calls.py --callgrind  # instructions per call of each side under valgrind: the ratio
                          # without noise (slow; needs valgrind)
"""
import json
import os
import subprocess
import sys

import _signetbench as hand
import _signetprobe as m
import _signetprobe_limited as L
import support

CALLS = 2_000       # per side and round: about 0.1 ms, short enough that both see the same machine
ROUNDS = 200
PROCESSES = 7

CASES = [
    ("keywords(1, 2)", "f(1, 2)", m.keywords, hand.keywords),
    ("keywords(a=1, b=2)", "f(a=1, b=2)", m.keywords, hand.keywords),
    ("vararg(1, 2, 3)", "f(1, 2, 3)", m.vararg, hand.vararg),
    ("int_converter(1, 2, 'x')", "f(1, 2, 'x')", m.int_converter, hand.int_converter),
    ("str_converter('x', b'y', b'z')", "f('x', b'y', b'z')", m.str_converter, hand.str_converter),
    ("depr_star_pos0_len1(a=1)", "f(a=1)", m.depr_star_pos0_len1, hand.depr_star_pos0_len1),
    ("L.my_int_sum(1, 2)", "f(1, 2)", L.my_int_sum, hand.my_int_sum),
]
# Control: two byte-identical generated wrappers at different addresses.  Their ratio is what
# code placement alone does to a timing; it is printed, not counted.
CONTROL = ("control clone_f1/clone_f2('x')", "f('x')", m.clone_f1, m.clone_f2)


def loops(stmt, generated, written, calls=CALLS):
    """The bare loop (a name load) and the two sides' loops of `calls` calls."""
    return (support.statement_loop("f", {"f": generated}, calls),
            support.statement_loop(stmt, {"f": generated}, calls),
            support.statement_loop(stmt, {"f": written}, calls))


def rounds():
    """One process's figures: per case the median of the per-round ratios."""
    out = []
    for label, stmt, generated, written in CASES + [CONTROL]:
        loop, g, h = loops(stmt, generated, written)
        g()
        h()

        def net(side):
            return lambda: support.seconds(side) - support.seconds(loop)
        out.append(support.alternate_timed(net(g), net(h), rounds=ROUNDS)[0])
    return out


def timed():
    # Code and heap placement differ from one process to the next and shift a ratio by a few
    # per cent for the whole process, so the rounds run in several processes; a figure is the
    # median over the processes, its interval and range theirs.
    def process(_):
        done = subprocess.run(support.script_argv(__file__, "--rounds"),
                              capture_output=True, text=True, check=True)
        return dict(enumerate(json.loads(done.stdout)))
    # At least PROCESSES processes, more until every figure's interval is narrow.
    runs = support.settle(process, rounds=PROCESSES)
    for i, (label, *_rest) in enumerate(CASES + [CONTROL]):
        ratio = support.spread(runs[i])
        support.report(f"{label} generated/hand", ratio, 1.05 if i < len(CASES) else None)


def child(index, side, calls):
    """Runs one side's loop `calls` times (under valgrind)."""
    loop, g, h = loops(*CASES[index][1:], calls=10)
    {"g": g, "h": h, "loop": loop}[side]()   # parser records completed, caches warm
    loop, g, h = loops(*CASES[index][1:], calls=calls)
    {"g": g, "h": h, "loop": loop}[side]()


def instructions(index, side, calls):
    env = dict(os.environ, PYTHONHASHSEED="0")     # dict probes depend on the string hashes
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         *support.script_argv(__file__, "--child", str(index), side, str(calls))],
        capture_output=True, text=True, env=env, check=True)
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError(done.stderr)


def counted():
    """Instructions per call from the difference of two loop lengths (start-up cancels out)."""
    from concurrent.futures import ThreadPoolExecutor
    few, many = 2_000, 12_000
    jobs = [(i, side, n) for i in range(len(CASES)) for side in ("g", "h", "loop")
            for n in (few, many)]
    with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        counts = dict(zip(jobs, pool.map(lambda j: instructions(*j), jobs)))
    per_call = {(i, s): (counts[i, s, many] - counts[i, s, few]) / (many - few)
                for i, s, _ in jobs}
    worst = 0.0
    for i, (label, *_rest) in enumerate(CASES):
        loop = per_call[i, "loop"]
        g, h = per_call[i, "g"] - loop, per_call[i, "h"] - loop
        worst = max(worst, g / h)
        print(f"{label:34} generated {g:7.1f}  hand-written {h:7.1f} instructions  "
              f"ratio {g / h:.3f}")
    print(f"worst ratio {worst:.3f} (instructions per call, loop excluded)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1:] == ["--rounds"]:
        print(json.dumps(rounds()))
    elif sys.argv[1:] == ["--callgrind"]:
        counted()
    else:
        timed()
