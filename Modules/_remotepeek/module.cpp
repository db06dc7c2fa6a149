// _remotepeek: reads the Python call stack of another interpreter process from outside, through
// its memory map, the ".PyRuntime" section of the interpreter's ELF file, the debug-offsets
// block at the start of that section and process_vm_readv.  No state is kept between calls.
#include "ext/ext.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/*@signet
module _remotepeek
prefix peek_
@end*/
#include "signet/module.h"

// The debug-offsets block: its size, and where the offsets the walk uses sit in it.
constexpr size_t DEBUG_OFFSETS_SIZE = 584;
constexpr size_t OFF_INTERPRETERS_HEAD = 40;
constexpr size_t OFF_THREADS_HEAD = 72;
constexpr size_t OFF_CURRENT_FRAME = 184;
constexpr size_t OFF_FRAME_PREVIOUS = 232;
constexpr size_t OFF_FRAME_EXECUTABLE = 240;
constexpr size_t OFF_FRAME_OWNER = 264;
constexpr size_t OFF_CODE_NAME = 288;
constexpr size_t OFF_UNICODE_LENGTH = 552;
constexpr size_t OFF_ASCIIOBJECT_SIZE = 560;

constexpr unsigned char FRAME_OWNED_BY_CSTACK = 3;
constexpr size_t NAME_BUFFER_SIZE = 256;
// A racing or corrupt target can present a frame chain that loops; the walk stops here.
constexpr size_t MAX_FRAMES = 65536;

