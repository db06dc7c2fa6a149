"""Queue objects crossing interpreters, bound while in transit; registry locks and queue
destruction while other operations are in flight (each case in a fresh process with a
time limit, so that a deadlock fails instead of hanging)."""
import unittest

import support
from common import run

support.import_built(unittest.TestCase(), "_mailslots")


class SharingTest(unittest.TestCase):
    def test_queue_inside_a_queue_from_a_destroyed_interpreter(self):
        # The carried Queue's record binds `inner`; when its interpreter goes the record is
        # released (policy 3 keeps the item), which releases `inner` again, under no lock.
        out = run(self, """
            import _mailslots as M, _interpreters as I, interpreters.queues as Q
            carrier, inner = Q.create(), Q.create(); i = I.create()
            I.exec(i, f'import interpreters.queues as Q\\nQ.Queue({carrier.id}).put_nowait(Q.Queue({inner.id}))')
            I.destroy(i); print(M.get(carrier.id), M.get_count(inner.id))
            """)
        self.assertEqual(out, "(None, 0, 3) 0\n")

    def test_queue_crosses_and_comes_back(self):
        out = run(self, """
            import _mailslots as M, _interpreters as I, interpreters.queues as Q
            carrier, inner = Q.create(), Q.create(); i = I.create()
            carrier.put(inner)
            I.exec(i, f'''if 1:
                import interpreters.queues as Q
                c = Q.Queue({carrier.id})
                got = c.get()
                got.put(('seen', got.id))
                c.put(got, unbounditems=1)''')
            back = carrier.get()
            print(back == inner, back is inner, inner.get(), M.list_all())
            I.destroy(i)
            del back, inner
            print(M.list_all())
            """)
        self.assertEqual(out.splitlines(), [
            "True False ('seen', 2) [(2, 0, 3), (1, 0, 3)]", "[(1, 0, 3)]"])

    def test_removed_item_holding_a_queue(self):
        out = run(self, """
            import _mailslots as M, _interpreters as I, interpreters.queues as Q
            carrier = Q.create(); i = I.create()
            I.exec(i, f'''if 1:
                import interpreters.queues as Q
                inner = Q.create()
                Q.Queue({carrier.id}).put(inner, unbounditems=1)''')
            print(M.list_all())
            I.destroy(i)
            print(M.list_all(), carrier.qsize())
            """)
        self.assertEqual(out.splitlines(), ["[(2, 0, 3), (1, 0, 3)]", "[(1, 0, 3)] 0"])

    def test_shared_queue_to_an_interpreter_without_the_module(self):
        out = run(self, """
            import _mailslots as M, _interpreters as I, interpreters.queues as Q
            q = Q.create(); i = I.create()
            try:
                I.exec(i, 'pass', shared={'q': q})
            except I.InterpreterError as e:
                print(type(e).__name__, e, '|', e.__context__)
            del q
            print(M.list_all())
            """)
        self.assertEqual(out.splitlines(), [
            "InterpreterError failed to apply namespace to __main__ | "
            "RuntimeError: _mailslots module not imported yet", "[]"])

    def test_destroy_while_a_put_is_in_flight(self):
        # The put runs Python code (the slow _id) while another thread destroys the queue: the
        # put then finds the queue gone, and the destroyer never waits on the slow code.
        out = run(self, """
            import _mailslots as M, interpreters.queues as Q, threading, time
            q = M.create(0, 0, 3)
            class W:
                def __init__(self, qid): self.qid = qid
                @property
                def _id(self):
                    time.sleep(0.2)
                    return self.qid
            M._register_heap_types(W, Q.QueueEmpty, Q.QueueFull)
            res = []
            def put():
                try: M.put(q, W(q), 0, 3)
                except Exception as e: res.append(f"{type(e).__name__} {e}")
            t = threading.Thread(target=put); t.start(); time.sleep(0.05)
            M.destroy(q); t.join()
            print(res, M.list_all())
            """)
        self.assertEqual(out, "['QueueNotFoundError queue 1 not found'] []\n")

    def test_view_export_ends_in_an_interpreter_without_the_interpreters_module(self):
        # The interpreter that shares the view never imports _interpreters; once the receiver
        # drops the view, the export ends there and its bytearray may grow again.
        out = run(self, """
            import _interpreters as I, _mailslots as M
            q = M.create(0, 0, 3)
            i = I.create()
            I.exec(i, f'import _mailslots as M, sys\\nb = bytearray(4)\\nM.put({q}, memoryview(b), 0, 3)')
            m = M.get(q)[0]; m[0] = 7; del m
            I.exec(i, f'''if 1:
                import time
                for _ in range(2000):
                    try:
                        b.extend(b"x"); break
                    except BufferError:
                        time.sleep(0.001)
                M.put({q}, (bytes(b), "_interpreters" in sys.modules), 0, 3)''')
            print(M.get(q)[0])
            I.destroy(i); M.destroy(q)
            """)
        self.assertEqual(out, "(b'\\x07\\x00\\x00\\x00x', False)\n")

    def test_queue_destroyed_by_the_putting_thread(self):
        # The object's _id, run while the put makes its data, ends queue 1 on the same thread
        # and names queue 2: the put reports queue 1 gone (no wait for itself) and gives back
        # the bind its record took on queue 2, so that queue 2 goes with its last own bind.
        for ends in ("M.destroy(q)", "handles.clear()"):
            with self.subTest(ends=ends):
                out = run(self, f"""
                    import _mailslots as M, interpreters.queues as Q
                    q, r = M.create(0, 0, 3), M.create(0, 0, 3)
                    handles = [Q.Queue(q)]
                    class W:
                        @property
                        def _id(self):
                            {ends}
                            return r
                    M._register_heap_types(W, Q.QueueEmpty, Q.QueueFull)
                    M.bind(r)
                    try: M.put(q, W(), 0, 3)
                    except M.QueueError as e: print(type(e).__name__, e)
                    print(M.list_all()); M.release(r); print(M.list_all())
                    """)
                self.assertEqual(out, "QueueNotFoundError queue 1 not found\n[(2, 0, 3)]\n[]\n")

    def test_capi_interpreters_share_queues(self):
        # main (the C program) never imports _mailslots; the first interpreter makes the
        # queues (ids from 1), both use them at once.
        out = support.run_subinterpreters("""
import _mailslots as M, interpreters.queues as Q, time
if interp_index == 0:
    a, b, c = Q.create(), Q.create(), Q.create()
    assert (a.id, b.id, c.id) == (1, 2, 3), (a.id, b.id, c.id)
    a.put(b)
    a.put(c)
    for k in range(200):
        b.put(('ping', k))
    assert c.get(timeout=10) == 'done'
    b.put('ack')
    # An item whose sender is gone is unbound, so stay until the other side has taken it.
    deadline = time.monotonic() + 10
    while b.qsize():
        assert time.monotonic() < deadline
        time.sleep(0.001)
    print('zero', a.qsize(), sorted(x[0] for x in M.list_all()))
else:
    deadline = time.monotonic() + 10
    while not M.list_all():
        assert time.monotonic() < deadline
        time.sleep(0.001)
    a = Q.Queue(1)
    b, c = a.get(timeout=10), a.get(timeout=10)
    got = [b.get(timeout=10) for _ in range(200)]
    assert got == [('ping', k) for k in range(200)], got[:3]
    c.put('done')
    assert b.get(timeout=10) == 'ack'
    print('one', b.id, c.id)
""", threads=2)
        self.assertEqual(sorted(out.splitlines()), ["one 2 3", "zero 0 [1, 2, 3]"])


if __name__ == "__main__":
    unittest.main()
