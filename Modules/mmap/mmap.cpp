// mmap: the mmap.mmap type: construction, the file-like methods, indexing and the buffer export.
#include "mmap.h"

#include "pycore_bytesobject.h"
#include "pycore_fileutils.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

// ---- shared checks ------------------------------------------------------------------------

static MmapObject *as_mmap(PyObject *op) noexcept { return reinterpret_cast<MmapObject *>(op); }

// "closed": false with ValueError set once the mapping is gone.
static bool check_open(MmapObject *self) noexcept {
    if (self->data)
        return true;
    PyErr_SetString(PyExc_ValueError, "mmap closed or invalid");
    return false;
}

// "closed", then whether the pages can be read at all: touching a map without read access
// (PROT_NONE, execute-only) would fault.
static bool check_readable(MmapObject *self) noexcept {
    if (!check_open(self))
        return false;
    if (self->readable)
        return true;
    PyErr_SetString(PyExc_TypeError, "mmap can't read a memory map without read access.");
    return false;
}

static bool check_writable(MmapObject *self) noexcept {
    if (self->access != access_mode::ACCESS_READ)
        return true;
    PyErr_SetString(PyExc_TypeError, "mmap can't modify a readonly memory map.");
    return false;
}

static bool check_resizeable(MmapObject *self) noexcept {
    if (self->exports > 0) {
        PyErr_SetString(PyExc_BufferError, "mmap can't resize with extant buffers exported.");
        return false;
    }
    if (!self->trackfd) {
        PyErr_SetString(PyExc_ValueError, "mmap can't resize with trackfd=False.");
        return false;
    }
    if (self->access == access_mode::ACCESS_WRITE || self->access == access_mode::ACCESS_DEFAULT)
        return true;
    PyErr_SetString(PyExc_TypeError, "mmap can't resize a readonly or copy-on-write memory map.");
    return false;
}

// The methods that take arguments check "closed" before their arguments are converted; these
// run that check in front of the generated parser.
template <auto Parse>
static PyObject *when_open(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return check_open(as_mmap(self)) ? Parse(self, args, nargs) : nullptr;
}
template <auto Parse> static PyObject *when_open_o(PyObject *self, PyObject *arg) noexcept {
    return check_open(as_mmap(self)) ? Parse(self, arg) : nullptr;
}

// Defaults read when a call begins (the parsers' c_default).
static Py_ssize_t current_pos(PyObject *self) noexcept { return as_mmap(self)->pos; }
static Py_ssize_t current_size(PyObject *self) noexcept { return as_mmap(self)->size; }

// Takes the mapping and the descriptor out of the object, then releases both without the GIL.
// Errors of close() and munmap() are ignored: nothing can be done about them.
static void release_mapping(MmapObject *self) noexcept {
    int fd = std::exchange(self->fd, -1);
    char *data = std::exchange(self->data, nullptr);
    size_t size = static_cast<size_t>(self->size);
    ext::GilReleased unlocked;
    if (fd >= 0)
        close(fd);
    if (data)
        munmap(data, size);
}

// Bytes [from, from + n) of the mapping; the caller has checked the range.
static PyObject *bytes_at(MmapObject *self, Py_ssize_t from, Py_ssize_t n) noexcept {
    return PyBytes_FromStringAndSize(self->data + from, n);
}

/*@signet
module mmap
@end*/

#include "signet/mmap.h"

// ---- construction -------------------------------------------------------------------------

