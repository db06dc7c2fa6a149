"""Shared by the mmap tests: the built module, scratch files and exact-error checks."""
import os
import unittest

import support

mmap = support.import_built(unittest.TestCase(), "mmap")


def raises(testcase, cls, text, fn, *args, **kwargs):
    """Asserts that fn(*args) raises exactly `cls` (not a subclass) with message `text`."""
    with testcase.assertRaises(cls) as cm:
        fn(*args, **kwargs)
    testcase.assertIs(type(cm.exception), cls, cm.exception)
    if text is not None:
        testcase.assertEqual(str(cm.exception), text)
    return cm.exception


class FileCase(unittest.TestCase):
    """Gives each test a scratch directory and a helper that makes files in it."""

    def setUp(self):
        self._dir = support.temp_dir()
        self.dir = self._dir.__enter__()
        self.addCleanup(self._dir.__exit__, None, None, None)

    def make_file(self, content, name="f", mode=os.O_RDWR):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        fd = os.open(path, mode)
        self.addCleanup(os.close, fd)
        return path, fd
