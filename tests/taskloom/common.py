"""What the taskloom tests share: the module, the step loop and a few loops that misbehave."""
import unittest

import support

_taskloom = support.import_built(unittest.TestCase(), "_taskloom")

from taskloom.exceptions import CancelledError, InvalidStateError  # noqa: E402
from taskloom.loop import StepLoop  # noqa: E402

Future = _taskloom.Future


def scheduled_by(loop, fut):
    """The loop's recorded call_soon entries as (callback, args, context), the future shown
    as the string "fut"."""
    return [(cb, tuple("fut" if a is fut else a for a in args), ctx)
            for cb, args, ctx in loop.scheduled]


class FailingLoop(StepLoop):
    """A loop whose call_soon raises after `allowed` successful calls."""

    def __init__(self, allowed=0):
        super().__init__(record=True)
        self.allowed = allowed

    def call_soon(self, callback, *args, context=None):
        if self.allowed <= 0:
            raise ZeroDivisionError("call_soon refused")
        self.allowed -= 1
        return super().call_soon(callback, *args, context=context)
