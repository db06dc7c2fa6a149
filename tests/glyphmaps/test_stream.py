"""Stream readers and writers over recording streams: sizes, pending bytes, line splitting,
stream results of the wrong type, write, writelines and reset."""
import codecs
import unittest

import common

glyphcodecs = common.registered()
import _glyphshift  # noqa: E402

INFO = codecs.lookup("big5")
Reader, Writer = INFO.streamreader, INFO.streamwriter


class ReaderTest(unittest.TestCase):
    def test_sized_read_completes_a_character(self):
        s = common.Recorder(b"\xa4\x40")
        r = Reader(s)
        self.assertEqual(r.read(1), "\u4e00")
        self.assertEqual(s.calls, [("read", 1), ("read", 1)])
        s = common.Recorder(b"\xa4\x40a")
        self.assertEqual(Reader(s).read(0), "")
        self.assertEqual(s.calls, [])

    def test_reads(self):
        cases = [  # data, method, args, results of successive calls
            (b"a\xa4\x40b", "read", (), ["a\u4e00b", ""]),
            (b"a\xa4\x40b", "read", (2,), ["a", "\u4e00b", ""]),
            (b"a\xa4\x40b", "read", (-5,), ["a\u4e00b"]),
            (b"x\xa4\x40\ny\n", "readline", (), ["x\u4e00\n", "y\n", ""]),
            (b"x\xa4\x40\ny\n", "readline", (3,), ["x\u4e00", "\n", "y\n"]),
        ]
        for data, method, args, results in cases:
            with self.subTest(data=data, method=method, args=args):
                r = Reader(common.Recorder(data))
                self.assertEqual([getattr(r, method)(*args) for _ in results], results)

    def test_readlines_keeps_line_ends(self):
        r = Reader(common.Recorder(b"a\r\nb\nc\x0bd\xa4\x40\x1ce"))
        self.assertEqual(r.readlines(), ["a\r\n", "b\n", "c\x0b", "d\u4e00\x1c", "e"])
        self.assertEqual(Reader(common.Recorder(b"a\nb")).readlines(None), ["a\n", "b"])

    def test_failures(self):
        class Returns:
            def __init__(self, value):
                self.value = value

            def read(self, *args):
                return self.value
        cases = [
            (lambda: Reader(common.Recorder(b"\xa4")).read(), UnicodeDecodeError,
             "incomplete multibyte sequence"),
            (lambda: Reader(Returns("x")).read(), TypeError,
             r"^stream function returned a non-bytes object \(str\)$"),
            (lambda: Reader(Returns(bytearray(b"x"))).read(), TypeError,
             r"\(bytearray\)$"),
            (lambda: Reader(Returns(b"")).read("x"), TypeError, "^arg 1 must be an integer$"),
            (lambda: Reader(Returns(b"")).read(1.0), TypeError, "^arg 1 must be an integer$"),
            (lambda: Reader(Returns(b"")).read(1, 2), TypeError,
             "^read expected at most 1 argument, got 2$"),
            (lambda: Reader(Returns(b"")).readline(1, 2), TypeError,
             "^readline expected at most 1 argument, got 2$"),
            (lambda: Reader(Returns(b"")).readlines(1, 2), TypeError,
             "^readlines expected at most 1 argument, got 2$"),
            (lambda: Reader(Returns(b"")).read(2**64), OverflowError, ""),
            (lambda: Reader(object()).read(), AttributeError, "read"),
        ]
        for call, exc, text in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(exc, text):
                    call()

    def test_pending_and_reset(self):
        r = Reader(common.Recorder(b"a\xa4"), "replace")
        self.assertEqual(r.read(2), "a")   # the lead byte waits
        self.assertEqual(r.read(1), "\ufffd")  # end of stream: incomplete
        r = Reader(common.Recorder(b"\xa4\xa4"))
        r.read(1)
        r.reset()
        self.assertEqual(r.read(1), "")  # the second lead byte, alone, after reset
        self.assertIsInstance(r.stream, common.Recorder)
        with self.assertRaises(AttributeError):
            r.stream = None

    def test_a_large_chunk_is_decoded_whole(self):
        data = b"\xa4\x40" * (32 << 20)
        self.assertEqual(Reader(common.Recorder(data)).read(), "\u4e00" * (32 << 20))


class WriterTest(unittest.TestCase):
    def test_write(self):
        s = common.Recorder()
        w = Writer(s)
        w.write("a\u4e00")
        w.write("")
        w.write(12)
        self.assertEqual(s.written, [b"a\xa4\x40", b"", b"12"])
        with self.assertRaises(UnicodeEncodeError):
            w.write("\u20ac")
        self.assertEqual(Writer(s, "replace").write("\u20ac"), None)
        self.assertEqual(s.written[-1], b"?")

    def test_writelines(self):
        s = common.Recorder()
        w = Writer(s)
        w.writelines(["a", "b"])
        self.assertEqual(s.calls, [("write", b"a"), ("write", b"b")])
        with self.assertRaisesRegex(TypeError, "^arg must be a sequence object$"):
            w.writelines(1)

        class Growing(list):
            def __getitem__(self, i):
                if len(self) < 4:
                    self.append("z")
                return list.__getitem__(self, i)
        s.written.clear()
        w.writelines(Growing(["x"]))
        self.assertEqual(s.written, [b"x", b"z", b"z", b"z"])

        class Broken:
            def __len__(self):
                return 2

            def __getitem__(self, i):
                raise KeyError(i)
        with self.assertRaises(KeyError):
            w.writelines(Broken())

    def test_reset(self):
        s = common.Recorder()
        w = Writer(s)
        w.reset()
        self.assertEqual(s.calls, [])  # nothing pending: nothing written
        with self.assertRaisesRegex(TypeError, r"^reset\(\) takes no arguments$"):
            w.reset(1)

    def test_failures_pass_through(self):
        class Failing:
            def write(self, data):
                raise OSError("disk full")
        with self.assertRaisesRegex(OSError, "disk full"):
            Writer(Failing()).write("a")
        for base in (_glyphshift.MultibyteStreamReader, _glyphshift.MultibyteStreamWriter):
            with self.subTest(base=base.__name__):
                with self.assertRaisesRegex(TypeError, "^codec is unexpected type$"):
                    type("Bad", (base,), {"codec": "big5"})(common.Recorder())
                with self.assertRaises(TypeError):
                    type("Ok", (base,), {"codec": INFO.incrementalencoder.codec})()

    def test_no_leaks(self):
        def work():
            s = common.Recorder(b"a\xa4\x40\nb")
            r = Reader(s, "replace")
            r.readline()
            r.read(1)
            r.readlines()
            w = Writer(s)
            w.writelines(["a", "\u4e00"])
            try:
                w.write("\u20ac")
            except UnicodeEncodeError:
                pass
        self.assertLess(common.allocation_growth(work, rounds=500), 20)


if __name__ == "__main__":
    unittest.main()
