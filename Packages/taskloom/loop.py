"""StepLoop: a deterministic event loop on a virtual clock, run one round at a time."""
import collections
import contextvars
import heapq
import itertools

import _taskloom

__all__ = ("StepLoop", "Handle")


class Handle:
    """A queued callback; cancel() keeps it from running."""

    __slots__ = ("callback", "args", "context", "when", "cancelled")

    def __init__(self, callback, args, context, when=None):
        self.callback = callback
        self.args = args
        self.context = context
        self.when = when
        self.cancelled = False

    def cancel(self):
        self.cancelled = True

    def __repr__(self):
        return f"<Handle {self.callback!r}{self.args!r}>"


class StepLoop:
    """call_soon queues callbacks first in, first out; call_later and call_at queue them on a
    virtual clock that starts at 0.0 and jumps to the next timer only when nothing is ready.
    With `record`, every call_soon also appends (callback, args, context) to `scheduled`.
    Exceptions that callbacks raise go to call_exception_handler, which appends its dict to
    `exceptions`."""

    def __init__(self, record=False):
        self._ready = collections.deque()
        self._timers = []
        self._sequence = itertools.count()
        self._clock = 0.0
        self._record = record
        self._debug = False
        self._running = False
        self._stopping = False
        self.scheduled = []
        self.exceptions = []

    # ---- scheduling --------------------------------------------------------------------------

    def call_soon(self, callback, *args, context=None):
        handle = Handle(callback, args, context)
        self._ready.append(handle)
        if self._record:
            self.scheduled.append((callback, args, context))
        return handle

    def call_at(self, when, callback, *args, context=None):
        handle = Handle(callback, args, context, when)
        heapq.heappush(self._timers, (when, next(self._sequence), handle))
        return handle

    def call_later(self, delay, callback, *args, context=None):
        return self.call_at(self._clock + delay, callback, *args, context=context)

    def time(self):
        return self._clock

    # ---- running -----------------------------------------------------------------------------

    def _due_timers(self):
        if not self._ready and self._timers:
            self._clock = max(self._clock, self._timers[0][0])
        while self._timers and self._timers[0][0] <= self._clock:
            self._ready.append(heapq.heappop(self._timers)[2])

    def run_once(self):
        """Runs the handles ready at its start (and the timers due by then), as the running
        loop of this thread."""
        previous = _taskloom._get_running_loop()
        was_running = self._running
        _taskloom._set_running_loop(self)
        self._running = True
        try:
            self._due_timers()
            for _ in range(len(self._ready)):
                handle = self._ready.popleft()
                if handle.cancelled:
                    continue
                context = handle.context
                if context is None:
                    context = contextvars.copy_context()
                try:
                    context.run(handle.callback, *handle.args)
                except Exception as exc:
                    self.call_exception_handler({
                        "message": "Exception in callback",
                        "exception": exc,
                        "handle": handle,
                    })
        finally:
            self._running = was_running
            _taskloom._set_running_loop(previous)

    def run_forever(self):
        """Runs rounds until stop(); RuntimeError when nothing is left to run."""
        self._stopping = False
        try:
            while not self._stopping:
                if not self._ready and not self._timers:
                    raise RuntimeError("StepLoop has nothing left to run")
                self.run_once()
        finally:
            self._stopping = False

    def stop(self):
        self._stopping = True

    def is_running(self):
        return self._running

    # ---- futures -----------------------------------------------------------------------------

    def create_future(self):
        return _taskloom.Future(loop=self)

    def create_task(self, coro, *, name=None, context=None, eager_start=False):
        return _taskloom.Task(coro, loop=self, name=name, context=context,
                              eager_start=eager_start)

    def run_until_complete(self, aw):
        """Runs until `aw` is done and returns its result (or raises its exception): a native
        future or task as it is, anything else wrapped in a task."""
        if isinstance(aw, _taskloom.Future):
            fut = aw
        else:
            fut = self.create_task(aw)

        def done(_):
            self.stop()

        fut.add_done_callback(done)
        try:
            self.run_forever()
        finally:
            fut.remove_done_callback(done)
        return fut.result()

    # ---- debugging and errors ----------------------------------------------------------------

    def get_debug(self):
        return self._debug

    def set_debug(self, enabled):
        self._debug = bool(enabled)

    def call_exception_handler(self, context):
        self.exceptions.append(context)
