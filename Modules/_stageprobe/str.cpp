// Str: a subclass of str that adds nothing.
#include "_stageprobe.h"

// The base is fixed when the library loads, so no exec step (in any interpreter) writes to this
// process-wide table.
static PyType_Slot Str_Type_slots[] = {{Py_tp_base, &PyUnicode_Type}, {0, nullptr}};

PyType_Spec Str_Type_spec = {
    .name = "_testimportexec.Str",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = Str_Type_slots,
};
