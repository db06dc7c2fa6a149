"""Text forms of futures."""
import reprlib

__all__ = ()


def _state_info(future):
    state = future._state
    if state == "CANCELLED":
        return ["cancelled"]
    if state == "FINISHED":
        if future._exception is not None:
            return ["finished", f"exception={future._exception!r}"]
        return ["finished", f"result={reprlib.repr(future._result)}"]
    return ["pending"]


def _future_repr(future):
    """"<Future pending>", "<Future finished result=5>", ... with the type's own name."""
    return "<{} {}>".format(type(future).__name__, " ".join(_state_info(future)))
