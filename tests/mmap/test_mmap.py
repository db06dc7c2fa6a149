"""The mmap object: constants, construction over files and anonymous memory, access modes,
exports, resize, flush, madvise, size, seek, closing, the audit event and processes."""
import errno
import os
import sys
import threading
import unittest
import weakref

import support
from support import raises
from common import FileCase, mmap

CONSTANTS = ["PROT_EXEC", "PROT_READ", "PROT_WRITE", "MAP_SHARED", "MAP_PRIVATE",
             "MAP_DENYWRITE", "MAP_EXECUTABLE", "MAP_ANON", "MAP_ANONYMOUS", "MAP_POPULATE",
             "MAP_STACK", "MAP_NORESERVE", "MADV_NORMAL", "MADV_RANDOM", "MADV_SEQUENTIAL",
             "MADV_WILLNEED", "MADV_DONTNEED", "MADV_REMOVE", "MADV_DONTFORK", "MADV_DOFORK",
             "MADV_HWPOISON", "MADV_MERGEABLE", "MADV_UNMERGEABLE", "MADV_HUGEPAGE",
             "MADV_NOHUGEPAGE", "MADV_DONTDUMP", "MADV_DODUMP", "MADV_FREE"]

ORACLE = """#define _GNU_SOURCE
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
int main(void) {
%s
    printf("PAGESIZE %%ld\\n", sysconf(_SC_PAGESIZE));
    return 0;
}
""" % "\n".join(f'    printf("{n} %d\\n", (int){n});' for n in CONSTANTS)


def map_lines(path):
    """The procfs map lines of this process that map `path`."""
    with open("/proc/self/maps") as f:
        return [line.split() for line in f if line.rstrip().endswith(path)]


class ModuleTest(unittest.TestCase):
    def test_constants_match_the_c_library(self):
        out = support.run_program(support.build_program("mmap_constants", ORACLE))
        expected = dict((k, int(v)) for k, v in (line.split() for line in out.splitlines()))
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(mmap, name), value)
        self.assertEqual(mmap.ALLOCATIONGRANULARITY, expected["PAGESIZE"])
        self.assertEqual((mmap.ACCESS_DEFAULT, mmap.ACCESS_READ, mmap.ACCESS_WRITE,
                          mmap.ACCESS_COPY), (0, 1, 2, 3))
        self.assertIs(mmap.error, OSError)
        self.assertEqual(mmap.mmap.__module__, "mmap")
        self.assertTrue(mmap.mmap.__doc__.startswith("Windows: mmap(fileno, length[, tagname"))

    def test_repr_subclass_weakref(self):
        m = mmap.mmap(-1, 13)
        self.assertEqual(repr(m), "<mmap.mmap closed=False, access=ACCESS_DEFAULT, length=13, "
                                  "pos=0, offset=0>")
        ref = weakref.ref(m)
        self.assertIs(ref(), m)
        m.close()
        self.assertEqual(repr(m), "<mmap.mmap closed=True>")
        del m
        self.assertIsNone(ref())

        class M(mmap.mmap):
            pass
        s = M(-1, 13, prot=mmap.PROT_READ)
        s.extra = 1
        self.assertEqual(repr(s), "<M closed=False, access=ACCESS_READ, length=13, pos=0, "
                                  "offset=0>")
        with self.assertRaises(TypeError):
            mmap.mmap.extra = 1  # immutable type

    def test_own_gil_subinterpreters(self):
        snippet = """if 1:
            import mmap, os
            m = mmap.mmap(-1, 3 * mmap.PAGESIZE)
            m[:5] = b"inter"
            m.resize(mmap.PAGESIZE)
            assert m.find(b"ter") == 2 and len(m) == mmap.PAGESIZE, (m.find(b"ter"), len(m))
            view = memoryview(m)
            view[0] = ord("I")
            view.release()
            print(m[:5].decode(), interp_index)
            m.close()
        """
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.split()), ["0", "1", "Inter", "Inter"])


