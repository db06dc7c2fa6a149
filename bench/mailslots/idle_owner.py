"""Gets from an interpreter that has gone idle after putting its items: each get hands the
release of a str back to the owner, and past its pending-call queue the releases wait for it.
The cost of a get with 80,000 items put against one with 5,000, in alternating rounds of one
run: a get costs the same whatever the backlog."""
import time

import _interpreters as I
import _mailslots as M
import support

ROUNDS = 7

PUT = """
import _mailslots as M
for k in range(n):
    M.put(q, "s%d" % k, 0, 1)
"""


def per_get(n):
    """Seconds per get of `n` items that an idle interpreter put."""
    q = M.create(0, 0, 1)
    i = I.create()
    I.exec(i, PUT, shared={"n": n, "q": q})
    start = time.perf_counter()
    for _ in range(n):
        M.get(q)
    cost = (time.perf_counter() - start) / n
    I.destroy(i)
    M.destroy(q)
    return cost


def main():
    ratio = support.alternate_timed(lambda: per_get(80000), lambda: per_get(5000),
                                    rounds=ROUNDS)
    support.report("get, idle owner: 80,000 items / 5,000", ratio, 1.5)


if __name__ == "__main__":
    main()
