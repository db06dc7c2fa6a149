"""Every zone of the system's tzdata against glibc (zdump -v), fat and slim."""
import datetime
import os
import unittest

import support
from common import TzCore, SYSTEM_TZDIR, check_lines, tzcore, zdump, zone_keys

YEARS = "1800,2101"


@support.requires_tool("zdump")
class ZoneSweepTest(unittest.TestCase):
    def sweep(self, names, make_zone, skip_last=False):
        lines = zdump(names, YEARS)
        bad, checked = [], 0
        for name in names:
            skip = ()
            if skip_last:
                # glibc takes the footer from the last explicit transition's instant on; the
                # zone from the instant after it.
                with open(name, "rb") as f:
                    trans_utc = tzcore._common.load_data(f)[1]
                if trans_utc:
                    skip = {datetime.datetime.fromtimestamp(trans_utc[-1], datetime.UTC)}
            bad += check_lines(make_zone(name), lines[name], skip)
            checked += len(lines[name])
        print(f"zones: {len(names)} mismatches: {len(bad)}")
        self.assertGreater(checked, 100 * len(names))
        self.assertEqual(bad[:20], [])

    def test_system_zones(self):
        keys = zone_keys()
        self.assertGreater(len(keys), 300)
        self.sweep(keys, TzCore.no_cache)

    @support.requires_tool("zic")
    def test_slim_zones(self):
        with support.temp_dir() as d:
            support.cli("zic", "-b", "slim", "-d", d, os.path.join(SYSTEM_TZDIR, "tzdata.zi"))
            paths = [os.path.join(d, k) for k in zone_keys(d)]
            self.assertGreater(len(paths), 300)

            def make(path):
                with open(path, "rb") as f:
                    return TzCore.from_file(f, key=path)

            self.sweep(paths, make, skip_last=True)

    def test_checker_sees_a_wrong_zone(self):
        lines = zdump(["America/New_York"], YEARS)["America/New_York"]
        self.assertTrue(check_lines(TzCore.no_cache("Europe/Paris"), lines))


if __name__ == "__main__":
    unittest.main()
