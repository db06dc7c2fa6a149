// Str: a subclass of str that adds nothing; its base is given when the type is made.
#include "demostable.h"

static PyType_Slot Str_Type_slots[] = {{0, nullptr}};

PyType_Spec Str_Type_spec = {
    .name = "demostable.Str",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = Str_Type_slots,
};
