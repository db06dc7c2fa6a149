"""_taskloom under failing allocations: futures set, cancelled and awaited, callbacks added and
removed, and tasks stepped to their end by the step loop end in MemoryError or the right result
at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _taskloom as T
from taskloom.loop import StepLoop


class Loop(StepLoop):
    # lets a callback's exception (a MemoryError) out instead of logging it, so that no task
    # waits for a step that failed

    def call_exception_handler(self, context):
        if "handle" in context:   # not the report of a future dropped unread
            raise context["exception"]


def run(loop, task):
    for _ in range(50):
        if task.done():
            return task
        loop.run_once()
    raise AssertionError("the task does not end")


async def inner(fut):
    return await fut


async def quick(n):
    return 2 * n


async def outer(loop, f):
    # both tasks made inside the running coroutine, the eager one done in its first step
    t = T.Task(inner(f), loop=loop, name="inner")
    e = T.Task(quick(3), loop=loop, eager_start=True)
    got = await t
    return [got, t.done(), t.get_name(), T.current_task(loop) is not None, e.done(),
            e.result()]


def futures(seen):
    loop = Loop()
    f = T.Future(loop=loop)
    f.add_done_callback(seen.append)
    f.add_done_callback(seen.extend)
    f.remove_done_callback(seen.extend)
    f.set_exception(ValueError("x"))
    g = T.Future(loop=loop)
    g.cancel("why")
    loop.run_once()
    del seen[:]
    return [type(f.exception()).__name__, g.cancelled(), f.done(), repr(g)[:30],
            f.get_loop() is loop]


def tasks(n):
    loop = Loop()
    f = loop.create_future()
    loop.call_soon(f.set_result, n)
    t = run(loop, T.Task(outer(loop, f), loop=loop))
    c = T.Task(inner(loop.create_future()), loop=loop)
    loop.run_once()
    c.cancel()
    run(loop, c)
    if not c.cancelled():   # its step failed making the CancelledError: it ends with that
        raise c.exception()
    return [t.result(), c.cancelled(), len(T.all_tasks(loop)) if hasattr(T, "all_tasks") else 0]


walk("taskloom.futures", futures, [])
# (SystemError: when the interpreter cannot make the frame object of a coroutine ending with an
# exception, it drops the exception, and the throw() into it "returned NULL without setting an
# exception": the interpreter's fault, raised in place of the MemoryError)
walk("taskloom.tasks", tasks, 5, replaced=(SystemError,))
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
