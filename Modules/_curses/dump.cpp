// _curses: window dumps.  The library reads and writes them only on stdio streams, so both
// directions pass through an anonymous temporary file; the bytes are the library's own format.
#include "_curses.h"

#include <fcntl.h>

#include <cstdio>

/*@signet
module _curses
prefix curses_
@end*/

#include "signet/dump.h"

constexpr size_t DUMP_CHUNK = 8192;

// The temporary file of one transfer: opened non-inheritable, closed on every path.
class DumpFile {
  public:
    DumpFile() noexcept = default;
    ~DumpFile() {
        if (fp_)
            std::fclose(fp_);
    }
    DumpFile(const DumpFile &) = delete;
    DumpFile &operator=(const DumpFile &) = delete;

    // False with OSError set.
    bool open() noexcept {
        fp_ = std::tmpfile();
        if (!fp_) {
            ext::raise_os_error(errno);
            return false;
        }
        int fd = fileno(fp_);
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            ext::raise_os_error(errno);
            return false;
        }
        return true;
    }
    FILE *get() const noexcept { return fp_; }

  private:
    FILE *fp_ = nullptr;
};

/*@signet
class window(name="_curses.window"):
    def putwin(self: WindowObject, file: object, /):
        """Write all data associated with the window into the provided file object.

This information can be later retrieved using the getwin() function."""
@end*/
static PyObject *curses_window_putwin_impl(WindowObject *self, PyObject *file) noexcept {
    DumpFile dump;
    if (!dump.open())
        return nullptr;
    if (!curses_check_err(putwin(self->win, dump.get()), "putwin"))
        return nullptr;
    std::rewind(dump.get());
    ext::Ref result = ext::Ref::borrow(Py_None);
    char chunk[DUMP_CHUNK];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, dump.get());
        if (n == 0)
            break;
        result.reset(PyObject_CallMethod(file, "write", "y#", chunk, static_cast<Py_ssize_t>(n)));
        if (!result)
            return nullptr;
    }
    return result.release();
}

/*@signet
def getwin(module, file: object, /):
    """Read window related data stored in the file by an earlier putwin() call.

The routine then creates and initializes a new window using that data,
returning the new window object."""
@end*/
static PyObject *curses_getwin_impl(PyObject *, PyObject *file) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    DumpFile dump;
    if (!dump.open())
        return nullptr;
    ext::Ref data = ext::Ref::steal(PyObject_CallMethod(file, "read", nullptr));
    if (!data)
        return nullptr;
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "f.read() returned %.100s instead of bytes",
                     Py_TYPE(data.get())->tp_name);
        return nullptr;
    }
    size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data.get()));
    if (std::fwrite(PyBytes_AS_STRING(data.get()), 1, size, dump.get()) != size)
        return ext::raise_os_error(errno);
    std::rewind(dump.get());
    WINDOW *win = getwin(dump.get());
    if (!win)
        return curses_null_error();
    return curses_window_new(win, nullptr, nullptr);
}

PyMethodDef window_dump_methods[] = {
    curses_window_putwin_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef curses_dump_methods[] = {
    curses_getwin_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
