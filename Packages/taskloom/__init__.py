"""taskloom: futures and tasks on native accelerators, with a deterministic step loop.

The submodules are imported first and the accelerator last: its first import imports this
package back, and finds the submodules ready."""
from . import exceptions, coroutines, base_futures, base_tasks, events, loop, tasks
from .exceptions import CancelledError, InvalidStateError
from .events import get_event_loop_policy, set_event_loop_policy
from .loop import StepLoop
from .tasks import sleep

import _taskloom
from _taskloom import (Future, Task, current_task, get_event_loop, get_running_loop,
                       _get_running_loop, _set_running_loop, _register_task,
                       _unregister_task, _enter_task, _leave_task, _swap_current_task)

__all__ = ("CancelledError", "InvalidStateError", "Future", "Task", "StepLoop", "sleep",
           "current_task", "get_event_loop", "get_running_loop", "get_event_loop_policy",
           "set_event_loop_policy")
