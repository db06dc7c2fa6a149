"""What counts as a coroutine."""
import collections.abc
import types

__all__ = ("iscoroutine",)

_COROUTINE_TYPES = (types.CoroutineType, types.GeneratorType, collections.abc.Coroutine)


def iscoroutine(obj):
    """True for coroutine objects, generators and Coroutine instances."""
    return isinstance(obj, _COROUTINE_TYPES)
