// _stageprobe: one shared object serving many module definitions, each a case of multi-phase
// (and one of single-phase) initialisation; the shared pieces are declared here.
#pragma once
#include "ext/ext.h"

// An Example instance keeps its attributes in a dict of its own.
struct ExampleObject {
    PyObject_HEAD
    PyObject *x_attr; // owned; nullptr until the first store, emptied again by the finalizer
};

struct StateAccessTypeObject {
    PyObject_HEAD
};

// State of the "_stageprobe_meth_state_access" module; holds no references.
struct stageprobe_state {
    int counter;
};

// The working module, and the one with state reached from methods (module.cpp).
extern PyModuleDef main_def;
extern PyModuleDef def_meth_state_access;
// A definition no type of ours belongs to (variants.cpp).
extern PyModuleDef def_nonmodule;

extern PyType_Spec Example_Type_spec;
extern PyType_Spec Str_Type_spec;
extern PyType_Spec StateAccessType_spec;

int execfunc(PyObject *module) noexcept;
extern PyMethodDef testexport_methods[];
