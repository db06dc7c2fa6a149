"""Task steps on the step loop against MiniTask, the least a C task does per step on the same
loop: 1,000 tasks of 1,000 bare yields each, and 100,000 tasks each awaiting a future that
call_soon(f.set_result, i) completes (MiniFuture for the baseline).  Figures are µs per step."""
import types

import _taskloom
import _taskloombench
import support
from taskloom.loop import StepLoop

ROUNDS = 5


@types.coroutine
def bare_yield():
    yield


def drain(loop):
    while loop._ready or loop._timers:
        loop.run_once()


def bare_yields(make_task, tasks=1000, yields=1000):
    async def body():
        for _ in range(yields):
            await bare_yield()

    def run():
        loop = StepLoop()
        for _ in range(tasks):
            make_task(body(), loop)
        drain(loop)
    return run, tasks * (yields + 1)


def future_waits(make_task, make_future, tasks=100_000):
    async def body(f):
        return await f

    def run():
        loop = StepLoop()
        for i in range(tasks):
            f = make_future(loop)
            loop.call_soon(f.set_result, i)
            make_task(body(f), loop)
        drain(loop)
    return run, tasks * 2


def native_task(coro, loop):
    return _taskloom.Task(coro, loop=loop)


def native_future(loop):
    return _taskloom.Future(loop=loop)


def main():
    mini = _taskloombench.MiniTask
    cases = [
        ("1,000 tasks x 1,000 bare yields", bare_yields(native_task), bare_yields(mini)),
        ("100,000 tasks awaiting a future", future_waits(native_task, native_future),
         future_waits(mini, _taskloombench.MiniFuture)),
    ]
    for name, (ours, steps), (theirs, _) in cases:
        per_round = support.timed_rounds(ours, theirs, rounds=ROUNDS, min_time=0.0,
                                         settle_on=lambda t: (t[0] / t[1],))
        ratio = support.spread([o / b for o, b in per_round])
        us = support.spread([o for o, _ in per_round])[0] / steps * 1e6
        base_us = support.spread([b for _, b in per_round])[0] / steps * 1e6
        support.report(f"Task: {name}", ratio, 1.5,
                       detail=f"µs per step: ours {us:.2f}, baseline {base_us:.2f}")


if __name__ == "__main__":
    main()
