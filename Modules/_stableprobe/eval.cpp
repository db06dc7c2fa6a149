// _stableprobe: the evaluation wrappers: the recursion limit, the calling code's frame and its
// namespaces, and the describing texts of callables.  The wrappers run no frame of their own,
// so what they see is their Python caller's.
#include "_stableprobe.h"
#include "util.h"

// The describing texts are static texts of the interpreter's; a NULL (never seen) is refused
// rather than handed to the str constructor.
static PyObject *sp_text_result(const char *text) noexcept {
    if (!text)
        return ext::null_refused();
    return PyUnicode_FromString(text);
}

static PyObject *sp_eval_get_func_name(PyObject *, PyObject *func) noexcept {
    return sp_text_result(PyEval_GetFuncName(func));
}

static PyObject *sp_eval_get_func_desc(PyObject *, PyObject *func) noexcept {
    return sp_text_result(PyEval_GetFuncDesc(func));
}

// The borrowed-namespace calls are deprecated, but they are what is under test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static PyObject *sp_eval_getlocals(PyObject *, PyObject *) noexcept {
    return Py_XNewRef(PyEval_GetLocals());
}
#pragma GCC diagnostic pop

static PyObject *sp_eval_getglobals(PyObject *, PyObject *) noexcept {
    return Py_XNewRef(PyEval_GetGlobals());
}

static PyObject *sp_eval_getbuiltins(PyObject *, PyObject *) noexcept {
    return Py_XNewRef(PyEval_GetBuiltins());
}

static PyObject *sp_eval_getframe(PyObject *, PyObject *) noexcept {
    return Py_XNewRef(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
}

static PyObject *sp_eval_getframe_builtins(PyObject *, PyObject *) noexcept {
    return PyEval_GetFrameBuiltins();
}

static PyObject *sp_eval_getframe_globals(PyObject *, PyObject *) noexcept {
    return PyEval_GetFrameGlobals();
}

static PyObject *sp_eval_getframe_locals(PyObject *, PyObject *) noexcept {
    return PyEval_GetFrameLocals();
}

static PyObject *sp_eval_get_recursion_limit(PyObject *, PyObject *) noexcept {
    return PyLong_FromLong(Py_GetRecursionLimit());
}

static PyObject *sp_eval_set_recursion_limit(PyObject *, PyObject *args) noexcept {
    int limit;
    if (!PyArg_ParseTuple(args, "i", &limit))
        return nullptr;
    Py_SetRecursionLimit(limit);
    Py_RETURN_NONE;
}

static PyMethodDef eval_methods[] = {
    {"eval_get_func_name", sp_eval_get_func_name, METH_O, nullptr},
    {"eval_get_func_desc", sp_eval_get_func_desc, METH_O, nullptr},
    {"eval_getlocals", sp_eval_getlocals, METH_NOARGS, nullptr},
    {"eval_getglobals", sp_eval_getglobals, METH_NOARGS, nullptr},
    {"eval_getbuiltins", sp_eval_getbuiltins, METH_NOARGS, nullptr},
    {"eval_getframe", sp_eval_getframe, METH_NOARGS, nullptr},
    {"eval_getframe_builtins", sp_eval_getframe_builtins, METH_NOARGS, nullptr},
    {"eval_getframe_globals", sp_eval_getframe_globals, METH_NOARGS, nullptr},
    {"eval_getframe_locals", sp_eval_getframe_locals, METH_NOARGS, nullptr},
    {"eval_get_recursion_limit", sp_eval_get_recursion_limit, METH_NOARGS, nullptr},
    {"eval_set_recursion_limit", sp_eval_set_recursion_limit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_eval(PyObject *m) noexcept { return PyModule_AddFunctions(m, eval_methods); }