static const char mmap_doc[] =
    "Windows: mmap(fileno, length[, tagname[, access[, offset]]])\n\nMaps length bytes from the "
    "file specified by the file handle fileno,\nand returns a mmap object.  If length is larger "
    "than the current size\nof the file, the file is extended to contain length bytes.  If "
    "length\nis 0, the maximum length of the map is the current size of the file,\nexcept that "
    "if the file is empty Windows raises an exception (you cannot\ncreate an empty mapping on "
    "Windows).\n\nUnix: mmap(fileno, length[, flags[, prot[, access[, offset[, trackfd]]]]])\n\n"
    "Maps length bytes from the file specified by the file descriptor fileno,\nand returns a "
    "mmap object.  If length is 0, the maximum length of the map\nwill be the current size of "
    "the file when mmap is called.\nflags specifies the nature of the mapping. MAP_PRIVATE "
    "creates a\nprivate copy-on-write mapping, so changes to the contents of the mmap\nobject "
    "will be private to this process, and MAP_SHARED creates a mapping\nthat's shared with all "
    "other processes mapping the same areas of the file.\nThe default value is MAP_SHARED.\n\n"
    "To map anonymous memory, pass -1 as the fileno (both versions).";

// The regular-file checks of a construction: fills in a length of 0 from the file size, and
// refuses a map that would reach past the end of the file.  false with ValueError set.
static bool fit_to_file(off_t file_size, off_t offset, Py_ssize_t *length) noexcept {
    if (*length == 0) {
        if (file_size == 0) {
            PyErr_SetString(PyExc_ValueError, "cannot mmap an empty file");
            return false;
        }
        if (offset >= file_size) {
            PyErr_SetString(PyExc_ValueError, "mmap offset is greater than file size");
            return false;
        }
        if (file_size - offset > PY_SSIZE_T_MAX) {
            PyErr_SetString(PyExc_ValueError, "mmap length is too large");
            return false;
        }
        *length = static_cast<Py_ssize_t>(file_size - offset);
        return true;
    }
    if (offset > file_size || file_size - offset < *length) {
        PyErr_SetString(PyExc_ValueError, "mmap length is greater than file size");
        return false;
    }
    return true;
}

