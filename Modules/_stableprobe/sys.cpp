// _stableprobe: the sys module's attributes and the table of -X options.  The attribute calls
// look a NULL name up as a text: None for the name is refused.
#include "_stableprobe.h"
#include "util.h"

static PyObject *sp_sys_getobject(PyObject *, PyObject *raw) noexcept {
    ext::Ref arg = ext::Ref::steal(sp_pin_text(raw));
    const char *name;
    Py_ssize_t size;
    if (!arg || !PyArg_Parse(arg.get(), "z#", &name, &size) || sp_null(name))
        return nullptr;
    // NULL is "not found": the marker, whatever the call left behind.
    PyObject *value = PySys_GetObject(name);
    return Py_NewRef(value ? value : PyExc_AttributeError);
}

static PyObject *sp_sys_setobject(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *name;
    Py_ssize_t size;
    PyObject *value;
    if (!args || !PyArg_ParseTuple(args.get(), "z#O", &name, &size, &value) || sp_null(name))
        return nullptr;
    return sp_int_result(PySys_SetObject(name, ext::nullable(value)));
}

static PyObject *sp_sys_getxoptions(PyObject *, PyObject *) noexcept {
    return Py_XNewRef(PySys_GetXOptions());
}

static PyMethodDef sys_methods[] = {
    {"sys_getobject", sp_sys_getobject, METH_O, nullptr},
    {"sys_setobject", sp_sys_setobject, METH_VARARGS, nullptr},
    {"sys_getxoptions", sp_sys_getxoptions, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_sys(PyObject *m) noexcept { return PyModule_AddFunctions(m, sys_methods) < 0 ? -1 : 0; }
