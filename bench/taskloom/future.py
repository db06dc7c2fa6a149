"""Futures on the step loop against MiniFuture, the least a C future does on the same loop:
create, add_done_callback and set_result cycles (a loop round every 1,000), and awaits of a
finished future in one coroutine driven by send(None)."""

import _taskloom
import _taskloombench
import support
from taskloom.loop import StepLoop

CYCLES = 100_000  # per call of a side; ten rounds make 10^6
ROUNDS = 10


def noop(fut):
    pass


def cycles(make):
    loop = StepLoop()

    def run():
        for _ in range(CYCLES // 1000):
            for i in range(1000):
                f = make(loop)
                f.add_done_callback(noop)
                f.set_result(i)
            loop.run_once()
    return run


def awaits(make):
    loop = StepLoop()
    fut = make(loop)
    fut.set_result(1)

    async def waiter(n):
        for _ in range(n):
            await fut

    def run():
        coro = waiter(CYCLES)
        try:
            coro.send(None)
        except StopIteration:
            pass
    return run


def ours(loop):
    return _taskloom.Future(loop=loop)


def main():
    baseline = _taskloombench.MiniFuture
    for name, case in (("create, callback, set_result", cycles), ("await of a done future",
                                                                  awaits)):
        mine, theirs = case(ours), case(baseline)
        per_round = support.timed_rounds(mine, theirs, rounds=ROUNDS, min_time=0.0,
                                         settle_on=lambda t: (t[0] / t[1],))
        ratio = support.spread([o / b for o, b in per_round])
        ns = support.spread([o for o, _ in per_round])[0] / CYCLES * 1e9
        base_ns = support.spread([b for _, b in per_round])[0] / CYCLES * 1e9
        support.report(f"Future: {name}", ratio, 1.3,
                       detail=f"ns per cycle: ours {ns:.0f}, baseline {base_ns:.0f}")


if __name__ == "__main__":
    main()
