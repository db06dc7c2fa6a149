"""_queue.SimpleQueue against _queuebench.MutexRing (a mutex-guarded C ring of the same growth
rule whose get() waits on a condition variable), in alternating short rounds of one run:
10^6 puts then 10^6 gets on one thread, and round trips between two threads through two
queues."""
import threading
import time

import _queue
import _queuebench
import support

ROUNDS = 9
PAIRS = 1_000_000
TRIPS = 20_000


def fill_and_drain(make):
    q = make()
    put, get = q.put, q.get
    items = range(PAIRS)

    def run():
        for i in items:
            put(i)
        for _ in items:
            get()
    return support.seconds(run) / PAIRS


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

    def run():
        for i in range(TRIPS):
            put(i)
            get()
    spent = support.seconds(run)
    t.join()
    return spent / TRIPS


def compare(name, work, target):
    support.report(name, support.alternate_timed(lambda: work(_queue.SimpleQueue),
                                                 lambda: work(_queuebench.MutexRing),
                                                 rounds=ROUNDS), target)


def main():
    compare("put then get, one thread", fill_and_drain, 1.2)
    compare("round trip between two threads", round_trips, 1.2)


if __name__ == "__main__":
    main()
