"""_decimal: the published decTest cases, run through Context methods."""
import os
import unittest

import support

DECTEST = os.path.join(support.TESTDATA, "dectest")
SKIPLIST = os.path.join(support.SOURCE_DIR, "Modules", "_decimal", "engine", "tests",
                        "dectest_skip.txt")

# decTest operation -> Context method
METHODS = {
    "abs": "abs", "add": "add", "and": "logical_and", "apply": None, "canonical": "canonical",
    "class": "number_class", "compare": "compare", "comparesig": "compare_signal",
    "comparetotal": "compare_total", "comparetotmag": "compare_total_mag",
    "copy": "copy_decimal", "copyabs": "copy_abs", "copynegate": "copy_negate",
    "copysign": "copy_sign", "divide": "divide", "divideint": "divide_int", "exp": "exp",
    "fma": "fma", "invert": "logical_invert", "ln": "ln", "log10": "log10", "logb": "logb",
    "max": "max", "maxmag": "max_mag", "min": "min", "minmag": "min_mag", "minus": "minus",
    "multiply": "multiply", "nextminus": "next_minus", "nextplus": "next_plus",
    "nexttoward": "next_toward", "or": "logical_or", "plus": "plus", "power": "power",
    "quantize": "quantize", "reduce": "normalize", "remainder": "remainder",
    "remaindernear": "remainder_near", "rotate": "rotate", "samequantum": "same_quantum",
    "scaleb": "scaleb", "shift": "shift", "squareroot": "sqrt", "subtract": "subtract",
    "toeng": None, "tointegral": "to_integral_value", "tointegralx": "to_integral_exact",
    "tosci": None, "xor": "logical_xor",
}

ROUNDING = {"ceiling": "ROUND_CEILING", "down": "ROUND_DOWN", "floor": "ROUND_FLOOR",
            "half_down": "ROUND_HALF_DOWN", "half_even": "ROUND_HALF_EVEN",
            "half_up": "ROUND_HALF_UP", "up": "ROUND_UP", "05up": "ROUND_05UP"}

# condition -> (class in a trapped exception's list, signal whose flag it sets)
CONDITIONS = {"clamped": ("Clamped", "Clamped"),
              "conversion_syntax": ("ConversionSyntax", "InvalidOperation"),
              "division_by_zero": ("DivisionByZero", "DivisionByZero"),
              "division_impossible": ("DivisionImpossible", "InvalidOperation"),
              "division_undefined": ("DivisionUndefined", "InvalidOperation"),
              "inexact": ("Inexact", "Inexact"),
              "invalid_context": ("InvalidContext", "InvalidOperation"),
              "invalid_operation": ("InvalidOperation", "InvalidOperation"),
              "overflow": ("Overflow", "Overflow"), "rounded": ("Rounded", "Rounded"),
              "subnormal": ("Subnormal", "Subnormal"), "underflow": ("Underflow", "Underflow")}


def tokenize(line):
    """Splits a decTest line into tokens; quoted tokens keep their text ('' is a quote)."""
    out, i, n = [], 0, len(line)
    while i < n:
        ch = line[i]
        if ch.isspace():
            i += 1
        elif ch in "'\"":
            j, buf = i + 1, []
            while j < n:
                if line[j] == ch:
                    if j + 1 < n and line[j + 1] == ch:
                        buf.append(ch)
                        j += 2
                        continue
                    break
                buf.append(line[j])
                j += 1
            out.append("".join(buf))
            i = j + 1
        elif line.startswith("--", i):
            break
        else:
            j = i
            while j < n and not line[j].isspace():
                j += 1
            out.append(line[i:j])
            i = j
    return out


