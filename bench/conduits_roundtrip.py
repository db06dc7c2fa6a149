"""Round trips through _conduits between two isolated interpreters, one thread each, over two
channels, of an int and of 1 KiB bytes: (a) non-blocking sends, the other side polling
recv(cid, default); (b) blocking sends, each returning once the other side has the item.
Against the pipe and condition-variable hand-offs between two threads of _interpbench, in
alternating rounds of one run: ours against the faster baseline."""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _conduits as C  # noqa: E402
import _interpbench as B  # noqa: E402
import _interpreters as I  # noqa: E402
import support  # noqa: E402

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

DRIVE = """
import _conduits as C, time
start = time.perf_counter()
for _ in range(n):
    C.send(there, payload, 1, blocking=blocking)
    item = none = C.recv
    while item is none:
        item = C.recv(back, none)[0]
C.send(result, (time.perf_counter() - start) / n, blocking=False)
"""


def ours(echo, drive, chans, payload, blocking):
    there, back, result = (int(c) for c in chans)
    shared = {"n": TRIPS, "there": there, "back": back, "blocking": blocking}
    t = threading.Thread(target=I.exec, args=(echo, ECHO, shared))
    t.start()
    I.exec(drive, DRIVE, dict(shared, result=result, payload=payload))
    t.join()
    return C.recv(result)[0]


def main():
    echo, drive = I.create(), I.create()
    for i in (echo, drive):
        I.exec(i, "import _conduits")
    chans = [C.create(1) for _ in range(3)]
    for mode, blocking, target in (("non-blocking", False, 1.0), ("blocking", True, 1.5)):
        for name, payload, size in (("int", 12345, 8), ("1 KiB bytes", bytes(1024), 1024)):
            times = {"ours": [], "pipe": [], "condvar": []}
            sides = {"ours": lambda: ours(echo, drive, chans, payload, blocking),
                     "pipe": lambda: B.pipe_roundtrips(TRIPS, size) / TRIPS,
                     "condvar": lambda: B.condvar_roundtrips(TRIPS, size) / TRIPS}
            ratios = []
            for r in range(ROUNDS):
                names = list(sides) if r % 2 == 0 else list(reversed(sides))
                got = {k: sides[k]() for k in names}
                for k, v in got.items():
                    times[k].append(v)
                ratios.append(got["ours"] / min(got["pipe"], got["condvar"]))
            detail = ", ".join(f"{k} {support.spread(v)[0] * 1e6:.1f} us"
                               for k, v in times.items()) + " per trip"
            support.report(f"{mode} round trip, {name} / faster hand-off",
                           support.spread(ratios), target, detail=detail)
    del chans
    I.destroy(echo)
    I.destroy(drive)


if __name__ == "__main__":
    main()
