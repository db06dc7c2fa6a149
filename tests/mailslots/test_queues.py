"""_mailslots: queues by id, their items and policies, the error table, and the bad input
each entry point refuses (each case in a fresh process, where the first queue is 1)."""
import unittest

import support
from common import run

support.import_built(unittest.TestCase(), "_mailslots")


class QueueTest(unittest.TestCase):
    def test_first_session(self):
        out = run(self, """
            import _mailslots as M, _interpreters as I
            q = M.create(2, 0, 3); print(q, M.get_maxsize(q), M.is_full(q), M.list_all())
            M.put(q, 1, 0, 3); M.put(q, b'x', 5, 1)
            for f in (lambda: M.put(q, 3, 0, 3), lambda: M.release(q)):
                try: f()
                except M.QueueError as e: print(type(e).__name__, e)
            i = I.create()
            I.exec(i, f'import _mailslots as M\\nr = [M.is_full({q}), M.get({q}), M.get({q})]\\nM.put({q}, repr(r), 0, 3)')
            print(M.get(q)[0])
            M.destroy(q)
            """)
        self.assertEqual(out.splitlines(), [
            "1 2 False [(1, 0, 3)]", "QueueFull queue 1 is full", "QueueError queue 1 never bound",
            "[True, (1, 0, None), (b'x', 5, None)]"])

    def test_bad_input(self):
        rows = [
            ("M.create(0, 0, 4)", "ValueError: unsupported unboundop 4"),
            ("M.create(0, 0, 0)", "ValueError: unsupported unboundop 0"),
            ("M.put(q, 1, 0, -1)", "ValueError: unsupported unboundop -1"),
            ("M.get_count(-1)", "ValueError: queue ID must be a non-negative int, got -1"),
            ("M.get_count(-2**70)",
             "ValueError: queue ID must be a non-negative int, got -1180591620717411303424"),
            ("M.get_count(2**63)", "OverflowError: max queue ID is 9223372036854775807, "
             "got 9223372036854775808"),
            ("M.get_count('x')", "TypeError: queue ID must be an int, got str"),
            ("M.get(1.0)", "TypeError: queue ID must be an int, got float"),
            ("M.destroy(99)", "QueueNotFoundError: queue 99 not found"),
            ("M.put(q, [], 0, 3)", "NotShareableError: [] does not support cross-interpreter data"),
            ("M._register_heap_types(Q.Queue, 1, Q.QueueFull)",
             "TypeError: expected an exception type for 'emptyerror'"),
            ("M._register_heap_types(1, Q.QueueEmpty, Q.QueueFull)",
             "TypeError: expected a type for 'queuetype'"),
            ("M._register_heap_types(Q.Queue, Q.QueueEmpty, int)",
             "TypeError: expected an exception type for 'fullerror'"),
            ("(M.destroy(q), M.put(q, 1, 0, 3))", "QueueNotFoundError: queue 1 not found"),
            ("Q.Queue(q).get(timeout=0.05)", "QueueEmpty: queue 1 is empty"),
            ("M.get(q)", "QueueEmpty: queue 1 is empty"),
            ("(M.put(q, 1, 0, 3), M.put(q, 2, 0, 3), Q.Queue(q).put(3, timeout=0.05))",
             "QueueFull: queue 1 is full"),
            ("(M.bind(q), M.release(q), M.get_count(q))", "QueueNotFoundError: queue 1 not found"),
            ("Q.Queue('1')", "TypeError: queue ID must be an int, got str"),
            ("Q.Queue(7)", "QueueNotFoundError: queue 7 not found"),
        ]
        for call, expected in rows:
            with self.subTest(call=call):
                out = run(self, f"""
                    import _mailslots as M, interpreters.queues as Q
                    q = M.create(2, 0, 3)
                    try:
                        {call}
                    except Exception as e:
                        print(type(e).__name__ + ":", e)
                    else:
                        print("no error")
                    if M.list_all(): M.destroy(q)
                    """)
                self.assertEqual(out, expected + "\n")

    def test_items_counts_and_defaults(self):
        out = run(self, """
            import _mailslots as M
            q = M.create(0, 7, 2)
            print(M.get_maxsize(q), M.is_full(q), M.get_queue_defaults(q))
            for k in range(100):
                M.put(q, (k, str(k), b'b' * k, None, 1.5), k % 4, 1 + k % 3)
            print(M.get_count(q), M.is_full(q))
            ok = all(M.get(q) == ((k, str(k), b'b' * k, None, 1.5), k % 4, None)
                     for k in range(100))
            print(ok, M.get_count(q))
            M.put(q, None, 0, 1); print(M.get(q))
            p = M.create(1, 0, 3); M.bind(p); print(M.list_all())
            M.put(p, 1, 0, 3); print(M.is_full(p)); M.release(p); print(M.list_all())
            M.put(q, 'left', 0, 1); M.destroy(q); print(M.list_all())
            """)
        self.assertEqual(out.splitlines(), [
            "0 False (7, 2)", "100 False", "True 0", "(None, 0, None)",
            "[(2, 0, 3), (1, 7, 2)]", "True", "[(1, 7, 2)]", "[]"])

    def test_exit_policies(self):
        # An interpreter's items under policy 1 vanish when it goes; under 2 and 3 they stay
        # in their place without data; items of other interpreters are untouched.
        out = run(self, """
            import _mailslots as M, _interpreters as I
            q = M.create(0, 0, 3)
            M.put(q, 'main-a', 0, 1)
            i = I.create()
            I.exec(i, f'''if 1:
                import _mailslots as M
                M.put({q}, 'gone-1', 1, 1); M.put({q}, 'gone-2', 2, 2)
                M.put({q}, 'gone-3', 3, 3); M.put({q}, 'gone-1b', 4, 1)''')
            M.put(q, 'main-b', 5, 2)
            print(M.get_count(q))
            I.destroy(i)
            print(M.get_count(q))
            M.put(q, 'main-c', 6, 1)
            print([M.get(q) for _ in range(M.get_count(q))])
            M.destroy(q)
            """)
        self.assertEqual(out.splitlines(), [
            "6", "4", "[('main-a', 0, None), (None, 2, 2), (None, 3, 3), ('main-b', 5, None), "
            "('main-c', 6, None)]"])

    def test_removed_last_item_keeps_appends_in_order(self):
        out = run(self, """
            import _mailslots as M, _interpreters as I
            q = M.create(0, 0, 1)
            M.put(q, 1, 0, 1)
            i = I.create()
            I.exec(i, f'import _mailslots as M\\nM.put({q}, 2, 0, 1)\\nM.put({q}, 3, 0, 1)')
            I.destroy(i)
            M.put(q, 4, 0, 1)
            print([M.get(q)[0] for _ in range(M.get_count(q))])
            M.destroy(q)
            """)
        self.assertEqual(out, "[1, 4]\n")

    def test_gets_from_an_idle_owner_cost_the_same_at_any_backlog(self):
        # The interpreter that put the items is idle: each get hands the release of a str back
        # to it, and past its pending-call queue the releases wait, parked for it alone.
        out = run(self, """
            import _mailslots as M, _interpreters as I, time
            def per_get(n):
                q = M.create(0, 0, 1)
                i = I.create()
                I.exec(i, f'import _mailslots as M\\nfor k in range({n}): M.put({q}, "s%d" % k, 0, 1)')
                t0 = time.thread_time()
                got = [M.get(q)[0] for _ in range(n)]
                cost = (time.thread_time() - t0) / n
                assert got == ["s%d" % k for k in range(n)]
                assert I.exec(i, 'pass') is None  # the owner runs what waits for it
                I.destroy(i)
                M.destroy(q)
                return cost
            small = min(per_get(2000) for _ in range(3))
            large = min(per_get(40000) for _ in range(3))
            print(large < 4 * small, round(large / small, 1))
            """, timeout=60)
        self.assertTrue(out.startswith("True "), out)

    def test_package(self):
        out = run(self, """
            import _mailslots as M, interpreters as P, interpreters.queues as Q
            q = Q.create(3)
            print(repr(q), q.id, q.maxsize, q.qsize(), q.empty(), q.full(), q == Q.Queue(q.id),
                  hash(q) == hash(q.id), type(q._id) is int, Q.Queue.__slots__)
            print(issubclass(Q.QueueEmpty, M.QueueError), issubclass(Q.QueueFull, M.QueueError),
                  Q.QueueNotFoundError is M.QueueNotFoundError)
            q.put(1); q.put_nowait(b'2'); q.put(None, unbounditems=P.UNBOUND_REMOVE)
            print(q.full(), q.qsize(), q.get(), q.get_nowait(), q.get(timeout=1), q.empty())
            print(M.get_queue_defaults(q.id), Q.create(unbounditems=P.UNBOUND_RAISE).id)
            for call in (q.get_nowait, lambda: q.get(timeout=-1), lambda: Q.create(0, unbounditems=9)):
                try: call()
                except Exception as e: print(type(e).__name__, e)
            r = Q.Queue(q.id); del q, r
            print(M.list_all())
            """)
        self.assertEqual(out.splitlines(), [
            "Queue(id=1) 1 3 0 True False True True True ('_id', '__weakref__')",
            "True True True",
            "True 3 1 b'2' None True",
            "(0, 3) 2",
            "QueueEmpty queue 1 is empty", "ValueError timeout value must be non-negative",
            "ValueError unsupported unboundop 9",
            "[]"])

    def test_sender_gone_in_the_package(self):
        out = run(self, """
            import _interpreters as I, interpreters as P, interpreters.queues as Q
            q = Q.create()
            i = I.create()
            I.exec(i, f'''if 1:
                import interpreters.queues as Q, interpreters as P
                q = Q.Queue({q.id})
                q.put(1, unbounditems=P.UNBOUND_RAISE); q.put(2); q.put(3, unbounditems=P.UNBOUND_REMOVE)''')
            I.destroy(i)
            print(q.qsize())
            try: q.get()
            except P.SenderGoneError as e: print('raised', type(e).__mro__[1].__name__)
            print(q.get() is P.SENDER_GONE, q.empty())
            """)
        self.assertEqual(out.splitlines(), ["2", "raised RuntimeError", "True True"])


if __name__ == "__main__":
    unittest.main()
