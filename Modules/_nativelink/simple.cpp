// Simple C data instances (_SimpleCData) and the from_param converters of the pointer-like
// fundamental types c_void_p, c_char_p and c_wchar_p.
#include "_nativelink.h"

/*@signet
module _nativelink
prefix ffi_
@end*/

#include "signet/simple.h"

char ffi_simple_code(StgInfo *info) noexcept {
    const char *code = PyUnicode_AsUTF8(info->proto);
    return code ? code[0] : 0;
}

// Records for the pointer-like codes of c_void_p, c_char_p and c_wchar_p.
static PyObject *pointer_carg(nativelink_state *st, char tag, PyObject *value) noexcept {
    char code[2] = {tag, 0};
    const fielddesc *fd = ffi_get_fielddesc(code);
    ext::Ref carg =
        ext::Ref::steal(reinterpret_cast<PyObject *>(ffi_carg_make(st, tag, &ffi_type_pointer)));
    if (!carg)
        return nullptr;
    auto *p = reinterpret_cast<CArgObject *>(carg.get());
    p->obj = fd->setfunc(&p->value, value, 0);
    if (!p->obj)
        return nullptr;
    return carg.release();
}

// True when `value` is an array of, or pointer to, items whose setter is `row`'s.
static bool points_to_code(nativelink_state *st, PyObject *value, const char *row) noexcept {
    if (!PyObject_TypeCheck(value, st->array_type) && !PyObject_TypeCheck(value, st->pointer_type))
        return false;
    StgInfo *info, *item;
    if (ffi_stginfo_from_object(st, value, &info) <= 0 || !info->proto)
        return false;
    if (ffi_stginfo_from_type(st, info->proto, &item) <= 0)
        return false;
    return item->setfunc == ffi_get_fielddesc(row)->setfunc;
}

