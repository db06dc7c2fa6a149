// _hostprobe: the interpreter's hash function description and its pointer and generic hashes.
#include "_hostprobe.h"

// Lets Python code read the interpreter's hash parameters, and hash a raw address or an object by
// identity. The first function copies the hash description, field by field, into a new
// types.SimpleNamespace; the other two turn their single argument into one hash number. They share
// no state, and become callable once hp_init_hash has added the table to the module.
static PyObject *hp_hash_getfuncdef(PyObject *, PyObject *) noexcept {
    PyHash_FuncDef *def = PyHash_GetFuncDef();
    ext::Ref types = ext::Ref::steal(PyImport_ImportModule("types"));
    if (!types)
        return nullptr;
    ext::Ref ns = ext::Ref::steal(PyObject_CallMethod(types.get(), "SimpleNamespace", nullptr));
    if (!ns)
        return nullptr;
    ext::Ref name = ext::Ref::steal(PyUnicode_FromString(def->name));
    ext::Ref hash_bits = ext::Ref::steal(PyLong_FromLong(def->hash_bits));
    ext::Ref seed_bits = ext::Ref::steal(PyLong_FromLong(def->seed_bits));
    if (!name || PyObject_SetAttrString(ns.get(), "name", name.get()) < 0 || !hash_bits ||
        PyObject_SetAttrString(ns.get(), "hash_bits", hash_bits.get()) < 0 || !seed_bits ||
        PyObject_SetAttrString(ns.get(), "seed_bits", seed_bits.get()) < 0)
        return nullptr;
    return ns.release();
}

static PyObject *hp_hash_pointer(PyObject *, PyObject *arg) noexcept {
    void *ptr = PyLong_AsVoidPtr(arg);
    // Null is both the error value and a valid result: the argument 0 gives a null pointer with no
    // exception set and goes on to be hashed.
    if (!ptr && PyErr_Occurred())
        return nullptr;
    return PyLong_FromSsize_t(Py_HashPointer(ptr));
}

static PyObject *hp_object_generichash(PyObject *, PyObject *arg) noexcept {
    return PyLong_FromSsize_t(PyObject_GenericHash(ext::nullable(arg)));
}

static PyMethodDef hash_functions[] = {
    {"hash_getfuncdef", hp_hash_getfuncdef, METH_NOARGS, nullptr},
    {"hash_pointer", hp_hash_pointer, METH_O, nullptr},
    {"object_generichash", hp_object_generichash, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_hash(PyObject *m) noexcept { return PyModule_AddFunctions(m, hash_functions); }
