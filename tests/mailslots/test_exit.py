"""What is left at exit: the last module instance reports and destroys the queues still
registered, releasing their items once no lock is held (an item may be a queue object whose
release needs the registry again)."""
import unittest

import support
from common import run

support.import_built(unittest.TestCase(), "_mailslots")


class ExitTest(unittest.TestCase):
    def test_notices_and_a_queue_inside_a_queue(self):
        out = run(self, "import _mailslots as M, interpreters.queues as Q; "
                        "a = M.create(0, 0, 3); b = M.create(0, 0, 3); M.put(a, Q.Queue(b), 0, 3)",
                  stderr="queue 2 still exists\nqueue 1 still exists\nqueue 1 still holds 1 items\n")
        self.assertEqual(out, "")

    def test_exit_tables(self):
        table = [
            ("nothing left", "import _mailslots as M\nq = M.create(0, 0, 3); M.destroy(q)", ""),
            ("a bound queue released by its object",
             "import interpreters.queues as Q\nq = Q.create(); q.put(1)", ""),
            ("empty queue", "import _mailslots as M\nM.create(0, 0, 3)",
             "queue 1 still exists\n"),
            ("items of every kind",
             "import _mailslots as M, _interpreters\nq = M.create(0, 0, 1)\n"
             "for x in (1, 'a', b'b', (1, 2), memoryview(b'm'), None): M.put(q, x, 0, 1)",
             "queue 1 still exists\nqueue 1 still holds 6 items\n"),
            ("queues carrying each other",
             "import _mailslots as M, interpreters.queues as Q\n"
             "a, b = M.create(0, 0, 3), M.create(0, 0, 3)\n"
             "M.put(a, Q.Queue(b), 0, 3); M.put(b, Q.Queue(a), 0, 3)",
             "queue 2 still exists\nqueue 2 still holds 1 items\nqueue 1 still exists\n"
             "queue 1 still holds 1 items\n"),
            ("a subinterpreter's items at the main exit",
             "import _mailslots as M, _interpreters as I\nq = M.create(0, 0, 2)\n"
             "i = I.create()\nI.exec(i, f'import _mailslots as M\\nM.put({q}, b\"x\", 0, 2)')",
             "queue 1 still exists\nqueue 1 still holds 1 items\n"),
        ]
        for name, code, stderr in table:
            with self.subTest(name):
                run(self, code, stderr=stderr)

    def test_interpreter_exit_with_queue_items_of_every_policy(self):
        # The exiting interpreter's items are released once its hook has dropped the locks:
        # queue objects among them release their queues (one destroyed on the way).
        out = run(self, """
            import _mailslots as M, _interpreters as I, interpreters.queues as Q
            keep = Q.create()
            i = I.create()
            I.exec(i, f'''if 1:
                import interpreters.queues as Q
                k = Q.Queue({keep.id}); own = Q.create()
                for op in (1, 2, 3):
                    k.put(Q.Queue({keep.id}), unbounditems=op)
                    k.put(own, unbounditems=op)''')
            print(keep.qsize(), sorted(q for q, _, _ in M.list_all()))
            I.destroy(i)
            print(keep.qsize(), [M.get(keep.id) for _ in range(4)], M.list_all())
            """)
        self.assertEqual(out.splitlines(), [
            "6 [1, 2]", "4 [(None, 0, 2), (None, 0, 2), (None, 0, 3), (None, 0, 3)] [(1, 0, 3)]"])


if __name__ == "__main__":
    unittest.main()