/*@signet
class mmap:
    def __new__(type, fileno: int, length: Py_ssize_t,
                flags: int(c_default="MAP_SHARED") = MAP_SHARED,
                prot: int(c_default="PROT_WRITE | PROT_READ", shown="PROT_WRITE|PROT_READ") = PROT,
                access: int(shown="ACCESS_DEFAULT") = 0, offset: long_long = 0, *,
                trackfd: bool = True): ...
@end*/
static PyObject *mmap_new_impl(PyTypeObject *type, int fileno, Py_ssize_t length, int flags,
                               int prot, int access, long long offset, int trackfd) noexcept {
    if (length < 0) {
        PyErr_SetString(PyExc_OverflowError, "memory mapped length must be positive");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_OverflowError, "memory mapped offset must be positive");
        return nullptr;
    }
    const int read_write = PROT_WRITE | PROT_READ;
    if (access != static_cast<int>(access_mode::ACCESS_DEFAULT) &&
        (flags != MAP_SHARED || prot != read_write)) {
        PyErr_SetString(PyExc_ValueError, "mmap can't specify both access and flags, prot.");
        return nullptr;
    }
    access_mode mode;
    switch (access) {
    case static_cast<int>(access_mode::ACCESS_READ):
        mode = access_mode::ACCESS_READ;
        flags = MAP_SHARED;
        prot = PROT_READ;
        break;
    case static_cast<int>(access_mode::ACCESS_WRITE):
        mode = access_mode::ACCESS_WRITE;
        flags = MAP_SHARED;
        prot = read_write;
        break;
    case static_cast<int>(access_mode::ACCESS_COPY):
        mode = access_mode::ACCESS_COPY;
        flags = MAP_PRIVATE;
        prot = read_write;
        break;
    case static_cast<int>(access_mode::ACCESS_DEFAULT):
        if ((prot & read_write) == read_write)
            mode = access_mode::ACCESS_DEFAULT;
        else if (prot & PROT_WRITE)
            mode = access_mode::ACCESS_WRITE;
        else
            mode = access_mode::ACCESS_READ;
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "mmap invalid access parameter.");
        return nullptr;
    }
    if (PySys_Audit("mmap.__new__", "iniL", fileno, length, static_cast<int>(mode), offset) < 0)
        return nullptr;

    if (fileno != -1) {
        struct stat status;
        int rc;
        {
            ext::GilReleased unlocked;
            rc = fstat(fileno, &status);
        }
        // A descriptor fstat cannot describe, or one that is not a regular file, goes to mmap
        // unchecked: mmap itself decides.
        if (rc == 0 && S_ISREG(status.st_mode) && !fit_to_file(status.st_size, offset, &length))
            return nullptr;
    }

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ext::Ref obj = ext::Ref::steal(alloc(type, 0));
    if (!obj)
        return nullptr;
    MmapObject *self = as_mmap(obj.get());
    self->fd = -1; // before anything can fail: the deallocator closes fd when it is not -1
    self->data = nullptr;
    self->size = length;
    self->pos = 0;
    self->weakreflist = nullptr;
    self->exports = 0;
    self->offset = static_cast<off_t>(offset);
    self->trackfd = trackfd != 0;
    self->access = mode;
    self->backing = 0;
    self->readable = (prot & (PROT_READ | PROT_WRITE)) != 0; // writable pages are readable here

    if (fileno == -1) {
        flags |= MAP_ANONYMOUS;
        int kind = flags & MAP_TYPE;
        if (kind == MAP_SHARED || kind == MAP_SHARED_VALIDATE) {
            Py_ssize_t page = sysconf(_SC_PAGESIZE);
            self->backing =
                length > PY_SSIZE_T_MAX - page ? PY_SSIZE_T_MAX : (length + page - 1) / page * page;
        }
    } else if (trackfd) {
        self->fd = _Py_dup(fileno);
        if (self->fd == -1)
            return nullptr;
    }
    void *data;
    int err;
    {
        ext::GilReleased unlocked;
        data = mmap(nullptr, static_cast<size_t>(length), prot, flags, fileno,
                    static_cast<off_t>(offset));
        err = errno;
    }
    if (data == MAP_FAILED)
        return ext::raise_os_error(err); // dropping obj closes the duplicate
    self->data = static_cast<char *>(data);
    return obj.release();
}

static void mmap_finalize(MmapObject *self) noexcept {
    release_mapping(self);
    if (self->weakreflist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(self));
}

static int mmap_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

// ---- lifecycle and the map itself ---------------------------------------------------------

/*@signet
class mmap:
    def close(self: MmapObject, /): ...
@end*/
static PyObject *mmap_close_impl(MmapObject *self) noexcept {
    if (self->exports > 0) {
        PyErr_SetString(PyExc_BufferError, "cannot close exported pointers exist");
        return nullptr;
    }
    release_mapping(self);
    Py_RETURN_NONE;
}

/*@signet
class mmap:
    def resize(self: MmapObject, newsize: Py_ssize_t, /): ...
@end*/
static PyObject *mmap_resize_impl(MmapObject *self, Py_ssize_t newsize) noexcept {
    if (!check_resizeable(self))
        return nullptr;
    if (newsize < 0 || PY_SSIZE_T_MAX - newsize < self->offset ||
        (self->backing && newsize > self->backing)) {
        PyErr_SetString(PyExc_ValueError, "new size out of range");
        return nullptr;
    }
    if (self->fd != -1 && ftruncate(self->fd, self->offset + newsize) == -1)
        return ext::raise_os_error(errno);
    void *moved = mremap(self->data, static_cast<size_t>(self->size), static_cast<size_t>(newsize),
                         MREMAP_MAYMOVE);
    if (moved == MAP_FAILED)
        return ext::raise_os_error(errno);
    self->data = static_cast<char *>(moved);
    self->size = newsize;
    Py_RETURN_NONE;
}

