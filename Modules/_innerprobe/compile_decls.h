// The compiler's test entry points and the code-unit metadata record.  The installed
// pycore_compile.h redeclares a typedef and so cannot be included from C++; these declarations
// follow it field by field and must change with it.
#pragma once

#include "Python.h"

extern "C" {

typedef struct {
    PyObject *u_name;
    PyObject *u_qualname;
    PyObject *u_consts;
    PyObject *u_names;
    PyObject *u_varnames;
    PyObject *u_cellvars;
    PyObject *u_freevars;
    PyObject *u_fasthidden;
    Py_ssize_t u_argcount;
    Py_ssize_t u_posonlyargcount;
    Py_ssize_t u_kwonlyargcount;
    int u_firstlineno;
} _PyCompile_CodeUnitMetadata;

PyAPI_FUNC(int) _PyCompile_OpcodeIsValid(int opcode);
PyAPI_FUNC(int) _PyCompile_OpcodeHasJump(int opcode);

PyAPI_FUNC(PyObject *) _PyCompile_CleanDoc(PyObject *doc);
PyAPI_FUNC(PyObject *) _PyCompile_CodeGen(PyObject *ast, PyObject *filename, PyCompilerFlags *flags,
                                          int optimize, int compile_mode);
PyAPI_FUNC(PyObject *)
    _PyCompile_OptimizeCfg(PyObject *instructions, PyObject *consts, int nlocals);
PyAPI_FUNC(PyCodeObject *) _PyCompile_Assemble(_PyCompile_CodeUnitMetadata *umd, PyObject *filename,
                                               PyObject *instructions);
}
