"""Fixtures of the _bz2 tests: the module, the corpus, and bzip2 as the oracle."""
import os
import unittest

import support
from support.codec import KiB, MiB, assert_raises_all, pieces, shell_output  # noqa: F401
from support.codec import corpus as _corpus

m = support.import_built(unittest.TestCase(), "_bz2")

SLOW = os.environ.get("EXT_SLOW_TESTS") == "1"


def corpus():
    return _corpus(57)


def bzip2(*args, stdin):
    return support.cli("bzip2", *args, stdin=stdin)
