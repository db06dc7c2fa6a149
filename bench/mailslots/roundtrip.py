"""Round trips through _mailslots between two isolated interpreters over two unbounded queues
(put; get polled, catching QueueEmpty), of an int and of 1 KiB bytes, against the pipe and
condition-variable hand-offs between two threads of _interpbench, in alternating rounds of one
run: ours against the faster baseline."""
import _interpreters as I
import _mailslots as M
import support
from handoff import exchange, faster_handoff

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

# The driving interpreter times its own trips (the monotonic clock: thousands of trips a call).
DRIVE = """
import _mailslots as M, time
t0 = time.monotonic()
for _ in range(n):
    M.put(there, payload, 0, 1)
    while True:
        try:
            M.get(back)
            break
        except M.QueueError:
            pass
M.put(result, (time.monotonic() - t0) / n, 0, 1)
"""


def ours(echo, drive, there, back, result, payload):
    exchange(echo, drive, ECHO, DRIVE, {"n": TRIPS, "there": there, "back": back},
             result=result, payload=payload)
    return M.get(result)[0]


def main():
    echo, drive = I.create(), I.create()
    for i in (echo, drive):
        I.exec(i, "import _mailslots, interpreters.queues")
    there, back, result = (M.create(0, 0, 1) for _ in range(3))
    for name, payload, size in (("int", 12345, 8), ("1 KiB bytes", bytes(1024), 1024)):
        ratio = support.alternate_timed(
            lambda: ours(echo, drive, there, back, result, payload),
            lambda: faster_handoff(TRIPS, size), rounds=ROUNDS)
        support.report(f"round trip, {name} / faster hand-off", ratio, 1.5)
    for q in (there, back, result):
        M.destroy(q)
    I.destroy(echo)
    I.destroy(drive)


if __name__ == "__main__":
    main()
