// demostable_35: an example module on the stable ABI as it stood in version 3.5.  The support
// layer does not compile at that level, so this module uses that API directly, and changes
// reference counts only through Py_IncRef/Py_DecRef.
#pragma once
#include <Python.h>

// An object with an attribute dict, stored by C-string name.
struct DmoObject {
    PyObject_HEAD
    PyObject *x_attr; // owned; nullptr until the first store
};

// Process-wide, shared by every module instance and interpreter (no per-module state).
extern PyObject *ErrorObject; // created once, kept for the life of the process
extern PyObject *Dmo_Type;    // owned: the Dmo type of the most recent exec step

extern PyType_Spec Dmo_Type_spec;
extern PyType_Spec Str_Type_spec;
extern PyType_Spec Null_Type_spec;

PyObject *newDmoObject() noexcept;
