"""POSIX TZ strings: every footer of the system's tzdata and the rule forms, as zones answered
by the rule alone, against glibc (zdump -v); the errors and the edge cases glibc does not
report."""
import datetime
import unittest

import support
from common import SYSTEM_TZDIR, check_lines, rule_zone, tzcore, zdump, zone_keys

D = datetime.datetime
H = datetime.timedelta(hours=1)

# Rule forms beyond the footers: day rules of both kinds, times below zero and past a day,
# a southern-hemisphere year, a negative DST part, minutes and seconds in offsets and times.
RULE_FORMS = [
    "AAA3BBB,J60/-1,J300/167",
    "AAA3BBB,59,300",
    "AAA3BBB,10,300/23:59:59",
    "XXX-10YYY,M10.1.0,M4.1.0/3",
    "IST-1GMT0,M10.5.0,M3.5.0/1",
    "<+0330>-3:30<+0430>,J79/24,J263/24",
    "AAA+3:15:30BBB+2:15:30,M2.5.0/1:30:15,M11.5.6/-2:30",
    "EST5EDT4,M3.2.0/2:00:00,M11.1.0/2:00:00",
]


def footers():
    seen = []
    for key in zone_keys():
        with open(f"{SYSTEM_TZDIR}/{key}", "rb") as f:
            tz_str = tzcore._common.load_data(f)[5]
        if tz_str and tz_str.decode() not in seen:
            seen.append(tz_str.decode())
    return seen


@support.requires_tool("zdump")
class TzStringSweepTest(unittest.TestCase):
    def test_against_zdump(self):
        strings = footers() + RULE_FORMS
        self.assertGreater(len(strings), 50)
        lines = zdump(strings, "1970,2401")
        bad = []
        for s in strings:
            bad += check_lines(rule_zone(s), lines[s])
        print(f"zones: {len(strings)} mismatches: {len(bad)}")
        self.assertTrue(all(lines[s] for s in RULE_FORMS))
        self.assertEqual(bad[:20], [])


class TzStringErrorTest(unittest.TestCase):
    def test_error_texts(self):
        table = [
            ("EST", "Invalid STD offset in %r"),
            ("5EST", "Invalid STD format in %r"),
            ("UTC+25", "Invalid STD offset in %r"),
            # A UTC offset lies strictly within a day either way, as datetime requires.
            ("XXX-24", "Invalid STD offset in %r"),
            ("XXX+24", "Invalid STD offset in %r"),
            ("XXX24:00:00", "Invalid STD offset in %r"),
            ("XXX-23:60", "Invalid STD offset in %r"),
            ("XXX5YYY-24,M3.2.0,M11.1.0", "Invalid DST offset in %r"),
            ("XXX-23:30YYY,M3.2.0,M11.1.0", "Invalid DST offset in %r"),
            ("EST5<A", "Invalid DST format in %r"),
            ("EST5<A+>", "Invalid DST offset in %r"),
            ("EST5EDT", "Invalid DST offset in %r"),
            ("EST5EDT25,M3.2.0,M11.1.0", "Invalid DST offset in %r"),
            ("EST5:0", "Invalid STD offset in %r"),
            ("EST5EDT,M3.2.0", "Missing transition rules in TZ string: %r"),
            ("EST5EDT4;M3.2.0,M11.1.0", "Missing transition rules in TZ string: %r"),
            ("EST5EDT,M3.2.0,M11.1.0x", "Extraneous characters at end of TZ string: %r"),
            ("EST5EDT,M3.2.0/1234,M11.1.0", "Missing transition rules in TZ string: %r"),
        ]
        for rule in ("M13.1.0", "M3.0.0", "M3.6.0", "M3.1.7", "J0", "J366", "366", "M3.2.0/168",
                     "M3.2.0/-168", "M3.2", "M3..0", "Mx", "J", "M3.2.0/", "M3.2.0/1:", "x"):
            table.append((f"EST5EDT,{rule},M11.1.0", "Malformed transition rule in TZ string: %r"))
            table.append((f"EST5EDT,M3.2.0,{rule}", "Malformed transition rule in TZ string: %r"))
        for s, text in table:
            with self.subTest(s=s):
                with self.assertRaises(ValueError) as cm:
                    rule_zone(s)
                self.assertEqual(str(cm.exception), text % s.encode())

    def test_not_bytes(self):
        from common import zone_from_data
        with self.assertRaises(TypeError):
            zone_from_data(((), (), (), (), (), "EST5"))


