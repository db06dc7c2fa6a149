"""Queues between interpreters: bounded FIFOs of shareable objects that any interpreter of the
process can put to and get from.  A Queue object is a handle that holds a reference to its
queue; queue objects themselves can cross to other interpreters."""
import time

import _mailslots

from . import SENDER_GONE, UNBOUND_MARK, UNBOUND_RAISE, UNBOUND_REMOVE, SenderGoneError

__all__ = ["UNBOUND_REMOVE", "UNBOUND_RAISE", "UNBOUND_MARK", "SENDER_GONE", "SenderGoneError",
           "QueueError", "QueueNotFoundError", "QueueEmpty", "QueueFull", "Queue", "create"]

QueueError = _mailslots.QueueError
QueueNotFoundError = _mailslots.QueueNotFoundError

_POLL = 0.001  # seconds between attempts of a waiting put or get


class QueueEmpty(QueueError):
    """Raised by get() when the queue is empty."""


class QueueFull(QueueError):
    """Raised by put() when the queue is full."""


def create(maxsize=0, *, unbounditems=UNBOUND_MARK):
    """A new queue holding at most maxsize items (0: unbounded)."""
    return Queue(_mailslots.create(maxsize, 0, unbounditems))


def _deadline(timeout):
    if timeout is None:
        return None
    timeout = float(timeout)
    if timeout < 0:
        raise ValueError("timeout value must be non-negative")
    return time.monotonic() + timeout


class Queue:
    """A handle on one cross-interpreter queue, by id."""
    __slots__ = ("_id", "__weakref__")

    def __init__(self, qid):
        if not isinstance(qid, int) or isinstance(qid, bool):
            raise TypeError(f"queue ID must be an int, got {type(qid).__name__}")
        qid = int(qid)
        _mailslots.bind(qid)
        self._id = qid

    def __del__(self, _release=_mailslots.release, _gone=QueueNotFoundError):
        try:
            qid = self._id
        except AttributeError:
            return  # __init__ failed before the bind
        try:
            _release(qid)
        except _gone:
            pass

    def __repr__(self):
        return f"{type(self).__name__}(id={self._id})"

    def __eq__(self, other):
        if not isinstance(other, Queue):
            return NotImplemented
        return self._id == other._id

    def __hash__(self):
        return hash(self._id)

    @property
    def id(self):
        return self._id

    @property
    def maxsize(self):
        return _mailslots.get_maxsize(self._id)

    def qsize(self):
        return _mailslots.get_count(self._id)

    def empty(self):
        return self.qsize() == 0

    def full(self):
        return _mailslots.is_full(self._id)

    def _unbound(self, unbounditems):
        if unbounditems is None:
            return _mailslots.get_queue_defaults(self._id)[1]
        return unbounditems

    def put(self, obj, timeout=None, *, unbounditems=None):
        """Adds obj, waiting while the queue is full; QueueFull once `timeout` has passed."""
        end = _deadline(timeout)
        op = self._unbound(unbounditems)
        while True:
            try:
                _mailslots.put(self._id, obj, 0, op)
                return
            except QueueFull:
                if end is not None and time.monotonic() >= end:
                    raise
            time.sleep(_POLL)

    def put_nowait(self, obj, *, unbounditems=None):
        _mailslots.put(self._id, obj, 0, self._unbound(unbounditems))

    def get(self, timeout=None):
        """Removes and returns the first item, waiting while the queue is empty; QueueEmpty
        once `timeout` has passed."""
        end = _deadline(timeout)
        while True:
            try:
                return self._received(*_mailslots.get(self._id))
            except QueueEmpty:
                if end is not None and time.monotonic() >= end:
                    raise
            time.sleep(_POLL)

    def get_nowait(self):
        return self._received(*_mailslots.get(self._id))

    def _received(self, obj, fmt, unboundop):
        if unboundop is None:
            return obj
        if unboundop == UNBOUND_RAISE:
            raise SenderGoneError(f"the interpreter that put an item of queue {self._id} "
                                  "has gone")
        return SENDER_GONE


_mailslots._register_heap_types(Queue, QueueEmpty, QueueFull)