// Copies `len` bytes at `remote` in process `pid`; -1 with OSError set.
static int read_memory(pid_t pid, uintptr_t remote, size_t len, void *dst) noexcept {
    size_t done = 0;
    while (done < len) {
        iovec local_vec{static_cast<char *>(dst) + done, len - done};
        iovec remote_vec{(void *)(remote + done), len - done};
        ssize_t n = process_vm_readv(pid, &local_vec, 1, &remote_vec, 1, 0);
        if (n < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        if (n == 0) { // nothing more can be read there
            errno = EFAULT;
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

static int read_pointer(pid_t pid, uintptr_t remote, uintptr_t *out) noexcept {
    return read_memory(pid, remote, sizeof *out, out);
}

static uint64_t block_field(const unsigned char *block, size_t offset) noexcept {
    uint64_t value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// The start address and path of the interpreter's mapping in `pid`: the first "libpython"
// mapping, else the first "python" one.  0 when there is none (no exception set).
static uintptr_t find_python_map_start_address(pid_t pid, ext::Buffer<char> *path) noexcept {
    char maps[64];
    std::snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(pid));
    FILE *f = std::fopen(maps, "r");
    if (!f)
        return 0;
    uintptr_t found = 0;
    char *line = nullptr;
    size_t capacity = 0;
    ext::Buffer<char> name;
    // Whole lines, however long: a long path is never taken for a mapping of its tail.
    while (getline(&line, &capacity, f) >= 0) {
        size_t length = std::strlen(line);
        if (!name.resize(length + 1))
            break;
        unsigned long start;
        if (std::sscanf(line, "%lx-%*x %*s %*s %*s %*s %s", &start, name.data()) != 2)
            continue;
        const char *slash = std::strrchr(name.data(), '/');
        const char *base = slash ? slash + 1 : name.data();
        bool lib = std::strncmp(base, "libpython", 9) == 0;
        if (lib || (!found && std::strncmp(base, "python", 6) == 0)) {
            size_t n = std::strlen(name.data()) + 1;
            if (!path->resize(n))
                break;
            std::memcpy(path->data(), name.data(), n);
            found = start;
            if (lib)
                break;
        }
    }
    std::free(line);
    std::fclose(f);
    if (PyErr_Occurred())
        return 0;
    return found;
}

// Whether [offset, offset + count * size) lies inside a file of `file_size` bytes.
static bool inside(uint64_t offset, uint64_t count, uint64_t size, uint64_t file_size) noexcept {
    if (offset > file_size)
        return false;
    if (size != 0 && count > (file_size - offset) / size)
        return false;
    return true;
}

// The link-time address of ".PyRuntime" rebased onto the mapping, or 0 when the file is not a
// native ELF file whose tables lie inside it, or has no such section or loadable segment.
static uintptr_t runtime_address_in(const unsigned char *file, size_t size,
                                    uintptr_t start) noexcept {
    using Ehdr = ElfW(Ehdr);
    using Shdr = ElfW(Shdr);
    using Phdr = ElfW(Phdr);
    if (size < sizeof(Ehdr) || std::memcmp(file, ELFMAG, SELFMAG) != 0)
        return 0;
    Ehdr eh;
    std::memcpy(&eh, file, sizeof eh);
    if (eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32))
        return 0;
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_phentsize != sizeof(Phdr))
        return 0;
    if (!inside(eh.e_shoff, eh.e_shnum, sizeof(Shdr), size) ||
        !inside(eh.e_phoff, eh.e_phnum, sizeof(Phdr), size) || eh.e_shstrndx >= eh.e_shnum)
        return 0;
    auto section = [&](size_t i) {
        Shdr sh;
        std::memcpy(&sh, file + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
        return sh;
    };
    Shdr names = section(eh.e_shstrndx);
    if (!inside(names.sh_offset, names.sh_size, 1, size))
        return 0;
    const char *strtab = reinterpret_cast<const char *>(file + names.sh_offset);
    bool have_section = false;
    Shdr runtime{};
    static const char wanted[] = ".PyRuntime";
    for (size_t i = 0; i < eh.e_shnum && !have_section; ++i) {
        Shdr sh = section(i);
        if (sh.sh_name >= names.sh_size)
            return 0;
        size_t room = names.sh_size - sh.sh_name;
        const char *name = strtab + sh.sh_name;
        if (!std::memchr(name, '\0', room))
            return 0; // a name running off the table
        if (std::strcmp(name, wanted) == 0) {
            runtime = sh;
            have_section = true;
        }
    }
    bool have_segment = false;
    Phdr load{};
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        std::memcpy(&ph, file + eh.e_phoff + i * sizeof(Phdr), sizeof ph);
        if (ph.p_type == PT_LOAD) {
            load = ph;
            have_segment = true;
            break;
        }
    }
    if (!have_section || !have_segment)
        return 0;
    // An alignment of 0 or 1 means none.
    uintptr_t aligned =
        load.p_align > 1 ? load.p_vaddr - load.p_vaddr % load.p_align : load.p_vaddr;
    return start + runtime.sh_addr - aligned;
}

// The address of the runtime structure in `pid`, or 0 with an exception set (or none, when the
// file simply has no runtime section).
static uintptr_t get_py_runtime(pid_t pid) noexcept {
    ext::Buffer<char> path;
    uintptr_t start = find_python_map_start_address(pid, &path);
    if (!start) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError,
                            "No memory map associated with python or libpython found");
        else
            PyErr_SetString(PyExc_RuntimeError,
                            "No memory map associated with python or libpython found");
        return 0;
    }
    int fd = open(path.data(), O_RDONLY);
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return 0;
    }
    uintptr_t address = 0;
    struct stat st;
    void *map = MAP_FAILED;
    if (fstat(fd, &st) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
    } else if ((map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd,
                           0)) == MAP_FAILED) {
        PyErr_SetFromErrno(PyExc_OSError);
    } else {
        address = runtime_address_in(static_cast<const unsigned char *>(map),
                                     static_cast<size_t>(st.st_size), start);
    }
    if (close(fd) < 0) {
        PyObject *pending = PyErr_GetRaisedException();
        PyErr_SetFromErrno(PyExc_OSError);
        if (pending) {
            PyObject *exc = PyErr_GetRaisedException();
            PyException_SetContext(exc, pending);
            PyErr_SetRaisedException(exc);
        }
        address = 0;
    }
    if (map != MAP_FAILED)
        munmap(map, static_cast<size_t>(st.st_size));
    return address;
}

// The name string at `remote`, as a str; nullptr with the error set.
static PyObject *read_string(pid_t pid, uintptr_t remote, const unsigned char *block) noexcept {
    Py_ssize_t length;
    if (read_memory(pid, remote + block_field(block, OFF_UNICODE_LENGTH), sizeof length, &length) <
        0)
        return nullptr;
    if (length < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid string length");
        return nullptr;
    }
    if (static_cast<size_t>(length) >= NAME_BUFFER_SIZE) {
        PyErr_SetString(PyExc_RuntimeError, "Buffer too small");
        return nullptr;
    }
    char buffer[NAME_BUFFER_SIZE];
    if (read_memory(pid, remote + block_field(block, OFF_ASCIIOBJECT_SIZE),
                    static_cast<size_t>(length), buffer) < 0)
        return nullptr;
    buffer[length] = '\0';
    return PyUnicode_DecodeUTF8(buffer, length, "strict");
}

