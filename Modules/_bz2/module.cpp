// _bz2: the module state and exec step, and the libbz2 error translator.
#include "_bz2.h"

// Translates libbz2 return codes into Python exceptions and sets up the module. Callers test a
// code with bz2_failed and pass a failing one to bz2_raise, which searches one table for the
// exception and text. Import only returns the definition; the exec slot then creates both types
// and keeps them in that module object's state.
struct Bz2ErrorRow {
    int code;
    PyObject **type;     // the address of the interpreter's exception class
    const char *message; // null: MemoryError without a message
};

static const Bz2ErrorRow bz2_errors[] = {
    {BZ_SEQUENCE_ERROR, &PyExc_RuntimeError,
     "Internal error - Invalid sequence of commands sent to libbzip2"},
    {BZ_PARAM_ERROR, &PyExc_ValueError, "Internal error - invalid parameters passed to libbzip2"},
    {BZ_MEM_ERROR, &PyExc_MemoryError, nullptr},
    {BZ_DATA_ERROR, &PyExc_OSError, "Invalid data stream"},
    {BZ_DATA_ERROR_MAGIC, &PyExc_OSError, "Invalid data stream"},
    {BZ_IO_ERROR, &PyExc_OSError, "Unknown I/O error"},
    {BZ_UNEXPECTED_EOF, &PyExc_EOFError,
     "Compressed file ended before the logical end-of-stream was detected"},
    {BZ_CONFIG_ERROR, &PyExc_SystemError, "libbzip2 was not compiled correctly"},
};

// BZ_OK is 0 and BZ_STREAM_END is 4, so the progress codes 1 to 3 count as success, while
// BZ_DATA_ERROR_MAGIC (-5) fails.
bool bz2_failed(int code) noexcept { return code < BZ_OK || code > BZ_STREAM_END; }

// Returns nullptr on every path, so a caller can return its result directly.
PyObject *bz2_raise(int code) noexcept {
    // An exception that is already set is kept rather than replaced by the code's own.
    if (PyErr_Occurred())
        return nullptr;
    for (const Bz2ErrorRow &row : bz2_errors) {
        if (row.code != code)
            continue;
        if (!row.message)
            return PyErr_NoMemory();
        PyErr_SetString(*row.type, row.message);
        return nullptr;
    }
    // Reached by failing codes without a row, such as BZ_OUTBUFF_FULL (-8).
    PyErr_Format(PyExc_OSError, "Unrecognized error from libbzip2: %d", code);
    return nullptr;
}

static int bz2_exec_types(PyObject *m) noexcept {
    auto *st = ext::module_state<bz2_state>(m);
    if (!(st->compressor_type = ext::add_type(m, &compressor_spec)))
        return -1;
    if (!(st->decompressor_type = ext::add_type(m, &decompressor_spec)))
        return -1;
    return 0;
}

static PyModuleDef_Slot bz2_slots[] = {
    {Py_mod_exec, (void *)bz2_exec_types},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef bz2_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_bz2",
    .m_doc = nullptr,
    .m_size = sizeof(bz2_state),
    .m_methods = nullptr,
    .m_slots = bz2_slots,
    .m_traverse = ext::module_traverse<bz2_state>,
    .m_clear = ext::module_clear<bz2_state>,
    .m_free = ext::module_free<bz2_state>,
};

PyMODINIT_FUNC PyInit__bz2() { return PyModuleDef_Init(&bz2_module); }
