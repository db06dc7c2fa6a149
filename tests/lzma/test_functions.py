"""The module's functions, constants and exception class."""
import unittest

from common import assert_raises_all, m


class FunctionsTest(unittest.TestCase):
    def test_filter_properties(self):
        lzma1 = {"id": m.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 20}
        props = m._encode_filter_properties(lzma1)
        self.assertEqual(props.hex(), "5d00001000")
        decoded = m._decode_filter_properties(m.FILTER_LZMA1, props)
        self.assertEqual(list(decoded.items()), [("id", 4611686018427387905), ("lc", 3),
                                                 ("lp", 0), ("pb", 2), ("dict_size", 1048576)])
        cases = [
            (m.FILTER_DELTA, b"\x03", {"id": 3, "dist": 4}),
            (m.FILTER_X86, b"", {"id": 4}),
            (m.FILTER_ARM, b"\x10\x00\x00\x00", {"id": 7, "start_offset": 16}),
            (m.FILTER_LZMA2, b"\x10", {"id": 33, "dict_size": 1 << 20}),
        ]
        for fid, raw, expected in cases:
            with self.subTest(filter=fid):
                self.assertEqual(m._decode_filter_properties(fid, raw), expected)
                self.assertEqual(m._encode_filter_properties(expected), raw)

    def test_filter_property_errors(self):
        cases = [
            (lambda: m._decode_filter_properties(1), TypeError,
             "_decode_filter_properties expected 2 arguments, got 1"),
            (lambda: m._decode_filter_properties(-1, b""), OverflowError, None),
            (lambda: m._decode_filter_properties(m.FILTER_LZMA1, b"\xff" * 5), m.LZMAError,
             "Invalid or unsupported options"),
            (lambda: m._decode_filter_properties(2**62, b""), m.LZMAError,
             "Invalid or unsupported options"),
            (lambda: m._encode_filter_properties({}), ValueError,
             'Filter specifier must have an "id" entry'),
            (lambda: m._encode_filter_properties([]), TypeError,
             "Filter specifier must be a dict or dict-like object"),
        ]
        assert_raises_all(self, cases)

    def test_is_check_supported(self):
        for check, expected in [(m.CHECK_NONE, True), (m.CHECK_CRC32, True),
                                (m.CHECK_CRC64, True), (m.CHECK_SHA256, True),
                                (m.CHECK_ID_MAX, False), (-1, False), (1000, False)]:
            self.assertIs(m.is_check_supported(check), expected)
        with self.assertRaises(OverflowError):
            m.is_check_supported(2**40)

    def test_constants_and_error(self):
        expected = {
            "FORMAT_AUTO": 0, "FORMAT_XZ": 1, "FORMAT_ALONE": 2, "FORMAT_RAW": 3,
            "CHECK_NONE": 0, "CHECK_CRC32": 1, "CHECK_CRC64": 4, "CHECK_SHA256": 10,
            "CHECK_ID_MAX": 15, "CHECK_UNKNOWN": 16, "FILTER_LZMA1": 0x4000000000000001,
            "FILTER_LZMA2": 0x21, "FILTER_DELTA": 3, "FILTER_X86": 4, "FILTER_IA64": 6,
            "FILTER_ARM": 7, "FILTER_ARMTHUMB": 8, "FILTER_SPARC": 9, "FILTER_POWERPC": 5,
            "MF_HC3": 3, "MF_HC4": 4, "MF_BT2": 0x12, "MF_BT3": 0x13, "MF_BT4": 0x14,
            "MODE_FAST": 1, "MODE_NORMAL": 2, "PRESET_DEFAULT": 6, "PRESET_EXTREME": 0x80000000,
        }
        self.assertEqual({k: getattr(m, k) for k in expected}, expected)
        ints = [k for k in vars(m) if k.isupper() and isinstance(getattr(m, k), int)]
        self.assertEqual(ints, list(expected))          # in this order, nothing else
        self.assertTrue(issubclass(m.LZMAError, Exception))
        self.assertEqual(m.LZMAError.__module__, "_lzma")
        self.assertEqual(m.LZMAError.__doc__, "Call to liblzma failed.")
        for t in (m.LZMACompressor, m.LZMADecompressor):
            with self.assertRaises(TypeError):
                type("Sub", (t,), {})
        self.assertTrue(m.LZMADecompressor.__doc__.startswith(
            "Create a decompressor object for decompressing data incrementally."))
        self.assertTrue(m.LZMACompressor.__doc__.startswith(
            "LZMACompressor(format=FORMAT_XZ, check=-1, preset=None, filters=None)\n\n"))


if __name__ == "__main__":
    unittest.main()
