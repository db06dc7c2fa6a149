"""An interpreter's exit: whichever of the three modules it imported, and in whatever order,
the items it put on queues and sent on channels follow their policies once it is gone."""
import unittest

import support
from common import run

support.import_built(unittest.TestCase(), "_interpreters")

# The sender imports the modules in `order`, then puts and sends K items of its own under each
# policy; the main interpreter looks at what is left once the sender is destroyed.
EXIT = """
import _conduits as C, _interpreters as I, _mailslots as M
K = 50
ORDERS = [
    ("_interpreters", "_conduits", "_mailslots"),
    ("_mailslots", "_conduits", "_interpreters"),
    ("_conduits", "_mailslots"),
    ("_mailslots", "_conduits"),
    ("interpreters.queues", "interpreters.channels"),
    ("interpreters.channels", "interpreters.queues"),
]
SENDER = '''if 1:
    import importlib
    for name in order:
        importlib.import_module(name)
    import _conduits as C, _mailslots as M
    for op in (1, 2, 3):
        for k in range(K):
            M.put(qids[op - 1], f"q{op}-{k}", 0, op)
            C.send(cids[op - 1], (op, k, b"x" * k), op, blocking=False)
'''
for order in ORDERS:
    qids = [M.create(0, 0, op) for op in (1, 2, 3)]
    chans = [C.create(op) for op in (1, 2, 3)]
    for c in chans:
        C.recv(c, None)  # bound here too, so that the channels stay open
    i = I.create()
    r = I.exec(i, SENDER, shared={"order": order, "K": K, "qids": tuple(qids),
                                  "cids": tuple(int(c) for c in chans)})
    assert r is None, r.formatted
    I.destroy(i)
    queues = [[M.get(q) for _ in range(M.get_count(q))] for q in qids]
    channels = [[C.recv(c) for _ in range(C.get_count(c))] for c in chans]
    print(order, queues == [[], [(None, 0, 2)] * K, [(None, 0, 3)] * K],
          channels == [[], [(None, 2)] * K, [(None, 3)] * K])
    for q in qids:
        M.destroy(q)
    for c in chans:
        C.destroy(c)
print(M.list_all(), C.list_all())
"""


class ExitTest(unittest.TestCase):
    def test_every_module_cleans_up_in_any_import_order(self):
        lines = run(self, EXIT).splitlines()
        self.assertEqual(len(lines), 7, lines)
        for line in lines[:-1]:
            with self.subTest(line.split(")")[0] + ")"):
                self.assertTrue(line.endswith(") True True"), line)
        self.assertEqual(lines[-1], "[] []")


if __name__ == "__main__":
    unittest.main()
