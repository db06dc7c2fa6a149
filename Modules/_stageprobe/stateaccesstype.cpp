// StateAccessType: methods that reach the defining module's counter through their class.
#include "_stageprobe.h"

// After Python.h (through the header above).
#include "pycore_modsupport.h"

/*@signet
module _stageprobe
@end*/
#include "signet/stateaccesstype.h"

// Counter arithmetic wraps in the unsigned type instead of overflowing.
static void add_to_counter(stageprobe_state *st, unsigned long amount) noexcept {
    st->counter =
        static_cast<int>(static_cast<unsigned>(st->counter) + static_cast<unsigned>(amount));
}

/*@signet
class StateAccessType(name="_testimportexec.StateAccessType"):
    @c_name("_stageprobe_StateAccessType_get_defining_module")
    def get_defining_module(self, cls: defining_class, /):
        """Return the module of the defining class.

Also tests that result of PyType_GetModuleByDef matches defining_class's
module."""
@end*/
static PyObject *_stageprobe_StateAccessType_get_defining_module_impl(PyObject *self,
                                                                      PyTypeObject *cls) noexcept {
    PyObject *module = PyType_GetModule(cls); // borrowed
    if (!module)
        return nullptr;
    assert(PyType_GetModuleByDef(Py_TYPE(self), &def_meth_state_access) == module);
    (void)self;
    return Py_NewRef(module);
}

/*@signet
class StateAccessType:
    @c_name("_stageprobe_StateAccessType_getmodulebydef_bad_def")
    def getmodulebydef_bad_def(self, cls: defining_class, /):
        "Test that result of PyType_GetModuleByDef with a bad def is NULL."
@end*/
static PyObject *_stageprobe_StateAccessType_getmodulebydef_bad_def_impl(PyObject *self,
                                                                         PyTypeObject *) noexcept {
    PyType_GetModuleByDef(Py_TYPE(self), &def_nonmodule); // fails: no type of ours uses it
    assert(PyErr_Occurred());
    return nullptr;
}

/*@signet
class StateAccessType:
    @c_name("_stageprobe_StateAccessType_increment_count_signet")
    def increment_count_signet(self, cls: defining_class, /, n: int = 1, *, twice: bool = False):
        """Add 'n' from the module-state counter.

Pass 'twice' to double that amount.

This tests Argument Signet support for defining_class."""
@end*/
static PyObject *_stageprobe_StateAccessType_increment_count_signet_impl(PyObject *,
                                                                         PyTypeObject *cls, int n,
                                                                         int twice) noexcept {
    auto *st = ext::class_state<stageprobe_state>(cls);
    if (!st)
        return nullptr;
    unsigned long amount = static_cast<unsigned long>(n);
    add_to_counter(st, twice ? 2 * amount : amount);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(_StateAccessType_increment_count_nosignet__doc__,
             "increment_count_nosignet($self, /, n=1, *, twice=None)\n"
             "--\n"
             "\n"
             "Add 'n' to the module-state counter.\n"
             "\n"
             "Pass 'twice' to double that amount.\n"
             "\n"
             "This tests positional and keyword arguments handled together by hand.");

// Passing `twice` at all doubles the amount; its value is never looked at.
static PyObject *_StateAccessType_increment_count_nosignet(PyObject *, PyTypeObject *cls,
                                                           PyObject *const *args, Py_ssize_t nargs,
                                                           PyObject *kwnames) noexcept {
    if (!_PyArg_CheckPositional("increment_count_nosignet", nargs, 0, 1))
        return nullptr;
    long n = 1;
    if (nargs == 1) {
        n = PyLong_AsLong(args[0]);
        if (PyErr_Occurred())
            return nullptr;
    }
    unsigned long amount = static_cast<unsigned long>(n);
    if (kwnames) {
        if (PyTuple_GET_SIZE(kwnames) != 1 ||
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "twice") != 0) {
            PyErr_SetString(PyExc_TypeError,
                            "increment_count_nosignet() only takes the keyword argument 'twice'");
            return nullptr;
        }
        amount *= 2;
    }
    auto *st = ext::class_state<stageprobe_state>(cls);
    if (!st)
        return nullptr;
    add_to_counter(st, amount);
    Py_RETURN_NONE;
}

/*@signet
class StateAccessType:
    @c_name("_stageprobe_StateAccessType_get_count")
    def get_count(self, cls: defining_class, /):
        "Return the value of the module-state counter."
@end*/
static PyObject *_stageprobe_StateAccessType_get_count_impl(PyObject *,
                                                            PyTypeObject *cls) noexcept {
    auto *st = ext::class_state<stageprobe_state>(cls);
    if (!st)
        return nullptr;
    return PyLong_FromLong(st->counter);
}

static PyMethodDef StateAccessType_methods[] = {
    _stageprobe_StateAccessType_get_defining_module_METHODDEF,
    _stageprobe_StateAccessType_getmodulebydef_bad_def_METHODDEF,
    _stageprobe_StateAccessType_get_count_METHODDEF,
    _stageprobe_StateAccessType_increment_count_signet_METHODDEF,
    {"increment_count_nosignet", _PyCFunction_CAST(_StateAccessType_increment_count_nosignet),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, _StateAccessType_increment_count_nosignet__doc__},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot StateAccessType_Type_slots[] = {
    {Py_tp_doc, (void *)"Type for testing per-module state access from methods."},
    {Py_tp_methods, StateAccessType_methods},
    {0, nullptr}};

PyType_Spec StateAccessType_spec = {
    .name = "_testimportexec.StateAccessType",
    .basicsize = sizeof(StateAccessTypeObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_FINALIZE,
    .slots = StateAccessType_Type_slots,
};
