"""Interpreters and the ways data passes between them.

The package root holds what its submodules share: the policies for items whose sending
interpreter has gone, and what a receiver gets for such an item.  It imports none of the
native modules, so importing it is cheap and works in any interpreter."""

__all__ = ["UNBOUND_REMOVE", "UNBOUND_RAISE", "UNBOUND_MARK", "SENDER_GONE", "SenderGoneError"]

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
