// readline: the history functions.  Every entry lives in the library's one process-wide list;
// the module keeps only the automatic-history switch (reader.cpp) and the file length here.
// Everything runs with the GIL held; the list has no lock of its own, and the reader adds to it
// only at the end of a read, while the interpreter waits for it.
#include "readline.h"

#include <cerrno>
#include <cstdlib>

using namespace rlmod;

namespace {

// Lines kept in a history file after writing or appending; negative: no truncation.
int _history_length = -1;

void free_entry(HIST_ENTRY *entry) noexcept {
    histdata_t data = free_history_entry(entry);
    free(data);
}

PyObject *no_item_at(int pos) noexcept {
    return PyErr_Format(PyExc_ValueError, "No history item at position %d", pos);
}

PyObject *negative_index() noexcept {
    PyErr_SetString(PyExc_ValueError, "History index cannot be negative");
    return nullptr;
}

// A history file path: None gives the library's default file (a NULL path).
class HistoryPath {
  public:
    bool convert(PyObject *filename) noexcept {
        if (filename == Py_None)
            return true;
        PyObject *raw = nullptr;
        if (!PyUnicode_FSConverter(filename, &raw))
            return false;
        bytes_ = ext::Ref::steal(raw);
        return true;
    }
    const char *get() const noexcept { return bytes_ ? PyBytes_AS_STRING(bytes_.get()) : nullptr; }

  private:
    ext::Ref bytes_;
};

// After a write or append: truncates the file to the history length, unless the call failed.
PyObject *finish_file(int err, const HistoryPath &path) noexcept {
    if (err == 0 && _history_length >= 0)
        history_truncate_file(path.get(), _history_length);
    if (err)
        return ext::raise_os_error(err);
    Py_RETURN_NONE;
}

} // namespace

/*@signet
module readline
prefix readline_
@end*/
#include "signet/history.h"

/*@signet
def add_history(module, string: object, /):
    "Add an item to the history buffer."
@end*/
static PyObject *readline_add_history_impl(PyObject *, PyObject *string) noexcept {
    ext::Ref encoded = ext::Ref::steal(encode(string));
    if (!encoded)
        return nullptr;
    add_history(PyBytes_AS_STRING(encoded.get()));
    Py_RETURN_NONE;
}

/*@signet
def get_history_item(module, index: int, /):
    "Return the current contents of history item at one-based index."
@end*/
static PyObject *readline_get_history_item_impl(PyObject *, int index) noexcept {
    HIST_ENTRY *entry;
    if (using_libedit_emulation) {
        int length = _py_get_history_length();
        // Checked here: libedit's own look-up of an index out of range is not to be trusted.
        if (index < 1 || index > length)
            Py_RETURN_NONE;
        entry = history_get(index - 1 + libedit_history_start);
    } else {
        entry = history_get(index);
    }
    if (!entry || !entry->line)
        Py_RETURN_NONE;
    return decode(entry->line);
}

/*@signet
def get_current_history_length(module, /):
    "Return the current (not the maximum) length of history."
@end*/
static PyObject *readline_get_current_history_length_impl(PyObject *) noexcept {
    return PyLong_FromLong(_py_get_history_length());
}

/*@signet
def remove_history_item(module, pos: int, /):
    "Remove history item given by its zero-based position."
@end*/
static PyObject *readline_remove_history_item_impl(PyObject *, int pos) noexcept {
    if (pos < 0)
        return negative_index();
    HIST_ENTRY *entry = remove_history(pos);
    if (!entry)
        return no_item_at(pos);
    free_entry(entry);
    Py_RETURN_NONE;
}

/*@signet
def replace_history_item(module, pos: int, line: unicode, /):
    """Replaces history item given by its position with contents of line.

pos is zero-based."""
@end*/
static PyObject *readline_replace_history_item_impl(PyObject *, int pos, PyObject *line) noexcept {
    if (pos < 0)
        return negative_index();
    ext::Ref encoded = ext::Ref::steal(encode(line));
    if (!encoded)
        return nullptr;
    HIST_ENTRY *old = replace_history_entry(pos + libedit_append_replace_history_offset,
                                            PyBytes_AS_STRING(encoded.get()), nullptr);
    if (!old)
        return no_item_at(pos);
    free_entry(old);
    Py_RETURN_NONE;
}

/*@signet
def clear_history(module, /):
    "Clear the current readline history."
@end*/
static PyObject *readline_clear_history_impl(PyObject *) noexcept {
    clear_history();
    Py_RETURN_NONE;
}

/*@signet
def set_auto_history(module, enabled: bool, /):
    "Enables or disables automatic history."
@end*/
static PyObject *readline_set_auto_history_impl(PyObject *, int enabled) noexcept {
    should_auto_add_history = enabled;
    Py_RETURN_NONE;
}

/*@signet
def set_history_length(module, length: int, /):
    """Set the maximal number of lines which will be written to the history file.

A negative length is used to inhibit history truncation."""
@end*/
static PyObject *readline_set_history_length_impl(PyObject *, int length) noexcept {
    _history_length = length;
    Py_RETURN_NONE;
}

/*@signet
def get_history_length(module, /):
    "Return the maximum number of lines that will be written to the history file."
@end*/
static PyObject *readline_get_history_length_impl(PyObject *) noexcept {
    return PyLong_FromLong(_history_length);
}

/*@signet
def read_history_file(module, filename: object = None, /):
    """Load a readline history file.

The default filename is ~/.history."""
@end*/
static PyObject *readline_read_history_file_impl(PyObject *, PyObject *filename) noexcept {
    HistoryPath path;
    if (!path.convert(filename))
        return nullptr;
    int err = read_history(path.get());
    if (err)
        return ext::raise_os_error(err);
    Py_RETURN_NONE;
}

/*@signet
def write_history_file(module, filename: object = None, /):
    """Save a readline history file.

The default filename is ~/.history."""
@end*/
static PyObject *readline_write_history_file_impl(PyObject *, PyObject *filename) noexcept {
    HistoryPath path;
    if (!path.convert(filename))
        return nullptr;
    return finish_file(write_history(path.get()), path);
}

/*@signet
def append_history_file(module, nelements: int, filename: object = None, /):
    """Append the last nelements items of the history list to file.

The default filename is ~/.history."""
@end*/
static PyObject *readline_append_history_file_impl(PyObject *, int nelements,
                                                   PyObject *filename) noexcept {
    if (nelements < 0) {
        PyErr_SetString(PyExc_ValueError, "nelements must be positive");
        return nullptr;
    }
    HistoryPath path;
    if (!path.convert(filename))
        return nullptr;
    return finish_file(
        append_history(nelements - libedit_append_replace_history_offset, path.get()), path);
}

PyMethodDef rlmod::history_methods[] = {
    readline_add_history_METHODDEF,
    readline_get_history_item_METHODDEF,
    readline_get_current_history_length_METHODDEF,
    readline_remove_history_item_METHODDEF,
    readline_replace_history_item_METHODDEF,
    readline_clear_history_METHODDEF,
    readline_set_auto_history_METHODDEF,
    readline_set_history_length_METHODDEF,
    readline_get_history_length_METHODDEF,
    readline_read_history_file_METHODDEF,
    readline_write_history_file_METHODDEF,
    readline_append_history_file_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