/*@signet
class mmap:
    def flush(self: MmapObject, offset: Py_ssize_t = 0,
              size: Py_ssize_t(c_default="current_size(self)") = size, /): ...
@end*/
static PyObject *mmap_flush_impl(MmapObject *self, Py_ssize_t offset, Py_ssize_t size) noexcept {
    if (size < 0 || offset < 0 || self->size - offset < size) {
        PyErr_SetString(PyExc_ValueError, "flush values out of range");
        return nullptr;
    }
    if (self->access == access_mode::ACCESS_READ || self->access == access_mode::ACCESS_COPY)
        Py_RETURN_NONE; // nothing of theirs reaches the file
    if (msync(self->data + offset, static_cast<size_t>(size), MS_SYNC) == -1)
        return ext::raise_os_error(errno);
    Py_RETURN_NONE;
}

/*@signet
class mmap:
    def madvise(self: MmapObject, option: int, start: Py_ssize_t = 0,
                length: Py_ssize_t(c_default="current_size(self)") = size, /): ...
@end*/
static PyObject *mmap_madvise_impl(MmapObject *self, int option, Py_ssize_t start,
                                   Py_ssize_t length) noexcept {
    if (start < 0 || start >= self->size) {
        PyErr_SetString(PyExc_ValueError, "madvise start out of bounds");
        return nullptr;
    }
    if (length < 0) {
        PyErr_SetString(PyExc_ValueError, "madvise length invalid");
        return nullptr;
    }
    if (PY_SSIZE_T_MAX - start < length) {
        PyErr_SetString(PyExc_OverflowError, "madvise length too large");
        return nullptr;
    }
    if (start + length > self->size)
        length = self->size - start;
    if (!check_open(self))
        return nullptr;
    if (madvise(self->data + start, static_cast<size_t>(length), option) != 0)
        return ext::raise_os_error(errno);
    Py_RETURN_NONE;
}

/*@signet
class mmap:
    def seek(self: MmapObject, pos: Py_ssize_t, whence: int = 0, /): ...
@end*/
static PyObject *mmap_seek_impl(MmapObject *self, Py_ssize_t pos, int whence) noexcept {
    if (whence < 0 || whence > 2) {
        PyErr_SetString(PyExc_ValueError, "unknown seek type");
        return nullptr;
    }
    Py_ssize_t base = whence == 0 ? 0 : whence == 1 ? self->pos : self->size;
    if (PY_SSIZE_T_MAX - base < pos || base + pos < 0 || base + pos > self->size) {
        PyErr_SetString(PyExc_ValueError, "seek out of range");
        return nullptr;
    }
    self->pos = base + pos;
    return PyLong_FromSsize_t(self->pos);
}

/*@signet
class mmap:
    def seekable(self: MmapObject, /): ...
@end*/
static PyObject *mmap_seekable_impl(MmapObject *) noexcept { Py_RETURN_TRUE; }

/*@signet
class mmap:
    def size(self: MmapObject, /): ...
@end*/
static PyObject *mmap_size_impl(MmapObject *self) noexcept {
    if (!check_open(self))
        return nullptr;
    struct _Py_stat_struct status;
    if (_Py_fstat(self->fd, &status) == -1) // raises the bad-descriptor error for fd -1
        return nullptr;
    return PyLong_FromLongLong(status.st_size);
}

/*@signet
class mmap:
    def tell(self: MmapObject, /): ...
@end*/
static PyObject *mmap_tell_impl(MmapObject *self) noexcept {
    if (!check_open(self))
        return nullptr;
    return PyLong_FromSsize_t(self->pos);
}

/*@signet
class mmap:
    def __enter__(self: MmapObject, /): ...
@end*/
static PyObject *mmap___enter___impl(MmapObject *self) noexcept {
    if (!check_open(self))
        return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

/*@signet
class mmap:
    def __exit__(self: MmapObject, *args): ...
@end*/
static PyObject *mmap___exit___impl(MmapObject *self, PyObject *) noexcept {
    return mmap_close_impl(self);
}

static PyObject *mmap_get_closed(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_mmap(self)->data == nullptr);
}

