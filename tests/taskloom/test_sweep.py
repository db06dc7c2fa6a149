"""Hostile-argument sweep of _taskloom: the module functions, Future, its await iterator, Task and
its step wrapper."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_taskloom")

CODE = r"""
import _taskloom as m
from taskloom.loop import StepLoop
sweep.module(m)
sweep.hint("_taskloom._enter_task", StepLoop(), "t")
sweep.hint("_taskloom._swap_current_task", StepLoop(), "t")
m._current_tasks.clear()
m._set_running_loop(None)
sweep.instances("Future", lambda: StepLoop().create_future())

def done():
    f = StepLoop().create_future()
    f.add_done_callback(print)
    f.set_exception(ValueError("x"))
    return f
sweep.instances("Future[done]", done)
sweep.instances("FutureIter", lambda: iter(StepLoop().create_future()))

async def idle(loop):
    await loop.create_future()

def task():
    loop = StepLoop()
    t = loop.create_task(idle(loop))
    loop.run_once()
    t._log_destroy_pending = False
    return t
sweep.hint("_taskloom.Task", idle(StepLoop()))
sweep.instances("Task", task)

def wrapper():
    loop = StepLoop(record=True)
    t = loop.create_task(idle(loop))
    t._log_destroy_pending = False
    return loop.scheduled[0][0]
sweep.instances("TaskStepMethWrapper", wrapper)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
