"""_queue.SimpleQueue against _queuebench.MutexRing (a mutex-guarded C ring of the same growth
rule whose get() waits on a condition variable), in alternating short rounds of one run:
10^6 puts then 10^6 gets on one thread, and round trips between two threads through two
queues."""
import statistics
import threading
import time

import _queue
import _queuebench

ROUNDS = 9
PAIRS = 1_000_000
TRIPS = 20_000


def fill_and_drain(make):
    q = make()
    put, get = q.put, q.get
    items = range(PAIRS)
    t0 = time.perf_counter()
    for i in items:
        put(i)
    for _ in items:
        get()
    return (time.perf_counter() - t0) / PAIRS


def round_trips(make):
    ping, pong = make(), make()

    def echo():
        get, put = ping.get, pong.put
        for _ in range(TRIPS):
            put(get())
    t = threading.Thread(target=echo)
    t.start()
    put, get = ping.put, pong.get
    time.sleep(0.01)  # the echo thread is waiting before the clock starts
    t0 = time.perf_counter()
    for i in range(TRIPS):
        put(i)
        get()
    spent = time.perf_counter() - t0
    t.join()
    return spent / TRIPS


def compare(name, work, unit, scale, target):
    ours, base, ratios = [], [], []
    for i in range(ROUNDS):
        # alternate which side goes first, so that a drifting machine reaches both alike
        if i % 2:
            b = work(_queuebench.MutexRing)
            o = work(_queue.SimpleQueue)
        else:
            o = work(_queue.SimpleQueue)
            b = work(_queuebench.MutexRing)
        ours.append(o)
        base.append(b)
        ratios.append(o / b)
    print(f"{name}: SimpleQueue {statistics.median(ours) * scale:.1f} {unit}, MutexRing "
          f"{statistics.median(base) * scale:.1f} {unit}; ratio median "
          f"{statistics.median(ratios):.3f} (range {min(ratios):.3f}-{max(ratios):.3f}, "
          f"{ROUNDS} rounds; target <= {target})")


def main():
    compare("put then get, one thread", fill_and_drain, "ns per pair", 1e9, 1.2)
    compare("round trip between two threads", round_trips, "us per round trip", 1e6, 1.2)


if __name__ == "__main__":
    main()
