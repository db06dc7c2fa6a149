"""TzCore look-ups, fromutc, loading the data tuple, the package's reader and key checks, and
the module's shared objects."""
import contextlib
import datetime
import io
import os
import unittest

import support
from common import (TzCore, UTC, _tzcore, check_lines, replaced_load_data, tzcore, zdump,
                    zone_from_data)

D = datetime.datetime
H = datetime.timedelta(hours=1)
I64 = 2**63


class LookupTest(unittest.TestCase):
    ny = TzCore.no_cache("America/New_York")

    def test_new_york(self):
        ny = self.ny
        d = D(2021, 11, 7, 1, 30, tzinfo=ny)
        self.assertEqual((d.utcoffset(), d.replace(fold=1).utcoffset()), (-4 * H, -5 * H))
        self.assertEqual((d.tzname(), d.replace(fold=1).tzname()), ("EDT", "EST"))
        self.assertEqual([D(2021, 11, 7, h, 30, tzinfo=UTC).astimezone(ny).fold
                          for h in (5, 6)], [0, 1])
        g = D(2021, 3, 14, 2, 30, tzinfo=ny)
        self.assertEqual((g.tzname(), g.replace(fold=1).tzname()), ("EST", "EDT"))
        self.assertEqual(D(2021, 3, 14, 3, tzinfo=ny).tzname(), "EDT")  # at the transition
        self.assertEqual(D(2100, 7, 1, tzinfo=ny).tzname(), "EDT")      # by the rule
        self.assertEqual(D(1800, 1, 1, tzinfo=ny).tzname(), "LMT")      # before the first
        self.assertIsNone(ny.utcoffset(None))
        self.assertEqual((repr(ny), str(ny)),
                         ("tzcore.TzCore(key='America/New_York')", "America/New_York"))

    def test_dst_amounts(self):
        cases = [("Europe/Dublin", D(2024, 1, 15), -H), ("Europe/Dublin", D(2024, 7, 15), 0 * H),
                 ("America/New_York", D(2024, 7, 1), H), ("America/New_York", D(1950, 7, 1), H),
                 ("Antarctica/Troll", D(2024, 7, 1), 2 * H),
                 ("Antarctica/Troll", D(2060, 7, 1), 2 * H)]
        for key, when, want in cases:
            with self.subTest(key=key, when=when):
                self.assertEqual(TzCore.no_cache(key).dst(when), want)

    def test_fixed_zones(self):
        utc = TzCore.no_cache("UTC")
        self.assertEqual(utc.utcoffset(None), datetime.timedelta(0))
        self.assertEqual(utc.tzname(None), "UTC")
        self.assertEqual(TzCore.no_cache("Etc/GMT+5").utcoffset(None), -5 * H)

    def test_non_datetime_arguments(self):
        for method in ("utcoffset", "dst", "tzname"):
            for bad, name in ((5, "int"), ("x", "str"), (datetime.date(2020, 1, 1), "datetime.date"),
                              (datetime.time(1), "datetime.time")):
                with self.subTest(method=method, bad=bad):
                    with self.assertRaises(TypeError) as cm:
                        getattr(self.ny, method)(bad)
                    self.assertEqual(str(cm.exception), f"{method}(dt) argument must be a "
                                     f"datetime instance or None, not {name}")
        with self.assertRaisesRegex(TypeError, "not int"):
            self.ny.utcoffset(5)

    def test_datetime_subclass(self):
        class Odd(D):
            def toordinal(self):
                return 10**30 if self.year == 3000 else super().toordinal()

        self.assertEqual(self.ny.utcoffset(Odd(2021, 7, 1)), -4 * H)
        with self.assertRaises(OverflowError):
            self.ny.utcoffset(Odd(3000, 1, 1))

    def test_fromutc(self):
        ny = self.ny
        with self.assertRaisesRegex(TypeError, "^fromutc: argument must be a datetime$"):
            ny.fromutc(5)
        with self.assertRaisesRegex(ValueError, "^fromutc: dt.tzinfo is not self$"):
            ny.fromutc(D(2021, 1, 1, tzinfo=TzCore.no_cache("America/New_York")))
        with self.assertRaisesRegex(ValueError, "is not self"):
            ny.fromutc(D(2021, 1, 1))

        class Sub(D):
            def __add__(self, other):
                r = super().__add__(other)
                return Sub(*r.timetuple()[:6], tzinfo=r.tzinfo)

        for hour, fold in ((5, 0), (6, 1)):
            local = ny.fromutc(Sub(2021, 11, 7, hour, 30, tzinfo=ny))
            self.assertIs(type(local), Sub)
            self.assertEqual((local.hour, local.fold), (1, fold))

    def test_timedeltas_shared(self):
        paris, berlin = TzCore.no_cache("Europe/Paris"), TzCore.no_cache("Europe/Berlin")
        when = D(2024, 1, 1)
        self.assertIs(paris.utcoffset(when), berlin.utcoffset(when))
        self.assertIs(paris.dst(when), TzCore.no_cache("UTC").utcoffset(None))
        self.assertIs(paris.dst(D(2024, 7, 1)), paris.utcoffset(when))  # 3600 both ways

    def test_module(self):
        self.assertEqual(_tzcore.__name__, "_tzcore")
        self.assertIs(_tzcore.TzCore, TzCore)
        self.assertIs(TzCore.__mro__[1], datetime.tzinfo)
        self.assertRaises(AttributeError, setattr, self.ny, "key", "x")


