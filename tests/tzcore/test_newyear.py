"""Rules whose changes of time fall within a zone's UTC offset of New Year: the local year
decides which changes apply, so an instant near New Year may take its change from the UTC
year's neighbour.  zdump is no oracle here (glibc reads the UTC year); the expected offsets are
worked out by hand below, and every instant must round-trip through local time."""
import datetime
import io
import os
import unittest

import support
from common import UTC, TzCore, rule_zone

D = datetime.datetime
H = 3600

# zic source: a year of DST that starts and ends around New Year, east and west of Greenwich,
# out to 14 hours; and DST all year, which zic writes as RFC 8536's EST5EDT,0/0,J365/25.
ZIC_SOURCE = """\
Rule E10 2000 max - Dec 31 2:00 1:00 -
Rule E10 2001 max - Jan 1 2:00 0 -
Zone Test/East10 10:00 E10 +10/+11
Rule W10 2000 max - Dec 31 22:00 1:00 -
Rule W10 2001 max - Jan 1 3:00 0 -
Zone Test/West10 -10:00 W10 -10/-09
Rule E14 2000 max - Dec 31 23:00 1:00 -
Rule E14 2001 max - Jan 1 23:00 0 -
Zone Test/East14 13:00 E14 +13/+14
Rule W14 2000 max - Dec 31 20:00 1:00 -
Rule W14 2001 max - Jan 1 4:00 0 -
Zone Test/West14 -14:00 W14 -14/-13
Rule PD 2000 only - Jan 1 0:00 1:00 D
Zone Test/AllYear -5:00 - EST 2000
\t\t\t-5:00 PD EST/EDT
"""

# Per zone: the footer zic writes, the offset (hours) at Dec 30 00:00 UTC and the changes up to
# Jan 2 00:00 UTC as (day, hour in UTC, new offset), day 0 being Dec 31 of the first year.
# East10: DST from Dec 31 02:00 +10 (Dec 30 16:00 UTC) to Jan 1 02:00 +11 (Dec 31 15:00 UTC).
# West10: from Dec 31 22:00 -10 (Jan 1 08:00 UTC) to Jan 1 03:00 -09 (Jan 1 12:00 UTC).
# East14: from Dec 31 23:00 +13 (Dec 31 10:00 UTC) to Jan 1 23:00 +14 (Jan 1 09:00 UTC).
# West14: from Dec 31 20:00 -14 (Jan 1 10:00 UTC) to Jan 1 04:00 -13 (Jan 1 17:00 UTC).
TABLE = {
    "Test/East10": (b"<+10>-10<+11>,J365,0", 10, [(-1, 16, 11), (0, 15, 10)]),
    "Test/West10": (b"<-10>10<-09>,J365/22,0/3", -10, [(1, 8, -9), (1, 12, -10)]),
    "Test/East14": (b"<+13>-13<+14>,J365/23,0/23", 13, [(0, 10, 14), (1, 9, 13)]),
    "Test/West14": (b"<-14>14<-13>,J365/20,0/4", -14, [(1, 10, -13), (1, 17, -14)]),
    "Test/AllYear": (b"EST5EDT,0/0,J365/25", -4, []),
}

# Years read by the footer alone, a leap year and a turn of the century among them.
YEARS = (2030, 2099, 2399)


def expected(year, start, changes):
    """Every quarter hour from Dec 30 to Jan 2 (UTC) with its offset and fold, from the table."""
    new_year_eve = D(year, 12, 31, tzinfo=UTC)
    points = [(new_year_eve + datetime.timedelta(days=day, hours=hour), off)
              for day, hour, off in changes]
    t = new_year_eve - datetime.timedelta(days=1)
    while t < new_year_eve + datetime.timedelta(days=2):
        off, before, since = start, start, None
        for when, new in points:
            if when <= t:
                before, off, since = off, new, when
        # The clocks went back: local times repeat for the hour after the change.
        fold = int(since is not None and before > off and
                   (t - since).total_seconds() < (before - off) * H)
        yield t, off, fold
        t += datetime.timedelta(minutes=15)


class NewYearTest(unittest.TestCase):
    def check_zone(self, name, zone, start, changes):
        for year in YEARS:
            bad = []
            for t, off, fold in expected(year, start, changes):
                local = t.astimezone(zone)
                wall = (t + datetime.timedelta(hours=off)).replace(tzinfo=None)
                got = (local.replace(tzinfo=None), local.utcoffset(), local.fold,
                       local.astimezone(UTC),
                       wall.replace(tzinfo=zone, fold=fold).utcoffset())
                want = (wall, datetime.timedelta(hours=off), fold, t, datetime.timedelta(hours=off))
                if got != want:
                    bad.append(f"{name} {t}: got {got}, want {want}")
            with self.subTest(zone=name, year=year):
                self.assertEqual(bad[:5], [])

    @support.requires_tool("zic")
    def test_zones_built_by_zic(self):
        with support.temp_dir() as d:
            src = os.path.join(d, "newyear.zi")
            with open(src, "w") as f:
                f.write(ZIC_SOURCE)
            support.cli("zic", "-b", "slim", "-d", d, src)
            for name, (footer, start, changes) in TABLE.items():
                with open(os.path.join(d, name), "rb") as f:
                    data = f.read()
                self.assertEqual(data.rstrip(b"\n").rsplit(b"\n", 1)[1], footer)
                zone = TzCore.from_file(io.BytesIO(data), key=name)
                self.check_zone(name, zone, start, changes)

    def test_tz_strings(self):
        # The same footers as zones of their own, with no explicit transitions before them.
        for name, (footer, start, changes) in TABLE.items():
            self.check_zone(footer.decode(), rule_zone(footer), start, changes)

    def test_issue_repro(self):
        z = rule_zone("XXX-10YYY,J365/2,J1/2")
        local = D(2030, 12, 31, 15, 30, tzinfo=UTC).astimezone(z)
        self.assertEqual((local.replace(tzinfo=None), local.fold), (D(2031, 1, 1, 1, 30), 1))
        self.assertEqual(local.astimezone(UTC), D(2030, 12, 31, 15, 30, tzinfo=UTC))


if __name__ == "__main__":
    unittest.main()
