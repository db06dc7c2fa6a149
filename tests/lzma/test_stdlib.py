"""The standard library's lzma package, tarfile, zipfile and shutil over this module."""
import io
import lzma
import os
import shutil
import tarfile
import unittest
import zipfile

import support
from common import m, xz


class StdlibTest(unittest.TestCase):
    def test_runs_over_this_module(self):
        self.assertIs(lzma.LZMACompressor, m.LZMACompressor)

    def test_text_round_trip(self):
        text = "Grüße, liblzma\n" * 1000
        with support.temp_dir() as d:
            path = os.path.join(d, "t.xz")
            with lzma.open(path, "wt", encoding="utf-8") as f:
                f.write(text)
            with lzma.open(path, "rt", encoding="utf-8") as f:
                self.assertEqual(f.read(), text)
            with open(path, "rb") as f:
                self.assertEqual(xz("-dc", stdin=f.read()).decode(), text)

    def test_multi_stream_file(self):
        joined = xz("-c", stdin=b"first ") + xz("-c", stdin=b"second")
        self.assertEqual(lzma.decompress(joined), b"first second")
        self.assertEqual(lzma.LZMAFile(io.BytesIO(joined)).read(), b"first second")

    @support.requires_tool("tar")
    def test_tarfile_xz(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "a.tar.xz")
            with tarfile.open(path, "w:xz") as tar:
                for name in ("one.txt", "two.txt"):
                    info = tarfile.TarInfo(name)
                    payload = name.encode() * 100
                    info.size = len(payload)
                    tar.addfile(info, io.BytesIO(payload))
            listing = support.cli("tar", "-tJf", path, text=True).split()
            self.assertEqual(listing, ["one.txt", "two.txt"])
            with tarfile.open(path, "r:xz") as tar:
                self.assertEqual(tar.extractfile("two.txt").read(), b"two.txt" * 100)

    def test_zipfile_lzma(self):
        payload = b"zip member " * 5000
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_LZMA) as z:
            z.writestr("m.txt", payload)
        with zipfile.ZipFile(io.BytesIO(buf.getvalue())) as z:
            self.assertEqual(z.getinfo("m.txt").compress_type, zipfile.ZIP_LZMA)
            self.assertEqual(z.read("m.txt"), payload)

    def test_shutil_xztar(self):
        self.assertIn("xztar", [name for name, _ in shutil.get_archive_formats()])


if __name__ == "__main__":
    unittest.main()
