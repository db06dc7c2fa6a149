// Null: a plain object whose comparisons all defer to the interpreter's defaults.
#include "demostable_35.h"

static PyObject *null_richcompare(PyObject *, PyObject *, int) noexcept {
    Py_IncRef(Py_NotImplemented);
    return Py_NotImplemented;
}

// Filled when the library loads, so no exec step writes to this process-wide table.
static PyType_Slot Null_Type_slots[] = {{Py_tp_base, &PyBaseObject_Type},
                                        {Py_tp_new, (void *)PyType_GenericNew},
                                        {Py_tp_richcompare, (void *)null_richcompare},
                                        {0, nullptr}};

PyType_Spec Null_Type_spec = {
    .name = "demostable_35.Null",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = Null_Type_slots,
};
