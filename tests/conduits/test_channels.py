"""_conduits: channels by id, ChannelID objects, items and their policies across interpreters,
and the bad input each entry point refuses (each case in a fresh process, where the first
channel is 0)."""
import unittest

import support
from common import lines, run

support.import_built(unittest.TestCase(), "_conduits")


class SessionTest(unittest.TestCase):
    def test_first_session(self):
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I
            c, d = C.create(3), C.create(1)
            print(repr(c), int(d), c == 0, repr(c.send), c.recv.end, C.list_all())
            C.send(c, b'spam', blocking=False); C.send(c, 42, blocking=False)
            i = I.create()
            I.exec(i, f'import _conduits as C\\nC.send({int(d)}, repr([C.recv({int(c)}), C.recv({int(c)}), C.recv({int(c)}, None)]), blocking=False)')
            print(C.recv(d)[0], C.list_interpreters(c, send=False))
            """), [
            "ChannelID(0) 1 True ChannelID(0, send=True) recv [(ChannelID(1), 1), (ChannelID(0), 3)]",
            "[(b'spam', None), (42, None), (None, None)] [1]"])

    def test_items_of_every_kind_and_order(self):
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I
            c = C.create(2)
            values = [None, True, 7, -2**62, 1.5, 'text', 'ünï', b'', b'b' * 5000, (1, ('a', b'x'))]
            for v in values: C.send(c, v, blocking=False)
            print(C.get_count(c), C.get_channel_defaults(c))
            print(all(C.recv(c) == (v, None) for v in values), C.get_count(c), C.recv(c, 'dflt'))
            i = I.create()
            I.exec(i, f'import _conduits as C\\nfor k in range(50): C.send({int(c)}, (k, str(k)), blocking=False)')
            print([C.recv(c)[0] for _ in range(50)] == [(k, str(k)) for k in range(50)])
            C.send_buffer(c, bytearray(b'abc'), blocking=False)
            m = C.recv(c)[0]; print(type(m).__name__, bytes(m))
            """), ["10 2", "True 0 ('dflt', None)", "True", "memoryview b'abc'"])

    def test_exit_policies(self):
        # An interpreter's items under policy 1 vanish when it goes; under 2 and 3 they stay in
        # their place without data; items of other interpreters are untouched.
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I
            c = C.create(3); C.recv(c, None)
            i = I.create()
            I.exec(i, f'import _conduits as C\\nfor v, p in ((1, 3), (2, 1), (3, 2)): C.send({int(c)}, v, p, blocking=False)')
            I.destroy(i)
            print(C.get_count(c), C.recv(c), C.recv(c))

            C.send(c, 'main-a', 1, blocking=False)
            i = I.create()
            I.exec(i, f'''if 1:
                import _conduits as C
                for v, p in (('gone-1', 1), ('gone-2', 2), ('gone-3', 3), ('gone-1b', 1)):
                    C.send({int(c)}, v, p, blocking=False)''')
            C.send(c, 'main-b', 2, blocking=False)
            print(C.get_count(c))
            I.destroy(i)
            print(C.get_count(c))
            C.send(c, 'main-c', 1, blocking=False)
            print([C.recv(c) for _ in range(C.get_count(c))])

            # Removed items at the tail: a later send still appends after the kept ones.
            i = I.create()
            C.send(c, 1, 1, blocking=False)
            I.exec(i, f'import _conduits as C\\nC.send({int(c)}, 2, 1, blocking=False)\\nC.send({int(c)}, 3, 1, blocking=False)')
            I.destroy(i)
            C.send(c, 4, 1, blocking=False)
            print([C.recv(c)[0] for _ in range(C.get_count(c))])
            """), [
            "2 (None, 3) (None, 2)", "6", "4",
            "[('main-a', None), (None, 2), (None, 3), ('main-b', None), ('main-c', None)]",
            "[1, 4]"])

    def test_release_twice_counts_once(self):
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I
            c = C.create(3); C.send(c, 1, blocking=False); i = I.create()
            I.exec(i, f'import _conduits as C; C.send({int(c)}, 2, blocking=False)')
            C.release(c, send=True); C.release(c, send=True); f = C.get_info(c)
            print(f.open, f.num_interp_send, f.num_interp_send_released, f.count, C.list_interpreters(c, send=True))
            I.exec(i, f'import _conduits as C; C.release({int(c)}); C.release({int(c)}, send=True)')
            f = C.get_info(c)
            print(f.open, f.closed, f.count)
            """), ["True 1 1 2 [1]", "False True 0"])

    def test_releases_run_with_no_lock_held(self):
        # An exporter's release calls back into the module: after a forced close, after the
        # last ChannelID, after destroy, after a failed send, and for an exiting interpreter.
        self.assertEqual(lines(self, """
            import _conduits as C, _interpreters as I
            d = C.create(1); log = []; C.recv(d, None)
            class Exp:
                def __buffer__(self, f): return memoryview(b'abcd')
                def __release_buffer__(self, v): log.append(C.get_channel_defaults(d))
            c = C.create(3); C.send(c, memoryview(Exp()), blocking=False); C.close(c, force=True)
            c = C.create(3); C.send(c, memoryview(Exp()), blocking=False); del c
            print(log)
            c = C.create(3); C.send(c, memoryview(Exp()), blocking=False); C.destroy(c)
            c = C.create(3); C.send(c, memoryview(Exp()), blocking=False); C.close(c, send=True)
            C.recv(c); print(log, C.list_all())
            i = I.create()
            I.exec(i, f'''if 1:
                import _conduits as C, _interpreters
                class Exp:
                    def __buffer__(self, f): return memoryview(b'xy')
                    def __release_buffer__(self, v): C.get_count({int(d)})
                C.send({int(d)}, memoryview(Exp()), 2, blocking=False)
                C.send({int(d)}, memoryview(Exp()), 1, blocking=False)''')
            print(C.get_count(d)); I.destroy(i); print(C.get_count(d), C.recv(d))
            """), ["[1, 1]", "[1, 1, 1, 1] [(ChannelID(0), 1)]", "2", "1 (None, 2)"])

    def test_exit_frees_what_is_left(self):
        for code in ("import _conduits as C\nc = C.create(3)\nC.send(c, b'x', blocking=False)",
                     "import _conduits as C, _interpreters as I\nc = C.create(2)\n"
                     "i = I.create()\nI.exec(i, f'import _conduits as C; "
                     "C.send({int(c)}, b\"x\", blocking=False)')",
                     "import _conduits as C\nc = C.create(3)\nk = C._channel_id(c)\n"
                     "C.send(c, C._channel_id(c, send=True), blocking=False)\n"
                     "C.close(c, send=True)"):
            with self.subTest(code=code):
                run(self, code)

    def test_registry_restarts_with_the_first_instance(self):
        # Main never imports the module: each interpreter is its only instance.
        self.assertEqual(lines(self, """
            import _interpreters as I, sys
            for _ in range(2):
                i = I.create()
                I.exec(i, '''if 1:
                    import _conduits as C, builtins
                    a, b = C.create(3), C.create(3)
                    builtins.kept = (C._channel_id(b, send=True), [C._channel_id(a)])
                    builtins.kept[1].append(builtins.kept)
                    print(int(a), int(b), flush=True)''')
                I.destroy(i)
            print('_conduits' in sys.modules)
            """), ["0 1", "0 1", "False"])


