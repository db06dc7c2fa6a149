// _curses: the terminal description: setupterm(), the capability queries, tparm() and putp().
// The one file that includes <term.h>, whose object-like macros (lines, columns, ...) would
// clash with names elsewhere.
#include "_curses.h"

#include <term.h>

#include <cstdio>

/*@signet
module _curses
prefix curses_
@end*/

// The byte strings of tparm() and putp(): a bytes object without NUL bytes, taken in place.
// Only bytes: a buffer exporter could free its memory while we hold the pointer.
static int terminfo_bytes(PyObject *arg, void *out, const char *fname) noexcept {
    if (!PyBytes_Check(arg)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument 1 must be read-only bytes-like object, not %.50s", fname,
                     Py_TYPE(arg)->tp_name);
        return 0;
    }
    const char *text = PyBytes_AS_STRING(arg);
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(arg))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return 0;
    }
    *static_cast<const char **>(out) = text;
    return 1;
}

static int tparm_format_converter(PyObject *arg, void *out) noexcept {
    return terminfo_bytes(arg, out, "tparm");
}

static int putp_string_converter(PyObject *arg, void *out) noexcept {
    return terminfo_bytes(arg, out, "putp");
}

#include "signet/terminfo.h"

static PyObject *setupterm_error(int err) noexcept {
    const char *message = err == 0    ? "setupterm: could not find terminal"
                          : err == -1 ? "setupterm: could not find terminfo database"
                                      : "setupterm: unknown error";
    return curses_raise(message);
}

bool curses_probe_terminal() noexcept {
    // A trial description on standard output; the library's own start-up replaces it.
    TERMINAL *previous = cur_term;
    int err = 0;
    if (setupterm(nullptr, fileno(stdout), &err) == ERR) {
        setupterm_error(err);
        return false;
    }
    TERMINAL *trial = set_curterm(previous);
    if (trial && trial != previous)
        del_curterm(trial);
    return true;
}

/*@signet
def setupterm(module, term: str(accept={str, NoneType}) = None, fd: int = -1):
    """Initialize the terminal.

  term
    Terminal name.
    If omitted, the value of the TERM environment variable will be used.
  fd
    File descriptor to which any initialization sequences will be sent.
    If not supplied, the file descriptor for sys.stdout will be used."""
@end*/
static PyObject *curses_setupterm_impl(PyObject *, const char *term, int fd) noexcept {
    if (fd == -1) {
        PyObject *out = PySys_GetObject("stdout"); // borrowed
        if (!out || out == Py_None)
            return curses_raise("lost sys.stdout");
        fd = PyObject_AsFileDescriptor(out);
        if (fd < 0)
            return nullptr;
    }
    if (!curses_initialised_setupterm) {
        int err = 0;
        if (setupterm(term, fd, &err) == ERR)
            return setupterm_error(err);
        curses_initialised_setupterm = 1;
    }
    Py_RETURN_NONE;
}

// ---- capability queries ----------------------------------------------------------------------

/*@signet
def tigetstr(module, capname: str, /):
    """Return the value of the string capability.

  capname
    The terminfo capability name.

None is returned if capname is not a string capability, or is canceled or
absent from the terminal description."""
@end*/
static PyObject *curses_tigetstr_impl(PyObject *, const char *capname) noexcept {
    if (!curses_require_setupterm())
        return nullptr;
    const char *value = tigetstr(capname);
    if (!value || value == reinterpret_cast<const char *>(-1))
        Py_RETURN_NONE;
    return PyBytes_FromString(value);
}

/*@signet
def tigetnum(module, capname: str, /):
    """Return the value of the numeric capability.

  capname
    The terminfo capability name.

The value -2 is returned if capname is not a numeric capability, or -1 if it
is canceled or absent from the terminal description."""
@end*/
static PyObject *curses_tigetnum_impl(PyObject *, const char *capname) noexcept {
    if (!curses_require_setupterm())
        return nullptr;
    return PyLong_FromLong(tigetnum(capname));
}

/*@signet
def tigetflag(module, capname: str, /):
    """Return the value of the Boolean capability.

  capname
    The terminfo capability name.

The value -1 is returned if capname is not a Boolean capability, or 0 if it
is canceled or absent from the terminal description."""
@end*/
static PyObject *curses_tigetflag_impl(PyObject *, const char *capname) noexcept {
    if (!curses_require_setupterm())
        return nullptr;
    return PyLong_FromLong(tigetflag(capname));
}

// ---- instantiation and output ----------------------------------------------------------------

// Whether `format` pops a parameter as a string (%s, %l, also with flags and width, as in
// "%:-10s"); the library would then read one of our numbers as a pointer.
static bool uses_string_parameter(const char *format) noexcept {
    for (const char *p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        if (*p == ':')
            ++p;
        while ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '#' || *p == ' ' ||
               *p == '.')
            ++p;
        if (*p == 's' || *p == 'l')
            return true;
        if (!*p)
            break;
    }
    return false;
}

/*@signet
def tparm(module, str: object(converter="tparm_format_converter", type="const char *"),
          i1: int = 0, i2: int = 0, i3: int = 0, i4: int = 0, i5: int = 0, i6: int = 0,
          i7: int = 0, i8: int = 0, i9: int = 0, /):
    """Instantiate the specified byte string with the supplied parameters.

  str
    Parameterized byte string obtained from the terminfo database."""
@end*/
static PyObject *curses_tparm_impl(PyObject *, const char *str, int i1, int i2, int i3, int i4,
                                   int i5, int i6, int i7, int i8, int i9) noexcept {
    if (!curses_require_setupterm())
        return nullptr;
    if (uses_string_parameter(str))
        return curses_raise("tparm() cannot take string parameters");
    const char *result = tiparm(str, i1, i2, i3, i4, i5, i6, i7, i8, i9);
    if (!result)
        return curses_raise("tparm() returned NULL");
    return PyBytes_FromString(result);
}

/*@signet
def putp(module, string: object(converter="putp_string_converter", type="const char *"), /):
    """Emit the value of a specified terminfo capability for the current terminal.

Note that the output of putp() always goes to standard output."""
@end*/
static PyObject *curses_putp_impl(PyObject *, const char *string) noexcept {
    return curses_check_err(putp(string), "putp");
}

// ---- table -----------------------------------------------------------------------------------

PyMethodDef curses_terminfo_methods[] = {
    curses_setupterm_METHODDEF,
    curses_tigetstr_METHODDEF,
    curses_tigetnum_METHODDEF,
    curses_tigetflag_METHODDEF,
    curses_tparm_METHODDEF,
    curses_putp_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
