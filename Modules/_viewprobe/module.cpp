// _viewprobe: the single-phase module, its process-wide references and its constants.
#include "_viewprobe.h"

// The module declares a state size of -1, so what it shares lives here for the whole process:
// set once by the exec step, never released, only touched with the GIL held.
viewprobe_globals vp_globals;

static const ext::IntConstant viewprobe_constants[] = {
    {"ND_MAX_NDIM", ND_MAX_NDIM},
    {"ND_VAREXPORT", ND_VAREXPORT},
    {"ND_WRITABLE", ND_WRITABLE},
    {"ND_FORTRAN", ND_FORTRAN},
    {"ND_SCALAR", ND_SCALAR},
    {"ND_PIL", ND_PIL},
    {"ND_GETBUF_FAIL", ND_GETBUF_FAIL},
    {"ND_GETBUF_UNDEFINED", ND_GETBUF_UNDEFINED},
    {"ND_REDIRECT", ND_REDIRECT},
    {"PyBUF_SIMPLE", PyBUF_SIMPLE},
    {"PyBUF_WRITABLE", PyBUF_WRITABLE},
    {"PyBUF_FORMAT", PyBUF_FORMAT},
    {"PyBUF_ND", PyBUF_ND},
    {"PyBUF_STRIDES", PyBUF_STRIDES},
    {"PyBUF_INDIRECT", PyBUF_INDIRECT},
    {"PyBUF_C_CONTIGUOUS", PyBUF_C_CONTIGUOUS},
    {"PyBUF_F_CONTIGUOUS", PyBUF_F_CONTIGUOUS},
    {"PyBUF_ANY_CONTIGUOUS", PyBUF_ANY_CONTIGUOUS},
    {"PyBUF_FULL", PyBUF_FULL},
    {"PyBUF_FULL_RO", PyBUF_FULL_RO},
    {"PyBUF_RECORDS", PyBUF_RECORDS},
    {"PyBUF_RECORDS_RO", PyBUF_RECORDS_RO},
    {"PyBUF_STRIDED", PyBUF_STRIDED},
    {"PyBUF_STRIDED_RO", PyBUF_STRIDED_RO},
    {"PyBUF_CONTIG", PyBUF_CONTIG},
    {"PyBUF_CONTIG_RO", PyBUF_CONTIG_RO},
    {"PyBUF_READ", PyBUF_READ},
    {"PyBUF_WRITE", PyBUF_WRITE},
};

// Static types (this test module keeps them): readied, then added under their names.
static int add_static_type(PyObject *m, PyTypeObject *type) noexcept {
    Py_SET_TYPE(type, &PyType_Type);
    if (PyType_Ready(type) != 0)
        return -1;
    return PyModule_AddObjectRef(m, type->tp_name, reinterpret_cast<PyObject *>(type));
}

static int viewprobe_exec(PyObject *m) noexcept {
    if (add_static_type(m, &NDArray_Type) < 0 || add_static_type(m, &StaticArray_Type) < 0)
        return -1;
    if (!(vp_globals.structmodule = PyImport_ImportModule("struct")))
        return -1;
    if (!(vp_globals.Struct = PyObject_GetAttrString(vp_globals.structmodule, "Struct")))
        return -1;
    if (!(vp_globals.calcsize = PyObject_GetAttrString(vp_globals.structmodule, "calcsize")))
        return -1;
    if (!(vp_globals.simple_format = PyUnicode_FromString("B")))
        return -1;
    return ext::add_int_constants(m, viewprobe_constants);
}

static PyModuleDef viewprobe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_viewprobe",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = vp_functions,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyMODINIT_FUNC PyInit__viewprobe() {
    PyObject *m = PyModule_Create2(&viewprobe_module, 1013);
    if (!m)
        return nullptr;
    if (viewprobe_exec(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
