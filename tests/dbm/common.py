"""Shared by the dbm tests: the built modules and scratch directories."""
import os
import unittest

import support

gdbm = support.import_built(unittest.TestCase(), "_gdbm")
ndbm = support.import_built(unittest.TestCase(), "_dbm")


class DirCase(unittest.TestCase):
    """Each test runs in a scratch directory of its own (the current directory)."""

    def setUp(self):
        self._dir = support.temp_dir()
        self.dir = self._dir.__enter__()
        self.addCleanup(self._dir.__exit__, None, None, None)
        self._cwd = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, self._cwd)
