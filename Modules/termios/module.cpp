// termios: the POSIX terminal-control calls and the terminal headers' constants, on the stable
// ABI.  Every call but the window-size read inside tcsetwinsize and the speed conversions runs
// with the GIL released.
#include "ext/ext.h"

#include <algorithm>
#include <iterator>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct termios_state {
    PyObject *error;           // owned: termios.error
    PyObject *chars;           // owned: the 256 one-byte bytes objects, by value, as a tuple
    PyObject *char_items[256]; // borrowed from chars: its items, valid while chars is set
    auto refs() { return std::tie(error, chars); }
};

/*@signet
module termios
prefix termios_
limited
@end*/
#include "signet/module.h"

// Raises termios.error from errno; returns nullptr.
static PyObject *termios_raise(PyObject *module) noexcept {
    PyErr_SetFromErrno(ext::module_state<termios_state>(module)->error);
    return nullptr;
}

// Runs `call()` with the GIL released and raises termios.error if it returns -1.
template <typename Call> static PyObject *unlocked_call(PyObject *module, Call call) noexcept {
    int rc;
    {
        ext::GilReleased unlocked;
        rc = call();
    }
    if (rc == -1)
        return termios_raise(module);
    Py_RETURN_NONE;
}

/*@signet
def tcgetattr(module, fd: fildes, /):
    """Get the tty attributes for file descriptor fd.

Returns a list [iflag, oflag, cflag, lflag, ispeed, ospeed, cc]
where cc is a list of the tty special characters (each a string of
length 1, except the items with indices VMIN and VTIME, which are
integers when these fields are defined).  The interpretation of the
flags and the speeds as well as the indexing in the cc array must be
done using the symbolic constants defined in this module."""
@end*/
static PyObject *termios_tcgetattr_impl(PyObject *module, int fd) noexcept {
    struct termios mode {};
    int rc;
    {
        ext::GilReleased unlocked;
        rc = tcgetattr(fd, &mode);
    }
    if (rc == -1)
        return termios_raise(module);
    auto *st = ext::module_state<termios_state>(module);
    ext::Ref cc = ext::Ref::steal(PyList_New(NCCS));
    if (!cc)
        return nullptr;
    // Outside canonical mode VMIN and VTIME are a count and a time, not characters.
    bool counts = !(mode.c_lflag & ICANON);
    for (int i = 0; i < NCCS; ++i) {
        auto c = static_cast<unsigned char>(mode.c_cc[i]);
        PyObject *entry;
        if (counts && (i == VMIN || i == VTIME))
            entry = PyLong_FromLong(c);
        else if (st->chars)
            entry = Py_NewRef(st->char_items[c]);
        else // the module is being torn down
            entry = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(&c), 1);
        if (!entry)
            return nullptr;
        PyList_SetItem(cc.get(), i, entry);
    }
    const long words[] = {
        static_cast<long>(mode.c_iflag),       static_cast<long>(mode.c_oflag),
        static_cast<long>(mode.c_cflag),       static_cast<long>(mode.c_lflag),
        static_cast<long>(cfgetispeed(&mode)), static_cast<long>(cfgetospeed(&mode))};
    ext::Ref result = ext::Ref::steal(PyList_New(std::size(words) + 1));
    if (!result)
        return nullptr;
    for (size_t i = 0; i < std::size(words); ++i) {
        PyObject *word = PyLong_FromLong(words[i]);
        if (!word)
            return nullptr;
        PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i), word);
    }
    PyList_SetItem(result.get(), std::size(words), cc.release());
    return result.release();
}

/*@signet
def tcsetattr(module, fd: fildes, when: int, attributes: object, /):
    """Set the tty attributes for file descriptor fd.

The attributes to be set are taken from the attributes argument, which
is a list like the one returned by tcgetattr(). The when argument
determines when the attributes are changed: termios.TCSANOW to
change immediately, termios.TCSADRAIN to change after transmitting all
queued output, or termios.TCSAFLUSH to change after transmitting all
queued output and discarding all queued input."""
@end*/
// What a tcsetattr attribute list gives: the four flag words, the two speeds, the characters.
struct ModeValues {
    long words[6];
    cc_t cc[NCCS];
};