def data(trans_idx=(0, 0), trans_utc=(-I64, I64 - 1), utcoff=(3600, 7200), isdst=(0, 0),
         abbr=("A", "B"), tz_str=None):
    return (trans_idx, trans_utc, utcoff, isdst, abbr, tz_str)


class DataTupleTest(unittest.TestCase):
    def test_extreme_transitions(self):
        z = zone_from_data(data())
        self.assertEqual(z.utcoffset(D(2000, 1, 1)), H)
        self.assertEqual(D(2000, 1, 1, tzinfo=UTC).astimezone(z).hour, 1)
        self.assertEqual(z.utcoffset(D(1, 1, 1)), H)
        self.assertEqual(z.utcoffset(D(9999, 12, 31, 23, 59, 59)), H)
        z = zone_from_data(data(trans_idx=(0, 1), utcoff=(-3600, 7200)))
        self.assertEqual(z.utcoffset(D(9999, 12, 31)), -H)
        self.assertEqual(D(9999, 12, 31, tzinfo=UTC).astimezone(z).hour, 23)

    def test_shape_errors(self):
        good = data()
        cases = [
            (list(good), TypeError, "Invalid data result type: %r"),
            (good[:1] + (list(good[1]),) + good[2:], TypeError, "Invalid data result type: %r"),
            (good[:4] + (list(good[4]),) + good[5:], TypeError, "Invalid data result type: %r"),
            (data(isdst=(0,)), ValueError, "Invalid data result lengths: %r"),
            (data(abbr=()), ValueError, "Invalid data result lengths: %r"),
            (data(trans_idx=(0,)), ValueError, "Invalid data result lengths: %r"),
            (data(trans_idx=(0, 5), utcoff=(0,), isdst=(0,), abbr=("A",)), ValueError,
             "Invalid transition index found while reading TZif: 5"),
            (data(trans_idx=(0, -1)), ValueError,
             "Invalid transition index found while reading TZif: -1"),
            (data(trans_idx=(0, 2)), ValueError,
             "Invalid transition index found while reading TZif: 2"),
            (((), (), (), (), (), None), ValueError, "No time zone information found."),
            (((), (), (), (), (), b""), ValueError, "No time zone information found."),
            (data(trans_utc=(0, I64)), OverflowError, None),
            (data(utcoff=(0, 2**63)), OverflowError, None),
            # datetime carries no offset of a day or more: such a type is refused at load
            (data(utcoff=(0, 10**15)), ValueError,
             "Invalid UTC offset found while reading TZif: 1000000000000000"),
            (data(utcoff=(0, 86400)), ValueError,
             "Invalid UTC offset found while reading TZif: 86400"),
            (data(utcoff=(-86400, 0), tz_str=b"A-1"), ValueError,
             "Invalid UTC offset found while reading TZif: -86400"),
            (data(utcoff=(3600, 90000), isdst=(0, 1)), ValueError,
             "Invalid UTC offset found while reading TZif: 90000"),
            (data(trans_idx=(0, "1")), TypeError, None),
            (good[:5], IndexError, None),
            (tuple.__new__(type("T", (tuple,), {}), good), TypeError,
             "Invalid data result type: %r"),
        ]
        for value, exc, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(exc) as cm:
                    zone_from_data(value)
                if text:
                    self.assertEqual(str(cm.exception), text % (value,) if "%" in text else text)

    def test_dst_inferred(self):
        # A DST type never next to a standard one gets an hour; one after a standard type the
        # difference; without a TZ string the last type rules after the last transition.
        z = zone_from_data(((0, 1), (0, 1000), (3600, 7200), (1, 1), ("A", "B"), None))
        self.assertEqual(z.dst(D(1960, 1, 1)), H)
        self.assertEqual(z.dst(D(2000, 1, 1)), H)
        self.assertEqual(z.tzname(D(2000, 1, 1)), "B")
        z = zone_from_data(((0, 1), (0, 1000), (0, 9000), (0, 1), ("S", "D"), None))
        self.assertEqual(z.dst(D(2000, 1, 1)), datetime.timedelta(seconds=9000))
        self.assertEqual(z.utcoffset(D(2000, 1, 1)), datetime.timedelta(seconds=9000))
        self.assertIsNone(z.utcoffset(None))
        # Before the first transition: the first standard type, even when it is not type 0.
        z = zone_from_data(((0,), (0,), (7200, 3600), (1, 0), ("D", "S"), None))
        self.assertEqual(z.tzname(D(1960, 1, 1)), "S")
        # ... and so does the wall time just before it: every instant there goes to local time
        # and back (the first transition sets the clock back from the standard type's offset)
        z = zone_from_data(((0,), (946684800,), (49566, 72991), (1, 0), ("D", "S"), None))
        for t in (946684800 - 23426, 946684800 - 1, 946684800, 946684800 + 1):
            utc = datetime.datetime.fromtimestamp(t, UTC)
            with self.subTest(t=t):
                self.assertEqual(utc.astimezone(z).astimezone(UTC), utc)

    def test_fixed_offset(self):
        z = zone_from_data(((), (), (3600,), (0,), ("A",), None))
        self.assertEqual(z.utcoffset(None), H)
        z = zone_from_data(((), (), (3600,), (0,), ("A",), b"A-1"))
        self.assertEqual(z.tzname(None), "A")
        z = zone_from_data(((), (), (3600,), (0,), ("A",), b"B-1"))
        self.assertIsNone(z.utcoffset(None))

    def test_from_file(self):
        path = tzcore.find_tzfile("UTC")
        with open(path, "rb") as f:
            z = TzCore.from_file(f)
            self.assertFalse(f.closed)
        self.assertIsNone(z.key)
        self.assertEqual(repr(z), f"tzcore.TzCore.from_file({f!r})")
        self.assertEqual(str(z), repr(z))
        with open(path, "rb") as f:
            self.assertEqual(str(TzCore.from_file(f, key="Mine")), "Mine")
        with self.assertRaisesRegex(ValueError, "Invalid TZif file"):
            TzCore.from_file(io.BytesIO(b"nope"))


