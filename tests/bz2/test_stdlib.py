"""The standard library's bz2 package, tarfile, zipfile and shutil over this module."""
import bz2
import io
import os
import shutil
import tarfile
import unittest
import zipfile

import support
from common import bzip2, m


class StdlibTest(unittest.TestCase):
    def test_runs_over_this_module(self):
        self.assertIs(bz2.BZ2Compressor, m.BZ2Compressor)

    def test_text_round_trip_read_by_bzcat(self):
        text = "Grüße, libbz2\n" * 1000
        with support.temp_dir() as d:
            path = os.path.join(d, "t.bz2")
            with bz2.open(path, "wt", encoding="utf-8") as f:
                f.write(text)
            with bz2.open(path, "rt", encoding="utf-8") as f:
                self.assertEqual(f.read(), text)
            self.assertEqual(support.cli("bzcat", path, text=True), text)

    def test_multi_stream_file(self):
        joined = bzip2("-c", stdin=b"first " * 1000) + bzip2("-c", stdin=b"second")
        self.assertEqual(bz2.BZ2File(io.BytesIO(joined)).read(), b"first " * 1000 + b"second")
        self.assertEqual(bz2.decompress(joined), b"first " * 1000 + b"second")

    @support.requires_tool("tar")
    def test_tarfile_bz2(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "a.tar.bz2")
            with tarfile.open(path, "w:bz2") as tar:
                for name in ("one.txt", "two.txt"):
                    info = tarfile.TarInfo(name)
                    payload = name.encode() * 100
                    info.size = len(payload)
                    tar.addfile(info, io.BytesIO(payload))
            self.assertEqual(support.cli("tar", "-tjf", path, text=True).split(),
                             ["one.txt", "two.txt"])

    @support.requires_tool("unzip")
    def test_zipfile_bzip2_read_by_unzip(self):
        payload = b"zip member " * 5000
        with support.temp_dir() as d:
            path = os.path.join(d, "a.zip")
            with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_BZIP2) as z:
                z.writestr("m.txt", payload)
            self.assertEqual(support.cli("unzip", "-p", path, "m.txt"), payload)
            with zipfile.ZipFile(path) as z:
                self.assertEqual(z.read("m.txt"), payload)

    def test_shutil_bztar(self):
        self.assertIn("bztar", [name for name, _ in shutil.get_archive_formats()])


if __name__ == "__main__":
    unittest.main()
