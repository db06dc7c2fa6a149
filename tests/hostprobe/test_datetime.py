"""The datetime part, in _hostprobe and as _hostprobe_datetime: nothing runs before the capsule
table is loaded, the accessors check their argument, the header macros and the table give the
same objects, and the second module loads the table itself, also in an own-GIL interpreter."""
import unittest

import support
from common import run_rows
import inventory

NOT_LOADED = "RuntimeError datetime C API not loaded; call test_datetime_capi() first"

# One plausible call of every function but the loader.
CALLS = {
    "PyDateTime_DATE_GET": "(dt.datetime(2000, 1, 2),)",
    "PyDateTime_DELTA_GET": "(dt.timedelta(1),)",
    "PyDateTime_GET": "(dt.date(2000, 1, 2),)",
    "PyDateTime_TIME_GET": "(dt.time(1),)",
    "datetime_check_date": "(1,)", "datetime_check_datetime": "(1,)",
    "datetime_check_delta": "(1,)", "datetime_check_time": "(1,)",
    "datetime_check_tzinfo": "(1,)",
    "get_date_fromdate": "(False, 2000, 1, 2)", "get_date_fromtimestamp": "(0,)",
    "get_datetime_fromdateandtime": "(False, 2000, 1, 2, 3, 4, 5, 6)",
    "get_datetime_fromdateandtimeandfold": "(False, 2000, 1, 2, 3, 4, 5, 6, 1)",
    "get_datetime_fromtimestamp": "(0, None)", "get_delta_fromdsu": "(False, 1, 2, 3)",
    "get_time_fromtime": "(False, 1, 2, 3, 4)", "get_time_fromtimeandfold": "(False, 1, 2, 3, 4, 1)",
    "get_timezone_utc_capi": "()", "get_timezones_offset_zero": "()", "make_timezones_capi": "()",
}

PRELUDE = "import _hostprobe as h, datetime as dt"