class TzStringEdgeTest(unittest.TestCase):
    def offset(self, s, *when, fold=0):
        z = rule_zone(s)
        return z.utcoffset(D(*when, fold=fold) if when else None)

    def test_fixed(self):
        for s, seconds, name in [("EST5", -18000, "EST"), ("EST5\0x", -18000, "EST"),
                                 ("<+0330>-3:30", 12600, "+0330"), ("<>0", 0, ""),
                                 ("UTC-23:59:59", 86399, "UTC"), ("A+23:59:59", -86399, "A"),
                                 ("AB-1:02:03", 3723, "AB")]:
            with self.subTest(s=s):
                z = rule_zone(s)
                self.assertEqual(z.utcoffset(None).total_seconds(), seconds)
                self.assertEqual(z.tzname(None), name)
                self.assertEqual(z.dst(None), datetime.timedelta(0))
                self.assertEqual(z.utcoffset(D(2000, 6, 1)).total_seconds(), seconds)

    def test_dst_rules(self):
        z = rule_zone("EST5EDT,M3.2.0,M11.1.0")
        self.assertEqual(z.utcoffset(D(2021, 3, 14, 1, 59, 59)), -5 * H)
        self.assertEqual(z.utcoffset(D(2021, 3, 14, 3)), -4 * H)
        self.assertEqual(z.dst(D(2021, 7, 1)), H)
        # In the gap, fold 0 is the old type and fold 1 the new; in the repeat, the reverse.
        self.assertEqual(z.tzname(D(2021, 3, 14, 2, 30)), "EST")
        self.assertEqual(z.tzname(D(2021, 3, 14, 2, 30, fold=1)), "EDT")
        self.assertEqual(z.tzname(D(2021, 11, 7, 1, 30)), "EDT")
        self.assertEqual(z.tzname(D(2021, 11, 7, 1, 30, fold=1)), "EST")
        self.assertIsNone(z.utcoffset(None))
        self.assertIsNone(z.tzname(None))

    def test_day_rules(self):
        # J60/-1: one hour before the start of March 1 (J never counts February 29); a bare
        # 59 is February 29 in a leap year and March 1 otherwise.
        for year in (2023, 2024):
            z = rule_zone("AAA3BBB,J60/-1,J300/0")
            start = D(year, 3, 1) - H
            self.assertEqual(z.tzname(start - datetime.timedelta(seconds=1)), "AAA")
            self.assertEqual(z.tzname(start + H), "BBB")
        z = rule_zone("AAA3BBB,59/0,300/0")
        self.assertEqual(z.tzname(D(2024, 2, 29, 1)), "BBB")
        self.assertEqual(z.tzname(D(2024, 2, 28, 23)), "AAA")
        self.assertEqual(z.tzname(D(2023, 3, 1, 1)), "BBB")
        self.assertEqual(z.tzname(D(2023, 2, 28, 23)), "AAA")
        z = rule_zone("AAA3BBB,0/0,100")  # a bare 0 is January 1
        self.assertEqual(z.tzname(D(2023, 1, 1, 1)), "BBB")
        self.assertEqual(z.tzname(D(2022, 12, 31, 23)), "AAA")

    def test_last_week_in_february(self):
        # February 2021 has four Sundays: week 5 selects the fourth (the 28th).
        z = rule_zone("AAA3BBB,M2.5.0/0,M10.1.0")
        self.assertEqual(z.tzname(D(2021, 2, 27, 12)), "AAA")
        self.assertEqual(z.tzname(D(2021, 2, 28, 1)), "BBB")

    def test_southern_hemisphere(self):
        z = rule_zone("XXX-10YYY,M10.1.0,M4.1.0/3")
        self.assertEqual(z.tzname(D(2021, 1, 15)), "YYY")
        self.assertEqual(z.tzname(D(2021, 12, 15)), "YYY")
        self.assertEqual(z.tzname(D(2021, 7, 1)), "XXX")

    def test_negative_dst(self):
        z = rule_zone("IST-1GMT0,M10.5.0,M3.5.0/1")
        self.assertEqual(z.dst(D(2024, 1, 15)), -H)
        self.assertEqual(z.dst(D(2024, 7, 15)), datetime.timedelta(0))
        self.assertEqual(z.tzname(D(2024, 1, 15)), "GMT")

    def test_changes_past_new_year(self):
        # A year's changes may fall days into the next one (day 365 of a common year, hours up
        # to 167), and a large DST part makes them matter there; year 1's look-ups see the
        # changes of year 0.  Every UTC hour near New Year goes to local time and back.
        utc = datetime.timezone.utc
        for s in ["AAA5BBB20,J1,365", "AAA-3BBB20,J1,365", "AAA-3BBB20,J1,J365",
                  "AAA-3BBB20,M1.1.0/-167,M12.5.6/167", "AAA3BBB-20,0/-100,365/160"]:
            z = rule_zone(s)
            for year in (1, 2, 1999, 2000, 9999):
                start = datetime.datetime(year, 1, 1, tzinfo=utc) + (48 * H if year == 1 else -12 * 24 * H)
                for hours in range(0, 48 * 24, 3):
                    u = start + hours * H
                    if u.year == 9999 and u.month == 12 and u.day > 29:
                        break
                    with self.subTest(s=s, u=u):
                        local = u.astimezone(z)
                        self.assertEqual(local.astimezone(utc), u)
        # 1999's last change (day 365, a common year's January 1) ends DST on January 1 2000
        # at 02:00 BBB, 22:00 UTC: the rest of the day is standard time.
        z = rule_zone("AAA5BBB20,J1,365")
        self.assertEqual(datetime.datetime(2000, 1, 2, tzinfo=utc).astimezone(z).tzname(), "AAA")
        self.assertEqual(datetime.datetime(2000, 1, 1, 21, tzinfo=utc).astimezone(z).tzname(),
                         "BBB")


if __name__ == "__main__":
    unittest.main()