static PyObject *mmap_repr(PyObject *op) noexcept {
    MmapObject *self = as_mmap(op);
    const char *type_name = Py_TYPE(op)->tp_name;
    if (!self->data)
        return PyUnicode_FromFormat("<%s closed=True>", type_name);
    static const char *const access_names[] = {"ACCESS_DEFAULT", "ACCESS_READ", "ACCESS_WRITE",
                                               "ACCESS_COPY"};
    return PyUnicode_FromFormat("<%s closed=False, access=%s, length=%zd, pos=%zd, offset=%lld>",
                                type_name, access_names[static_cast<int>(self->access)], self->size,
                                self->pos, static_cast<long long>(self->offset));
}

// ---- buffer export ------------------------------------------------------------------------

static int mmap_getbuffer(PyObject *op, Py_buffer *view, int flags) noexcept {
    MmapObject *self = as_mmap(op);
    if (!check_readable(self))
        return -1;
    if (PyBuffer_FillInfo(view, op, self->data, self->size,
                          self->access == access_mode::ACCESS_READ, flags) < 0)
        return -1;
    ++self->exports;
    return 0;
}

static void mmap_releasebuffer(PyObject *op, Py_buffer *) noexcept { --as_mmap(op)->exports; }

// ---- reading and writing at the position --------------------------------------------------

static Py_ssize_t remaining(MmapObject *self) noexcept {
    return self->pos < self->size ? self->size - self->pos : 0;
}

/*@signet
class mmap:
    def read(self: MmapObject,
             n: Py_ssize_t(accept={int, NoneType}, c_default="PY_SSIZE_T_MAX") = None, /): ...
@end*/
static PyObject *mmap_read_impl(MmapObject *self, Py_ssize_t n) noexcept {
    if (!check_readable(self))
        return nullptr;
    Py_ssize_t left = remaining(self);
    if (n < 0 || n > left)
        n = left;
    PyObject *out = bytes_at(self, self->pos, n);
    if (out)
        self->pos += n;
    return out;
}

/*@signet
class mmap:
    def read_byte(self: MmapObject, /): ...
@end*/
static PyObject *mmap_read_byte_impl(MmapObject *self) noexcept {
    if (!check_readable(self))
        return nullptr;
    if (self->pos >= self->size) {
        PyErr_SetString(PyExc_ValueError, "read byte out of range");
        return nullptr;
    }
    unsigned char byte = static_cast<unsigned char>(self->data[self->pos++]);
    return PyLong_FromLong(byte);
}

/*@signet
class mmap:
    def readline(self: MmapObject, /): ...
@end*/
static PyObject *mmap_readline_impl(MmapObject *self) noexcept {
    if (!check_readable(self))
        return nullptr;
    Py_ssize_t left = remaining(self);
    const char *start = self->data + self->pos;
    const void *newline = std::memchr(start, '\n', static_cast<size_t>(left));
    Py_ssize_t n = newline ? static_cast<const char *>(newline) - start + 1 : left;
    PyObject *out = bytes_at(self, self->pos, n);
    if (out)
        self->pos += n;
    return out;
}

/*@signet
class mmap:
    def write(self: MmapObject, data: Py_buffer, /): ...
@end*/
static PyObject *mmap_write_impl(MmapObject *self, Py_buffer *data) noexcept {
    if (!check_writable(self))
        return nullptr;
    if (self->pos > self->size || self->size - self->pos < data->len) {
        PyErr_SetString(PyExc_ValueError, "data out of range");
        return nullptr;
    }
    if (!check_open(self)) // the buffer export may have run Python code
        return nullptr;
    std::memcpy(self->data + self->pos, data->buf, static_cast<size_t>(data->len));
    self->pos += data->len;
    return PyLong_FromSsize_t(data->len);
}

