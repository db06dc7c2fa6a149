"""The package's exceptions."""

__all__ = ("CancelledError", "InvalidStateError")


class CancelledError(BaseException):
    """The future or task was cancelled."""


class InvalidStateError(Exception):
    """The operation is not allowed in this state."""
