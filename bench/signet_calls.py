"""Generated argument parsers against hand-written twins (_signetbench), timed in one run.
Prints each call's ratio generated/hand-written (target: at most 1.05)."""
import timeit

import _signetbench as hand
import _signetprobe as m
import _signetprobe_limited as L

N = 100_000
ROUNDS = 40

CASES = [
    ("keywords(1, 2)", "f(1, 2)", m.keywords, hand.keywords),
    ("keywords(a=1, b=2)", "f(a=1, b=2)", m.keywords, hand.keywords),
    ("vararg(1, 2, 3)", "f(1, 2, 3)", m.vararg, hand.vararg),
    ("int_converter(1, 2, 'x')", "f(1, 2, 'x')", m.int_converter, hand.int_converter),
    ("str_converter('x', b'y', b'z')", "f('x', b'y', b'z')", m.str_converter, hand.str_converter),
    ("depr_star_pos0_len1(a=1)", "f(a=1)", m.depr_star_pos0_len1, hand.depr_star_pos0_len1),
    ("L.my_int_sum(1, 2)", "f(1, 2)", L.my_int_sum, hand.my_int_sum),
]


def timed(stmt, f, number):
    return timeit.timeit(stmt, globals={"f": f}, number=number) / number


worst = 0.0
for label, stmt, generated, written in CASES:
    # alternate short runs of the two and keep each one's best, so that a busy machine hits
    # both alike
    g = h = float("inf")
    for _ in range(ROUNDS):
        g = min(g, timed(stmt, generated, N))
        h = min(h, timed(stmt, written, N))
    worst = max(worst, g / h)
    print(f"{label:34} generated {g * 1e9:6.1f} ns  hand-written {h * 1e9:6.1f} ns  "
          f"ratio {g / h:.3f}")
print(f"worst ratio {worst:.3f} (target <= 1.05)")