class ReaderTest(unittest.TestCase):
    """The package's TZif reader, over files zic writes."""

    def zone_bytes(self, key="America/New_York"):
        with open(tzcore.find_tzfile(key), "rb") as f:
            return f.read()

    def test_tuple(self):
        d = tzcore._common.load_data(io.BytesIO(self.zone_bytes()))
        self.assertEqual(len(d), 6)
        self.assertTrue(all(type(x) is tuple for x in d[:5]))
        self.assertEqual(d[5], b"EST5EDT,M3.2.0,M11.1.0")
        self.assertEqual(len(d[0]), len(d[1]))
        self.assertIn(-17762, d[2])  # LMT, to the second

    def test_version_1(self):
        raw = self.zone_bytes()
        # The version 1 part alone, re-labelled.
        counts = [int.from_bytes(raw[20 + 4 * i:24 + 4 * i], "big") for i in range(6)]
        isut, isstd, leap, time, typ, char = counts
        size = 44 + time * 5 + typ * 6 + char + leap * 8 + isstd + isut
        v1 = raw[:4] + b"\0" + raw[5:size]
        d = tzcore._common.load_data(io.BytesIO(v1))
        self.assertIsNone(d[5])
        z = zone_from_data(d)
        self.assertEqual(z.utcoffset(D(2000, 7, 1)), -4 * H)

    def test_bad_files(self):
        raw = self.zone_bytes()
        bad = [b"", b"TZif", b"XXXX" + raw[4:], raw[:4] + b"9" + raw[5:], raw[:100],
               raw[:-1], raw[:-20]]
        # A type's abbreviation index past the characters, and a non-ASCII abbreviation.
        d = tzcore._common.load_data(io.BytesIO(raw))
        for blob in bad:
            with self.subTest(blob=blob[:8]):
                with self.assertRaisesRegex(ValueError, "^Invalid TZif file: "):
                    tzcore._common.load_data(io.BytesIO(blob))
        self.assertTrue(d)

    @staticmethod
    @contextlib.contextmanager
    def zic_file(source):
        """The path of the TZif file zic writes for zone X/Y from `source`."""
        with support.temp_dir() as d:
            src = os.path.join(d, "z.zi")
            with open(src, "w") as f:
                f.write(source)
            support.cli("zic", "-d", d, src)
            yield os.path.join(d, "X", "Y")

    def test_corrupt_fields(self):
        with self.zic_file("Zone X/Y 1:00 - ABC\n") as path:
            with open(path, "rb") as f:
                raw = bytearray(f.read())
        self.assertEqual(tzcore._common.load_data(io.BytesIO(bytes(raw)))[4], ("ABC",))
        i = raw.rindex(b"ABC\0")
        for patch, why in ((b"A\xc3C", "non-ASCII"), (b"ABCD", "unterminated")):
            blob = bytearray(raw)
            blob[i:i + 4] = patch + blob[i + 3:i + 4] if len(patch) == 3 else patch
            with self.subTest(why=why):
                with self.assertRaisesRegex(ValueError, "^Invalid TZif file: "):
                    tzcore._common.load_data(io.BytesIO(bytes(blob)))


    def test_offset_of_a_day(self):
        # zic writes a type of a day or more before a footer the TZ-string parser takes: the
        # load refuses it; just inside the limit the zone answers as zdump does.
        source = "Zone X/Y {} - LMT 1900\n\t1:00 - ABC\n"
        for off, seconds in (("24:00", 86400), ("-24:00", -86400), ("25:00", 90000)):
            with self.subTest(off=off), self.zic_file(source.format(off)) as path:
                with open(path, "rb") as f:
                    self.assertIn(seconds, tzcore._common.load_data(f)[2])
                with open(path, "rb") as f, self.assertRaises(ValueError) as cm:
                    TzCore.from_file(f)
                self.assertEqual(str(cm.exception),
                                 f"Invalid UTC offset found while reading TZif: {seconds}")
        for off, seconds in (("23:59:59", 86399), ("-23:59:59", -86399)):
            with self.subTest(off=off), self.zic_file(source.format(off)) as path:
                with open(path, "rb") as f:
                    zone = TzCore.from_file(f)
                lines = zdump([path], "1800,1901")[path]
                self.assertEqual({line.off for line in lines}, {seconds, 3600})
                self.assertEqual(check_lines(zone, lines), [])
                self.assertEqual(zone.utcoffset(D(1800, 1, 1)).total_seconds(), seconds)


