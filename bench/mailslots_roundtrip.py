"""Round trips through _mailslots between two isolated interpreters over two unbounded queues
(put; get polled, catching QueueEmpty), of an int and of 1 KiB bytes, against the pipe and
condition-variable hand-offs between two threads of _interpbench, in alternating rounds of one
run: ours against the faster baseline."""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _interpbench as B  # noqa: E402
import _interpreters as I  # noqa: E402
import _mailslots as M  # noqa: E402
import support  # noqa: E402

ROUNDS = 9
TRIPS = 5000

ECHO = """
import _mailslots as M
for _ in range(n):
    while True:
        try:
            item = M.get(there)[0]
            break
        except M.QueueError:
            pass
    M.put(back, item, 0, 1)
"""

DRIVE = """
import _mailslots as M, time
t0 = time.perf_counter()
for _ in range(n):
    M.put(there, payload, 0, 1)
    while True:
        try:
            M.get(back)
            break
        except M.QueueError:
            pass
M.put(result, (time.perf_counter() - t0) / n, 0, 1)
"""


def ours(echo, drive, there, back, result, payload):
    shared = {"n": TRIPS, "there": there, "back": back}
    t = threading.Thread(target=I.exec, args=(echo, ECHO, shared))
    t.start()
    I.exec(drive, DRIVE, dict(shared, result=result, payload=payload))
    t.join()
    return M.get(result)[0]


def main():
    echo, drive = I.create(), I.create()
    for i in (echo, drive):
        I.exec(i, "import _mailslots, interpreters.queues")
    there, back, result = (M.create(0, 0, 1) for _ in range(3))
    for name, payload, size in (("int", 12345, 8), ("1 KiB bytes", bytes(1024), 1024)):
        ratios, pipes, conds, mine = [], [], [], []
        for r in range(ROUNDS):
            sides = [lambda: ours(echo, drive, there, back, result, payload),
                     lambda: B.pipe_roundtrips(TRIPS, size) / TRIPS,
                     lambda: B.condvar_roundtrips(TRIPS, size) / TRIPS]
            order = range(3) if r % 2 == 0 else reversed(range(3))
            got = [0.0] * 3
            for k in order:
                got[k] = sides[k]()
            mine.append(got[0])
            pipes.append(got[1])
            conds.append(got[2])
            ratios.append(got[0] / min(got[1], got[2]))
        detail = "ours %.1f us, pipe %.1f us, condvar %.1f us per trip" % (
            support.spread(mine)[0] * 1e6, support.spread(pipes)[0] * 1e6,
            support.spread(conds)[0] * 1e6)
        support.report(f"round trip, {name} / faster hand-off", support.spread(ratios), 1.5,
                       detail=detail)
    for q in (there, back, result):
        M.destroy(q)
    I.destroy(echo)
    I.destroy(drive)


if __name__ == "__main__":
    main()