class ChannelIDTest(unittest.TestCase):
    def test_ids(self):
        self.assertEqual(lines(self, """
            import _conduits as C, operator
            c = C.create(3); s = c.send
            print(repr(s), s.end, repr(s.recv), s.recv.end, c.end, str(s), int(s), operator.index(c))
            print(c == 0, c == -1, c != 1, c == s, s == C._channel_id(0, send=True), c == 0.0,
                  c == 2.0, c == '0', c == 2**70, hash(c) == hash(0), hash(s) == hash(c))
            for call in (lambda: c < 1, lambda: C.ChannelID(0)):
                try: call()
                except TypeError as e: print('TypeError')
            print(C._channel_id(c, send=True, recv=True).end, C._channel_id(s).end,
                  C._channel_id(s, recv=True).end, C._channel_id(s, send=False).end)
            f = C._channel_id(5, force=True); print(repr(f), f.end)
            try: C._channel_id(5)
            except C.ChannelNotFoundError as e: print(e)
            # Objects made for an unknown id count nowhere, also once the id exists.
            made = [C.create(3) for _ in range(5)]; del f
            print(C.get_count(5), len(C.list_all()))
            # Each object counts: the last one gone destroys the channel.
            a = C._channel_id(c); del c, s
            print(C.get_count(a)); b = int(a); del a
            try: C.get_count(b)
            except C.ChannelNotFoundError as e: print(e)
            class Sub(type(made[0])): pass
            print(C.ChannelID.__doc__, type(made[0]).__module__, C.ChannelID.__name__)
            """), [
            "ChannelID(0, send=True) send ChannelID(0, recv=True) recv both 0 0 0",
            "True False True False True True False False False True True",
            "TypeError", "TypeError",
            "both send recv send", "ChannelID(5) both", "channel 5 not found", "0 6", "0",
            "channel 0 not found",
            "A channel ID identifies a channel and may be used as an int. _conduits ChannelID"])


