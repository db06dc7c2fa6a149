"""_decimal operators on 28-digit operands against Python int (and float) on values of equal
magnitude, measured in the same run.  Run with the isolated interpreter of a build."""
import timeit

import _decimal as d

A_TEXT = "1234567890123456789012345678"
B_TEXT = "9876543210987654321098765432"
x, y = d.Decimal(A_TEXT), d.Decimal(B_TEXT)
n, m = int(A_TEXT), int(B_TEXT)
f, g = float(A_TEXT), float(B_TEXT)
d.getcontext().traps[d.Inexact] = False


def paired(ours, base, flt, number=200000, repeat=9):
    """Best times of the three statements, measured in turns so that a busy host slows all
    of them alike; one untimed turn first warms the caches and the clock."""
    timers = [timeit.Timer(s, globals=globals()) for s in (ours, base, flt)]
    for t in timers:
        t.timeit(number // 10)
    times = [[], [], []]
    for _ in range(repeat):
        for t, out in zip(timers, times):
            out.append(t.timeit(number) / number)
    return [min(t) for t in times]


def report(name, ours, base, target, flt=None):
    ratio = ours / base
    mark = "ok" if ratio <= target else "ABOVE TARGET"
    extra = f", float ratio {ours / flt:.2f}" if flt else ""
    print(f"{name}: {ours * 1e9:.0f} ns vs int {base * 1e9:.0f} ns, ratio {ratio:.2f} "
          f"(target <= {target}) {mark}{extra}")


CASES = [(f"x {op} y", f"x {op} y", f"n {op} m", f"f {op} g") for op in ("+", "-", "*", "<")]
CASES += [("x / y (int //)", "x / y", "m // n", "f / g"),
          ("Decimal(s)", "d.Decimal(A_TEXT)", "int(A_TEXT)", "float(A_TEXT)"),
          ("str(x)", "str(x)", "str(n)", "str(f)")]
for name, ours, base, flt in CASES:
    t_ours, t_base, t_flt = paired(ours, base, flt)
    report(name, t_ours, t_base, 1.5, t_flt)
