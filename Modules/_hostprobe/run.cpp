// _hostprobe: running source text and source files, with and without compiler flags, and what
// the file variant does with the stream it was given.  The start symbol and the source are
// checked first: the parser trusts both.
#include "_hostprobe.h"

#include <pycore_fileutils.h>

#include <cstdio>

// The compiler flags record to pass, or nullptr when both values are 0.
static PyCompilerFlags *compiler_flags(PyCompilerFlags *record, int cf_flags,
                                       int cf_feature_version) noexcept {
    if (cf_flags == 0 && cf_feature_version == 0)
        return nullptr;
    // Both fields are overwritten, so a value left at 0 is passed on as 0 and not as the record's
    // initial default. The record belongs to the caller and must outlive the run.
    record->cf_flags = cf_flags;
    record->cf_feature_version = cf_feature_version;
    return record;
}

static bool start_symbol_ok(int start) noexcept {
    if (start == Py_single_input || start == Py_file_input || start == Py_eval_input)
        return true;
    PyErr_SetString(PyExc_ValueError, "invalid start symbol");
    return false;
}

static PyObject *run_stringflags(PyObject *, PyObject *args) noexcept {
    const char *str;
    int start;
    PyObject *globals, *locals = nullptr;
    int cf_flags = 0, cf_feature_version = 0;
    if (!PyArg_ParseTuple(args, "O&iO|Oii", hp_text_or_null, &str, &start, &globals, &locals,
                          &cf_flags, &cf_feature_version))
        return nullptr;
    // The start symbol is checked before the text, so when both are bad the ValueError is the one
    // reported.
    if (!start_symbol_ok(start))
        return nullptr;
    if (!str)
        return ext::null_refused();
    PyCompilerFlags record = _PyCompilerFlags_INIT;
    return PyRun_StringFlags(str, start, ext::nullable(globals), ext::nullable(locals),
                             compiler_flags(&record, cf_flags, cf_feature_version));
}

static PyObject *run_fileexflags(PyObject *, PyObject *args) noexcept {
    const char *filename;
    int start;
    PyObject *globals, *locals = nullptr;
    int closeit = 0, cf_flags = 0, cf_feature_version = 0;
    if (!PyArg_ParseTuple(args, "O&iO|Oiii", hp_text_or_null, &filename, &start, &globals, &locals,
                          &closeit, &cf_flags, &cf_feature_version))
        return nullptr;
    if (!start_symbol_ok(start))
        return nullptr;
    if (!filename)
        return ext::null_refused();
    FILE *fp = std::fopen(filename, "r");
    if (!fp)
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename);
    // The descriptor is noted before the run, because with `closeit` set the stream may be gone
    // afterwards and must not be touched.
    int fd = fileno(fp);
    PyCompilerFlags record = _PyCompilerFlags_INIT;
    PyObject *result =
        PyRun_FileExFlags(fp, filename, start, ext::nullable(globals), ext::nullable(locals),
                          closeit, compiler_flags(&record, cf_flags, cf_feature_version));
    // The check is skipped when the run failed, so that the script's own exception is kept. When
    // it fires, the result is released and the stream that was left open is closed here.
    if (closeit && result && _Py_IsValidFD(fd)) {
        PyErr_SetString(PyExc_AssertionError, "File was not closed after excution");
        Py_DECREF(result);
        std::fclose(fp);
        return nullptr;
    }
    // Without `closeit` the stream must still be open. If its descriptor is dead, the stream is
    // not closed again, and Py_XDECREF is used because the run may have returned null.
    if (!closeit && !_Py_IsValidFD(fd)) {
        PyErr_SetString(PyExc_AssertionError, "Bad file descriptor after excution");
        Py_XDECREF(result);
        return nullptr;
    }
    // Here the stream still belongs to this function. It is closed after success and failure
    // alike, and a null result goes back with the exception of the run.
    if (!closeit)
        std::fclose(fp);
    return result;
}

static PyMethodDef run_methods[] = {
    {"run_stringflags", run_stringflags, METH_VARARGS, nullptr},
    {"run_fileexflags", run_fileexflags, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_run(PyObject *m) noexcept { return PyModule_AddFunctions(m, run_methods); }