/*@signet
class mmap:
    def write_byte(self: MmapObject, byte: unsigned_char, /): ...
@end*/
static PyObject *mmap_write_byte_impl(MmapObject *self, unsigned char byte) noexcept {
    if (!check_writable(self) || !check_open(self))
        return nullptr;
    if (self->pos >= self->size) {
        PyErr_SetString(PyExc_ValueError, "write byte out of range");
        return nullptr;
    }
    self->data[self->pos++] = static_cast<char>(byte);
    Py_RETURN_NONE;
}

/*@signet
class mmap:
    def move(self: MmapObject, dest: Py_ssize_t, src: Py_ssize_t, count: Py_ssize_t, /): ...
@end*/
static PyObject *mmap_move_impl(MmapObject *self, Py_ssize_t dest, Py_ssize_t src,
                                Py_ssize_t count) noexcept {
    if (!check_writable(self))
        return nullptr;
    if (dest < 0 || src < 0 || count < 0 || self->size - dest < count || self->size - src < count) {
        PyErr_SetString(PyExc_ValueError, "source, destination, or count out of range");
        return nullptr;
    }
    if (!check_open(self))
        return nullptr;
    std::memmove(self->data + dest, self->data + src, static_cast<size_t>(count));
    Py_RETURN_NONE;
}

// find and rfind: a negative bound counts from the end, and both are clamped to the map.
static PyObject *find_in_map(MmapObject *self, Py_buffer *needle, Py_ssize_t start, Py_ssize_t end,
                             bool reverse) noexcept {
    for (Py_ssize_t *bound : {&start, &end}) {
        if (*bound < 0)
            *bound += self->size;
        if (*bound < 0)
            *bound = 0;
        else if (*bound > self->size)
            *bound = self->size;
    }
    if (!check_readable(self))
        return nullptr;
    if (end < start)
        return PyLong_FromSsize_t(-1);
    auto search = reverse ? _PyBytes_ReverseFind : _PyBytes_Find;
    Py_ssize_t at = search(self->data + start, end - start, static_cast<const char *>(needle->buf),
                           needle->len, start);
    return PyLong_FromSsize_t(at);
}

/*@signet
class mmap:
    def find(self: MmapObject, sub: Py_buffer,
             start: Py_ssize_t(c_default="current_pos(self)") = pos,
             end: Py_ssize_t(c_default="current_size(self)") = size, /): ...
@end*/
static PyObject *mmap_find_impl(MmapObject *self, Py_buffer *sub, Py_ssize_t start,
                                Py_ssize_t end) noexcept {
    return find_in_map(self, sub, start, end, false);
}

/*@signet
class mmap:
    @clone("mmap.find")
    def rfind(): ...
@end*/
static PyObject *mmap_rfind_impl(MmapObject *self, Py_buffer *sub, Py_ssize_t start,
                                 Py_ssize_t end) noexcept {
    return find_in_map(self, sub, start, end, true);
}

// ---- sequence and mapping slots -----------------------------------------------------------

static Py_ssize_t mmap_length(PyObject *op) noexcept {
    MmapObject *self = as_mmap(op);
    return check_open(self) ? self->size : -1;
}

static bool check_index(MmapObject *self, Py_ssize_t i) noexcept {
    if (i >= 0 && i < self->size)
        return true;
    PyErr_SetString(PyExc_IndexError, "mmap index out of range");
    return false;
}

static PyObject *mmap_item(PyObject *op, Py_ssize_t i) noexcept {
    MmapObject *self = as_mmap(op);
    if (!check_readable(self) || !check_index(self, i))
        return nullptr;
    return bytes_at(self, i, 1);
}

