"""Channels used by several interpreters and threads at once: own-GIL interpreters made through
the C API (the main one never imports the module) set the registry up and pass items; status
queries run on every id while other threads create, close and destroy channels."""
import unittest

import support
from common import lines

support.import_built(unittest.TestCase(), "_conduits")


class CapiInterpretersTest(unittest.TestCase):
    def test_first_instances_set_up_the_registry(self):
        # Every send blocks until received, so no item outlives its sender; interpreter 0
        # stays until its last reply was taken.
        out = support.run_subinterpreters("""
import _conduits as C, time
def wait_for(pred):
    deadline = time.monotonic() + 20
    while not pred():
        assert time.monotonic() < deadline
        time.sleep(0.001)
if interp_index == 0:
    a, b = C.create(3), C.create(1)
    assert (int(a), int(b)) == (0, 1), (a, b)
    for k in range(200):
        C.send(a, ('ping', k, b'x' * k))
    got = []
    wait_for(lambda: got.append(C.recv(b, None)[0]) or got[-1] == 'done')
    C.send(a, 'ack')
    print('zero', C.get_count(a), sorted(int(x) for x, _ in C.list_all()))
else:
    wait_for(lambda: len(C.list_all()) == 2)
    a, b = C._channel_id(0), C._channel_id(1)
    got = []
    for k in range(200):
        wait_for(lambda: C.get_count(a) > 0)
        got.append(C.recv(a)[0])
    assert got == [('ping', k, b'x' * k) for k in range(200)], got[:3]
    C.send(b, 'done')
    wait_for(lambda: C.get_count(a) > 0)
    assert C.recv(a) == ('ack', None)
    print('one', C.list_interpreters(a, send=False) == [C.list_interpreters(b, send=True)[0]])
""", threads=2)
        self.assertEqual(sorted(out.splitlines()), ["one True", "zero 0 [0, 1]"])


class StatusUnderChurnTest(unittest.TestCase):
    def test_queries_while_channels_come_and_go(self):
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I, threading, time
            stop = time.monotonic() + 3
            errors, counts = [], [0, 0, 0]
            def churn(k):
                n = 0
                while time.monotonic() < stop:
                    c = C.create(1 + n % 3)
                    C.send(c, n, blocking=False)
                    if n % 3 == 0: C.close(c, force=True)
                    elif n % 3 == 1: C.close(c, send=True); C.recv(c)
                    if n % 2: C.destroy(c)
                    del c
                    n += 1
                counts[k] = n
            def query(k):
                while time.monotonic() < stop:
                    ids = [int(x) for x, _ in C.list_all()]
                    for cid in ids + [max(ids, default=0) + 1]:
                        for call in (C.get_info, C.get_count, C.get_channel_defaults,
                                     lambda c: C.list_interpreters(c, send=True),
                                     lambda c: C.list_interpreters(c, send=False)):
                            try: call(cid)
                            except (C.ChannelNotFoundError, C.ChannelClosedError): pass
                            except Exception as e: errors.append(repr(e))
                    counts[2] += 1
            i = I.create()
            sub = threading.Thread(target=I.exec, args=(i, '''if 1:
                import _conduits as C, time
                stop = time.monotonic() + 3
                while time.monotonic() < stop:
                    for x, _ in C.list_all():
                        try: C.get_info(x); C.list_interpreters(x, send=False)
                        except C.ChannelError: pass'''))
            threads = [threading.Thread(target=churn, args=(k,)) for k in (0, 1)]
            threads += [threading.Thread(target=query, args=(k,)) for k in (0, 1)]
            for t in threads + [sub]: t.start()
            for t in threads + [sub]: t.join()
            I.destroy(i)
            print(errors, all(counts), C.list_all())
            """, timeout=60), ["[] True []"])


if __name__ == "__main__":
    unittest.main()
