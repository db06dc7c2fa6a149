// _stableprobe: the import functions, each under the name of the call it wraps.  The calls
// dereference a NULL name (text or object) or code object: None there is refused, except where
// the call checks for NULL itself (PyImport_Import, the level-object import, the frozen-object
// import).
#include "_stableprobe.h"
#include "util.h"

// The module-executing calls evaluate what they are given as a code object without checking
// its type: anything else is refused here (NULL with SystemError, another type with TypeError).
static bool sp_code_ok(PyObject *code) noexcept {
    if (sp_null(code))
        return false;
    ext::Ref probe = ext::Ref::steal(Py_CompileString("", "<probe>", Py_file_input));
    if (!probe)
        return false;
    return sp_expect(code, Py_IS_TYPE(code, Py_TYPE(probe.get())), "code");
}

// The calls that create a module use the name as its __name__ and file it under that key
// without checking its type; some other objects break the interpreter there (a memoryview
// name ends the process): only a str is taken.
static bool sp_module_name_ok(PyObject *name) noexcept {
    return !sp_null(name) && sp_expect(name, PyUnicode_Check(name), "str");
}

// The calls of one text argument ("z#"), by result rule; the text must not be NULL.
template <auto Call, auto Result>
static PyObject *sp_import_text(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *name;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "z#", &name, &size) || sp_null(name))
        return nullptr;
    return Result(Call(name));
}

static PyObject *sp_borrowed_result(PyObject *obj) noexcept { return Py_XNewRef(obj); }

// -1 with an exception when the number cannot be read (the import machinery failed).
static PyObject *sp_import_getmagicnumber(PyObject *, PyObject *) noexcept {
    long magic = PyImport_GetMagicNumber();
    if (magic == -1 && PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(magic);
}

static PyObject *sp_import_getmagictag(PyObject *, PyObject *) noexcept {
    return PyUnicode_FromString(PyImport_GetMagicTag());
}

static PyObject *sp_import_getmoduledict(PyObject *, PyObject *) noexcept {
    return Py_XNewRef(PyImport_GetModuleDict());
}

static PyObject *sp_import_getmodule(PyObject *, PyObject *name) noexcept {
    assert(!PyErr_Occurred());
    name = ext::nullable(name);
    if (sp_null(name))
        return nullptr;
    PyObject *module = PyImport_GetModule(name);
    if (module || PyErr_Occurred())
        return module;
    return Py_NewRef(PyExc_KeyError);
}

static PyObject *sp_import_addmoduleobject(PyObject *, PyObject *name) noexcept {
    name = ext::nullable(name);
    if (!sp_module_name_ok(name))
        return nullptr;
    return Py_XNewRef(PyImport_AddModuleObject(name));
}

// Deprecated, but under test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static PyObject *sp_import_module_noblock(const char *name) noexcept {
    return PyImport_ImportModuleNoBlock(name);
}
#pragma GCC diagnostic pop

// The module-level imports with a text name: "z#OOO" (level 0) or "z#OOOi".
static PyObject *sp_import_level(PyObject *raw_args, bool with_level) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *name;
    Py_ssize_t size;
    PyObject *globals, *locals, *fromlist;
    int level = 0;
    if (!args ||
        !(with_level ? PyArg_ParseTuple(args.get(), "z#OOOi", &name, &size, &globals, &locals,
                                        &fromlist, &level)
                     : PyArg_ParseTuple(args.get(), "z#OOO", &name, &size, &globals, &locals,
                                        &fromlist)) ||
        sp_null(name))
        return nullptr;
    return PyImport_ImportModuleLevel(name, ext::nullable(globals), ext::nullable(locals),
                                      ext::nullable(fromlist), level);
}

static PyObject *sp_import_importmoduleex(PyObject *, PyObject *args) noexcept {
    return sp_import_level(args, false);
}

static PyObject *sp_import_importmodulelevel(PyObject *, PyObject *args) noexcept {
    return sp_import_level(args, true);
}

static PyObject *sp_import_importmodulelevelobject(PyObject *, PyObject *args) noexcept {
    PyObject *name, *globals, *locals, *fromlist;
    int level;
    if (!PyArg_ParseTuple(args, "OOOOi", &name, &globals, &locals, &fromlist, &level))
        return nullptr;
    return PyImport_ImportModuleLevelObject(ext::nullable(name), ext::nullable(globals),
                                            ext::nullable(locals), ext::nullable(fromlist), level);
}

static PyObject *sp_import_importfrozenmoduleobject(PyObject *, PyObject *name) noexcept {
    return sp_int_result(PyImport_ImportFrozenModuleObject(ext::nullable(name)));
}

