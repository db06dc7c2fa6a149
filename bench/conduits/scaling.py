"""Traffic of several channel pairs at once: 4 pairs of isolated interpreters, each pair on its
own channel with one sending and one receiving thread (non-blocking int sends, the receiver
polling recv(cid, default)), against 1 pair alone, in alternating rounds of one run: aggregate
items per second of 4 pairs over those of 1 (the registry must not serialise the pairs)."""
import os
import threading

import _conduits as C
import _interpreters as I
import support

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


def seconds_per_item(pairs, channels):
    threads = []
    for (tx, rx), cid in zip(pairs, channels):
        shared = {"n": ITEMS, "cid": int(cid)}
        threads.append(threading.Thread(target=I.exec, args=(rx, RECV, shared)))
        threads.append(threading.Thread(target=I.exec, args=(tx, SEND, shared)))
    def run():
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return support.seconds(run) / (len(pairs) * ITEMS)


def main():
    if (os.cpu_count() or 1) < 8:
        print("conduits scaling: needs 8 cores, skipped")
        return
    pairs = [(I.create(), I.create()) for _ in range(4)]
    for pair in pairs:
        for i in pair:
            I.exec(i, "import _conduits")
    channels = [C.create(1) for _ in pairs]
    ratio = support.alternate_timed(lambda: seconds_per_item(pairs, channels),
                                    lambda: seconds_per_item(pairs[:1], channels[:1]),
                                    rounds=ROUNDS)
    support.report("4 pairs / 1 pair, items per second", support.inverse(ratio), 1.5,
                   better="higher")
    del channels
    for pair in pairs:
        for i in pair:
            I.destroy(i)


if __name__ == "__main__":
    main()
