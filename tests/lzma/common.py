"""Fixtures of the _lzma tests: the module, the corpus, and xz as the oracle."""
import unittest

import support
from support.codec import KiB, MiB, assert_raises_all, pieces, shell_output  # noqa: F401
from support.codec import corpus as _corpus

m = support.import_built(unittest.TestCase(), "_lzma")


def corpus():
    return _corpus(56)


def xz(*args, stdin):
    return support.cli("xz", *args, stdin=stdin)


def compress_pieces(compressor, data, size):
    return b"".join(compressor.compress(p) for p in pieces(data, size)) + compressor.flush()


def cached_bomb(name, shell):
    with open(shell_output(name, shell), "rb") as f:
        return f.read()
