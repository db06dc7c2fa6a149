"""Text forms and stacks of tasks."""
import linecache
import sys
import traceback

from . import base_futures

__all__ = ()


def _task_repr(task):
    """"<Task pending name='t'>": the state, then the name, then the outcome."""
    info = base_futures._state_info(task)
    info.insert(1, f"name={task.get_name()!r}")
    return "<{} {}>".format(type(task).__name__, " ".join(info))


def _task_get_stack(task, limit):
    """The frames of the task's coroutine, outermost first (the innermost `limit` only), or
    the frames of its exception's traceback once it is done."""
    frames = []
    coro = task.get_coro()
    frame = getattr(coro, "cr_frame", None) or getattr(coro, "gi_frame", None)
    if frame is not None:
        while frame is not None:
            if limit is not None and len(frames) >= limit:
                break
            frames.append(frame)
            frame = frame.f_back
        frames.reverse()
    elif task._exception is not None:
        tb = task._exception.__traceback__
        while tb is not None:
            if limit is not None and len(frames) >= limit:
                break
            frames.append(tb.tb_frame)
            tb = tb.tb_next
    return frames


def _task_print_stack(task, limit, file):
    """Prints the task's stack (or its exception's traceback) to `file`."""
    extracted = []
    seen = set()
    for f in task.get_stack(limit=limit):
        lineno = f.f_lineno
        co = f.f_code
        filename = co.co_filename
        if filename not in seen:
            seen.add(filename)
            linecache.checkcache(filename)
        line = linecache.getline(filename, lineno, f.f_globals)
        extracted.append((filename, lineno, co.co_name, line))
    exc = task._exception
    if file is None:
        file = sys.stderr
    if not extracted:
        print(f"No stack for {task!r}", file=file)
    elif exc is not None:
        print(f"Traceback for {task!r} (most recent call last):", file=file)
    else:
        print(f"Stack for {task!r} (most recent call last):", file=file)
    traceback.print_list(traceback.StackSummary.from_list(extracted), file=file)
    if exc is not None:
        for line in traceback.format_exception_only(exc):
            print(line, file=file, end="")
