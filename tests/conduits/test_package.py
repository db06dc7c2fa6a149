"""interpreters.channels: the end classes, their sharing with other interpreters (which import
the package on demand), policies once a sender is gone, a churn of interpreters sending while
they come and go, and the bad input the package refuses."""
import unittest

import support
from common import lines, run

support.import_built(unittest.TestCase(), "_conduits")


class EndsTest(unittest.TestCase):
    def test_ends(self):
        self.assertEqual(lines(self, """
            import _conduits as C, interpreters as P, interpreters.channels as ch
            r, s = ch.create()
            print(repr(r), repr(s), r.id, type(s._id).__name__, repr(s._id), repr(r._id),
                  ch.SendChannel.__slots__, ch.RecvChannel.__slots__)
            print(s == ch.SendChannel(0), s == ch.SendChannel(C._channel_id(0)), s != r,
                  hash(s) == hash(ch.SendChannel(0)), hash(s) != hash(r), s == 0,
                  C.get_channel_defaults(0), C.get_channel_defaults((pair := ch.create(P.UNBOUND_RAISE))[0].id))
            s.send_nowait(1); s.send_buffer_nowait(b'ab'); s.send_nowait(None, unbounditems=1)
            print(r.recv(), bytes(r.recv_nowait()), r.recv(timeout=1), r.recv_nowait(7))
            s.close(); print(C.get_info(0).closed)
            r2, s2 = ch.create(); s2.send_nowait(1); s2.send_nowait(2); s2.close()
            print(r2.recv(), r2.recv(), C.get_info(r2.id).closed)
            del r, s, r2, s2, pair
            print(C.list_all())
            """), [
            "RecvChannel(id=0) SendChannel(id=0) 0 ChannelID ChannelID(0, send=True) "
            "ChannelID(0, recv=True) ('_id',) ('_id',)",
            "True True True True True False 3 2",
            "1 b'ab' None 7", "True", "1 2 True", "[]"])

    def test_ends_cross_and_come_back(self):
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I, interpreters.channels as ch
            r, s = ch.create(); i = I.create()
            I.exec(i, 's.send_nowait(s)\\ns.send_nowait(7, unbounditems=1)\\ns.send_nowait(8)', shared={'s': s})
            x = r.recv(); print(type(x).__name__, x == s, x is s, repr(x))
            I.destroy(i); print(r.recv_nowait(), r.recv_nowait(None))
            """), ["SendChannel True False SendChannel(id=0)", "SENDER_GONE None"])
        self.assertEqual(lines(self, """
            import _conduits as C, interpreters.channels as ch
            r, s = ch.create(); s.send_nowait(C._channel_id(s.id, recv=True, _resolve=True))
            print(repr(r.recv()), repr(C._channel_id(s.id, force=True)))
            """), ["RecvChannel(id=0) ChannelID(0)"])

    def test_sharing(self):
        # Each object goes through a channel and through exec(shared=) to an interpreter that
        # never imported the package: the end classes arrive as its own, same id.
        objects = [
            ("c", "ChannelID ChannelID(0) False"),
            ("c.send", "ChannelID ChannelID(0, send=True) False"),
            ("c.recv", "ChannelID ChannelID(0, recv=True) False"),
            ("C._channel_id(c, send=True, _resolve=True)", "SendChannel SendChannel(id=0) True", "False"),
            ("C._channel_id(c, recv=True, _resolve=True)", "RecvChannel RecvChannel(id=0) True", "False"),
            ("C._channel_id(c, _resolve=True)", "ChannelID ChannelID(0) False"),
            ("ch.SendChannel(c)", "SendChannel SendChannel(id=0) True"),
            ("ch.RecvChannel(c)", "RecvChannel RecvChannel(id=0) True"),
        ]
        for expr, expected, *back in objects:
            for way in ("channel", "shared"):
                with self.subTest(expr=expr, way=way):
                    out = lines(self, f"""
                        import _conduits as C, _interpreters as I, interpreters.channels as ch
                        c = C.create(3); x = {expr}; i = I.create()
                        show = '''if 1:
                            import sys
                            print(type(x).__name__, repr(x), 'interpreters.channels' in sys.modules,
                                  [m for m in sys.modules if m.split('.')[0] == 'test'], flush=True)'''
                        if {way!r} == 'channel':
                            C.send(c, x, blocking=False)
                            I.exec(i, 'import _conduits as C; x = C.recv(0)[0]\\n' + show)
                        else:
                            I.exec(i, show, shared={{'x': x}})
                        I.exec(i, 'import _conduits as C; C.send(0, x, blocking=False)')
                        y = C.recv(c)[0]
                        print(type(y) is type(x), y == x)
                        """)
                    self.assertEqual(out, [expected + " []", "False False" if back else "True True"])

    def test_blocking_send_and_sender_gone(self):
        self.assertEqual(lines(self, """
            import _interpreters as I, interpreters as P, interpreters.channels as ch, threading
            r, s = ch.create(); done = []
            t = threading.Thread(target=lambda: (s.send((1, 2)), done.append(1)))
            t.start()
            i = I.create()
            I.exec(i, 'import _conduits as C, time\\nwhile not C.get_count(r.id): time.sleep(0.001)',
                   shared={'r': r})
            print(done)
            I.exec(i, 'print(r.recv(), flush=True)', shared={'r': r})
            t.join(); print(done)
            I.exec(i, '''if 1:
                import interpreters as P
                s.send_nowait('raise', unbounditems=P.UNBOUND_RAISE)
                s.send_nowait('remove', unbounditems=P.UNBOUND_REMOVE)
                s.send_nowait('mark')''', shared={'s': s})
            s.send_nowait('kept', unbounditems=P.UNBOUND_REMOVE)
            I.destroy(i)
            try: r.recv_nowait()
            except P.SenderGoneError as e: print(type(e).__mro__[1].__name__, e)
            print(r.recv_nowait() is P.SENDER_GONE, r.recv_nowait(), r.recv_nowait(None))
            """), ["[]", "(1, 2)", "[1]",
                   "RuntimeError the interpreter that sent an item of channel 0 has gone",
                   "True kept None"])

    def test_registration(self):
        self.assertEqual(lines(self, """
            import _conduits as C, interpreters.channels as ch
            class S:
                __slots__ = ('_id',)
                def __init__(self, cid): self._id = C._channel_id(cid, send=True, _resolve=True)
            C._register_end_types(S, ch.RecvChannel)
            c = C.create(3); C.send(c, S(c), blocking=False); x = C.recv(c)[0]
            print(type(x).__name__, int(x._id), x._id.end)
            try: C.send(c, ch.SendChannel(c), blocking=False)
            except Exception as e: print(type(e).__name__)
            class Both:
                def __init__(self, cid): self._id = C._channel_id(cid)
            class NoId:
                pass
            C._register_end_types(Both, NoId)
            for obj in (Both(c), NoId()):
                try: C.send(c, obj, blocking=False)
                except Exception as e: print(type(e).__name__, e)
            # Making the data runs Python that calls back into the module: no lock is held.
            class Busy:
                @property
                def _id(self): return C.list_all()[0][0].send
            C._register_end_types(Busy, NoId)
            C.send(c, Busy(), blocking=False); print(C.get_count(c))
            C._register_end_types(ch.SendChannel, ch.RecvChannel)
            print(C.recv(c)[0])
            C.send(c, ch.SendChannel(c), blocking=False); print(C.recv(c)[0])
            """), ["S 0 send", "NotShareableError",
                   "ValueError a channel-end object's '_id' must be bound to one end",
                   "AttributeError 'NoId' object has no attribute '_id'",
                   "1", "SendChannel(id=0)",
                   "SendChannel(id=0)"])

    def test_bad_input(self):
        rows = [
            ("C._register_end_types(1, int)", "TypeError: expected a type for 'send' 0"),
            ("C._register_end_types(int, 1)", "TypeError: expected a type for 'recv' 0"),
            ("ch.RecvChannel(-1)", "ValueError: channel ID must be a non-negative int, got -1 0"),
            ("ch.SendChannel('x')", "TypeError: channel ID must be an int, got str 0"),
            ("s.send_nowait([])",
             "NotShareableError: [] does not support cross-interpreter data 0"),
            ("r.recv(timeout=0.05)", "TimeoutError: timed out 0"),
            ("s.send(1, timeout=0.05)", "TimeoutError: timed out 0"),
            ("r.recv_nowait()", "ChannelEmptyError: channel 0 is empty 0"),
            ("(r.close(), s.send_nowait(1))", "ChannelClosedError: channel 0 is closed"),
            ("(C.destroy(0), r.recv_nowait(None))", "ChannelNotFoundError: channel 0 not found"),
            ("r.recv(timeout=-1)", "ValueError: timeout value must be non-negative 0"),
            ("ch.SendChannel(5)", "ChannelNotFoundError: channel 5 not found 0"),
        ]
        for call, expected in rows:
            with self.subTest(call=call):
                out = run(self, f"""
                    import _conduits as C, interpreters.channels as ch
                    r, s = ch.create()
                    try:
                        {call}
                    except Exception as e:
                        try: left = f' {{C.get_count(0)}}'
                        except C.ChannelError: left = ''
                        print(f'{{type(e).__name__}}: {{e}}' + left)
                    else:
                        print('no error')
                    """)
                self.assertEqual(out, expected + "\n")


class ComingAndGoingTest(unittest.TestCase):
    def test_senders_come_and_go(self):
        # Interpreter k sends tags 200k + j from two threads, odd ones to be removed when it
        # goes, even ones kept as markers; it is destroyed three steps later.
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I, interpreters as P
            import interpreters.channels as ch, threading, time
            r, s = ch.create(); log = bytearray(4000)
            got, marks, done = [], [0], []
            def receiver():
                while not done or C.get_count(r.id):
                    x = r.recv_nowait(None)
                    if x is None: time.sleep(0.001); continue
                    if x is P.SENDER_GONE: marks[0] += 1
                    else: got.append(x); time.sleep(0.001)
            code = '''if 1:
                import threading
                def work(t):
                    for j in range(t, 200, 2):
                        tag = 200 * k + j
                        op = 1 if tag % 2 else None
                        try:
                            if (j // 2) % 2: s.send(tag, timeout=0.002, unbounditems=op)
                            else: s.send_nowait(tag, unbounditems=op)
                        except TimeoutError:
                            continue
                        log[tag] = 1
                for t in (0, 1): threading.Thread(target=work, args=(t,)).start()'''
            rx = threading.Thread(target=receiver); rx.start()
            made = []
            for k in range(20):
                i = I.create(); made.append(i)
                I.exec(i, 'import _interpreters')
                I.exec(i, code, shared={'s': s, 'log': memoryview(log), 'k': k})
                if k >= 3: I.destroy(made[k - 3])
                time.sleep(0.1)
            for i in made[-3:]: I.destroy(i)
            done.append(1); rx.join()
            logged = {t for t in range(4000) if log[t]}
            print(len(got) - len(set(got)), len(set(got) - logged),
                  marks[0] - len({t for t in logged if t % 2 == 0} - set(got)))
            del r, s
            print(C.list_all())
            deadline = time.monotonic() + 1
            while True:
                try: log.append(0); break
                except BufferError:
                    assert time.monotonic() < deadline
                    time.sleep(0.01)
            print(len(log))
            """, timeout=60), ["0 0 0", "[]", "4001"])


if __name__ == "__main__":
    unittest.main()
