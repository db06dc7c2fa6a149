#!/usr/bin/env python3
"""Differential test of the decimal engine against the interpreter's decimal module.

    pycheck.py DRIVER [N] [SEED]

Generates N random operations (random contexts, operands near the exponent limits, specials,
long coefficients), runs them through DRIVER (pycheck_driver) and through `decimal`, and compares
the results (to-sci strings) and the signals.  Closing line: "pycheck: P passed, F failed".
"""
import decimal
import random
import subprocess
import sys

ROUNDINGS = [decimal.ROUND_UP, decimal.ROUND_DOWN, decimal.ROUND_CEILING, decimal.ROUND_FLOOR,
             decimal.ROUND_HALF_UP, decimal.ROUND_HALF_DOWN, decimal.ROUND_HALF_EVEN, decimal.ROUND_05UP]

UNARY = ["plus", "minus", "abs", "next_minus", "next_plus", "normalize", "to_integral_value",
         "to_integral_exact", "logb", "logical_invert", "apply", "toeng", "number_class"]
BINARY = ["add", "subtract", "multiply", "quantize", "compare", "compare_signal", "compare_total",
          "compare_total_mag", "max", "min", "max_mag", "min_mag", "next_toward", "scaleb",
          "logical_and", "logical_or", "logical_xor", "shift", "rotate", "same_quantum"]
TERNARY = ["fma"]

SIGNALS = [(decimal.Clamped, 0x1), (decimal.InvalidOperation, 0x100), (decimal.DivisionByZero, 0x4),
           (decimal.Inexact, 0x40), (decimal.Overflow, 0x800), (decimal.Rounded, 0x1000),
           (decimal.Subnormal, 0x2000), (decimal.Underflow, 0x4000)]


def status_to_signals(st):
    out = set()
    if st & 0x3BA:          # the invalid-operation conditions (without division by zero)
        out.add(decimal.InvalidOperation)
    for sig, bit in SIGNALS:
        if bit != 0x100 and st & bit:
            out.add(sig)
    return out


def rand_coeff(rng, maxdigits):
    n = rng.choice([1, 1, 2, 3, rng.randint(1, maxdigits), rng.randint(1, 3 * maxdigits)])
    kind = rng.random()
    if kind < 0.1:
        return "9" * n
    if kind < 0.2:
        return "1" + "0" * (n - 1)
    if kind < 0.25:
        return "5" + "0" * (n - 1)
    return "".join(rng.choice("0123456789") for _ in range(n))


def rand_operand(rng, ctx, logical=False, small_int=False):
    if small_int:
        return str(rng.randint(-ctx.prec - 2, ctx.prec + 2)) if rng.random() < 0.9 else rng.choice(
            ["1.5", "1E+1", "NaN", "-sNaN3", "Inf", str(rng.randint(-10**6, 10**6))])
    if logical:
        if rng.random() < 0.95:
            return "".join(rng.choice("01") for _ in range(rng.randint(1, ctx.prec + 3)))
        return rng.choice(["2", "-1", "1.0", "1E+1", "NaN", "101"])
    r = rng.random()
    if r < 0.04:
        return rng.choice(["NaN", "-NaN", "sNaN", "-sNaN", "Inf", "-Inf", "NaN123", "sNaN4567890123"])
    sign = "-" if rng.random() < 0.4 else ""
    c = rand_coeff(rng, ctx.prec)
    if r < 0.12:
        c = "0"
    where = rng.random()
    if where < 0.5:
        e = rng.randint(-2 * ctx.prec, 2 * ctx.prec)
    elif where < 0.75:
        e = ctx.Emax - len(c) + rng.randint(-3, 3)
    else:
        e = ctx.Etiny() - len(c) + rng.randint(-3, 2 * ctx.prec)
    return f"{sign}{c}E{e:+d}"


def main():
    driver = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rng = random.Random(seed)
    cases = []
    for _ in range(n):
        prec = rng.choice([1, 2, 3, 5, 9, 16, 19, 20, 28, 34, 38, 39, 50, 77, 100, 200])
        emax = rng.choice([9, 99, 999, 384, 6144, 999999, 425000000])
        emin = -rng.choice([emax, emax - 1, emax + 1]) if rng.random() < 0.8 else -rng.choice([9, 99, 999])
        emin = min(emin, 0)
        ctx = decimal.Context(prec=prec, Emax=emax, Emin=emin, rounding=rng.choice(ROUNDINGS),
                              clamp=rng.choice([0, 0, 1]), traps=[])
        op = rng.choice(UNARY + BINARY + TERNARY)
        logical = op.startswith("logical")
        nargs = 1 if op in UNARY else 3 if op in TERNARY else 2
        args = []
        for i in range(nargs):
            small = (op in ("shift", "rotate", "scaleb") and i == 1)
            args.append(rand_operand(rng, ctx, logical=logical, small_int=small))
        if op == "quantize" and rng.random() < 0.7:
            args[1] = "1E%+d" % rng.randint(ctx.Etiny() - 2, ctx.Emax + 2)
        cases.append((ctx, op, args))
    lines = []
    for ctx, op, args in cases:
        rnd = ROUNDINGS.index(ctx.rounding)
        lines.append(f"{ctx.prec} {ctx.Emax} {ctx.Emin} {rnd} {ctx.clamp} {op} {' '.join(args)}")
    proc = subprocess.run([driver], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    outs = proc.stdout.splitlines()
    passed = failed = 0
    maxctx = decimal.Context(prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[])
    for (ctx, op, args), out, line in zip(cases, outs, lines):
        got, st = out.rsplit(" ", 1)
        st = int(st, 16)
        ctx.clear_flags()
        ops = [maxctx.create_decimal(a) for a in args]
        if op == "apply":
            want = ctx.create_decimal(args[0])
            want = str(want)
        elif op == "toeng":
            want = ctx.create_decimal(args[0]).to_eng_string()
        elif op == "same_quantum":
            want = str(ops[0].same_quantum(ops[1]))
        elif op == "number_class":
            want = ctx.number_class(ops[0])
        else:
            want = str(getattr(ctx, op)(*ops))
        flags = {s for s in ctx.flags if ctx.flags[s]}
        if op == "apply" and "NaN" in args[0] and decimal.InvalidOperation in flags:
            pass
        ok = (got == want) and (status_to_signals(st) == flags)
        if op in ("compare_total", "compare_total_mag", "same_quantum", "number_class"):
            ok = got == want
        if ok:
            passed += 1
        else:
            failed += 1
            if failed <= 30:
                print(f"FAIL {line}\n   engine {got} {sorted(s.__name__ for s in status_to_signals(st))}"
                      f"\n   python {want} {sorted(s.__name__ for s in flags)}")
    print(f"pycheck: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