static PyObject *c_void_p_convert(nativelink_state *st, PyObject *type, PyObject *value) noexcept {
    if (value == Py_None)
        Py_RETURN_NONE;
    if (PyLong_Check(value))
        return pointer_carg(st, 'P', value);
    if (PyBytes_Check(value))
        return pointer_carg(st, 'z', value);
    if (PyUnicode_Check(value))
        return pointer_carg(st, 'Z', value);
    int res = PyObject_IsInstance(value, type);
    if (res < 0)
        return nullptr;
    if (res || PyObject_TypeCheck(value, st->array_type) ||
        PyObject_TypeCheck(value, st->pointer_type))
        return Py_NewRef(value);
    if (ffi_carg_check_exact(st, value) && reinterpret_cast<CArgObject *>(value)->tag == 'P')
        return Py_NewRef(value);
    if (PyObject_TypeCheck(value, st->funcptr_type)) {
        CArgObject *p = ffi_carg_make(st, 'P', &ffi_type_pointer);
        if (!p)
            return nullptr;
        std::memcpy(&p->value.p, reinterpret_cast<CDataObject *>(value)->b_ptr, sizeof(void *));
        p->obj = Py_NewRef(value);
        return reinterpret_cast<PyObject *>(p);
    }
    if (ffi_cdata_check(st, value)) {
        StgInfo *info;
        if (ffi_stginfo_from_object(st, value, &info) > 0 && info->proto &&
            PyUnicode_Check(info->proto)) {
            char code = ffi_simple_code(info);
            if (code == 'z' || code == 'Z') {
                CArgObject *p = ffi_carg_make(st, 'Z', &ffi_type_pointer);
                if (!p)
                    return nullptr;
                std::memcpy(&p->value.p, reinterpret_cast<CDataObject *>(value)->b_ptr,
                            sizeof(void *));
                p->obj = Py_NewRef(value);
                return reinterpret_cast<PyObject *>(p);
            }
        }
    }
    PyObject *result;
    res = ffi_convert_as_parameter(
        value, &result, [&](PyObject *v) noexcept { return c_void_p_convert(st, type, v); });
    if (res > 0)
        return result;
    if (res < 0)
        return nullptr;
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as nativelink.c_void_p",
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

static PyObject *c_text_p_convert(nativelink_state *st, PyObject *type, PyObject *value,
                                  bool wide) noexcept {
    if (value == Py_None)
        Py_RETURN_NONE;
    if (wide ? PyUnicode_Check(value) : PyBytes_Check(value))
        return pointer_carg(st, wide ? 'Z' : 'z', value);
    int res = PyObject_IsInstance(value, type);
    if (res < 0)
        return nullptr;
    const char *row = wide ? "u" : "c";
    if (res || points_to_code(st, value, row))
        return Py_NewRef(value);
    if (ffi_carg_check_exact(st, value)) {
        PyObject *obj = reinterpret_cast<CArgObject *>(value)->obj;
        StgInfo *info;
        if (obj && ffi_stginfo_from_object(st, obj, &info) > 0 &&
            info->setfunc == ffi_get_fielddesc(row)->setfunc)
            return Py_NewRef(value);
    }
    PyObject *result;
    res = ffi_convert_as_parameter(
        value, &result, [&](PyObject *v) noexcept { return c_text_p_convert(st, type, v, wide); });
    if (res > 0)
        return result;
    if (res < 0)
        return nullptr;
    PyErr_Format(PyExc_TypeError,
                 wide ? "'%.200s' object cannot be interpreted as nativelink.c_wchar_p"
                      : "'%.200s' object cannot be interpreted as nativelink.c_char_p",
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

// These three are put into c_void_p, c_char_p and c_wchar_p, which Python code defines: their
// defining class is that class, so the state is found along its MRO, as for a slot.
/*@signet
class PyCSimpleType(c_prefix="simpletype"):
    @c_name("ffi_c_void_p_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *ffi_c_void_p_from_param_impl(PyObject *type, PyTypeObject *cls,
                                              PyObject *value) noexcept {
    return c_void_p_convert(ffi_type_state(cls), type, value);
}

/*@signet
class PyCSimpleType:
    @c_name("ffi_c_char_p_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *ffi_c_char_p_from_param_impl(PyObject *type, PyTypeObject *cls,
                                              PyObject *value) noexcept {
    return c_text_p_convert(ffi_type_state(cls), type, value, false);
}

/*@signet
class PyCSimpleType:
    @c_name("ffi_c_wchar_p_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *ffi_c_wchar_p_from_param_impl(PyObject *type, PyTypeObject *cls,
                                               PyObject *value) noexcept {
    return c_text_p_convert(ffi_type_state(cls), type, value, true);
}

bool ffi_is_char_p_converter(PyObject *cnv) noexcept {
    return PyCFunction_Check(cnv) &&
           PyCFunction_GET_FUNCTION(cnv) == _PyCFunction_CAST(ffi_c_char_p_from_param);
}

CArgObject *ffi_simple_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    StgInfo *info;
    if (ffi_stginfo_from_object(st, reinterpret_cast<PyObject *>(self), &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    char code[2] = {ffi_simple_code(info), 0};
    const fielddesc *fd = ffi_get_fielddesc(code);
    if (!fd) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    CArgObject *p = ffi_carg_make(st, code[0], fd->pffi_type);
    if (!p)
        return nullptr;
    p->obj = Py_NewRef(self);
    // A resized instance may hold more than the record's value: copy only what fits.
    size_t n = static_cast<size_t>(self->b_size);
    std::memcpy(&p->value, self->b_ptr, n < sizeof p->value ? n : sizeof p->value);
    return p;
}

// The from_param class methods that the init puts into fundamental 'P', 'z' and 'Z' types.
static PyMethodDef pointer_from_param_methods[] = {
    ffi_c_void_p_from_param_METHODDEF,
    ffi_c_char_p_from_param_METHODDEF,
    ffi_c_wchar_p_from_param_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int ffi_simple_install_from_param(PyTypeObject *type, char code) noexcept {
    PyMethodDef *from_param = nullptr;
    switch (code) {
    case 'z':
        from_param = &pointer_from_param_methods[1];
        break;
    case 'Z':
        from_param = &pointer_from_param_methods[2];
        break;
    case 'P':
        from_param = &pointer_from_param_methods[0];
        break;
    default:
        return 0;
    }
    ext::Ref meth = ext::Ref::steal(PyDescr_NewClassMethod(type, from_param));
    if (!meth)
        return -1;
    if (PyDict_SetItemString(type->tp_dict, "from_param", meth.get()) < 0)
        return -1;
    PyType_Modified(type);
    return 1;
}

// The storage information of a simple instance, on the hot path without the state: every
// instance's metatype derives from PyCSimpleType, and an instance exists only when its type's
// record was initialized (creation refuses abstract classes).
static inline StgInfo *simple_info(PyObject *op) noexcept {
    return ffi_stginfo_nostate(reinterpret_cast<PyObject *>(Py_TYPE(op)));
}

static int ffi_simple_set_value(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    StgInfo *info = simple_info(op);
    if (ffi_check_key_depth(self, 0) < 0)
        return -1;
    PyObject *result = info->setfunc(self->b_ptr, value, info->size);
    if (!result)
        return -1;
    return ffi_keep_ref(self, 0, result);
}

static PyObject *ffi_simple_get_value(PyObject *op, void *) noexcept {
    // The type's size, not b_size: a resized buffer of 64 KiB or more would read as a bit-field
    // size word.
    StgInfo *info = simple_info(op);
    return info->getfunc(reinterpret_cast<CDataObject *>(op)->b_ptr, info->size);
}

/*@signet
class _SimpleCData(c_prefix="simple"):
    def __init__(self: CDataObject, value: object = NULL, /, **kwargs): ...
@end*/
static int ffi_simple_init_impl(CDataObject *self, PyObject *value, PyObject *) noexcept {
    if (!value)
        return 0;
    return ffi_simple_set_value(reinterpret_cast<PyObject *>(self), value, nullptr);
}

// Construction without an argument tuple.  Classes whose __new__ or __init__ Python code
// replaced, keyword arguments and more than one argument take the generic type call.
PyObject *ffi_simple_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (type->tp_new == ffi_cdata_new && type->tp_init == ffi_simple_init && nargs <= 1 &&
        (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
        ext::Ref obj = ext::Ref::steal(ffi_cdata_new(type, nullptr, nullptr));
        if (!obj)
            return nullptr;
        if (nargs == 1 && ffi_simple_set_value(obj.get(), args[0], nullptr) < 0)
            return nullptr;
        return obj.release();
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    ext::Ref tuple = ext::Ref::steal(PyTuple_New(nargs));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t k = 0; k < nargs; ++k)
        PyTuple_SET_ITEM(tuple.get(), k, Py_NewRef(args[k]));
    ext::Ref kwargs;
    if (nkw) {
        kwargs = ext::Ref::steal(PyDict_New());
        if (!kwargs)
            return nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return nullptr;
    }
    return PyType_Type.tp_call(callable, tuple.get(), kwargs.get());
}

static PyObject *ffi_simple_repr(PyObject *op) noexcept {
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    if (reinterpret_cast<PyTypeObject *>(Py_TYPE(op))->tp_base != st->simple_type)
        return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(op)->tp_name, op);
    ext::Ref value = ext::Ref::steal(ffi_simple_get_value(op, nullptr));
    if (!value)
        return nullptr;
    return PyUnicode_FromFormat("%s(%R)", Py_TYPE(op)->tp_name, value.get());
}

static int ffi_simple_bool(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    for (Py_ssize_t k = 0; k < self->b_size; ++k)
        if (self->b_ptr[k])
            return 1;
    return 0;
}

/*@signet
class _SimpleCData:
    @c_name("ffi_simple_from_outparam")
    def __nativelink_from_outparam__(self, cls: defining_class, /): ...
@end*/
static PyObject *ffi_simple_from_outparam_impl(PyObject *op, PyTypeObject *cls) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    if (ffi_simple_instance(st, reinterpret_cast<PyObject *>(Py_TYPE(op))))
        return Py_NewRef(op);
    return ffi_simple_get_value(op, nullptr);
}

static PyGetSetDef simple_getset[] = {
    {"value", ffi_simple_get_value, ffi_simple_set_value, PyDoc_STR("current value"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyMethodDef simple_methods[] = {
    ffi_simple_from_outparam_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
static PyType_Slot simple_slots[] = {{Py_tp_new, (void *)ffi_cdata_new},
                                     {Py_tp_init, (void *)ffi_simple_init},
                                     {Py_tp_repr, (void *)ffi_simple_repr},
                                     {Py_nb_bool, (void *)ffi_simple_bool},
                                     {Py_tp_getset, simple_getset},
                                     {Py_tp_methods, simple_methods},
                                     {Py_tp_doc, (void *)"Base class for simple C data types"},
                                     {0, nullptr}};

PyType_Spec simple_spec = ffi_subclassable_spec("_nativelink._SimpleCData", simple_slots);
