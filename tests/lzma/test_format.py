"""Streams byte-exact with xz in both directions, over the corpus fed whole and in pieces."""
import unittest

from common import MiB, compress_pieces, corpus, m, pieces, xz

DATA = corpus()


class CompressTest(unittest.TestCase):
    def assert_both_ways(self, make, expected):
        whole = make()
        self.assertEqual(whole.compress(DATA) + whole.flush(), expected)
        self.assertEqual(compress_pieces(make(), DATA, 1000), expected)

    def test_presets_equal_xz(self):
        for preset, option in [(0, "-0"), (6, "-6"), (9, "-9"), (9 | m.PRESET_EXTREME, "-9e")]:
            with self.subTest(option=option):
                expected = xz(option, "-T1", "-c", stdin=DATA)
                self.assert_both_ways(lambda: m.LZMACompressor(preset=preset), expected)

    def test_check_alone_and_raw_equal_xz(self):
        cases = [
            (lambda: m.LZMACompressor(check=m.CHECK_SHA256), ("-6", "-C", "sha256", "-T1")),
            (lambda: m.LZMACompressor(format=m.FORMAT_ALONE), ("--format=lzma", "-6")),
            (lambda: m.LZMACompressor(format=m.FORMAT_RAW, filters=[
                {"id": m.FILTER_DELTA, "dist": 4}, {"id": m.FILTER_LZMA2, "preset": 6}]),
             ("--format=raw", "--delta=dist=4", "--lzma2=preset=6", "-T1")),
            (lambda: m.LZMACompressor(filters=[{"id": m.FILTER_X86}, {
                "id": m.FILTER_LZMA2, "preset": 1, "dict_size": 1 << 16, "lc": 2, "pb": 1,
                "mode": m.MODE_FAST, "mf": m.MF_HC4, "nice_len": 32, "depth": 8}]),
             ("--x86", "--lzma2=preset=1,dict=64KiB,lc=2,pb=1,mode=fast,mf=hc4,nice=32,depth=8",
              "-T1")),
        ]
        for make, options in cases:
            with self.subTest(options=options):
                expected = xz(*options, "-c", stdin=DATA)
                self.assert_both_ways(make, expected)

    def test_defaults_and_empty_input(self):
        c = m.LZMACompressor()
        header = c.compress(b"")           # liblzma writes the stream header at once
        self.assertEqual(c.compress(b""), b"")
        stream = header + c.flush()
        self.assertEqual(stream, xz("-6", "-T1", "-c", stdin=b""))
        self.assertEqual(stream[7], m.CHECK_CRC64)     # stream flags: the check id
        alone = m.LZMACompressor(format=m.FORMAT_ALONE, check=m.CHECK_NONE)
        self.assertEqual(alone.compress(b"abc") + alone.flush(),
                         xz("--format=lzma", "-6", "-c", stdin=b"abc"))

    def test_large_dictionary(self):
        c = m.LZMACompressor(filters=[{"id": m.FILTER_LZMA2, "dict_size": 256 * MiB}])
        stream = c.compress(b"hello") + c.flush()
        self.assertEqual(xz("-dc", stdin=stream), b"hello")

    def test_output_over_many_blocks(self):
        # Incompressible input: the output spans several blocks and is joined exactly.
        c = m.LZMACompressor(preset=0)
        stream = c.compress(DATA * 2) + c.flush()
        self.assertEqual(xz("-dc", stdin=stream), DATA * 2)


class DecompressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stream = xz("-9e", "-C", "sha256", "-T1", "-c", stdin=DATA)

    def test_max_length_steps(self):
        d = m.LZMADecompressor()
        self.assertEqual(d.check, m.CHECK_UNKNOWN)
        out = [d.decompress(self.stream, max_length=4096)]
        self.assertEqual(d.check, m.CHECK_SHA256)
        while not d.eof:
            chunk = d.decompress(b"", max_length=4096)
            self.assertLessEqual(len(chunk), 4096)
            out.append(chunk)
        self.assertEqual(b"".join(out), DATA)
        self.assertTrue(all(len(c) == 4096 for c in out[:-1]))

    def test_one_byte_pieces(self):
        d = m.LZMADecompressor()
        out = b"".join(d.decompress(p) for p in pieces(self.stream, 1))
        self.assertEqual(out, DATA)
        self.assertTrue(d.eof)
        self.assertEqual(d.check, m.CHECK_SHA256)
        self.assertEqual(d.unused_data, b"")

    def test_other_containers(self):
        alone = xz("--format=lzma", "-c", stdin=DATA)
        d = m.LZMADecompressor(m.FORMAT_AUTO)
        self.assertEqual(d.decompress(alone), DATA)
        self.assertEqual(d.check, m.CHECK_NONE)
        d = m.LZMADecompressor(m.FORMAT_ALONE)
        self.assertEqual(d.check, m.CHECK_NONE)
        self.assertEqual(d.decompress(alone), DATA)
        raw = xz("--format=raw", "--lzma2=preset=1", "-c", stdin=b"hello")
        d = m.LZMADecompressor(m.FORMAT_RAW, filters=[{"id": m.FILTER_LZMA2, "preset": 1}])
        self.assertEqual(d.decompress(raw), b"hello")

    def test_crc64_reported_after_header(self):
        stream = xz("-c", stdin=b"x" * 100)
        d = m.LZMADecompressor(m.FORMAT_XZ)
        d.decompress(stream[:20])
        self.assertEqual(d.check, m.CHECK_CRC64)


if __name__ == "__main__":
    unittest.main()
