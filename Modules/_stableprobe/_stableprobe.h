// _stableprobe: the part registrations, called by the module's entry in this order.  Each adds
// its part's functions (and, for two parts, a type or a constant): 0, or -1 with an exception.
#pragma once

#include "ext/ext.h"

int sp_init_abstract(PyObject *m) noexcept;
int sp_init_bytearray(PyObject *m) noexcept;
int sp_init_bytes(PyObject *m) noexcept;
int sp_init_complex(PyObject *m) noexcept;
int sp_init_dict(PyObject *m) noexcept;
int sp_init_eval(PyObject *m) noexcept;
int sp_init_float(PyObject *m) noexcept;
int sp_init_heaptype_relative(PyObject *m) noexcept;
int sp_init_import(PyObject *m) noexcept;
int sp_init_list(PyObject *m) noexcept;
int sp_init_long(PyObject *m) noexcept;
int sp_init_object(PyObject *m) noexcept;
int sp_init_pyos(PyObject *m) noexcept;
int sp_init_set(PyObject *m) noexcept;
int sp_init_sys(PyObject *m) noexcept;
int sp_init_tuple(PyObject *m) noexcept;
int sp_init_unicode(PyObject *m) noexcept;
int sp_init_vectorcall_limited(PyObject *m) noexcept;
int sp_init_file(PyObject *m) noexcept;
