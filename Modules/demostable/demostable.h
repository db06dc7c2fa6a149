// demostable: an example module on the stable ABI with per-module state holding its types.
#pragma once
#include "ext/ext.h"

struct demostable_state {
    PyTypeObject *Dmo_Type; // owned: this module instance's Dmo type
    PyObject *Error_Type;   // owned: this module instance's exception class

    auto refs() noexcept { return std::tie(Dmo_Type, Error_Type); }
};

// An object with an attribute dict and a 10-byte writable buffer it exports.
struct DmoObject {
    PyObject_HEAD
    PyObject *x_attr; // owned; nullptr until the first store
    char x_buffer[10];
    Py_ssize_t x_exports; // views currently exported
};

extern PyType_Spec Dmo_Type_spec;
extern PyType_Spec Str_Type_spec;

PyObject *newDmoObject(PyObject *module) noexcept;