static int mmap_ass_item(PyObject *op, Py_ssize_t i, PyObject *value) noexcept {
    MmapObject *self = as_mmap(op);
    if (!check_open(self) || !check_index(self, i))
        return -1;
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "mmap object doesn't support item deletion");
        return -1;
    }
    if (!PyBytes_Check(value) || PyBytes_GET_SIZE(value) != 1) {
        PyErr_SetString(PyExc_IndexError, "mmap assignment must be length-1 bytes()");
        return -1;
    }
    if (!check_writable(self))
        return -1;
    self->data[i] = PyBytes_AS_STRING(value)[0];
    return 0;
}

// An index converted with overflow as IndexError, counted from the end when negative and
// checked against the current size.
static bool map_index(MmapObject *self, PyObject *key, Py_ssize_t *i) noexcept {
    if (PyLong_CheckExact(key) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(key)))
        *i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(key)); // no Python code
    else
        *i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (*i == -1 && PyErr_Occurred())
        return false;
    if (*i < 0)
        *i += self->size;
    return check_index(self, *i);
}

static PyObject *subscript_slice(MmapObject *self, PyObject *item) noexcept {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0)
        return nullptr;
    // Unpacking may run __index__ code that resizes the map: adjust to the size after it.
    Py_ssize_t n = PySlice_AdjustIndices(self->size, &start, &stop, step);
    if (!check_readable(self))
        return nullptr;
    if (n <= 0)
        return PyBytes_FromStringAndSize(nullptr, 0);
    if (step == 1)
        return bytes_at(self, start, n);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, n);
    if (!out)
        return nullptr;
    char *to = PyBytes_AS_STRING(out);
    for (Py_ssize_t k = 0, at = start; k < n; ++k, at += step)
        to[k] = self->data[at];
    return out;
}

static PyObject *mmap_subscript(PyObject *op, PyObject *item) noexcept {
    MmapObject *self = as_mmap(op);
    if (!check_open(self))
        return nullptr;
    if (PyIndex_Check(item)) {
        Py_ssize_t i;
        if (!map_index(self, item, &i) || !check_readable(self))
            return nullptr;
        return PyLong_FromLong(static_cast<unsigned char>(self->data[i]));
    }
    if (PySlice_Check(item))
        return subscript_slice(self, item);
    PyErr_SetString(PyExc_TypeError, "mmap indices must be integers");
    return nullptr;
}

// Converting the value may run Python code that resizes or closes the map, so the index is
// checked again against the size the map has when the byte is stored.
static int assign_index(MmapObject *self, PyObject *key, PyObject *value) noexcept {
    Py_ssize_t i;
    if (!map_index(self, key, &i))
        return -1;
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "mmap doesn't support item deletion");
        return -1;
    }
    if (!PyIndex_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "mmap item value must be an int");
        return -1;
    }
    Py_ssize_t byte = PyNumber_AsSsize_t(value, PyExc_TypeError);
    if (byte == -1 && PyErr_Occurred())
        return -1;
    if (byte < 0 || byte > 255) {
        PyErr_SetString(PyExc_ValueError, "mmap item value must be in range(0, 256)");
        return -1;
    }
    if (!check_open(self) || !check_index(self, i))
        return -1;
    self->data[i] = static_cast<char>(byte);
    return 0;
}

static int wrong_size() noexcept {
    PyErr_SetString(PyExc_IndexError, "mmap slice assignment is wrong size");
    return -1;
}

// The value's buffer export may run Python code that resizes or closes the map, so the slice
// is adjusted again to the size the map has when the bytes are copied.
static int assign_slice(MmapObject *self, PyObject *item, PyObject *value) noexcept {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0)
        return -1;
    Py_ssize_t first = start, last = stop;
    Py_ssize_t n = PySlice_AdjustIndices(self->size, &first, &last, step);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "mmap object doesn't support slice deletion");
        return -1;
    }
    ext::BufferView source(value, PyBUF_SIMPLE);
    if (!source)
        return -1;
    if (source.size() != n)
        return wrong_size();
    if (!check_open(self))
        return -1;
    first = start;
    last = stop;
    if (PySlice_AdjustIndices(self->size, &first, &last, step) != n)
        return wrong_size();
    if (n <= 0)
        return 0;
    if (step == 1) {
        std::memcpy(self->data + first, source.data(), static_cast<size_t>(n));
        return 0;
    }
    const unsigned char *from = source.bytes();
    for (Py_ssize_t k = 0, at = first; k < n; ++k, at += step)
        self->data[at] = static_cast<char>(from[k]);
    return 0;
}

