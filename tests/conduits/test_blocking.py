"""Blocking sends: they return once the receiver holds the object, fail when the item is
dropped unreceived, and a timed-out send is received or taken back, never both."""
import unittest

import support
from common import lines

support.import_built(unittest.TestCase(), "_conduits")


class BlockingSendTest(unittest.TestCase):
    def test_returns_after_the_receive(self):
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I, threading, time
            c = C.create(3); done = []
            t = threading.Thread(target=lambda: (C.send(c, b'x' * 100), done.append(1)))
            t.start()
            while C.get_count(c) == 0: time.sleep(0.001)
            print(done)
            i = I.create()
            I.exec(i, f'import _conduits as C\\nassert C.recv({int(c)}) == (b"x" * 100, None)')
            t.join(); print(done, C.get_count(c))
            """), ["[]", "[1] 0"])

    def test_item_dropped_under_a_waiting_sender(self):
        # Each way the item can go unreceived wakes the sender with "has closed"; the count
        # of queued items comes back to zero.
        drops = {
            "close(force)": "C.close(c, force=True)",
            "destroy": "C.destroy(c)",
            "last ChannelID": "del c",
            "failed rebuild": "print(I.exec(I.create(), 'import _conduits as C; C.recv(0)').msg)",
        }
        for name, drop in drops.items():
            with self.subTest(name):
                self.assertEqual(lines(self, f"""
                    import _conduits as C, _interpreters as I, threading, time
                    c = C.create(3); cid = int(c); out = []
                    def sender():
                        try: C.send(cid, memoryview(b'abc'))
                        except Exception as e: out.append(f'{{type(e).__name__}}: {{e}}')
                    t = threading.Thread(target=sender); t.start()
                    while C.get_count(cid) == 0: time.sleep(0.001)
                    try:
                        {drop}
                    except Exception as e:
                        print('receiver:', type(e).__name__)
                    t.join(); print(out[0])
                    """)[-1], "ChannelClosedError: channel 0 has closed")

    def test_timeouts(self):
        self.assertEqual(lines(self, """
            import _conduits as C, time
            c = C.create(3)
            for timeout in (0, 0.05):
                start = time.monotonic()
                try: C.send(c, 1, timeout=timeout)
                except TimeoutError as e: print(e, C.get_count(c), time.monotonic() - start < 1)
            C.send(c, 1, blocking=False); print(C.get_count(c))
            """), ["timed out 0 True", "timed out 0 True", "1"])

    def test_signal_during_a_blocking_send(self):
        self.assertEqual(lines(self, """
            import _conduits as C, signal
            def handler(*a): raise KeyboardInterrupt('alarm')
            signal.signal(signal.SIGALRM, handler)
            c = C.create(3)
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            try: C.send(c, 1)
            except KeyboardInterrupt as e: print('interrupted', e, C.get_count(c))
            """), ["interrupted alarm 0"])

    def test_timed_out_sends_race_the_receiver(self):
        # The receiver, in another interpreter, counts what it gets until None; each send
        # that reported success was received exactly once, each timed-out one never.  A large
        # item keeps the receiver busy between taking it and telling the sender.
        for timeout, item in ((0, "1"), (0.0001, "1"), (0.0002, "1"), (0.001, "1"),
                              (0, "bytes(1 << 20)"), (0.0002, "bytes(1 << 20)")):
            with self.subTest(timeout=timeout, item=item):
                self.assertEqual(lines(self, f"""
                    import _conduits as C, _interpreters as I, threading
                    c = C.create(3); back = C.create(3); i = I.create()
                    rx = '''if 1:
                        import _conduits as C
                        total = 0
                        while True:
                            v = C.recv({{0}}, False)[0]
                            if v is None: break
                            total += v is not False
                        C.send({{1}}, total, blocking=False)'''.format(int(c), int(back))
                    t = threading.Thread(target=I.exec, args=(i, rx)); t.start()
                    ok = 0
                    for k in range(3000 if {item!r} == "1" else 500):
                        try:
                            C.send(c, {item}, timeout={timeout}); ok += 1
                        except TimeoutError:
                            pass
                    C.send(c, None); t.join()
                    print(C.recv(back)[0] == ok, C.get_count(c))
                    """, timeout=60), ["True 0"])

    def test_same_interpreter_receiver_while_the_sender_times_out(self):
        # A receiver thread of the sender's own interpreter may still be rebuilding the item
        # when the send times out: the sender waits for it without holding the GIL.
        self.assertEqual(lines(self, """
            import _conduits as C, threading
            c = C.create(3); got = [0]
            def rx():
                while True:
                    v = C.recv(c, 0)[0]
                    if v is None: break
                    got[0] += v
            t = threading.Thread(target=rx); t.start()
            ok = 0
            for k in range(2000):
                try:
                    C.send(c, 1, timeout=0.00005); ok += 1
                except TimeoutError:
                    pass
            C.send(c, None); t.join()
            print(got[0] == ok, C.get_count(c))
            """, timeout=60), ["True 0"])

    def test_send_from_a_handler_run_during_a_blocking_send(self):
        # A signal handler runs inside the wait of a blocking send and makes its own blocking
        # sends, one received in another interpreter, one timing out; the interrupted send
        # goes on waiting, and the thread's later sends still wait for their receiver.
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I, signal, threading
            c = C.create(3); inner = C.create(3); i = I.create()
            def handler(*a):
                C.send(inner, 'inner')
                try: C.send(inner, 'late', timeout=0.01)
                except TimeoutError as e: print('late', e)
            signal.signal(signal.SIGALRM, handler)
            def receiver(cid, n):
                return threading.Thread(target=I.exec, args=(i, f'''if 1:
                    import _conduits as C
                    for k in range({n}):
                        v = None
                        while v is None: v = C.recv({cid}, None)[0]
                        assert v == ('inner' if {n} == 1 else k), v'''))
            rx = receiver(int(inner), 1); rx.start()
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            try: C.send(c, 'outer', timeout=0.5)
            except TimeoutError as e: print('outer', e, C.get_count(c))
            rx.join(); print(C.get_count(inner))
            rx = receiver(int(c), 200); rx.start()
            for k in range(200):
                C.send(c, k)
                assert C.get_count(c) == 0
            rx.join(); print('done', C.get_count(c))
            """, timeout=60), ["late timed out", "outer timed out 0", "0", "done 0"])


if __name__ == "__main__":
    unittest.main()
