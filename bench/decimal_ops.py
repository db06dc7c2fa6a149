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


def best(stmt, number=200000, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=globals())) / number


def report(name, ours, base, target, flt=None):
    ratio = ours / base
    mark = "ok" if ratio <= target else "ABOVE TARGET"
    extra = f", float ratio {ours / flt:.2f}" if flt else ""
    print(f"{name}: {ours * 1e9:.0f} ns vs int {base * 1e9:.0f} ns, ratio {ratio:.2f} "
          f"(target <= {target}) {mark}{extra}")


for op in ("+", "-", "*", "<"):
    report(f"x {op} y", best(f"x {op} y"), best(f"n {op} m"), 1.5, best(f"f {op} g"))
try:
    x / y
except NotImplementedError:
    print("x / y: not provided by the engine of this build yet")
else:
    report("x / y (int //)", best("x / y"), best("m // n"), 1.5, best("f / g"))
report("Decimal(s)", best("d.Decimal(A_TEXT)"), best("int(A_TEXT)"), 1.5,
       best("float(A_TEXT)"))
report("str(x)", best("str(x)"), best("str(n)"), 1.5, best("str(f)"))