static int mmap_ass_subscript(PyObject *op, PyObject *item, PyObject *value) noexcept {
    MmapObject *self = as_mmap(op);
    if (!check_open(self) || !check_writable(self))
        return -1;
    if (PyIndex_Check(item))
        return assign_index(self, item, value);
    if (PySlice_Check(item))
        return assign_slice(self, item, value);
    PyErr_SetString(PyExc_TypeError, "mmap indices must be integer");
    return -1;
}

// ---- tables -------------------------------------------------------------------------------

static PyMemberDef mmap_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(MmapObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyGetSetDef mmap_getset[] = {
    {"closed", mmap_get_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef mmap_methods[] = {
    mmap_close_METHODDEF,
    {"find", _PyCFunction_CAST(when_open<mmap_find>), METH_FASTCALL, mmap_find__doc__},
    {"rfind", _PyCFunction_CAST(when_open<mmap_rfind>), METH_FASTCALL, mmap_rfind__doc__},
    {"flush", _PyCFunction_CAST(when_open<mmap_flush>), METH_FASTCALL, mmap_flush__doc__},
    {"madvise", _PyCFunction_CAST(when_open<mmap_madvise>), METH_FASTCALL, mmap_madvise__doc__},
    {"move", _PyCFunction_CAST(when_open<mmap_move>), METH_FASTCALL, mmap_move__doc__},
    {"read", _PyCFunction_CAST(when_open<mmap_read>), METH_FASTCALL, mmap_read__doc__},
    mmap_read_byte_METHODDEF,
    mmap_readline_METHODDEF,
    {"resize", _PyCFunction_CAST(when_open_o<mmap_resize>), METH_O, mmap_resize__doc__},
    {"seek", _PyCFunction_CAST(when_open<mmap_seek>), METH_FASTCALL, mmap_seek__doc__},
    mmap_seekable_METHODDEF,
    mmap_size_METHODDEF,
    mmap_tell_METHODDEF,
    {"write", _PyCFunction_CAST(when_open_o<mmap_write>), METH_O, mmap_write__doc__},
    {"write_byte", _PyCFunction_CAST(when_open_o<mmap_write_byte>), METH_O, mmap_write_byte__doc__},
    mmap___enter___METHODDEF,
    mmap___exit___METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot mmap_slots[] = {
    {Py_tp_new, (void *)mmap_new},
    {Py_tp_dealloc, (void *)ext::gc_dealloc<mmap_finalize>},
    {Py_tp_repr, (void *)mmap_repr},
    {Py_tp_doc, const_cast<char *>(mmap_doc)},
    {Py_tp_methods, mmap_methods},
    {Py_tp_members, mmap_members},
    {Py_tp_getset, mmap_getset},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)mmap_traverse},
    {Py_sq_length, (void *)mmap_length},
    {Py_mp_length, (void *)mmap_length},
    {Py_sq_item, (void *)mmap_item},
    {Py_sq_ass_item, (void *)mmap_ass_item},
    {Py_mp_subscript, (void *)mmap_subscript},
    {Py_mp_ass_subscript, (void *)mmap_ass_subscript},
    {Py_bf_getbuffer, (void *)mmap_getbuffer},
    {Py_bf_releasebuffer, (void *)mmap_releasebuffer},
    {0, nullptr},
};

PyType_Spec mmap_spec = {
    .name = "mmap.mmap",
    .basicsize = sizeof(MmapObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = mmap_slots,
};