// Appends the name of the frame at `frame` (unless it is owned by the C stack) and moves
// `*frame` to its caller.  -1 with the error set.
static int parse_frame_object(pid_t pid, uintptr_t *frame, const unsigned char *block,
                              PyObject *names) noexcept {
    uintptr_t here = *frame;
    if (read_pointer(pid, here + block_field(block, OFF_FRAME_PREVIOUS), frame) < 0)
        return -1;
    unsigned char owner;
    if (read_memory(pid, here + block_field(block, OFF_FRAME_OWNER), 1, &owner) < 0)
        return -1;
    if (owner == FRAME_OWNED_BY_CSTACK)
        return 0;
    uintptr_t code;
    if (read_pointer(pid, here + block_field(block, OFF_FRAME_EXECUTABLE), &code) < 0)
        return -1;
    if (!code)
        return 0;
    uintptr_t name_address;
    if (read_pointer(pid, code + block_field(block, OFF_CODE_NAME), &name_address) < 0)
        return -1;
    if (!name_address) {
        PyErr_SetString(PyExc_RuntimeError, "No function name found");
        return -1;
    }
    ext::Ref name = ext::Ref::steal(read_string(pid, name_address, block));
    if (!name)
        return -1;
    return PyList_Append(names, name.get());
}

// The block's head: its cookie, then the target's version as PY_VERSION_HEX.  The layout
// behind it belongs to one minor version, so the head is read alone first.  -1 with
// RuntimeError when the target is not a 3.13 interpreter.
static int check_target_version(pid_t pid, uintptr_t runtime) noexcept {
    static constexpr char cookie[] = "xdebugpy";
    unsigned char head[sizeof cookie - 1 + sizeof(uint64_t)];
    if (read_memory(pid, runtime, sizeof head, head) < 0)
        return -1;
    if (std::memcmp(head, cookie, sizeof cookie - 1) != 0) {
        PyErr_Format(PyExc_RuntimeError,
                     "process %d has no interpreter debug offsets; Python 3.13 is required",
                     static_cast<int>(pid));
        return -1;
    }
    uint64_t version = block_field(head, sizeof cookie - 1);
    unsigned major = (version >> 24) & 0xff, minor = (version >> 16) & 0xff;
    if (major != 3 || minor != 13) {
        PyErr_Format(PyExc_RuntimeError, "process %d runs Python %u.%u; Python 3.13 is required",
                     static_cast<int>(pid), major, minor);
        return -1;
    }
    return 0;
}

/*@signet
@format_parse
def get_stack_trace(module, pid: int, /):
    "Get the Python stack from a given PID"
@end*/
static PyObject *peek_get_stack_trace_impl(PyObject *, int pid) noexcept {
    uintptr_t runtime = get_py_runtime(pid);
    if (!runtime) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "Failed to get .PyRuntime address");
        return nullptr;
    }
    if (check_target_version(pid, runtime) < 0)
        return nullptr;
    unsigned char block[DEBUG_OFFSETS_SIZE];
    if (read_memory(pid, runtime, sizeof block, block) < 0)
        return nullptr;
    uintptr_t interp;
    if (read_pointer(pid, runtime + block_field(block, OFF_INTERPRETERS_HEAD), &interp) < 0)
        return nullptr;
    if (!interp) {
        PyErr_SetString(PyExc_RuntimeError, "No interpreter state found");
        return nullptr;
    }
    uintptr_t thread;
    if (read_pointer(pid, interp + block_field(block, OFF_THREADS_HEAD), &thread) < 0)
        return nullptr;
    ext::Ref names = ext::Ref::steal(PyList_New(0));
    if (!names)
        return nullptr;
    if (!thread)
        return names.release();
    uintptr_t frame;
    if (read_pointer(pid, thread + block_field(block, OFF_CURRENT_FRAME), &frame) < 0)
        return nullptr;
    for (size_t walked = 0; frame; ++walked) {
        if (walked == MAX_FRAMES) {
            PyErr_SetString(PyExc_RuntimeError, "Too many frames");
            return nullptr;
        }
        if (parse_frame_object(pid, &frame, block, names.get()) < 0)
            return nullptr;
    }
    return names.release();
}

static PyMethodDef peek_methods[] = {
    peek_get_stack_trace_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef peek_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_remotepeek",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = peek_methods,
};

PyMODINIT_FUNC PyInit__remotepeek() {
    PyObject *m = PyModule_Create2(&peek_module, 1013);
    if (!m)
        return nullptr;
    if (PyModule_AddIntConstant(m, "PROCESS_VM_READV_SUPPORTED", 1) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