// The code-module executions with text names: "z#O", "z#Oz#", "z#Oz#z#" by `texts`, the
// number of texts beside the name.  Only the name must not be NULL.
static PyObject *sp_exec_code(PyObject *raw_args, int texts) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    for (Py_ssize_t pos = 2; args && pos < 2 + texts; pos++)
        args = ext::Ref::steal(sp_pin_args(args.get(), pos));
    const char *name, *pathname = nullptr, *cpathname = nullptr;
    Py_ssize_t size;
    PyObject *code;
    bool parsed = false;
    if (args && texts == 0)
        parsed = PyArg_ParseTuple(args.get(), "z#O", &name, &size, &code);
    else if (args && texts == 1)
        parsed = PyArg_ParseTuple(args.get(), "z#Oz#", &name, &size, &code, &pathname, &size);
    else if (args)
        parsed = PyArg_ParseTuple(args.get(), "z#Oz#z#", &name, &size, &code, &pathname, &size,
                                  &cpathname, &size);
    if (!parsed || sp_null(name) || !sp_code_ok(code = ext::nullable(code)))
        return nullptr;
    if (texts == 0)
        return PyImport_ExecCodeModule(name, code);
    if (texts == 1)
        return PyImport_ExecCodeModuleEx(name, code, pathname);
    return PyImport_ExecCodeModuleWithPathnames(name, code, pathname, cpathname);
}

static PyObject *sp_import_execcodemodule(PyObject *, PyObject *args) noexcept {
    return sp_exec_code(args, 0);
}

static PyObject *sp_import_execcodemoduleex(PyObject *, PyObject *args) noexcept {
    return sp_exec_code(args, 1);
}

static PyObject *sp_import_execcodemodulewithpathnames(PyObject *, PyObject *args) noexcept {
    return sp_exec_code(args, 2);
}

static PyObject *sp_import_execcodemoduleobject(PyObject *, PyObject *args) noexcept {
    PyObject *name, *code, *pathname, *cpathname;
    if (!PyArg_ParseTuple(args, "OOOO", &name, &code, &pathname, &cpathname))
        return nullptr;
    name = ext::nullable(name);
    if (!sp_module_name_ok(name) || !sp_code_ok(code = ext::nullable(code)))
        return nullptr;
    return PyImport_ExecCodeModuleObject(name, code, ext::nullable(pathname),
                                         ext::nullable(cpathname));
}

static PyMethodDef import_methods[] = {
    {"PyImport_GetMagicNumber", sp_import_getmagicnumber, METH_NOARGS, nullptr},
    {"PyImport_GetMagicTag", sp_import_getmagictag, METH_NOARGS, nullptr},
    {"PyImport_GetModuleDict", sp_import_getmoduledict, METH_NOARGS, nullptr},
    {"PyImport_GetModule", sp_import_getmodule, METH_O, nullptr},
    {"PyImport_AddModuleObject", sp_import_addmoduleobject, METH_O, nullptr},
    {"PyImport_AddModule", sp_import_text<PyImport_AddModule, sp_borrowed_result>, METH_VARARGS,
     nullptr},
    {"PyImport_AddModuleRef", sp_import_text<PyImport_AddModuleRef, sp_object_result>, METH_VARARGS,
     nullptr},
    {"PyImport_Import", sp_object_of<PyImport_Import>, METH_O, nullptr},
    {"PyImport_ImportModule", sp_import_text<PyImport_ImportModule, sp_object_result>, METH_VARARGS,
     nullptr},
    {"PyImport_ImportModuleNoBlock", sp_import_text<sp_import_module_noblock, sp_object_result>,
     METH_VARARGS, nullptr},
    {"PyImport_ImportModuleEx", sp_import_importmoduleex, METH_VARARGS, nullptr},
    {"PyImport_ImportModuleLevel", sp_import_importmodulelevel, METH_VARARGS, nullptr},
    {"PyImport_ImportModuleLevelObject", sp_import_importmodulelevelobject, METH_VARARGS, nullptr},
    {"PyImport_ImportFrozenModule", sp_import_text<PyImport_ImportFrozenModule, sp_int_result>,
     METH_VARARGS, nullptr},
    {"PyImport_ImportFrozenModuleObject", sp_import_importfrozenmoduleobject, METH_O, nullptr},
    {"PyImport_ExecCodeModule", sp_import_execcodemodule, METH_VARARGS, nullptr},
    {"PyImport_ExecCodeModuleEx", sp_import_execcodemoduleex, METH_VARARGS, nullptr},
    {"PyImport_ExecCodeModuleWithPathnames", sp_import_execcodemodulewithpathnames, METH_VARARGS,
     nullptr},
    {"PyImport_ExecCodeModuleObject", sp_import_execcodemoduleobject, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_import(PyObject *m) noexcept { return PyModule_AddFunctions(m, import_methods); }
