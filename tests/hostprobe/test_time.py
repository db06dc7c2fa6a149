"""The interpreter's clocks and their conversion to seconds."""
import time
import unittest

from common import hostprobe as h


class TimeTest(unittest.TestCase):
    def test_seconds_double(self):
        self.assertEqual(h.PyTime_AsSecondsDouble(10**9), 1.0)
        self.assertEqual(h.PyTime_AsSecondsDouble(-1500000000), -1.5)
        self.assertEqual(h.PyTime_AsSecondsDouble(True), 1e-9)
        with self.assertRaisesRegex(TypeError, "^expect int, got float$"):
            h.PyTime_AsSecondsDouble(1.0)
        for big in (2**63, -2**63 - 1, 2**64):
            with self.subTest(big=big), self.assertRaises(OverflowError):
                h.PyTime_AsSecondsDouble(big)
        self.assertRaises(TypeError, h.PyTime_AsSecondsDouble)

    def test_limits(self):
        self.assertEqual((h.PyTime_MIN, h.PyTime_MAX), (-2**63, 2**63 - 1))

    def test_each_clock_lies_between_two_readings_of_its_counterpart(self):
        pairs = [(h.PyTime_Time, time.time), (h.PyTime_TimeRaw, time.time),
                 (h.PyTime_Monotonic, time.monotonic), (h.PyTime_MonotonicRaw, time.monotonic),
                 (h.PyTime_PerfCounter, time.perf_counter),
                 (h.PyTime_PerfCounterRaw, time.perf_counter)]
        for clock, counterpart in pairs:
            with self.subTest(clock=clock.__name__):
                before = counterpart()
                value = clock()
                after = counterpart()
                self.assertIs(type(value), float)
                self.assertLessEqual(before, value)
                self.assertLessEqual(value, after)
                self.assertRaises(TypeError, clock, 1)


if __name__ == "__main__":
    unittest.main()
