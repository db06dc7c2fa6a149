"""Shared by the mmap tests: the built module and scratch files."""
import os
import unittest

import support

mmap = support.import_built(unittest.TestCase(), "mmap")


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
