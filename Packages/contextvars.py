"""Context variables, backed by the _scopecells module."""
from _scopecells import Context, ContextVar, Token, copy_context

__all__ = ('Context', 'ContextVar', 'Token', 'copy_context')