class DatetimeTest(unittest.TestCase):
    def test_every_function_refuses_before_the_table_is_loaded(self):
        self.assertEqual(sorted(CALLS), sorted(set(inventory.DATETIME_FUNCTIONS)
                                               - {"test_datetime_capi"}))
        rows = [(name, f"h.{name}(*{args})") for name, args in CALLS.items()]
        rows.append(("load", "(h.test_datetime_capi(), h.test_datetime_capi())"))
        out = run_rows(self, rows, prelude=PRELUDE)
        for name in CALLS:
            with self.subTest(name=name):
                self.assertEqual(out[name], ("RAISE", NOT_LOADED))
        self.assertEqual(out["load"], ("VALUE", "(None, None)"))

    def test_after_loading(self):
        rows = [
            ("load", "h.test_datetime_capi()"),
            ("second", "__import__('_hostprobe_datetime').get_timezone_utc_capi() is dt.timezone.utc"),
            ("date", "str(h.get_date_fromdate(True, 2000, 1, 2))"),
            ("delta", "str(h.get_delta_fromdsu(True, 0, 86400, 0))"),
            ("date_get", "h.PyDateTime_DATE_GET(dt.datetime(2000, 1, 2, 3, 4, 5, 6))"),
            ("date_get_tz", "h.PyDateTime_DATE_GET(dt.datetime(2000, 1, 2, 3, 4, 5, 999999,"
                            " dt.timezone.utc))"),
            ("get", "h.PyDateTime_GET(dt.datetime(2000, 1, 2))"),
            ("delta_get", "h.PyDateTime_DELTA_GET(dt.timedelta(1, 2, 3))"),
            ("delta_neg", "h.PyDateTime_DELTA_GET(-dt.timedelta(microseconds=1))"),
            ("time_get", "h.PyDateTime_TIME_GET(dt.time(1, 2, 3, 4, dt.timezone.utc))"),
            ("checks", "[h.datetime_check_date(dt.datetime.now()),"
                       " h.datetime_check_date(dt.datetime.now(), True),"
                       " h.datetime_check_datetime(dt.date.today()),"
                       " h.datetime_check_delta(dt.timedelta(), True),"
                       " h.datetime_check_time(dt.time()),"
                       " h.datetime_check_tzinfo(dt.timezone.utc),"
                       " h.datetime_check_tzinfo(dt.timezone.utc, True)]"),
            ("zones", "[str(z) for z in h.make_timezones_capi()]"),
            ("zones_offset", "{z.utcoffset(None) for z in h.make_timezones_capi()}"
                             " == {dt.timedelta(hours=-5)}"),
            ("zero", "[z is dt.timezone.utc for z in h.get_timezones_offset_zero()]"),
            ("bad_date", "h.get_date_fromdate(False, 2000, 2, 30)"),
            ("bad_time", "h.get_time_fromtime(True, 24, 0, 0, 0)"),
            ("bad_ts", "h.get_date_fromtimestamp('x')"),
            ("ts_tz", "h.get_datetime_fromtimestamp(0, dt.timezone.utc, True)"
                      " == dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)"),
            ("ts_bad_tz", "h.get_datetime_fromtimestamp(0, 5, True)"),
        ]
        for name, want in [("PyDateTime_GET", "date"), ("PyDateTime_DATE_GET", "datetime"),
                           ("PyDateTime_TIME_GET", "time"), ("PyDateTime_DELTA_GET", "timedelta")]:
            for label, arg in [("int", "5"), ("other", "dt.timedelta(1) if '%s' != 'timedelta'"
                                                       " else dt.time()" % want)]:
                rows.append((f"{name}_{label}", f"h.{name}({arg})"))
        out = run_rows(self, rows, prelude=PRELUDE)
        expected = {
            "load": ("VALUE", "None"), "second": ("VALUE", "True"),
            "date": ("VALUE", "'2000-01-02'"), "delta": ("VALUE", "'1 day, 0:00:00'"),
            "date_get": ("VALUE", "(3, 4, 5, 6, None)"),
            "date_get_tz": ("VALUE", "(3, 4, 5, 999999, datetime.timezone.utc)"),
            "get": ("VALUE", "(2000, 1, 2)"), "delta_get": ("VALUE", "(1, 2, 3)"),
            "delta_neg": ("VALUE", "(-1, 86399, 999999)"),
            "time_get": ("VALUE", "(1, 2, 3, 4, datetime.timezone.utc)"),
            "checks": ("VALUE", "[True, False, False, True, True, True, False]"),
            "zones": ("VALUE", "['EST', 'EST', 'UTC-05:00']"),
            "zones_offset": ("VALUE", "True"),
            "zero": ("VALUE", "[True, True, False]"),
            "bad_date": ("RAISE", "ValueError day is out of range for month"),
            "bad_time": ("RAISE", "ValueError hour must be in 0..23"),
            "ts_tz": ("VALUE", "True"),
        }
        for label, want in expected.items():
            with self.subTest(label=label):
                self.assertEqual(out[label], want)
        self.assertEqual(out["bad_ts"][0], "RAISE")
        self.assertEqual(out["ts_bad_tz"][0], "RAISE")
        for name, want in [("PyDateTime_GET", "date"), ("PyDateTime_DATE_GET", "datetime"),
                           ("PyDateTime_TIME_GET", "time"), ("PyDateTime_DELTA_GET", "timedelta")]:
            for label in ("int", "other"):
                with self.subTest(name=name, arg=label):
                    self.assertEqual(out[f"{name}_{label}"], ("RAISE", f"TypeError expected a {want}"))

    def test_macro_and_table_agree(self):
        calls = [("get_date_fromdate", "2000, 1, 2"),
                 ("get_datetime_fromdateandtime", "2000, 1, 2, 3, 4, 5, 6"),
                 ("get_datetime_fromdateandtimeandfold", "2000, 1, 2, 3, 4, 5, 6, 1"),
                 ("get_time_fromtime", "1, 2, 3, 4"),
                 ("get_time_fromtimeandfold", "1, 2, 3, 4, 1"),
                 ("get_delta_fromdsu", "-1, 90000, 1000001")]
        rows = [("load", "h.test_datetime_capi()")]
        for name, args in calls:
            rows.append((name, f"[(v, getattr(v, 'fold', None)) for v in"
                               f" (h.{name}(False, {args}), h.{name}(True, {args}))]"))
        rows += [("date_ts", "[h.get_date_fromtimestamp(86400 * 365, m) for m in (0, 1)]"),
                 ("datetime_ts", "[h.get_datetime_fromtimestamp(1e9, dt.timezone.utc, 1, m)"
                                 " for m in (0, 1)]"),
                 ("utc", "[h.get_timezone_utc_capi(m) for m in (0, 1)]")]
        out = run_rows(self, rows, prelude=PRELUDE)
        for label, (kind, text) in out.items():
            with self.subTest(label=label):
                self.assertEqual(kind, "VALUE", text)
                if label != "load":
                    value = eval(text, {"datetime": __import__("datetime")})
                    self.assertEqual(value[0], value[1])
        self.assertIn("timedelta(seconds=3601, microseconds=1)", out["get_delta_fromdsu"][1])
        self.assertIn(", 1)", out["get_time_fromtimeandfold"][1])

    def test_second_module_alone_and_again(self):
        code = ("import _hostprobe_datetime as d, sys\n"
                "print(d.get_date_fromdate(True, 2000, 1, 2), d.test_datetime_capi())\n"
                "del sys.modules['_hostprobe_datetime']\n"
                "import _hostprobe_datetime as e, _hostprobe as h\n"
                "print(e is not d, h.get_time_fromtime(False, 1, 2, 3, 4))\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["2000-01-02", "None", "True", "01:02:03.000004"],
                         done.stderr)

    def test_second_module_in_an_own_gil_interpreter(self):
        out = support.run_subinterpreters(
            "import _hostprobe_datetime as d\n"
            "print('made', d.get_date_fromdate(False, 2000, 1, 2))\n", threads=1)
        self.assertIn("made 2000-01-02", out)


if __name__ == "__main__":
    unittest.main()
