"""Many senders and receivers at once: eight isolated interpreters of two threads each send
tagged ints (every fifth item a thread's own 1 KiB bytes object) on four channels, half of
them blocking with 0-1 ms timeouts, to four interpreters of two receiving threads.  Each tag is
received once or its send timed out, never both; nothing is left, and every bytes object is
back to its own references."""
import unittest

import support
from common import lines

support.import_built(unittest.TestCase(), "_conduits")

SENDER = r"""
import _conduits as C, random, sys, threading
blobs = [bytes(range(256)) * 4 + bytes([slot, t]) for t in (0, 1)]
base = [sys.getrefcount(b) for b in blobs]
def work(t):
    me = slot * 2 + t
    rnd = random.Random(me)
    for j in range(N):
        tag = me * N + j
        cid = cids[rnd.randrange(4)]
        obj = blobs[t] if j % 5 == 4 else tag
        try:
            if j % 2:
                C.send(cid, obj, timeout=rnd.random() * 0.001)
            else:
                C.send(cid, obj, blocking=False)
            log[tag] = 1
        except TimeoutError:
            log[tag] = 2
threads = [threading.Thread(target=work, args=(t,)) for t in (0, 1)]
for th in threads: th.start()
for th in threads: th.join()
"""

RECEIVER = r"""
import _conduits as C, threading
nbytes = counts.cast('q')
def work(t):
    n = 0
    while True:
        # Read before the receive: once set, every send has queued its item.
        done = stop[0]
        obj = C.recv(cid, None)[0]
        if obj is None:
            if done:
                break
            continue
        if isinstance(obj, int):
            got[obj] += 1
        else:
            n += 1
    nbytes[slot * 2 + t] = n
threads = [threading.Thread(target=work, args=(t,)) for t in (0, 1)]
for th in threads: th.start()
for th in threads: th.join()
"""

# Pending releases of a sender's bytes run when its interpreter next runs Python.
REFCOUNTS = r"""
import sys, time
deadline = time.monotonic() + 20
while [sys.getrefcount(b) for b in blobs] != base and time.monotonic() < deadline:
    time.sleep(0.001)
assert [sys.getrefcount(b) for b in blobs] == base, ([sys.getrefcount(b) for b in blobs], base)
"""

MAIN = """
import _conduits as C, _interpreters as I, threading
N = {n}
chans = [C.create(3) for _ in range(4)]
cids = [int(c) for c in chans]
log, got = bytearray(16 * N), bytearray(16 * N)
stop, counts = bytearray(1), bytearray(8 * 8)
senders = [I.create() for _ in range(8)]
receivers = [I.create() for _ in range(4)]
def run(i, code, **shared):
    r = I.exec(i, code, shared=shared)
    assert r is None, r.formatted
for i in senders + receivers:
    run(i, 'import _interpreters')
rx = [threading.Thread(target=run, args=(i, {receiver!r}),
                       kwargs=dict(slot=k, cid=cids[k], got=memoryview(got),
                                   stop=memoryview(stop), counts=memoryview(counts)))
      for k, i in enumerate(receivers)]
tx = [threading.Thread(target=run, args=(i, {sender!r}),
                       kwargs=dict(slot=k, N=N, cids=tuple(cids), log=memoryview(log)))
      for k, i in enumerate(senders)]
for t in rx + tx: t.start()
for t in tx: t.join()
stop[0] = 1
for t in rx: t.join()
ints = [tag for tag in range(16 * N) if (tag % N) % 5 != 4]
both = sum(got[tag] > 1 or (got[tag] == 1) != (log[tag] == 1) for tag in ints)
sent_bytes = sum(log[tag] == 1 for tag in range(16 * N) if (tag % N) % 5 == 4)
print(both, sum(memoryview(counts).cast('q')) == sent_bytes, 0 in log,
      any(log[t] == 2 for t in ints), [C.get_count(c) for c in chans])
for i in senders:
    run(i, {refcounts!r})
for i in senders + receivers:
    I.destroy(i)
del chans
print(C.list_all())
"""


class StressTest(unittest.TestCase):
    def test_senders_and_receivers(self):
        n = 1500 if support.SANITIZED else 5000
        code = MAIN.format(n=n, sender=SENDER, receiver=RECEIVER, refcounts=REFCOUNTS)
        self.assertEqual(lines(self, code, timeout=300),
                         ["0 True False True [0, 0, 0, 0]", "[]"])


if __name__ == "__main__":
    unittest.main()
