"""Hostile-argument sweep of _decimal: the module, Decimal, Context, the signal dictionaries and
the context manager; then operands and contexts at the engine's limits, which must end in an
exception of the engine (MemoryError, InvalidOperation, Overflow, ...) and never in a crash or a
wait past the sweep's time limit."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_decimal")

CODE = r"""
import _decimal as m
D, C = m.Decimal, m.Context
sweep.module(m)
sweep.instances("Decimal", lambda: D("-1.5E+3"))
sweep.instances("Decimal(sNaN)", lambda: D("sNaN12"))
sweep.instances("Decimal(inf)", lambda: D("-Infinity"))
sweep.instances("Context", lambda: C(prec=9, traps=[]))
sweep.instances("Context(traps)", lambda: C())
sweep.instances("flags", lambda: C().flags)
sweep.instances("traps", lambda: C().traps)
sweep.instances("localcontext", lambda: m.localcontext(C(prec=5)))

# At the limits: a maximal context and huge operands.
limit = C(prec=m.MAX_PREC, Emax=m.MAX_EMAX, Emin=m.MIN_EMIN, traps=[])
big = D("9" * 10**6)
tiny = D("1E" + str(m.MIN_ETINY))
edge = C(prec=m.MAX_PREC, Emax=m.MAX_EMAX, Emin=m.MIN_EMIN, traps=[], clamp=0)
huge_exp = [edge.create_decimal("9E" + str(m.MAX_EMAX)), edge.create_decimal("1E" + str(m.MIN_ETINY)),
            edge.create_decimal("9.99E" + str(m.MAX_EMAX))]
operands = [big, edge.minus(big), tiny, D("0.5"), D("-0"), D("NaN"), D("Infinity")] + huge_exp
for name in sorted(n for n in dir(limit) if not n.startswith("_")):
    method = getattr(limit, name)
    if not callable(method):
        continue
    for args in [(big,), (big, big), (tiny, big), (big, D(3), D(10**6 + 1)),
                 (D("1.000001"), big)] + [(x,) for x in operands[2:]]:
        sweep.call(f"limit.{name}{tuple(type(a).__name__ for a in args)}",
                   lambda: method(*args))
for text in ["9" * 10**6, "1E" + str(m.MAX_EMAX + 1), "1E-" + str(m.MAX_EMAX + 2),
             "1E" + "9" * 40, "-0E-" + "9" * 40, "NaN" + "9" * 10**6, "1_" * 10**5 + "1"]:
    sweep.call(f"Decimal(str of {len(text)})", lambda: D(text))
    sweep.call(f"limit.create_decimal(str of {len(text)})", lambda: limit.create_decimal(text))
for t in [(0, (1, "x"), 0), (0, (1, -1), 0), (0, (10,), 0), (2, (1,), 0), (0, (1,), "F"),
          (0, (1,), 1.5), (0, [1, 2], 2**70), (0, (), "n"), (1, (1,) * 10**5, -10**5)]:
    sweep.call(f"Decimal({t!r:.40})", lambda: D(t))
for spec in ["9" * 30, "1" * 18 + "f", ".%s" % ("9" * 20), ",.99999999999999999999f",
             "<" + "9" * 19, "_>10000000000000000000", "\0<5", "x<2**63", "{}", ".-5"]:
    sweep.call(f"format({spec!r:.30})", lambda: format(D("1.5"), spec))
sweep.call("quantize to Etiny", lambda: limit.quantize(big, tiny))
sweep.call("power at the limits", lambda: limit.power(D(10), D(m.MAX_EMAX + 1)))
sweep.call("scaleb at the limits", lambda: limit.scaleb(big, D(m.MAX_EMAX)))
sweep.call("to_integral of huge", lambda: big.scaleb(10**6).to_integral_value())


class BadDecimal(D):
    def __new__(cls, *args):
        return object()


class BadInitDecimal(D):
    def __init__(self, *args):
        raise KeyError("init")


class BadContext(C):
    def __init__(self, *args, **kwargs):
        pass   # skips the base initialiser


class RaisingContext(C):
    def __new__(cls, *args, **kwargs):
        raise KeyError("new")


for cls in (BadDecimal, BadInitDecimal):
    sweep.callable(cls.__name__, cls)
    sweep.call(f"{cls.__name__} in arithmetic", lambda: D(1) + cls("2"))
sweep.callable("BadContext", BadContext)
sweep.instances("BadContext()", lambda: BadContext(), closers=())
sweep.call("setcontext(BadContext())", lambda: (m.setcontext(BadContext()), D(1) / D(3)))
sweep.call("RaisingContext", lambda: RaisingContext())
sweep.call("localcontext(BadContext())", lambda: m.localcontext(BadContext()).__enter__())
m.setcontext(C())
"""


# Operations at the limits rely on the 1 GB cap to end in MemoryError quickly.  The sanitizer
# runtime cannot cap the address space (only single allocations), so there they would run for
# minutes over many smaller allocations: the sanitized run sweeps everything else.
AT_THE_LIMITS = {pattern: "needs an address-space cap, which the sanitizer runtime cannot set"
                 for pattern in ("limit.*", "power at the limits", "scaleb at the limits",
                                 "quantize to Etiny", "to_integral of huge")}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        skip = AT_THE_LIMITS if support.SANITIZED else None
        support.sweep.check(self, CODE, timeout=800, per_call=20.0, skip=skip)


if __name__ == "__main__":
    unittest.main()
