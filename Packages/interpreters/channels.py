"""Channels between interpreters: FIFOs of shareable objects with a send end and a receive end.
The end objects name a channel by id (each holds a reference that keeps it alive) and can
themselves cross to other interpreters, arriving there as that interpreter's own end objects."""
import time

import _conduits
import _interpreters  # noqa: F401  memory views cross only between interpreters that import it

from . import SENDER_GONE, UNBOUND_MARK, UNBOUND_RAISE, UNBOUND_REMOVE, SenderGoneError

__all__ = ["UNBOUND_REMOVE", "UNBOUND_RAISE", "UNBOUND_MARK", "SENDER_GONE", "SenderGoneError",
           "ChannelError", "ChannelNotFoundError", "ChannelClosedError", "ChannelEmptyError",
           "ChannelNotEmptyError", "SendChannel", "RecvChannel", "create"]

ChannelError = _conduits.ChannelError
ChannelNotFoundError = _conduits.ChannelNotFoundError
ChannelClosedError = _conduits.ChannelClosedError
ChannelEmptyError = _conduits.ChannelEmptyError
ChannelNotEmptyError = _conduits.ChannelNotEmptyError

_POLL = 0.001  # seconds between attempts of a waiting receive
_EMPTY = object()  # what an empty channel hands back to a polling receive


def create(unbounditems=UNBOUND_MARK):
    """A new channel: (RecvChannel, SendChannel)."""
    cid = _conduits.create(unbounditems)
    return RecvChannel(cid), SendChannel(cid)


class _ChannelEnd:
    """One end of a channel, by id."""
    __slots__ = ()
    _end = None

    def __init__(self, cid):
        self._id = _conduits._channel_id(cid, **{self._end: True})

    def __repr__(self):
        return f"{type(self).__name__}(id={int(self._id)})"

    def __eq__(self, other):
        if not isinstance(other, _ChannelEnd):
            return NotImplemented
        return type(self) is type(other) and int(self._id) == int(other._id)

    def __hash__(self):
        return hash((type(self), int(self._id)))

    @property
    def id(self):
        return int(self._id)


class SendChannel(_ChannelEnd):
    """The sending end of a channel."""
    __slots__ = ("_id",)
    _end = "send"

    def _unbound(self, unbounditems):
        if unbounditems is None:
            return _conduits.get_channel_defaults(self._id)
        return unbounditems

    def send(self, obj, timeout=None, *, unbounditems=None):
        """Sends obj and waits until it is received; TimeoutError once `timeout` has passed."""
        _conduits.send(self._id, obj, self._unbound(unbounditems), timeout=timeout)

    def send_nowait(self, obj, *, unbounditems=None):
        _conduits.send(self._id, obj, self._unbound(unbounditems), blocking=False)

    def send_buffer(self, obj, timeout=None, *, unbounditems=None):
        """Sends a view of obj's buffer and waits until it is received."""
        _conduits.send_buffer(self._id, obj, self._unbound(unbounditems), timeout=timeout)

    def send_buffer_nowait(self, obj, *, unbounditems=None):
        _conduits.send_buffer(self._id, obj, self._unbound(unbounditems), blocking=False)

    def close(self):
        _conduits.close(self._id, send=True)


class RecvChannel(_ChannelEnd):
    """The receiving end of a channel."""
    __slots__ = ("_id",)
    _end = "recv"

    def recv(self, timeout=None):
        """The next object, waiting while the channel is empty; TimeoutError once `timeout`
        has passed."""
        if timeout is not None:
            timeout = float(timeout)
            if timeout < 0:
                raise ValueError("timeout value must be non-negative")
            end = time.monotonic() + timeout
        while True:
            obj, unboundop = _conduits.recv(self._id, _EMPTY)
            if obj is not _EMPTY:
                return self._received(obj, unboundop)
            if timeout is not None and time.monotonic() >= end:
                raise TimeoutError("timed out")
            time.sleep(_POLL)

    def recv_nowait(self, default=_EMPTY):
        """The next object; ChannelEmptyError when there is none, unless a default is given."""
        if default is _EMPTY:
            return self._received(*_conduits.recv(self._id))
        obj, unboundop = _conduits.recv(self._id, _EMPTY)
        return default if obj is _EMPTY else self._received(obj, unboundop)

    def close(self):
        _conduits.close(self._id, recv=True)

    def _received(self, obj, unboundop):
        if unboundop is None:
            return obj
        if unboundop == UNBOUND_RAISE:
            raise SenderGoneError(f"the interpreter that sent an item of channel {self.id} "
                                  "has gone")
        return SENDER_GONE


_conduits._register_end_types(SendChannel, RecvChannel)
