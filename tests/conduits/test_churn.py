"""Channels while interpreters come and go: eight isolated interpreters of two threads each
send tagged items on four channels (policies 1, 2, 3, 3; ints and 1 KiB bytes, now and then an
end object or a ChannelID), some waiting with short timeouts, some not; every 0.2 s one of them
ends and is replaced, while four interpreters of two threads receive.  No tag arrives twice or
unlogged; on the keeping channels every logged tag arrives or comes back as a marker; nothing
is left at the end, and memory stays flat."""
import unittest

import support

support.import_built(unittest.TestCase(), "_conduits")

SENDER = r"""
import _conduits as C, interpreters.channels as ch, random, threading, time
ends = [ch.SendChannel(c) for c in cids]
def work(t):
    me = gen * 2 + t
    rnd = random.Random(me)
    for j in range(N):
        tag = me * N + j
        if rnd.random() < 0.04:  # untagged, on the removing channel
            extra = ends[1] if j % 2 else C._channel_id(cids[3], recv=True)
            ends[0].send_nowait(extra)
            continue
        k = rnd.randrange(4)
        obj = tag if j % 3 else tag.to_bytes(8, 'little') + bytes(1016)
        try:
            if j % 2:
                ends[k].send(obj, timeout=rnd.uniform(0.0005, 0.005))
            else:
                ends[k].send_nowait(obj)
        except TimeoutError:
            continue
        log[tag] = k + 1
threads = [threading.Thread(target=work, args=(t,)) for t in (0, 1)]
for th in threads: th.start()
for th in threads: th.join()
while time.monotonic() < deadline:
    time.sleep(0.01)
"""

RECEIVER = r"""
import interpreters as P, interpreters.channels as ch, threading, time
ends = [ch.RecvChannel(c) for c in cids]
marks_v = marks.cast('q')
def work(t):
    me = slot * 2 + t
    while True:
        idle = True
        for k in range(4):
            try:
                x = ends[k].recv_nowait(None)
            except P.SenderGoneError:
                x = P.SENDER_GONE
            if x is None:
                continue
            idle = False
            if x is P.SENDER_GONE:
                marks_v[me * 4 + k] += 1
            elif isinstance(x, int):
                got[x] += 1
            elif isinstance(x, bytes):
                got[int.from_bytes(x[:8], 'little')] += 1
        if idle:
            if stop[0]:
                return
            time.sleep(0.0005)
threads = [threading.Thread(target=work, args=(t,)) for t in (0, 1)]
for th in threads: th.start()
for th in threads: th.join()
"""

MAIN = r"""
import _conduits as C, _interpreters as I, interpreters.channels as ch
import itertools, os, threading, time
iso_cost = int(os.environ['INTERP_COSTS'].split()[0])
N, GENS = 500, 400
ROUND = 10 / 3

def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')

pairs = [ch.create(op) for op in (1, 2, 3, 3)]
cids = tuple(r.id for r, _ in pairs)
log, got = bytearray(GENS * 2 * N), bytearray(GENS * 2 * N)
stop, marks = bytearray(1), bytearray(8 * 32)
errors, gens, made = [], itertools.count(), [0, 0, 0]
start = time.monotonic()
ends = [start + ROUND * k for k in (1, 2, 3)]

def run(i, code, **shared):
    r = I.exec(i, code, shared=shared)
    if r is not None:
        errors.append(r.formatted)

def slot(k):
    time.sleep(k * 0.2)
    while time.monotonic() < ends[-1]:
        gen = next(gens)
        i = I.create()
        run(i, 'import _interpreters')
        run(i, SENDER, cids=cids, log=memoryview(log), gen=gen, N=N,
            deadline=time.monotonic() + 1.6)
        I.destroy(i)
        made[sum(time.monotonic() > e for e in ends[:2])] += 1

SENDER, RECEIVER = os.environ['SENDER'], os.environ['RECEIVER']
receivers = [I.create() for _ in range(4)]
for i in receivers:
    run(i, 'import _interpreters')
rx = [threading.Thread(target=run, args=(i, RECEIVER),
                       kwargs=dict(cids=cids, slot=k, got=memoryview(got), stop=memoryview(stop),
                                   marks=memoryview(marks)))
      for k, i in enumerate(receivers)]
tx = [threading.Thread(target=slot, args=(k,)) for k in range(8)]
for t in rx + tx: t.start()
time.sleep(max(0, ends[1] - time.monotonic()))
second = rss()
for t in tx: t.join()
third = rss()
stop[0] = 1
for t in rx: t.join()
# Counted while the receivers are bound: once every interpreter bound to a channel is gone,
# the channel is no longer open.
counts = [C.get_count(c) for c in cids]
for i in receivers: I.destroy(i)

used = next(gens) * 2 * N
marks_v = memoryview(marks).cast('q')
logged, received = [0] * 4, [0] * 4
for tag in range(used):
    if log[tag]:
        logged[log[tag] - 1] += 1
        received[log[tag] - 1] += got[tag] == 1
markers = [sum(marks_v[me * 4 + k] for me in range(8)) for k in range(4)]
print('errors', errors[:2])
print('twice', sum(g > 1 for g in got), 'unlogged', sum(1 for t in range(used) if got[t] and not log[t]))
print('kept', [received[k] + markers[k] == logged[k] for k in (1, 2, 3)], markers[0])
print('busy', all(logged), sum(made) >= 30, counts)
del pairs, marks_v
print('left', C.list_all())
deadline = time.monotonic() + 1
while True:
    try:
        log.append(0)
        break
    except BufferError:
        assert time.monotonic() < deadline
        time.sleep(0.01)
budget = (16 << 20) + made[2] * iso_cost
print('memory', third - second < budget, (third - second) >> 20, budget >> 20)
"""


class ChurnTest(unittest.TestCase):
    def test_churn(self):
        env = {"INTERP_COSTS": "%d %d" % support.interpreter_costs(), "SENDER": SENDER,
               "RECEIVER": RECEIVER}
        done = support.run_python(MAIN, env=env, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:5], ["errors []", "twice 0 unlogged 0", "kept [True, True, True] 0",
                                     "busy True True [0, 0, 0, 0]", "left []"])
        # The sanitizer keeps freed memory in quarantine, so resident size says nothing there.
        if not support.SANITIZED:
            self.assertTrue(lines[5].startswith("memory True"), lines[5])


if __name__ == "__main__":
    unittest.main()
