"""Memory views crossing interpreters: the same memory on both sides, PEP 3118 answers from
the receiving side's exporter, and the export handed back to its interpreter in every case."""
import time
import unittest

import support
from common import run

I = support.import_built(unittest.TestCase(), "_interpreters")

# (A format without a shape is left out: memoryview refuses it, other exporters answer it.)
FLAGS = {"SIMPLE": 0, "WRITABLE": 1, "ND": 8, "STRIDES": 0x18,
         "C_CONTIGUOUS": 0x38, "F_CONTIGUOUS": 0x58, "ANY_CONTIGUOUS": 0x98, "INDIRECT": 0x118,
         "CONTIG_RO": 0x8, "STRIDED": 0x19, "RECORDS_RO": 0x1c, "FULL_RO": 0x11c, "FULL": 0x11d}

# Each source is evaluated in both interpreters: the sender's own memoryview is the oracle of
# what the receiving side's exporter must answer.
SOURCES = ["memoryview(b'abcdef')", "memoryview(b'abcdef')[::2]", "memoryview(bytearray(8))",
           "memoryview(bytearray(range(12))).cast('B', (3, 4))",
           "memoryview(bytearray(range(12)))[::-3]", "memoryview(b'abc')[::-1]",
           "memoryview(bytearray(16)).cast('i')", "memoryview(b'')"]

PROBE = """
def probe(m, flags):
    try:
        v = m.__buffer__(flags)
    except BufferError:
        return "refused"
    return (v.format, v.itemsize, v.ndim, v.shape, v.strides, v.readonly, v.tobytes(),
            v.c_contiguous, v.f_contiguous)
"""


def until(predicate, timeout=1.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def resizable(ba):
    try:
        ba.append(0)
    except BufferError:
        return False
    del ba[-1]
    return True


class BufferViewTest(unittest.TestCase):
    def setUp(self):
        self.i = I.create()
        self.addCleanup(I.destroy, self.i)
        I.exec(self.i, "import _interpreters")

    def test_requests_answered_like_the_sender(self):
        ns = {}
        exec(PROBE, ns)
        I.exec(self.i, PROBE)
        for src in SOURCES:
            for name, flags in FLAGS.items():
                with self.subTest(src=src, flags=name):
                    mine = ns["probe"](eval(src), flags)
                    s = I.exec(self.i, "raise Exception(repr(probe(m.obj, f)))",
                               shared={"m": eval(src), "f": flags})
                    self.assertEqual(s.msg, repr(mine))

    def test_refusal_texts(self):
        code = ("r = []\nfor f in (1, 0, 0x11c):\n    try: r.append(m.obj.__buffer__(f).tobytes())\n"
                "    except BufferError as e: r.append(str(e))\nraise Exception(r)")
        s = I.exec(self.i, code, shared={"m": memoryview(b"abcdef")[::2]})
        self.assertEqual(s.msg, "['buffer is not writable', 'buffer is not C-contiguous', b'ace']")
        table = {0x58: "buffer is not Fortran contiguous", 0x98: "buffer is not contiguous",
                 0x38: "buffer is not C-contiguous", 0x8: "buffer is not C-contiguous",
                 0x9: "buffer is not writable"}
        for flags, text in table.items():
            with self.subTest(flags=flags):
                s = I.exec(self.i, "m.obj.__buffer__(f)",
                           shared={"m": memoryview(b"abcdef")[::-2], "f": flags})
                self.assertEqual((s.type.__name__, s.msg), ("BufferError", text))

    def test_same_memory_and_export_lifetime(self):
        ba = bytearray(b"abcd")
        I.exec(self.i, "m[0] = 65\nkeep = m\nsecond = memoryview(m.obj)\ndel m",
               shared={"m": memoryview(ba)})
        self.assertEqual(ba, b"Abcd")
        ba[1] = 66
        s = I.exec(self.i, "raise Exception(bytes(second))")
        self.assertEqual(s.msg, "b'ABcd'")
        self.assertFalse(resizable(ba))
        I.exec(self.i, "del keep")
        self.assertFalse(resizable(ba))  # the second view still exports from the buffer view
        I.exec(self.i, "del second")
        self.assertTrue(until(lambda: resizable(ba)))
        # the other order, with explicit releases
        I.exec(self.i, "a = m\nb = memoryview(a.obj)\nb.release()\ndel m",
               shared={"m": memoryview(ba)})
        self.assertFalse(resizable(ba))
        I.exec(self.i, "a.release(); del a")
        self.assertTrue(until(lambda: resizable(ba)))
        s = I.exec(self.i, "n = m\ndel m\nraise Exception(type(n.obj).__name__)",
                   shared={"m": memoryview(ba)})
        self.assertEqual(s.msg, "CrossInterpreterBufferView")
        self.assertFalse(resizable(ba))
        I.exec(self.i, "del n")
        self.assertTrue(until(lambda: resizable(ba)))

    def test_receiver_without_the_module(self):
        out = run(self, """
            import _interpreters as I
            ba = bytearray(4); i = I.create()
            try:
                I.exec(i, 'pass', shared={'m': memoryview(ba)})
            except I.InterpreterError as e:
                print(type(e).__name__, e, '|', e.__context__)
            ba.append(0); print(len(ba))
            """)
        self.assertEqual(out.splitlines(), [
            "InterpreterError failed to apply namespace to __main__ | "
            "RuntimeError: _interpreters module not imported yet", "5"])

    def test_more_releases_than_the_pending_queue_holds(self):
        out = run(self, """
            import _interpreters as I, time
            ba = bytearray(4); i = I.create(); I.exec(i, 'import _interpreters')
            I.exec(i, 'pass', shared={f'm{k}': memoryview(ba) for k in range(1000)})
            I.exec(i, 'for k in range(1000): del globals()[f"m{k}"]')
            deadline = time.monotonic() + 1
            while True:
                try:
                    ba.append(0); break
                except BufferError:
                    if time.monotonic() > deadline: raise
                    time.sleep(0.001)
            print(len(ba))
            """)
        self.assertEqual(out, "5\n")

    def test_exporter_destroyed_before_the_receiver(self):
        # i exports to j; i goes while j still holds the view; j then drops it.  The export
        # cannot be released in a gone interpreter: only the raw record is freed.
        exporter, j = I.create(), self.i
        I.exec(exporter, "b = bytearray(b'xyz'); import _interpreters as I\n"
                         f"I.exec({j}, 'keep = m; del m', shared={{'m': memoryview(b)}})")
        s = I.exec(j, "raise Exception(bytes(keep))")
        self.assertEqual(s.msg, "b'xyz'")
        I.destroy(exporter)
        self.assertIsNone(I.exec(j, "del keep; import gc; gc.collect()"))
        self.assertIsNone(I.exec(j, "assert _interpreters.list_all()[-1][0] == %d" % j))


if __name__ == "__main__":
    unittest.main()
