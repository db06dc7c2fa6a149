"""Hostile-argument sweep of _tzcore and the tzcore package: the module, the class and its
methods, zones and the package's reader and key search."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_tzcore")

CODE = r"""
import io
import _tzcore as m
import tzcore, tzcore._common, tzcore._tzpath
sweep.module(m)
sweep.module(tzcore._tzpath)
sweep.callable("load_data", tzcore._common.load_data)
sweep.callable("load_tzdata", tzcore._common.load_tzdata)
sweep.callable("no_cache", m.TzCore.no_cache)
sweep.callable("from_file", m.TzCore.from_file)
sweep.callable("clear_cache", m.TzCore.clear_cache)
sweep.callable("_unpickle", m.TzCore._unpickle)
sweep.hint("_unpickle", "UTC", 1)
class Sub(m.TzCore):
    pass
sweep.callable("Sub", Sub)
sweep.callable("Sub.clear_cache", Sub.clear_cache)
sweep.hint("from_file", io.BytesIO(open(tzcore.find_tzfile("UTC"), "rb").read()))
sweep.instances("TzCore", lambda: m.TzCore.no_cache("America/New_York"))
sweep.instances("TzCoreRule", lambda: m.TzCore.no_cache("Europe/Dublin"))
sweep.instances("TzCoreCached", lambda: m.TzCore("Asia/Tokyo"))
sweep.instances("SubZone", lambda: Sub("UTC"))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip={
            "*.set_search_path": "changes the search path",
            "*._find_in": "private: its roots are the package's own list of directories",
            "*clear_cache(only_keys=*[*]2[*][*]20)":
                "a million keys, each popped from the weak cache: long under the sanitizer"})


if __name__ == "__main__":
    unittest.main()
