"""_decimal current context: getcontext() and `with localcontext()` against context-variable
baselines measured in the same run."""
from contextvars import ContextVar

import _decimal as d
import support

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


def with_local():
    with d.localcontext():
        pass


def with_var():
    with VarContext():
        pass


d.getcontext()
support.report("getcontext() / ContextVar.get()", support.alternate(d.getcontext, var.get), 1.5)
support.report("with localcontext() / Python ContextVar manager",
               support.alternate(with_local, with_var), 2.0)
