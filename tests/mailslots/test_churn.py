"""Queues under churn: eight isolated interpreters of two threads each put and get tagged items
on four queues (one per policy, and a second of policy 3) through the package's waiting calls,
with queue objects of a fifth queue among the items, while one interpreter is replaced every
0.2 s.  Senders log every tag they put in a shared bytearray; nothing may be received twice or
unlogged, every logged tag of a keeping queue is received or comes back as a marker, nothing is
left at the end, and memory stays flat."""
import unittest

import support

support.import_built(unittest.TestCase(), "_mailslots")

WORKER = r"""
import interpreters as P, interpreters.queues as Q, random, threading, time
queues = [Q.Queue(x) for x in qids[:4]]
fifth = Q.Queue(qids[4])
marks_v, ks_v = marks.cast('q'), ks.cast('q')

def work(t):
    me = slot * 2 + t
    k = ks_v[me]
    rnd = random.Random(me * 1000003 + k)
    base = me * span
    while time.monotonic() < deadline:
        qi = rnd.randrange(4)
        q = queues[qi]
        r = rnd.random()
        if r < 0.45 and k < span:
            tag = base + k
            obj = tag if k % 2 else tag.to_bytes(8, 'little') + bytes(1016)
            try:
                q.put(obj, timeout=0.02)
            except Q.QueueFull:
                continue
            log[tag] = qi + 1
            k += 1
        elif r < 0.5:
            try:
                q.put(fifth, timeout=0.02, unbounditems=P.UNBOUND_REMOVE)
            except Q.QueueFull:
                pass
        else:
            try:
                item = q.get(timeout=0.02)
            except Q.QueueEmpty:
                continue
            except P.SenderGoneError:
                marks_v[me * 4 + qi] += 1
                continue
            if item is P.SENDER_GONE:
                marks_v[me * 4 + qi] += 1
            elif not isinstance(item, Q.Queue):
                recv[item if isinstance(item, int) else int.from_bytes(item[:8], 'little')] += 1
    ks_v[me] = k

threads = [threading.Thread(target=work, args=(t,)) for t in (0, 1)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""

MAIN = r"""
import _interpreters as I, _mailslots as M, interpreters as P, interpreters.queues as Q
import os, threading, time
iso_cost = int(os.environ['INTERP_COSTS'].split()[0])
WORKER = os.environ['CHURN_WORKER']

def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')

SPAN = 1 << 18
qs = [Q.create(64, unbounditems=op) for op in (1, 2, 3, 3)]
fifth = Q.create()
log, recv = bytearray(16 * SPAN), bytearray(16 * SPAN)
for a in (log, recv):  # resident from the start
    for k in range(0, len(a), 4096):
        a[k] = 1
        a[k] = 0
marks, ks = bytearray(8 * 64), bytearray(8 * 16)
qids = tuple(q.id for q in qs) + (fifth.id,)
errors, replaced = [], [0, 0, 0]
start = time.monotonic()
rounds = [start + 4, start + 8, start + 12]
end = rounds[-1]

def slot_thread(slot):
    time.sleep(slot * 0.2)
    while time.monotonic() < end:
        try:
            i = I.create()
            I.exec(i, 'import _interpreters')
            r = I.exec(i, WORKER, shared={
                'qids': qids, 'log': memoryview(log), 'recv': memoryview(recv),
                'marks': memoryview(marks), 'ks': memoryview(ks), 'slot': slot, 'span': SPAN,
                'deadline': min(time.monotonic() + 1.6, end)})
            if r is not None:
                errors.append(r.formatted)
            I.destroy(i)
            now = time.monotonic()
            replaced[sum(now > t for t in rounds[:2])] += 1
        except BaseException as e:
            errors.append(repr(e))
            return

threads = [threading.Thread(target=slot_thread, args=(s,)) for s in range(8)]
for t in threads:
    t.start()
time.sleep(max(0, rounds[1] - time.monotonic()))
second = rss()
for t in threads:
    t.join()
third = rss()

# what is still queued comes out here
def drain(qi, q):
    # a function, so that no received queue object outlives it
    marks = 0
    while True:
        try:
            item = q.get_nowait()
        except Q.QueueEmpty:
            return marks
        except P.SenderGoneError:
            marks += 1
            continue
        if item is P.SENDER_GONE:
            marks += 1
        elif not isinstance(item, Q.Queue):
            recv[item if isinstance(item, int) else int.from_bytes(item[:8], 'little')] += 1

main_marks = [drain(qi, q) for qi, q in enumerate(qs)]

ks_v, marks_v = memoryview(ks).cast('q'), memoryview(marks).cast('q')
logged, received, twice, unlogged = [0] * 4, [0] * 4, 0, 0
for me in range(16):
    for tag in range(me * SPAN, me * SPAN + ks_v[me]):
        if log[tag]:
            logged[log[tag] - 1] += 1
            if recv[tag] == 1:
                received[log[tag] - 1] += 1
        twice += recv[tag] > 1
        unlogged += recv[tag] and not log[tag]
unlogged += sum(1 for tag in range(len(recv)) if recv[tag] and not log[tag]
                and tag - tag // SPAN * SPAN >= ks_v[tag // SPAN])
markers = [main_marks[qi] + sum(marks_v[me * 4 + qi] for me in range(16)) for qi in range(4)]
print('errors', errors[:2])
print('twice', twice, 'unlogged', unlogged)
print('kept', [received[qi] + markers[qi] == logged[qi] for qi in (1, 2, 3)])
print('busy', all(n > 0 for n in logged), sum(replaced) >= 30)
del qs, fifth, ks_v, marks_v
print('left', M.list_all())
budget = (16 << 20) + replaced[2] * iso_cost
print('memory', third - second < budget, (third - second) >> 20, budget >> 20)
"""


class ChurnTest(unittest.TestCase):
    # About 15 s, under the sanitizer too; the time limit is for a machine at full load.  A
    # child that hangs fails with the native stacks of its threads.
    def test_churn(self):
        costs = "%d %d" % support.interpreter_costs()
        done = support.run_python(MAIN, env={"INTERP_COSTS": costs, "CHURN_WORKER": WORKER},
                                  timeout=300, stacks=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:5], ["errors []", "twice 0 unlogged 0", "kept [True, True, True]",
                                     "busy True True", "left []"])
        self.assertTrue(lines[5].startswith("memory True"), lines[5])


if __name__ == "__main__":
    unittest.main()
