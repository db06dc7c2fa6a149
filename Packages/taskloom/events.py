"""The event-loop policy: one loop per thread, a StepLoop made on first request."""
import threading

__all__ = ("get_event_loop_policy", "set_event_loop_policy", "StepLoopPolicy")


class StepLoopPolicy:
    """Keeps this thread's loop; makes a StepLoop when none is set."""

    def __init__(self):
        self._local = threading.local()

    def get_event_loop(self):
        loop = getattr(self._local, "loop", None)
        if loop is None:
            from .loop import StepLoop
            loop = self._local.loop = StepLoop()
        return loop

    def set_event_loop(self, loop):
        self._local.loop = loop

    def new_event_loop(self):
        from .loop import StepLoop
        return StepLoop()


_policy = None
_policy_lock = threading.Lock()


def get_event_loop_policy():
    global _policy
    with _policy_lock:
        if _policy is None:
            _policy = StepLoopPolicy()
        return _policy


def set_event_loop_policy(policy):
    global _policy
    with _policy_lock:
        _policy = policy