class ConstructionTest(FileCase):
    def test_file_map_shares_with_the_file_and_children(self):
        path, fd = self.make_file(bytes(8192))
        m = mmap.mmap(fd, 0)
        self.assertEqual(len(m), 8192)
        self.assertEqual(m.size(), 8192)
        m[100:105] = b"shown"
        self.assertEqual(os.pread(fd, 5, 100), b"shown")
        pid = os.fork()
        if pid == 0:
            m[8187:] = b"child"
            os._exit(0)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        self.assertEqual(m[8187:], b"child")
        self.assertEqual(os.pread(fd, 5, 8187), b"child")

        second = mmap.mmap(fd, 4096, offset=4096)
        self.assertTrue(repr(second).endswith("length=4096, pos=0, offset=4096>"))
        self.assertEqual(second[4091:], b"child")

    def test_access_modes_in_procfs(self):
        path, fd = self.make_file(b"a" * 8192)
        cases = [(mmap.ACCESS_WRITE, "rw-s", b"b"), (mmap.ACCESS_READ, "r--s", b"b"),
                 (mmap.ACCESS_COPY, "rw-p", b"b"), (mmap.ACCESS_DEFAULT, "rw-s", b"d")]
        for access, perms, on_disk in cases:
            with self.subTest(access=access):
                m = mmap.mmap(fd, 0, access=access)
                self.assertEqual([line[1] for line in map_lines(path)], [perms])
                if access != mmap.ACCESS_READ:
                    m[0] = on_disk[0] if access != mmap.ACCESS_COPY else ord("c")
                    self.assertIsNone(m.flush())
                self.assertEqual(os.pread(fd, 1, 0), on_disk)
                m.close()
                self.assertEqual(map_lines(path), [])

    def test_refusals(self):
        _, empty = self.make_file(b"", "empty")
        _, fd = self.make_file(bytes(8192))
        zero = os.open("/dev/zero", os.O_RDWR)
        self.addCleanup(os.close, zero)
        cases = [
            ((empty, 0), ValueError, "cannot mmap an empty file"),
            ((fd, 0), {"offset": 8192}, ValueError, "mmap offset is greater than file size"),
            ((fd, 8193), ValueError, "mmap length is greater than file size"),
            ((fd, 1), {"offset": 8192}, ValueError, "mmap length is greater than file size"),
            ((fd, 4097), {"offset": 4096}, ValueError, "mmap length is greater than file size"),
            ((-1, -1), OverflowError, "memory mapped length must be positive"),
            ((-1, 1), {"offset": -1}, OverflowError, "memory mapped offset must be positive"),
            ((-1, 1), {"access": mmap.ACCESS_READ, "flags": mmap.MAP_PRIVATE}, ValueError,
             "mmap can't specify both access and flags, prot."),
            ((-1, 1), {"access": mmap.ACCESS_READ, "flags": mmap.MAP_SHARED,
                       "prot": mmap.PROT_READ}, ValueError,
             "mmap can't specify both access and flags, prot."),
            ((-1, 1), {"access": 4}, ValueError, "mmap invalid access parameter."),
            ((-1, 1), {"access": -1}, ValueError, "mmap invalid access parameter."),
            ((-1, 0), OSError, None),
            ((zero, 0), OSError, None),
            ((zero, 4096), {"offset": 4095}, OSError, None),
            ((fd, 4096), {"offset": 1}, OSError, None),
        ]
        for case in cases:
            args, kwargs, cls, text = case if len(case) == 4 else (case[0], {}, *case[1:])
            with self.subTest(args=args, kwargs=kwargs):
                e = raises(self, cls, text, mmap.mmap, *args, **kwargs)
                if cls is OSError:
                    self.assertEqual(e.errno, errno.EINVAL)
        # A failed construction keeps no descriptor: the count is what it was.
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(20):
            self.assertRaises(OSError, mmap.mmap, fd, 4096, offset=1)
        self.assertEqual(len(os.listdir("/proc/self/fd")), before)
        raises(self, OSError, None, mmap.mmap, 987654, 10)

    def test_read_only_descriptor(self):
        path, fd = self.make_file(b"x" * 100, mode=os.O_RDONLY)
        e = raises(self, PermissionError, None, mmap.mmap, fd, 0)
        self.assertEqual(e.errno, errno.EACCES)
        for access in (mmap.ACCESS_READ, mmap.ACCESS_COPY):
            with self.subTest(access=access):
                m = mmap.mmap(fd, 0, access=access)
                self.assertEqual(m[:3], b"xxx")

    def test_prot_read_gives_a_read_only_map(self):
        m = mmap.mmap(-1, 13, prot=mmap.PROT_READ)
        self.assertIn("access=ACCESS_READ", repr(m))
        text = "mmap can't modify a readonly memory map."
        for fn, args in [(m.__setitem__, (0, 1)), (m.__setitem__, (10**9, 1)),
                         (m.__setitem__, ("a", 1)), (m.write, (b"x",)), (m.write_byte, (1,)),
                         (m.move, (0, 1, 1))]:
            with self.subTest(fn=fn.__name__, args=args):
                raises(self, TypeError, text, fn, *args)
        raises(self, TypeError, text, m.__setitem__, slice(0, 1), b"x")
        self.assertTrue(memoryview(m).readonly)
        raises(self, TypeError, "mmap can't resize a readonly or copy-on-write memory map.",
               m.resize, 1)
        self.assertIsNone(m.flush())
        self.assertIn("access=ACCESS_WRITE",
                      repr(mmap.mmap(-1, 1, prot=mmap.PROT_WRITE)))
        copy = mmap.mmap(-1, 13, access=mmap.ACCESS_COPY)
        raises(self, TypeError, "mmap can't resize a readonly or copy-on-write memory map.",
               copy.resize, 1)
        self.assertIsNone(copy.flush())