// Converts the list in the order of its elements; false with the error set.
static bool mode_values(PyObject *attributes, ModeValues *out) noexcept {
    for (int i = 0; i < 6; ++i) {
        out->words[i] = PyLong_AsLong(PyList_GetItem(attributes, i));
        if (out->words[i] == -1 && PyErr_Occurred())
            return false;
    }
    PyObject *cc = PyList_GetItem(attributes, 6); // borrowed from the list
    if (!PyList_Check(cc) || PyList_Size(cc) != NCCS) {
        PyErr_Format(PyExc_TypeError, "tcsetattr: attributes[6] must be %d element list", NCCS);
        return false;
    }
    for (int i = 0; i < NCCS; ++i) {
        PyObject *entry = PyList_GetItem(cc, i); // borrowed
        if (PyBytes_Check(entry) && PyBytes_Size(entry) == 1) {
            out->cc[i] = static_cast<cc_t>(PyBytes_AsString(entry)[0]);
        } else if (PyLong_Check(entry)) {
            long c = PyLong_AsLong(entry);
            if (c == -1 && PyErr_Occurred())
                return false;
            out->cc[i] = static_cast<cc_t>(c);
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "tcsetattr: elements of attributes must be characters or integers");
            return false;
        }
    }
    return true;
}

static PyObject *termios_tcsetattr_impl(PyObject *module, int fd, int when,
                                        PyObject *attributes) noexcept {
    if (!PyList_Check(attributes) || PyList_Size(attributes) != 7) {
        PyErr_SetString(PyExc_TypeError, "tcsetattr, arg 3: must be 7 element list");
        return nullptr;
    }
    // The list is converted first, so that reading the current mode, merging and setting it
    // take one stretch without the GIL.  A failing read still comes first: it replaces a
    // conversion error, as when the read is done before the conversion.
    ModeValues values;
    ext::Ref conversion_error;
    if (!mode_values(attributes, &values))
        conversion_error = ext::Ref::steal(PyErr_GetRaisedException());
    // Fields the list does not cover (c_line) keep their current values.
    struct termios mode {};
    int rc;
    {
        ext::GilReleased unlocked;
        rc = tcgetattr(fd, &mode);
        if (rc == 0 && !conversion_error) {
            mode.c_iflag = static_cast<tcflag_t>(values.words[0]);
            mode.c_oflag = static_cast<tcflag_t>(values.words[1]);
            mode.c_cflag = static_cast<tcflag_t>(values.words[2]);
            mode.c_lflag = static_cast<tcflag_t>(values.words[3]);
            std::copy(std::begin(values.cc), std::end(values.cc), mode.c_cc);
            if (cfsetispeed(&mode, static_cast<speed_t>(values.words[4])) == -1 ||
                cfsetospeed(&mode, static_cast<speed_t>(values.words[5])) == -1)
                rc = -1;
            else
                rc = tcsetattr(fd, when, &mode);
        }
    }
    if (rc == -1)
        return termios_raise(module);
    if (conversion_error) {
        PyErr_SetRaisedException(conversion_error.release());
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
def tcsendbreak(module, fd: fildes, duration: int, /):
    """Send a break on file descriptor fd.

A zero duration sends a break for 0.25-0.5 seconds; a nonzero duration
has a system dependent meaning."""
@end*/
static PyObject *termios_tcsendbreak_impl(PyObject *module, int fd, int duration) noexcept {
    return unlocked_call(module, [&] { return tcsendbreak(fd, duration); });
}

/*@signet
def tcdrain(module, fd: fildes, /):
    "Wait until all output written to file descriptor fd has been transmitted."
@end*/
static PyObject *termios_tcdrain_impl(PyObject *module, int fd) noexcept {
    return unlocked_call(module, [&] { return tcdrain(fd); });
}

/*@signet
def tcflush(module, fd: fildes, queue: int, /):
    """Discard queued data on file descriptor fd.

The queue selector specifies which queue: termios.TCIFLUSH for the input
queue, termios.TCOFLUSH for the output queue, or termios.TCIOFLUSH for
both queues."""
@end*/
static PyObject *termios_tcflush_impl(PyObject *module, int fd, int queue) noexcept {
    return unlocked_call(module, [&] { return tcflush(fd, queue); });
}

/*@signet
def tcflow(module, fd: fildes, action: int, /):
    """Suspend or resume input or output on file descriptor fd.

The action argument can be termios.TCOOFF to suspend output,
termios.TCOON to restart output, termios.TCIOFF to suspend input,
or termios.TCION to restart input."""
@end*/
static PyObject *termios_tcflow_impl(PyObject *module, int fd, int action) noexcept {
    return unlocked_call(module, [&] { return tcflow(fd, action); });
}

/*@signet
def tcgetwinsize(module, fd: fildes, /):
    """Get the tty winsize for file descriptor fd.

Returns a tuple (ws_row, ws_col)."""
@end*/
static PyObject *termios_tcgetwinsize_impl(PyObject *module, int fd) noexcept {
    winsize size{};
    int rc;
    {
        ext::GilReleased unlocked;
        rc = ioctl(fd, TIOCGWINSZ, &size);
    }
    if (rc == -1)
        return termios_raise(module);
    return Py_BuildValue("(ii)", static_cast<int>(size.ws_row), static_cast<int>(size.ws_col));
}

/*@signet
def tcsetwinsize(module, fd: fildes, winsize: object, /):
    """Set the tty winsize for file descriptor fd.

The winsize to be set is taken from the winsize argument, which
is a two-item tuple (ws_row, ws_col) like the one returned by tcgetwinsize()."""
@end*/
static PyObject *termios_tcsetwinsize_impl(PyObject *module, int fd, PyObject *winsize) noexcept {
    if (!PySequence_Check(winsize) || PySequence_Size(winsize) != 2) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "tcsetwinsize, arg 2: must be a two-item sequence");
        return nullptr;
    }
    long rows_cols[2];
    for (int i = 0; i < 2; ++i) {
        ext::Ref item = ext::Ref::steal(PySequence_GetItem(winsize, i));
        if (!item)
            return nullptr;
        rows_cols[i] = PyLong_AsLong(item.get());
        if (rows_cols[i] == -1 && PyErr_Occurred())
            return nullptr;
    }
    // The pixel fields keep their current values.
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == -1)
        return termios_raise(module);
    size.ws_row = static_cast<unsigned short>(rows_cols[0]);
    size.ws_col = static_cast<unsigned short>(rows_cols[1]);
    if (size.ws_row != rows_cols[0] || size.ws_col != rows_cols[1]) {
        PyErr_SetString(PyExc_OverflowError, "winsize value(s) out of range.");
        return nullptr;
    }
    return unlocked_call(module, [&] { return ioctl(fd, TIOCSWINSZ, &size); });
}

