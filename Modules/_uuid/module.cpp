// _uuid: libuuid's time-based generator, which also says whether it generated safely.
// Limited API only.
#include "ext/ext.h"

#include <uuid/uuid.h>

/*@signet
module _uuid
prefix uuid_
limited
@end*/
#include "signet/module.h"

// libuuid owns the plain uuid_ names, so this wrapper's C name says whose it is.
/*@signet
@c_name("uuid_module_generate_time_safe")
def generate_time_safe(module, /): ...
@end*/
static PyObject *uuid_module_generate_time_safe_impl(PyObject *) noexcept {
    uuid_t out;
    // 0 when the library generated it safely; any other value is passed on as it comes.
    int safe = uuid_generate_time_safe(out);
    return ext::steal_tuple(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out),
                                                      static_cast<Py_ssize_t>(sizeof out)),
                            PyLong_FromLong(safe));
}

static PyMethodDef uuid_methods[] = {
    uuid_module_generate_time_safe_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static int uuid_exec(PyObject *m) noexcept {
    return PyModule_AddIntConstant(m, "has_uuid_generate_time_safe", 1);
}

static PyModuleDef_Slot uuid_slots[] = {
    {Py_mod_exec, (void *)uuid_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef uuid_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_uuid",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = uuid_methods,
    .m_slots = uuid_slots,
};

PyMODINIT_FUNC PyInit__uuid() { return PyModuleDef_Init(&uuid_module); }