class KeyTest(unittest.TestCase):
    def test_keys(self):
        find = tzcore._tzpath.find_tzfile
        for key in ("../etc/passwd", "/etc/passwd", "a//b", "a/./b", "a/../b", ".", "", "a\0b",
                    "zone.tab", "é", "a b", "America/New_York/"):
            with self.subTest(key=key):
                with self.assertRaises(ValueError) as cm:
                    find(key)
                self.assertEqual(str(cm.exception), f"Invalid time zone key: {key!r}")
        with self.assertRaises(TypeError) as cm:
            find(5)
        self.assertEqual(str(cm.exception), "time zone key must be a str, not int")
        self.assertIsNone(find("Nowhere/Zone"))
        self.assertTrue(find("Etc/GMT+5").endswith("/Etc/GMT+5"))
        with self.assertRaises(tzcore.TzCoreNotFoundError) as cm:
            TzCore.no_cache("Nowhere/Zone")
        self.assertIsInstance(cm.exception, KeyError)
        self.assertRaises(ValueError, TzCore.no_cache, "../etc/passwd")
        self.assertRaises(TypeError, TzCore.no_cache, 5)
        # Not a TZif file.
        self.assertRaisesRegex(ValueError, "Invalid TZif file", TzCore.no_cache, "leapseconds")

    def test_search_path(self):
        with support.temp_dir() as d:
            os.makedirs(os.path.join(d, "Mine"))
            with open(os.path.join(d, "Mine", "Zone"), "wb") as f:
                with open(tzcore.find_tzfile("Asia/Tokyo"), "rb") as g:
                    f.write(g.read())
            os.symlink("/etc/passwd", os.path.join(d, "Out"))
            os.symlink(tzcore.find_tzfile("UTC"), os.path.join(d, "Out2"))
            saved = tzcore._tzpath.TZPATH
            try:
                tzcore._tzpath.set_search_path([d])
                self.assertEqual(TzCore.no_cache("Mine/Zone").utcoffset(D(2020, 1, 1)), 9 * H)
                self.assertIsNone(tzcore._tzpath.find_tzfile("Out"))
                self.assertIsNone(tzcore._tzpath.find_tzfile("Out2"))
                self.assertRaises(tzcore.TzCoreNotFoundError, TzCore.no_cache, "Out")
                # The system's data stays the fallback.
                self.assertEqual(TzCore.no_cache("Asia/Tokyo").utcoffset(D(2020, 1, 1)), 9 * H)
            finally:
                tzcore._tzpath.set_search_path(saved)
        self.assertRaises(ValueError, tzcore._tzpath.set_search_path, ["relative"])
        self.assertRaises(TypeError, tzcore._tzpath.set_search_path, "/usr")


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_one_after_the_other(self):
        code = ("import datetime\nfrom tzcore import TzCore\n"
                "z = TzCore.no_cache('America/New_York')\n"
                "print(z.utcoffset(datetime.datetime(2021, 1, 15)))\n")
        out = support.run_subinterpreters(code, code, threads=1)
        self.assertEqual(out.split(), ["-1", "day,", "19:00:00"] * 2)


class ImportTest(unittest.TestCase):
    def test_missing_package_module(self):
        r = support.run_python("import sys; sys.modules['tzcore._tzpath'] = None\n"
                               "try:\n import _tzcore\nexcept ImportError as e: print('ok', e)")
        self.assertIn("ok", r.stdout, r.stderr)


if __name__ == "__main__":
    unittest.main()
