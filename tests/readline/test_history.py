"""The history list and history files, checked against what the library's own C API reads back
and writes, and wc -l / cat over the files."""
import errno
import os
import unittest

import support
import common

readline = support.import_built(unittest.TestCase(), "readline")


def entries():
    return [readline.get_history_item(i)
            for i in range(1, readline.get_current_history_length() + 1)]


class HistoryCase(unittest.TestCase):
    def setUp(self):
        readline.clear_history()
        readline.set_history_length(-1)
        self.addCleanup(readline.clear_history)
        self.addCleanup(readline.set_history_length, -1)


class ListTest(HistoryCase):
    def test_one_based_items_and_zero_based_positions(self):
        readline.add_history("a")
        readline.add_history("b")
        self.assertEqual([readline.get_history_item(i) for i in (1, 2, 0, 3, -1)],
                         ["a", "b", None, None, None])
        readline.add_history("b")  # no de-duplication here
        self.assertEqual(entries(), ["a", "b", "b"])
        readline.replace_history_item(0, "c")
        readline.remove_history_item(1)
        self.assertEqual(entries(), ["c", "b"])
        readline.remove_history_item(0)
        self.assertEqual(entries(), ["b"])

    def test_text_round_trips_through_the_locale_encoding(self):
        for text in ("é ünïcode", "\udcff raw byte", "tab\there"):
            readline.add_history(text)
        self.assertEqual(entries(), ["é ünïcode", "\udcff raw byte", "tab\there"])

    def test_bad_input(self):
        readline.add_history("a")
        readline.add_history("b")
        cases = [
            (lambda: readline.remove_history_item(-1), ValueError,
             "History index cannot be negative"),
            (lambda: readline.replace_history_item(-1, "x"), ValueError,
             "History index cannot be negative"),
            (lambda: readline.remove_history_item(5), ValueError, "No history item at position 5"),
            (lambda: readline.replace_history_item(5, "x"), ValueError,
             "No history item at position 5"),
            (lambda: readline.replace_history_item(0, b"x"), TypeError,
             "replace_history_item() argument 2 must be str, not bytes"),
            (lambda: readline.append_history_file(-1, "unused"), ValueError,
             "nelements must be positive"),
            (lambda: readline.add_history("a\0b"), ValueError, "embedded null character"),
            (lambda: readline.get_history_item("1"), TypeError, None),
            (lambda: readline.get_history_item(2**31), OverflowError, None),
            (lambda: readline.read_history_file("a\0b"), ValueError, "embedded null byte"),
            (lambda: readline.write_history_file(1, 2), TypeError,
             "write_history_file expected at most 1 argument, got 2"),
            (lambda: readline.append_history_file(), TypeError, None),
        ]
        for call, exc, message in cases:
            with self.subTest(message=message, exc=exc):
                with self.assertRaises(exc) as cm:
                    call()
                if message:
                    self.assertEqual(str(cm.exception), message)
        self.assertEqual(entries(), ["a", "b"])

    def test_settings(self):
        self.assertEqual(readline.get_history_length(), -1)
        readline.set_history_length(7)
        self.assertEqual(readline.get_history_length(), 7)
        readline.set_auto_history(True)
        with self.assertRaises(TypeError):
            readline.set_history_length(None)


class FileTest(HistoryCase):
    def setUp(self):
        super().setUp()
        self.dir = self.enterContext(support.temp_dir())
        self.path = os.path.join(self.dir, "history")

    def wc_l(self):
        return int(support.cli("wc", "-l", self.path, text=True).split()[0])

    def test_written_file_is_what_the_library_reads(self):
        lines = ["first", "é second", "third with spaces"]
        for line in lines:
            readline.add_history(line)
        readline.write_history_file(self.path)
        self.assertEqual(support.cli("cat", self.path, text=True), "".join(l + "\n" for l in lines))
        self.assertEqual(common.library_reads(self.path), lines)

    def test_library_written_file_is_read(self):
        common.library_writes(self.path, "one", "two", "three")
        readline.add_history("already")
        readline.read_history_file(os.fsencode(self.path))  # bytes and str paths alike
        self.assertEqual(entries(), ["already", "one", "two", "three"])

    def test_history_length_truncates_the_file(self):
        for i in range(5):
            readline.add_history(f"line {i}")
        readline.set_history_length(2)
        readline.write_history_file(self.path)
        self.assertEqual(self.wc_l(), 2)
        self.assertEqual(common.library_reads(self.path), ["line 3", "line 4"])
        readline.set_history_length(-1)
        readline.write_history_file(self.path)
        self.assertEqual(self.wc_l(), 5)

    def test_append(self):
        for i in range(4):
            readline.add_history(f"line {i}")
        readline.write_history_file(self.path)
        readline.append_history_file(2, self.path)
        self.assertEqual(common.library_reads(self.path),
                         ["line 0", "line 1", "line 2", "line 3", "line 2", "line 3"])
        # Nothing appended, yet the file is cut to the history length.
        readline.set_history_length(3)
        readline.append_history_file(0, self.path)
        self.assertEqual(common.library_reads(self.path), ["line 3", "line 2", "line 3"])

    def test_failures_raise_with_the_library_errno(self):
        missing = os.path.join(self.dir, "missing")
        with self.assertRaises(OSError) as cm:
            readline.read_history_file(missing)
        self.assertEqual(cm.exception.errno, errno.ENOENT)
        readline.add_history("x")
        with self.assertRaises(OSError) as cm:
            readline.write_history_file(os.path.join(missing, "history"))
        self.assertEqual(cm.exception.errno, errno.ENOENT)
        with self.assertRaises(OSError) as cm:
            readline.append_history_file(1, self.dir)
        self.assertEqual(cm.exception.errno, errno.EISDIR)
        # A failed append does not truncate what is there.
        with open(self.path, "w") as f:
            f.write("a\nb\nc\n")
        os.chmod(self.path, 0o444)
        readline.set_history_length(1)
        if os.geteuid() != 0:  # root writes through the mode bits
            with self.assertRaises(OSError) as cm:
                readline.append_history_file(1, self.path)
            self.assertEqual(cm.exception.errno, errno.EACCES)
            self.assertEqual(self.wc_l(), 3)


if __name__ == "__main__":
    unittest.main()
