"""_conduits under failing allocations: channel set-up, sends and receives, listings and status
end in MemoryError or the right result at every failure point, with nothing leaked and the
channels still usable."""
import unittest

from support import failalloc

SETUP = """
import _conduits as C
keep = C.create(3)


def cycle(cid, items):
    while C.recv(cid, None) != (None, None):    # what a failed run left
        pass
    for item in items:
        C.send(cid, item, blocking=False)
    return [C.recv(cid) for _ in items], C.get_count(cid)


def made(unboundop):
    c = C.create(unboundop)
    return C.get_channel_defaults(c), [x for x, _ in C.list_all() if x == c] == [c]


def status(cid):
    info = C.get_info(cid)
    return tuple(info), info.num_interp_both, C.list_interpreters(cid, send=True)


def ids(cid):
    return repr(C._channel_id(cid, send=True)), repr(C._channel_id(cid).recv), str(cid.send)


def timed_out(cid):
    try:
        C.send(cid, b'x', timeout=0)
    except TimeoutError as e:
        return str(e), C.get_count(cid)
"""

CASES = {
    "cycle": 'walk("conduits.cycle", cycle, keep, [1, "two", b"3" * 100, (4, None), 5.0] * 4)',
    "create": 'walk("conduits.create", made, 2)',
    "status": 'walk("conduits.status", status, keep)',
    "ids": 'walk("conduits.ids", ids, keep)',
    "timed out": 'walk("conduits.timed_out", timed_out, keep)',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
