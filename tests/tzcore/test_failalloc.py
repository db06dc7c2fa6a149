"""_tzcore under failing allocations: loading a zone from a file and by key, from a TZ string
alone, and every look-up (utcoffset, dst, tzname, fromutc, the cache, pickling) end in
MemoryError or the right result at every failure point, with nothing leaked.  The package's
TZif reader (Python) runs unhooked."""
import unittest

from support import failalloc

SETUP = """
import datetime
import io
import pickle
import tzcore
import tzcore._common
from _tzcore import TzCore

UTC = datetime.timezone.utc
with open("/usr/share/zoneinfo/America/New_York", "rb") as f:
    NEW_YORK = f.read()
WHEN = [datetime.datetime(y, m, 15, 12, tzinfo=UTC) for y in (1900, 1970, 2021, 2400)
        for m in (1, 3, 7, 11)]
RULE = ((), (), (), (), (), b"")
# The package's reader is Python code that makes generator expressions: a failed allocation
# while the interpreter makes one corrupts the interpreter (its fault), so the reader runs
# unhooked and the walks count what the module makes of its result.
import functools
import _failalloc
for name in ("load_data", "load_tzdata"):
    setattr(tzcore._common, name,
            functools.partial(_failalloc.unhooked, getattr(tzcore._common, name)))
real_load_data = tzcore._common.load_data


def rule_data(fileobj):
    return RULE


def look_up(zone):
    out = []
    for utc in WHEN:
        local = utc.astimezone(zone)
        naive = local.replace(tzinfo=None)
        out.append((local, local.fold, zone.utcoffset(naive), zone.dst(naive), zone.tzname(naive),
                    zone.fromutc(utc.replace(tzinfo=zone))))
    return out


def from_file(data):
    return look_up(TzCore.from_file(io.BytesIO(data), key="x/y"))


def by_key(key):
    try:
        zone = TzCore.no_cache(key)
        cached = TzCore(key)
        again = pickle.loads(pickle.dumps(cached))
        TzCore.clear_cache(only_keys=[key])
        return [look_up(zone), again is cached, repr(zone), str(zone)]
    finally:   # a run that fails leaves the zone cached: each run ends with an empty cache
        _failalloc.unhooked(TzCore.clear_cache)


def from_rule(rule):
    RULE = ((), (), (), (), (), rule)
    globals()["RULE"] = RULE
    tzcore._common.load_data = rule_data
    try:
        zone = TzCore.from_file(io.BytesIO())
    finally:
        tzcore._common.load_data = real_load_data
    return look_up(zone)


walk("tzcore.from_file", from_file, NEW_YORK)
walk("tzcore.by_key", by_key, "Europe/Dublin", replaced=(RuntimeError,))
walk("tzcore.rule", from_rule, b"AAA+3:15:30BBB+2:15:30,M2.5.0/1:30:15,M11.5.6/-2:30")
walk("tzcore.rule_julian", from_rule, b"<+0330>-3:30<+0430>,J79/24,J263/24")
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
