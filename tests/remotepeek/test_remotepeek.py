"""The remote stack reader against live children: a Python child blocked two calls deep, processes
without an interpreter, a name too long for the buffer, and crafted files named like the
interpreter's library that must not be trusted."""
import os
import shutil
import struct
import subprocess
import sys
import unittest

import support

r = support.import_built(unittest.TestCase(), "_remotepeek")

CHILD = """\
import sys, traceback
def {name}():
    names = [f.name for f in traceback.extract_stack()]
    print(' '.join(reversed(names)), flush=True)
    sys.stdin.read()
def g():
    {name}()
g()
"""

MAPPER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char **argv) {
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) return 2;
    if (mmap(NULL, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 3;
    printf("ready\n");
    fflush(stdout);
    getchar();
    return 0;
}
"""


# A process whose executable carries a runtime section with the debug-offsets head of another
# interpreter version (or none); the rest of the block is zeros, which must never be walked.
OTHER_VERSION = r"""
#include <stdint.h>
#include <stdio.h>
struct head { char cookie[8]; uint64_t version; char rest[1024]; };
__attribute__((section(".PyRuntime"), used))
struct head runtime = {COOKIE, VERSION, {0}};
int main(void) {
    printf("ready\n");
    fflush(stdout);
    getchar();
    return 0;
}
"""

def elf_header(cls=2, shoff=0, shnum=0, shstrndx=0, phoff=0, phnum=0):
    ident = b"\x7fELF" + bytes([cls, 1, 1]) + bytes(9)
    return ident + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, phoff, shoff, 0, 64, 56, phnum,
                               64, shnum, shstrndx)


def crafted_files():
    section = struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, 64 + 64, 4, 0, 0, 1, 0)
    return {
        "truncated header": b"\x7fELF\x02\x01",
        "section table past the end": elf_header(shoff=1 << 40, shnum=4),
        "bad string index": elf_header(shoff=64, shnum=1, shstrndx=5) + section,
        "name outside the table": elf_header(shoff=64, shnum=1, shstrndx=0) + section + b"\0\0\0\0",
        "wrong class": elf_header(cls=1, shoff=64, shnum=1) + section,
        "text": b"this is not an object file\n" * 10,
    }


class Child:
    """A child process that reports ready and blocks on stdin until closed."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.first_line = self.p.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.p.stdin.close()
        self.p.wait(30)


class StackTest(unittest.TestCase):
    def read_or_skip(self, pid):
        try:
            return r.get_stack_trace(pid)
        except PermissionError as e:
            self.skipTest(f"process_vm_readv refused here: errno {e.errno}")

    def test_stack_of_a_blocked_child(self):
        with Child([sys.executable, "-c", CHILD.format(name="f")]) as child:
            names = self.read_or_skip(child.p.pid)
        self.assertEqual(names, child.first_line.split())
        self.assertEqual(names, ["f", "g", "<module>"])
        self.assertEqual(r.PROCESS_VM_READV_SUPPORTED, 1)
        self.assertEqual(r.get_stack_trace.__doc__.splitlines()[-1],
                         "Get the Python stack from a given PID")

    def test_runtime_section_agrees_with_readelf(self):
        with Child([sys.executable, "-c", CHILD.format(name="f")]) as child:
            with open(f"/proc/{child.p.pid}/maps") as f:
                maps = [line.split() for line in f]
            lib = next(m for m in maps if len(m) > 5 and os.path.basename(m[5]).startswith("libpython"))
            sections = support.cli("readelf", "-SW", lib[5], text=True)
            addr = next(int(line.split()[3], 16) for line in sections.splitlines()
                        if ".PyRuntime" in line)
            runtime = int(lib[0].split("-")[0], 16) + addr
            try:
                with open(f"/proc/{child.p.pid}/mem", "rb") as mem:
                    mem.seek(runtime)
                    cookie = mem.read(8)
            except OSError as e:
                self.skipTest(f"cannot read the child's memory: {e}")
            self.assertEqual(cookie, b"xdebugpy")
            self.assertEqual(self.read_or_skip(child.p.pid)[:2], ["f", "g"])

    def test_name_too_long(self):
        with Child([sys.executable, "-c", CHILD.format(name="f" * 300)]) as child:
            with self.assertRaisesRegex(RuntimeError, "^Buffer too small$"):
                r.get_stack_trace(child.p.pid)

    def test_no_interpreter(self):
        sleeper = subprocess.Popen(["sleep", "30"])
        try:
            with self.assertRaisesRegex(RuntimeError,
                                        "^No memory map associated with python or libpython found$"):
                r.get_stack_trace(sleeper.pid)
        finally:
            sleeper.kill()
            sleeper.wait()
        with self.assertRaisesRegex(RuntimeError, "No memory map associated"):
            r.get_stack_trace(sleeper.pid)   # ended
        with self.assertRaises(TypeError):
            r.get_stack_trace("x")

    def test_other_interpreter_versions(self):
        cases = [('"xdebugpy"', 0x030C04F0, "runs Python 3.12; Python 3.13 is required"),
                 ('"xdebugpy"', 0x030E00A1, "runs Python 3.14; Python 3.13 is required"),
                 ('"xdebugpy"', 0x040D0000, "runs Python 4.13; Python 3.13 is required"),
                 ('"notdebug"', 0x030D00F0, "has no interpreter debug offsets")]
        with support.temp_dir() as d:
            for cookie, version, text in cases:
                with self.subTest(text):
                    built = support.build_program(
                        "peek_other_version", OTHER_VERSION.replace("COOKIE", cookie)
                        .replace("VERSION", hex(version)))
                    exe = os.path.join(d, "python3-other")  # the name the map search takes
                    shutil.copy(built, exe)
                    with Child([exe]) as child:
                        self.assertEqual(child.first_line, "ready")
                        try:
                            with self.assertRaisesRegex(RuntimeError, f"^process {child.p.pid} {text}"):
                                r.get_stack_trace(child.p.pid)
                        except PermissionError as e:
                            self.skipTest(f"process_vm_readv refused here: errno {e.errno}")
                    os.unlink(exe)

    def test_crafted_library_files(self):
        mapper = support.build_program("peek_mapper", MAPPER)
        with support.temp_dir() as d:
            for label, content in crafted_files().items():
                with self.subTest(label):
                    path = os.path.join(d, "libpython-bad.so")
                    with open(path, "wb") as f:
                        f.write(content)
                    with Child([mapper, path]) as child:
                        self.assertEqual(child.first_line, "ready")
                        with self.assertRaisesRegex(RuntimeError,
                                                    "^Failed to get .PyRuntime address$"):
                            r.get_stack_trace(child.p.pid)
                    os.unlink(path)

    def test_long_mapping_paths_are_whole_lines(self):
        # A path longer than any fixed line buffer, ending in a name that looks like the library.
        mapper = support.build_program("peek_mapper", MAPPER)
        with support.temp_dir() as d:
            deep = os.path.join(d, *(["x" * 60] * 5), "libpython-tail")
            os.makedirs(deep)
            path = os.path.join(deep, "plain.so")
            with open(path, "wb") as f:
                f.write(b"not an object file")
            with Child([mapper, path]) as child:
                with self.assertRaisesRegex(RuntimeError, "No memory map associated"):
                    r.get_stack_trace(child.p.pid)


if __name__ == "__main__":
    unittest.main()
