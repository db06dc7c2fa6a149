"""Round trips through _conduits between two isolated interpreters, one thread each, over two
channels, of an int and of 1 KiB bytes: (a) non-blocking sends, the other side polling
recv(cid, default); (b) blocking sends, each returning once the other side has the item.
Against the pipe and condition-variable hand-offs between two threads of _interpbench, in
alternating rounds of one run: ours against the faster baseline."""
import _conduits as C
import _interpreters as I
import support
from handoff import exchange, faster_handoff

ROUNDS = 9
TRIPS = 5000

# The echo side and the driving side; `blocking` picks the kind of send.
ECHO = """
import _conduits as C
for _ in range(n):
    item = none = C.recv
    while item is none:
        item = C.recv(there, none)[0]
    C.send(back, item, 1, blocking=blocking)
"""

# The driving interpreter times its own trips (the monotonic clock: thousands of trips a call).
DRIVE = """
import _conduits as C, time
start = time.monotonic()
for _ in range(n):
    C.send(there, payload, 1, blocking=blocking)
    item = none = C.recv
    while item is none:
        item = C.recv(back, none)[0]
C.send(result, (time.monotonic() - start) / n, blocking=False)
"""


def ours(echo, drive, chans, payload, blocking):
    there, back, result = (int(c) for c in chans)
    shared = {"n": TRIPS, "there": there, "back": back, "blocking": blocking}
    exchange(echo, drive, ECHO, DRIVE, shared, result=result, payload=payload)
    return C.recv(result)[0]


def main():
    echo, drive = I.create(), I.create()
    for i in (echo, drive):
        I.exec(i, "import _conduits")
    chans = [C.create(1) for _ in range(3)]
    for mode, blocking, target in (("non-blocking", False, 1.0), ("blocking", True, 1.5)):
        for name, payload, size in (("int", 12345, 8), ("1 KiB bytes", bytes(1024), 1024)):
            ratio = support.alternate_timed(
                lambda: ours(echo, drive, chans, payload, blocking),
                lambda: faster_handoff(TRIPS, size), rounds=ROUNDS)
            support.report(f"{mode} round trip, {name} / faster hand-off", ratio, target)
    del chans
    I.destroy(echo)
    I.destroy(drive)


if __name__ == "__main__":
    main()