@support.requires_testdata("dectest")
class DecTestContextTest(unittest.TestCase):
    def setUp(self):
        self.d = support.import_built(self, "_decimal")

    def load_skiplist(self):
        skips = {}
        if os.path.exists(SKIPLIST):
            with open(SKIPLIST) as f:
                for line in f:
                    parts = line.split(None, 1)
                    if parts and not parts[0].startswith("#"):
                        skips[parts[0].lower()] = parts[1].strip() if len(parts) > 1 else ""
        return skips

    def run_line(self, ctx, op, operands):
        d = self.d
        if op in ("tosci", "toeng", "apply"):
            r = ctx.create_decimal(operands[0])
            return ctx.to_eng_string(r) if op == "toeng" else ctx.to_sci_string(r)
        conv = d.Context(prec=d.MAX_PREC, Emax=d.MAX_EMAX, Emin=d.MIN_EMIN, traps=[])
        args = [conv.create_decimal(x) for x in operands]
        r = getattr(ctx, METHODS[op])(*args)
        if op == "samequantum":
            return "1" if r else "0"
        if isinstance(r, str):
            return r
        return ctx.to_sci_string(r)

    def test_suite(self):
        d = self.d
        skips = self.load_skiplist()
        signals = [d.InvalidOperation, d.FloatOperation, d.DivisionByZero, d.Overflow,
                   d.Underflow, d.Subnormal, d.Inexact, d.Rounded, d.Clamped]
        passed = failed = skipped = 0
        failures = []
        for name in sorted(os.listdir(DECTEST)):
            if not name.endswith(".decTest"):
                continue
            ctx = d.Context(prec=9, Emax=999, Emin=-999, rounding=d.ROUND_HALF_UP, clamp=0,
                            traps=[])
            with open(os.path.join(DECTEST, name), encoding="latin-1") as f:
                lines = f.read().splitlines()
            for line in lines:
                t = tokenize(line)
                if not t:
                    continue
                first = t[0].lower()
                if first.endswith(":") and len(first) > 1:
                    key, val = first[:-1], (t[1].lower() if len(t) > 1 else "")
                    if key == "precision":
                        ctx.prec = int(val)
                    elif key == "maxexponent":
                        ctx.Emax = int(val)
                    elif key == "minexponent":
                        ctx.Emin = int(val)
                    elif key == "clamp":
                        ctx.clamp = int(val)
                    elif key == "rounding":
                        ctx.rounding = getattr(d, ROUNDING[val])
                    continue
                if "->" not in t or len(t) < 3:
                    continue
                arrow = t.index("->")
                ident, op = t[0], t[1].lower()
                operands, rest = t[2:arrow], t[arrow + 1:]
                if not rest:
                    continue
                expected, conds = rest[0], [c.lower() for c in rest[1:]]
                if op in ("trim", "rescale") or any("#" in x for x in operands + [expected]) \
                        or ident.lower() in skips:
                    skipped += 1
                    continue
                method = METHODS.get(op, "?")
                if method is None:
                    method = "create_decimal"
                if not hasattr(ctx, method):
                    failed += 1
                    failures.append(f"{name}: no Context method for {op}")
                    continue
                if not all(c in CONDITIONS for c in conds):
                    failed += 1
                    failures.append(f"{name}: unknown condition: {line.strip()}")
                    continue
                want_signals = {getattr(d, CONDITIONS[c][0]) for c in conds}
                want_flags = {getattr(d, CONDITIONS[c][1]) for c in conds}
                ctx.clear_flags()
                try:
                    got = self.run_line(ctx, op, operands)
                    err = None
                except Exception as e:  # a failure of the line itself
                    got, err = None, e
                flags = {s for s in signals if ctx.flags[s]}
                ok = err is None and got.lower() == expected.lower() and flags == want_flags \
                    and not ctx.flags[d.FloatOperation]
                if ok and want_signals:
                    # The conditions themselves: every trap on, the exception's list.
                    trapping = ctx.copy()
                    trapping.traps = dict.fromkeys(signals, True)
                    trapping.clear_flags()
                    try:
                        self.run_line(trapping, op, operands)
                        ok = False
                    except d.DecimalException as e:
                        raised = set(e.args[0]) if e.args and isinstance(e.args[0], list) \
                            else set()
                        ok = raised == want_signals
                if ok:
                    passed += 1
                else:
                    failed += 1
                    if len(failures) < 30:
                        shown = got if got is None or len(got) <= 200 else got[:200] + "..."
                        failures.append(f"{name}: {line.strip()} | got {shown!r} flags "
                                        f"{sorted(s.__name__ for s in flags)} err {err!r}")
        print(f"dectest: {passed} passed, {failed} failed, {skipped} skipped")
        self.assertEqual(failures, [])
        self.assertGreater(passed, 10000)


if __name__ == "__main__":
    unittest.main()
