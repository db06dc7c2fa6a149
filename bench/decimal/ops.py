"""_decimal operators on 28-digit operands against Python int on values of equal magnitude,
measured in the same run (the float figure is shown beside it)."""
import _decimal as d
import support

A_TEXT = "1234567890123456789012345678"
B_TEXT = "9876543210987654321098765432"
x, y = d.Decimal(A_TEXT), d.Decimal(B_TEXT)
n, m = int(A_TEXT), int(B_TEXT)
f, g = float(A_TEXT), float(B_TEXT)
d.getcontext().traps[d.Inexact] = False


def side(expr):
    """A zero-argument function evaluating `expr` over this module's operands."""
    return eval(f"lambda: {expr}", globals())


CASES = [(f"x {op} y", f"x {op} y", f"n {op} m", f"f {op} g") for op in ("+", "-", "*", "<")]
CASES += [("x / y (int //)", "x / y", "m // n", "f / g"),
          ("Decimal(s)", "d.Decimal(A_TEXT)", "int(A_TEXT)", "float(A_TEXT)"),
          ("str(x)", "str(x)", "str(n)", "str(f)")]
for name, ours, base, flt in CASES:
    by_float = support.alternate(side(ours), side(flt), rounds=9)
    support.report(f"{name} / int", support.alternate(side(ours), side(base)), 1.5,
                   detail=f"float ratio {by_float[0]:.2f}")
