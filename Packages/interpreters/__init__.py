"""Interpreters and the ways data passes between them.

The package root holds what its submodules share: the policies for items whose sending
interpreter has gone, and what a receiver gets for such an item; and the interpreter's own
exception classes, under the names it gives them (interpreters.InterpreterError, ...).  It
imports no native module until one of those classes is asked for, so importing it is cheap and
works in any interpreter."""

__all__ = ["UNBOUND_REMOVE", "UNBOUND_RAISE", "UNBOUND_MARK", "SENDER_GONE", "SenderGoneError",
           "InterpreterError", "InterpreterNotFoundError", "NotShareableError"]

# The interpreter's classes, taken from _interpreters on first use.
_NATIVE_CLASSES = ("InterpreterError", "InterpreterNotFoundError", "NotShareableError")

# What happens to an item when the interpreter that sent it goes away.
UNBOUND_REMOVE = 1  # the item is removed
UNBOUND_RAISE = 2   # the item stays; receiving it raises SenderGoneError
UNBOUND_MARK = 3    # the item stays; receiving it returns SENDER_GONE


class _SenderGone:
    """The marker received in place of an item whose sender has gone."""
    __slots__ = ()

    def __repr__(self):
        return "SENDER_GONE"

    def __reduce__(self):
        return "SENDER_GONE"


SENDER_GONE = _SenderGone()


class SenderGoneError(RuntimeError):
    """Raised on receiving an item whose sending interpreter has gone."""


def __getattr__(name):
    if name in _NATIVE_CLASSES:
        import _interpreters
        value = globals()[name] = getattr(_interpreters, name)
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
