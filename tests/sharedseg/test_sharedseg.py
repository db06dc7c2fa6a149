"""_sharedseg: POSIX shared memory objects by name, mapped by another process; the limited API."""
import os
import subprocess
import unittest

import support

s = support.import_built(unittest.TestCase(), "_sharedseg")


class SharedMemoryTest(unittest.TestCase):
    def setUp(self):
        self.name = f"/ext-test-{os.getpid()}-s"
        self.path = "/dev/shm/" + self.name[1:]
        self.old_umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.old_umask)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def test_open_map_unlink(self):
        fd = s.shm_open(self.name, os.O_CREAT | os.O_RDWR)
        try:
            self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o755)   # 0o777 less umask
            with self.assertRaises(FileExistsError) as cm:
                s.shm_open(self.name, os.O_CREAT | os.O_EXCL)
            self.assertEqual(str(cm.exception), f"[Errno 17] File exists: '{self.name}'")
            os.ftruncate(fd, 4096)
            try:
                import mmap
            except ImportError:
                self.skipTest("mmap is not built")
            pid = os.fork()
            if pid == 0:
                try:
                    with mmap.mmap(fd, 4096) as shared:
                        shared[:5] = b"hello"
                finally:
                    os._exit(0)
            os.waitpid(pid, 0)
            with mmap.mmap(fd, 4096) as shared:
                self.assertEqual(shared[:5], b"hello")
        finally:
            os.close(fd)
        s.shm_unlink(path=self.name)
        self.assertFalse(os.path.exists(self.path))
        with self.assertRaises(FileNotFoundError) as cm:
            s.shm_unlink(self.name)
        self.assertEqual(str(cm.exception), f"[Errno 2] No such file or directory: '{self.name}'")

    def test_mode_and_keywords(self):
        fd = s.shm_open(path=self.name, flags=os.O_CREAT | os.O_RDWR, mode=0o600)
        os.close(fd)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)

    def test_bad_names(self):
        for call in (s.shm_open, s.shm_unlink):
            args = (0,) if call is s.shm_open else ()
            with self.subTest(call=call.__name__):
                with self.assertRaisesRegex(ValueError, "^embedded null character$"):
                    call("/a\0", *args)
                with self.assertRaises(TypeError):
                    call(b"/x", *args)
        with self.assertRaises(TypeError):
            s.shm_open(self.name)

    def test_docs(self):
        self.assertEqual(s.__doc__, "POSIX shared memory module")
        self.assertTrue(s.shm_unlink.__doc__.endswith(
            "Remove a shared memory object name, and, once all processes  have  unmapped\n"
            "the object, de-allocates and destroys the contents of the associated memory\n"
            "region."))

    def test_stable_abi_only(self):
        names = subprocess.run(["nm", "-D", "--undefined-only", s.__file__], capture_output=True,
                               text=True, check=True).stdout.split()
        private = [n for n in names if n.startswith("_Py") and n not in ("_Py_IncRef", "_Py_DecRef")]
        self.assertEqual(private, [])

    def test_own_gil_interpreters(self):
        snippet = ("import _sharedseg, os\n"
                   "n = f'/ext-test-{os.getpid()}-i{interp_index}'\n"
                   "os.close(_sharedseg.shm_open(n, os.O_CREAT | os.O_RDWR)); _sharedseg.shm_unlink(n)\n"
                   "print(interp_index, os.path.exists('/dev/shm/' + n[1:]))\n")
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.splitlines()), ["0 False", "1 False"])


if __name__ == "__main__":
    unittest.main()