class ResizeTest(FileCase):
    def test_exports_block_close_and_resize(self):
        m = mmap.mmap(-1, 13)
        view = memoryview(m)
        raises(self, BufferError, "cannot close exported pointers exist", m.close)
        raises(self, BufferError, "mmap can't resize with extant buffers exported.", m.resize, 5)
        view2 = memoryview(m)
        view.release()
        raises(self, BufferError, "cannot close exported pointers exist", m.close)
        view2.release()
        m.resize(5)
        self.assertEqual(len(m), 5)
        m.close()
        self.assertTrue(m.closed)

    def test_resize_sets_the_file_size(self):
        path, fd = self.make_file(b"abcd" * 2048)
        m = mmap.mmap(fd, 4096, offset=4096)
        m.resize(8192)
        self.assertEqual(os.fstat(fd).st_size, 4096 + 8192)
        self.assertEqual(m.size(), 4096 + 8192)
        self.assertEqual(len(m), 8192)
        m[8191] = 7
        m.resize(10)
        self.assertEqual(os.path.getsize(path), 4106)
        self.assertEqual(m[:4], b"abcd")
        raises(self, ValueError, "new size out of range", m.resize, -1)
        raises(self, ValueError, "new size out of range", m.resize, sys.maxsize - 4095)
        raises(self, OSError, "[Errno 9] Bad file descriptor", mmap.mmap(-1, 13).size)

    def test_anonymous_maps_grow_only_where_memory_backs_them(self):
        # A shared anonymous map sits on a memory object of its first size: mremap can make
        # the map longer but not the object, and a page past it faults.  A private one grows.
        done = support.run_python("""if 1:
            import mmap
            page = mmap.PAGESIZE
            shared = mmap.mmap(-1, 2 * page + 1)
            shared[-1] = 9
            shared.resize(5)
            shared.resize(3 * page)
            print(shared[2 * page], shared[-1])
            for size in (3 * page + 1, 100 * page):
                try:
                    shared.resize(size)
                except ValueError as e:
                    print(e, len(shared))
            private = mmap.mmap(-1, 13, flags=mmap.MAP_PRIVATE)
            private[12] = 12
            private.resize(3 * page)
            private[-1] = 1
            print(private[12], private[-1], private[page])
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         ["9 0", "new size out of range 12288", "new size out of range 12288",
                          "12 1 0"])

    def test_trackfd_false(self):
        path, fd = self.make_file(b"tracked" * 100, "t")
        dup = os.dup(fd)
        m = mmap.mmap(dup, 0, trackfd=False)
        os.close(dup)
        self.assertEqual(m[:7], b"tracked")
        raises(self, ValueError, "mmap can't resize with trackfd=False.", m.resize, 10)
        self.assertEqual(raises(self, OSError, None, m.size).errno, errno.EBADF)
        # The default keeps a duplicate of its own, closed with the map.
        before = set(os.listdir("/proc/self/fd"))
        kept = mmap.mmap(fd, 0)
        self.assertEqual(len(set(os.listdir("/proc/self/fd")) - before), 1)
        kept.close()
        self.assertEqual(set(os.listdir("/proc/self/fd")), before)
        os.fstat(fd)  # the caller's descriptor is never closed

    def test_flush_madvise_seek(self):
        path, fd = self.make_file(bytes(3 * 4096))
        m = mmap.mmap(fd, 0)
        m[4096] = 1
        self.assertIsNone(m.flush())
        self.assertIsNone(m.flush(4096, 4096))
        self.assertIsNone(m.flush(0))
        raises(self, ValueError, "flush values out of range", m.flush, 4096)  # size: the map's
        self.assertEqual(raises(self, OSError, None, m.flush, 1, 1).errno, errno.EINVAL)
        for args in [(0, len(m) + 1), (-1, 1), (0, -1), (len(m), 1)]:
            with self.subTest(flush=args):
                raises(self, ValueError, "flush values out of range", m.flush, *args)
        self.assertIsNone(m.madvise(mmap.MADV_NORMAL))
        self.assertIsNone(m.madvise(mmap.MADV_WILLNEED, 4096, 10**9))  # clamped
        self.assertIsNone(m.madvise(mmap.MADV_DONTNEED, 4096, 4096))
        self.assertEqual(m[4096], 1)   # a shared file map reads back from the file
        cases = [((mmap.MADV_NORMAL, len(m)), ValueError, "madvise start out of bounds"),
                 ((mmap.MADV_NORMAL, -1), ValueError, "madvise start out of bounds"),
                 ((mmap.MADV_NORMAL, 0, -1), ValueError, "madvise length invalid"),
                 ((mmap.MADV_NORMAL, 4096, sys.maxsize), OverflowError,
                  "madvise length too large")]
        for args, cls, text in cases:
            with self.subTest(madvise=args):
                raises(self, cls, text, m.madvise, *args)
        self.assertEqual(raises(self, OSError, None, m.madvise, 9999).errno, errno.EINVAL)
        self.assertEqual(raises(self, OSError, None, m.madvise, 0, 1).errno, errno.EINVAL)

        self.assertTrue(m.seekable())
        for args, where in [((5,), 5), ((2, 1), 7), ((-7, 1), 0), ((0, 2), len(m)),
                            ((-1, 2), len(m) - 1), ((len(m),), len(m))]:
            with self.subTest(seek=args):
                self.assertEqual(m.seek(*args), where)
                self.assertEqual(m.tell(), where)
        for args, text in [((1, 2), "seek out of range"), ((-1,), "seek out of range"),
                           ((sys.maxsize, 1), "seek out of range"),
                           ((sys.maxsize, 2), "seek out of range"),
                           ((0, 3), "unknown seek type"), ((0, -1), "unknown seek type")]:
            with self.subTest(seek=args):
                raises(self, ValueError, text, m.seek, *args)
        self.assertEqual(m.tell(), len(m))


class ClosedTest(unittest.TestCase):
    CALLS = [("find", (b"a",)), ("rfind", (b"a",)), ("flush", ()), ("madvise", (0,)),
             ("move", (0, 0, 1)), ("read", ()), ("read_byte", ()), ("readline", ()),
             ("resize", (1,)), ("seek", (0,)), ("size", ()), ("tell", ()), ("write", (b"a",)),
             ("write_byte", (1,)), ("__enter__", ()), ("__len__", ()), ("__getitem__", (0,)),
             ("__getitem__", (slice(0, 1),)), ("__setitem__", (0, 1)),
             ("__setitem__", (slice(0, 1), b"a")), ("__iter__", ()),
             # checked before the arguments are looked at
             ("madvise", ()), ("seek", ("x",)), ("write", (1,)), ("find", ()),
             ("__setitem__", ("a", 1))]

    def test_everything_but_close_refuses(self):
        m = mmap.mmap(-1, 13)
        m.close()
        for name, args in self.CALLS:
            with self.subTest(name=name, args=args):
                fn = iter if name == "__iter__" else getattr(m, name)
                call = (lambda: next(fn(m))) if name == "__iter__" else (lambda: fn(*args))
                raises(self, ValueError, "mmap closed or invalid", call)
        raises(self, ValueError, "mmap closed or invalid", memoryview, m)
        self.assertIsNone(m.close())
        self.assertIsNone(m.__exit__(None, None, None))
        self.assertTrue(m.seekable())
        self.assertTrue(m.closed)

    def test_with_closes_and_passes_exceptions_on(self):
        with mmap.mmap(-1, 13) as m:
            self.assertFalse(m.closed)
        self.assertTrue(m.closed)
        with self.assertRaises(KeyError):
            with mmap.mmap(-1, 13) as m:
                raise KeyError("kept")
        self.assertTrue(m.closed)

    def test_close_from_another_thread(self):
        for op in ("find", "index"):
            with self.subTest(op=op):
                m = mmap.mmap(-1, 1 << 20)
                started = threading.Event()
                seen = []

                def loop():
                    try:
                        while True:
                            m.find(b"zz") if op == "find" else m[0]
                            started.set()
                    except ValueError as e:
                        seen.append(str(e))
                    finally:
                        started.set()
                t = threading.Thread(target=loop)
                t.start()
                started.wait()
                m.close()
                t.join()
                self.assertEqual(seen, ["mmap closed or invalid"])


class ProcessTest(FileCase):
    def test_audit_event(self):
        path, fd = self.make_file(bytes(8192))
        done = support.run_python(f"""if 1:
            import mmap, os, sys
            def hook(event, args):
                if event == "mmap.__new__":
                    print(args)
                    if args[1] == 7:
                        raise RuntimeError("refused")
            sys.addaudithook(hook)
            mmap.mmap(-1, 13)
            fd = os.open({path!r}, os.O_RDONLY)
            mmap.mmap(fd, 0, access=mmap.ACCESS_READ, offset=4096)
            mmap.mmap(-1, 13, prot=mmap.PROT_READ)
            try:
                mmap.mmap(-1, 7)
            except RuntimeError as e:
                print(e)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "(-1, 13, 0, 0)")
        self.assertRegex(lines[1], r"^\(\d+, 0, 1, 4096\)$")
        self.assertEqual(lines[2:5], ["(-1, 13, 1, 0)", "(-1, 7, 0, 0)", "refused"])

    def test_multiprocessing_heap_over_ours(self):
        done = support.run_python("""if 1:
            import os, sys
            import multiprocessing.heap as heap
            import mmap
            assert mmap.__file__.startswith(os.environ["EXT_MODULE_DIR"]), mmap.__file__
            view = heap.BufferWrapper(4096).create_memoryview()
            pid = os.fork()
            if pid == 0:
                view[:5] = b"child"
                os._exit(0)
            assert os.waitpid(pid, 0)[1] == 0
            print(bytes(view[:5]).decode())
        """, env={"EXT_MODULE_DIR": support.MODULE_DIR})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "child\n")


if __name__ == "__main__":
    unittest.main()