class InterfaceTest(unittest.TestCase):
    def test_module_surface(self):
        self.assertEqual(lines(self, """
            import _conduits as C
            subs = [C.ChannelNotFoundError, C.ChannelClosedError, C.ChannelEmptyError, C.ChannelNotEmptyError]
            print(C.ChannelError.__mro__[1].__name__, all(e.__mro__[1] is C.ChannelError for e in subs),
                  [e.__module__ for e in subs][0])
            c = C.create(2)
            f = C.get_info(c)
            print(tuple(f), f.num_interp_both, f.send_associated, C.ChannelInfo.n_sequence_fields, C.ChannelInfo.n_fields)
            print(C.ChannelInfo.__doc__.splitlines()[0], C.list_all())
            C.send(c, 1, blocking=False); C.recv(c)
            f = C.get_info(c)
            print(f.num_interp_both, f.num_interp_send, f.send_associated, f.recv_associated)
            C.release(c)
            f = C.get_info(c); print(tuple(f))
            print(C.send.__text_signature__, C.send.__doc__.splitlines()[0], C.__doc__.splitlines()[1])
            """), [
            "RuntimeError True _conduits",
            "(True, False, False, 0, 0, 0, 0, 0) 0 False 8 16",
            "ChannelInfo [(ChannelID(0), 2)]",
            "1 0 True True",
            "(False, False, True, 0, 0, 0, 0, 0)",
            "($module, /, cid, obj, unboundop=3, *, blocking=True, timeout=None) "
            "channel_send(cid, obj, *, blocking=True, timeout=None) The 'interpreters' module provides a more convenient interface."])

    def test_bad_input(self):
        # Each row in a fresh process: c is channel 0, s(x) a non-blocking send; the count
        # after the call, when the channel is still there, follows the text.
        rows = [
            ("C.send(c)", "TypeError: channel_send() missing required argument 'obj' (pos 2) 0"),
            ("C.recv(c)", "ChannelEmptyError: channel 0 is empty 0"),
            ("(s(1), C.close(c, recv=True))",
             "ChannelNotEmptyError: channel 0 may not be closed if not empty (try force=True) 1"),
            ("(s(1), C.close(c))",
             "ChannelNotEmptyError: channel 0 may not be closed if not empty (try force=True) 1"),
            ("s([])", "NotShareableError: [] does not support cross-interpreter data 0"),
            ("(C.close(c), s(1))", "ChannelClosedError: channel 0 is closed"),
            ("(C.close(c), C.close(c))", "ChannelClosedError: channel 0 is closed"),
            ("(s(1), C.close(c, send=True), C.close(c, send=True))",
             "ChannelClosedError: channel 0 is closed 1"),
            ("(s(1), C.close(c, send=True), s(2))", "ChannelClosedError: channel 0 is closed 1"),
            ("(C.recv(c, None), C.release(c, send=True), s(1))",
             "ChannelClosedError: channel 0 is already closed 0"),
            ("(s(1), C.release(c, recv=True), C.recv(c))",
             "ChannelClosedError: channel 0 is already closed 1"),
            ("(s(1), C.release(c), C.release(c))", "ChannelClosedError: channel 0 is closed"),
            ("(C.destroy(c), s(1))", "ChannelNotFoundError: channel 0 not found"),
            ("C.destroy(7)", "ChannelNotFoundError: channel 7 not found 0"),
            ("C.send(c, 1, timeout=0.1)", "TimeoutError: timed out 0"),
            ("C.send(c, 1, blocking=False, timeout=1)",
             "ValueError: can't specify a timeout for a non-blocking call 0"),
            ("C.send(c, 1, timeout=-2)", "ValueError: timeout value must be a non-negative number 0"),
            ("C.create(0)", "ValueError: unsupported unboundop 0 0"),
            ("C.create(4)", "ValueError: unsupported unboundop 4 0"),
            ("s(1) or C.send(c, 1, 0)", "ValueError: unsupported unboundop 0 1"),
            ("C.send_buffer(c, 'x', blocking=False)",
             "TypeError: memoryview: a bytes-like object is required, not 'str' 0"),
            ("C.get_count(-1)", "ValueError: channel ID must be a non-negative int, got -1 0"),
            ("C.get_count('x')", "TypeError: channel ID must be an int, got str 0"),
            ("C.get_count(1.0)", "TypeError: channel ID must be an int, got float 0"),
            ("C.get_count(-2**70)", "ValueError: channel ID must be a non-negative int, got "
             "-1180591620717411303424 0"),
            ("C.get_count(2**64)", "OverflowError: int too big to convert 0"),
            ("C._channel_id(c, send=False, recv=False)",
             "ValueError: 'send' and 'recv' cannot both be False 0"),
            ("C._channel_id()", "TypeError: ChannelID.__new__() missing required argument 'id' (pos 1) 0"),
            ("C.get_info()", "TypeError: _get_info() missing required argument 'cid' (pos 1) 0"),
            ("C.list_interpreters(c)",
             "TypeError: channel_list_interpreters() missing required argument 'send' (pos 2) 0"),
            ("C._register_end_types(1, int)", "TypeError: expected a type for 'send' 0"),
            ("C._register_end_types(int, 1)", "TypeError: expected a type for 'recv' 0"),
        ]
        for call, expected in rows:
            with self.subTest(call=call):
                out = run(self, f"""
                    import _conduits as C, time
                    c = C.create(3)
                    s = lambda x: C.send(c, x, blocking=False)
                    start = time.monotonic()
                    try:
                        {call}
                    except Exception as e:
                        took = time.monotonic() - start
                        try: left = f' {{C.get_count(0)}}'
                        except C.ChannelError: left = ''
                        print(f'{{type(e).__name__}}: {{e}}' + left)
                        if isinstance(e, TimeoutError): assert 0.1 <= took < 1, took
                    else:
                        print("no error")
                    """)
                self.assertEqual(out, expected + "\n")


if __name__ == "__main__":
    unittest.main()