#include "termios_constants.h"

static int termios_exec(PyObject *m) noexcept {
    auto *st = ext::module_state<termios_state>(m);
    if (!(st->error = ext::add_exception(m, "termios.error")))
        return -1;
    if (!(st->chars = PyTuple_New(256)))
        return -1;
    for (int c = 0; c < 256; ++c) {
        char byte = static_cast<char>(c);
        PyObject *one = PyBytes_FromStringAndSize(&byte, 1);
        if (!one || PyTuple_SetItem(st->chars, c, one) < 0)
            return -1;
        st->char_items[c] = one;
    }
    return ext::add_int_constants(m, termios_constants);
}

static PyMethodDef termios_methods[] = {
    termios_tcgetattr_METHODDEF,
    termios_tcsetattr_METHODDEF,
    termios_tcsendbreak_METHODDEF,
    termios_tcdrain_METHODDEF,
    termios_tcflush_METHODDEF,
    termios_tcflow_METHODDEF,
    termios_tcgetwinsize_METHODDEF,
    termios_tcsetwinsize_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot termios_slots[] = {
    {Py_mod_exec, (void *)termios_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyDoc_STRVAR(termios_doc,
             "This module provides an interface to the Posix calls for tty I/O control.\n"
             "For a complete description of these calls, see the Posix or Unix manual\n"
             "pages. It is only available for those Unix versions that support Posix\n"
             "termios style tty I/O control.\n"
             "\n"
             "All functions in this module take a file descriptor fd as their first\n"
             "argument. This can be an integer file descriptor, such as returned by\n"
             "sys.stdin.fileno(), or a file object, such as sys.stdin itself.");

static PyModuleDef termios_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "termios",
    .m_doc = termios_doc,
    .m_size = sizeof(termios_state),
    .m_methods = termios_methods,
    .m_slots = termios_slots,
    .m_traverse = ext::module_traverse<termios_state>,
    .m_clear = ext::module_clear<termios_state>,
    .m_free = ext::module_free<termios_state>,
};

PyMODINIT_FUNC PyInit_termios() { return PyModuleDef_Init(&termios_module); }
