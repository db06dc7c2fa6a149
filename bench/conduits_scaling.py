"""Traffic of several channel pairs at once: 4 pairs of isolated interpreters, each pair on its
own channel with one sending and one receiving thread (non-blocking int sends, the receiver
polling recv(cid, default)), against 1 pair alone, in alternating rounds of one run: aggregate
items per second of 4 pairs over those of 1 (the registry must not serialise the pairs)."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _conduits as C  # noqa: E402
import _interpreters as I  # noqa: E402
import support  # noqa: E402

ROUNDS = 9
ITEMS = 20000

SEND = """
import _conduits as C
for k in range(n):
    C.send(cid, k, 1, blocking=False)
"""

RECV = """
import _conduits as C
left = n
while left:
    if C.recv(cid, None)[0] is not None:
        left -= 1
"""


def items_per_second(pairs, channels):
    threads = []
    for (tx, rx), cid in zip(pairs, channels):
        shared = {"n": ITEMS, "cid": int(cid)}
        threads.append(threading.Thread(target=I.exec, args=(rx, RECV, shared)))
        threads.append(threading.Thread(target=I.exec, args=(tx, SEND, shared)))
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(pairs) * ITEMS / (time.perf_counter() - start)


def main():
    if (os.cpu_count() or 1) < 8:
        print("conduits scaling: needs 8 cores, skipped")
        return
    pairs = [(I.create(), I.create()) for _ in range(4)]
    for pair in pairs:
        for i in pair:
            I.exec(i, "import _conduits")
    channels = [C.create(1) for _ in pairs]
    ratios, one, four = [], [], []
    for r in range(ROUNDS):
        sides = [lambda: items_per_second(pairs[:1], channels[:1]),
                 lambda: items_per_second(pairs, channels)]
        got = [0.0, 0.0]
        for k in (range(2) if r % 2 == 0 else reversed(range(2))):
            got[k] = sides[k]()
        one.append(got[0])
        four.append(got[1])
        ratios.append(got[1] / got[0])
    detail = "1 pair %.0f/s, 4 pairs %.0f/s" % (support.spread(one)[0], support.spread(four)[0])
    support.report("4 pairs / 1 pair, items per second", support.spread(ratios), 1.5,
                   better="higher", detail=detail)
    del channels
    for pair in pairs:
        for i in pair:
            I.destroy(i)


if __name__ == "__main__":
    main()
