// _stableprobe: the evaluation and constant wrappers.
#include "parts.h"

static PyMethodDef eval_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_eval(PyObject *m) noexcept { return PyModule_AddFunctions(m, eval_methods); }
