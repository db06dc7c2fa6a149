"""_decimal current context: getcontext() and `with localcontext()` against context-variable
baselines measured in the same run.  Run with the isolated interpreter of a build."""
import timeit

import _decimal as d
from contextvars import ContextVar

var = ContextVar("bench_var")
var.set(object())


class VarContext:
    """A small Python context manager that sets and resets a ContextVar."""

    def __init__(self):
        self.value = object()

    def __enter__(self):
        self.token = var.set(self.value)
        return self.value

    def __exit__(self, *exc):
        var.reset(self.token)


def best(stmt, number=200000, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=globals())) / number


def with_local():
    with d.localcontext():
        pass


def with_var():
    with VarContext():
        pass


def report(name, ours, base, target):
    ratio = ours / base
    mark = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"{name}: {ours * 1e9:.0f} ns vs {base * 1e9:.0f} ns, ratio {ratio:.2f} "
          f"(target <= {target}) {mark}")


d.getcontext()
report("getcontext() / ContextVar.get()", best("d.getcontext()"), best("var.get()"), 1.5)
report("with localcontext() / Python ContextVar manager", best("with_local()", 100000),
       best("with_var()", 100000), 2.0)
