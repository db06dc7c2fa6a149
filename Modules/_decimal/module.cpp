// _decimal: the module state and its exec steps, and the module-level functions getcontext,
// setcontext and localcontext.
#include "_decimal.h"

#include "pycore_interp.h" // the interpreter's collector generations

#include <atomic>
#include <cstring>

/*@signet
module _decimal
prefix dec_
@end*/

// ---- error helpers ------------------------------------------------------------------------

PyObject *dec_value_error_ptr(const char *mesg) noexcept {
    PyErr_SetString(PyExc_ValueError, mesg);
    return nullptr;
}
int dec_value_error_int(const char *mesg) noexcept {
    PyErr_SetString(PyExc_ValueError, mesg);
    return -1;
}
int dec_type_error_int(const char *mesg) noexcept {
    PyErr_SetString(PyExc_TypeError, mesg);
    return -1;
}
int dec_runtime_error_int(const char *mesg) noexcept {
    PyErr_SetString(PyExc_RuntimeError, mesg);
    return -1;
}
PyObject *dec_runtime_error_ptr(const char *mesg) noexcept {
    PyErr_SetString(PyExc_RuntimeError, mesg);
    return nullptr;
}

// ---- module functions ---------------------------------------------------------------------

#include "signet/module.h"

/*@signet
def getcontext(module, /):
    "Get the current default context."
@end*/
static PyObject *dec_getcontext_impl(PyObject *module) noexcept {
    return dec_current_context(dec_module_state(module));
}

/*@signet
def setcontext(module, context, /):
    "Set a new default context."
@end*/
static PyObject *dec_setcontext_impl(PyObject *module, PyObject *context) noexcept {
    return dec_set_current_context(dec_module_state(module), context);
}

/*@signet
def localcontext(module, ctx=None, prec=None, rounding=None, Emin=None, Emax=None,
                 capitals=None, clamp=None, flags=None, traps=None):
    """Return a context manager that will set the default context to a copy of ctx
on entry to the with-statement and restore the previous default context when
exiting the with-statement. If no context is specified, a copy of the current
default context is used."""
@end*/
static PyObject *dec_localcontext_impl(PyObject *module, PyObject *ctx, PyObject *prec,
                                       PyObject *rounding, PyObject *Emin, PyObject *Emax,
                                       PyObject *capitals, PyObject *clamp, PyObject *flags,
                                       PyObject *traps) noexcept {
    return dec_contextmanager_create(dec_module_state(module), ctx, prec, rounding, Emin, Emax,
                                     capitals, clamp, flags, traps);
}

static PyMethodDef module_methods[] = {
    dec_getcontext_METHODDEF,
    dec_setcontext_METHODDEF,
    dec_localcontext_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- exec steps -------------------------------------------------------------------------

// Process-wide: the engine accepts its minimum allocation once; every exec after the first
// (another interpreter, or a reimport) skips it.
static std::atomic<int> minalloc_is_set{0};

static void dec_traphandler(mpd_context_t *) noexcept {} // traps: see dec_addstatus

// The engine's process-wide hooks, the same values from every interpreter, and its minimum
// allocation once per process even with interpreters starting together; and this
// interpreter's youngest generation, for the tracking of new Decimals.
static int decimal_exec_engine(PyObject *m) noexcept {
    dec_module_state(m)->gc_generation0 = PyInterpreterState_Get()->gc.generation0;
    mpd_traphandler = dec_traphandler;
    mpd_mallocfunc = PyMem_Malloc;
    mpd_reallocfunc = PyMem_Realloc;
    mpd_callocfunc = mpd_callocfunc_em;
    mpd_free = PyMem_Free;
    int expected = 0;
    if (minalloc_is_set.compare_exchange_strong(expected, 1))
        mpd_setminalloc(DEC_MINALLOC);
    return 0;
}

// C function behind a METH_NOARGS method of a built-in type.
static PyCFunction cfunc_noargs(PyTypeObject *t, const char *name) noexcept {
    for (PyMethodDef *m = t->tp_methods; m && m->ml_name; m++) {
        if (std::strcmp(name, m->ml_name) == 0) {
            if (!(m->ml_flags & METH_NOARGS))
                break;
            return m->ml_meth;
        }
    }
    PyErr_Format(PyExc_RuntimeError, "internal error: could not find method %s", name);
    return nullptr;
}

// Slots and methods of int and float that the conversions call directly.
static int decimal_exec_builtins(PyObject *m) noexcept {
    decimal_state *st = dec_module_state(m);
    st->long_multiply = PyLong_Type.tp_as_number->nb_multiply;
    st->long_floor_divide = PyLong_Type.tp_as_number->nb_floor_divide;
    st->long_power = PyLong_Type.tp_as_number->nb_power;
    st->float_abs = PyFloat_Type.tp_as_number->nb_absolute;
    if (!(st->float_as_integer_ratio = cfunc_noargs(&PyFloat_Type, "as_integer_ratio")))
        return -1;
    if (!(st->long_bit_length = cfunc_noargs(&PyLong_Type, "bit_length")))
        return -1;
    return 0;
}

static int set_dict_module(PyTypeObject *type) noexcept {
    // Immutable heap types refuse setattr: write the type dictionary itself.
    ext::Ref s = ext::Ref::steal(PyUnicode_FromString("decimal"));
    if (!s)
        return -1;
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict)
        return -1;
    if (PyDict_SetItemString(dict.get(), "__module__", s.get()) < 0)
        return -1;
    PyType_Modified(type);
    return 0;
}

// Decimal and Context are published; ContextManager and SignalDictMixin are not.
static int decimal_exec_types(PyObject *m) noexcept {
    decimal_state *st = dec_module_state(m);
    if (!(st->decimal_type = ext::add_type(m, &decimal_spec)))
        return -1;
    st->decimal_type->tp_vectorcall = dec_vectorcall; // not inherited by subclasses
    if (!(st->context_type = ext::add_type(m, &context_spec)))
        return -1;
    if (!(st->context_manager_type = ext::add_type(m, &contextmanager_spec, {.publish = false})))
        return -1;
    if (!(st->signal_dict_mixin_type = ext::add_type(m, &signaldict_spec, {.publish = false})))
        return -1;
    if (set_dict_module(st->decimal_type) < 0)
        return -1;
    return set_dict_module(st->context_type);
}

// numbers: Decimal is a Number; Rational is kept for comparisons.
static int decimal_exec_numbers(PyObject *m) noexcept {
    decimal_state *st = dec_module_state(m);
    ext::Ref numbers = ext::Ref::steal(PyImport_ImportModule("numbers"));
    if (!numbers)
        return -1;
    ext::Ref number = ext::Ref::steal(PyObject_GetAttrString(numbers.get(), "Number"));
    if (!number)
        return -1;
    ext::Ref r =
        ext::Ref::steal(PyObject_CallMethod(number.get(), "register", "(O)", st->decimal_type));
    if (!r)
        return -1;
    st->rational = PyObject_GetAttrString(numbers.get(), "Rational");
    return st->rational ? 0 : -1;
}

static int set_module_attr(PyObject *type, const char *value) noexcept {
    ext::Ref s = ext::Ref::steal(PyUnicode_FromString(value));
    if (!s)
        return -1;
    return PyObject_SetAttrString(type, "__module__", s.get());
}

// DecimalTuple (published) and SignalDict, the mixin completed as a MutableMapping.
static int decimal_exec_collections(PyObject *m) noexcept {
    decimal_state *st = dec_module_state(m);
    ext::Ref collections = ext::Ref::steal(PyImport_ImportModule("collections"));
    if (!collections)
        return -1;
    st->decimal_tuple = PyObject_CallMethod(collections.get(), "namedtuple", "(ss)", "DecimalTuple",
                                            "sign digits exponent");
    if (!st->decimal_tuple)
        return -1;
    if (set_module_attr(st->decimal_tuple, "decimal") < 0)
        return -1;
    ext::Ref abc = ext::Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc)
        return -1;
    ext::Ref mm = ext::Ref::steal(PyObject_GetAttrString(abc.get(), "MutableMapping"));
    if (!mm)
        return -1;
    st->signal_dict_type = reinterpret_cast<PyTypeObject *>(
        PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(OO){}", "SignalDict",
                              st->signal_dict_mixin_type, mm.get()));
    if (!st->signal_dict_type)
        return -1;
    st->pure_decimal = nullptr;
    return ext::publish_type(m, reinterpret_cast<PyTypeObject *>(st->decimal_tuple));
}

// DecimalException, the signal classes and the conditions.
static int decimal_exec_signals(PyObject *m) noexcept {
    return dec_signals_create(m, dec_module_state(m));
}

// The templates (each a Context made by the type) and the context variable.
static int decimal_exec_contexts(PyObject *m) noexcept {
    decimal_state *st = dec_module_state(m);
    PyObject *ctxtype = reinterpret_cast<PyObject *>(st->context_type);
    if (!(st->default_context_template = PyObject_CallNoArgs(ctxtype)))
        return -1;
    if (PyModule_AddObjectRef(m, "DefaultContext", st->default_context_template) < 0)
        return -1;
    if (!(st->current_context_var = PyContextVar_New("decimal_context", nullptr)))
        return -1;
    if (PyModule_AddObjectRef(m, "HAVE_CONTEXTVAR", Py_True) < 0)
        return -1;
    if (PyModule_AddObjectRef(m, "HAVE_THREADS", Py_True) < 0)
        return -1;
    if (!(st->basic_context_template = PyObject_CallNoArgs(ctxtype)))
        return -1;
    dec_init_basic_context(st->basic_context_template);
    if (PyModule_AddObjectRef(m, "BasicContext", st->basic_context_template) < 0)
        return -1;
    if (!(st->extended_context_template = PyObject_CallNoArgs(ctxtype)))
        return -1;
    dec_init_extended_context(st->extended_context_template);
    return PyModule_AddObjectRef(m, "ExtendedContext", st->extended_context_template);
}

// The engine's limits for this build's word size.
static const ext::IntConstant limit_constants[] = {{"MAX_PREC", MPD_MAX_PREC},
                                                   {"MAX_EMAX", MPD_MAX_EMAX},
                                                   {"MIN_EMIN", MPD_MIN_EMIN},
                                                   {"MIN_ETINY", MPD_MIN_ETINY}};

// Limits, rounding names (index = the engine's mode number; ROUND_TRUNC is not published)
// and the versions.
static int decimal_exec_constants(PyObject *m) noexcept {
    decimal_state *st = dec_module_state(m);
    if (ext::add_int_constants(m, limit_constants) < 0)
        return -1;
    for (int i = 0; i < 8; i++) {
        if (!(st->round_map[i] = PyUnicode_InternFromString(mpd_round_string[i])))
            return -1;
        if (PyModule_AddObjectRef(m, mpd_round_string[i], st->round_map[i]) < 0)
            return -1;
    }
    if (PyModule_AddStringConstant(m, "__version__", "1.70") < 0)
        return -1;
    return PyModule_AddStringConstant(m, "__libmpdec_version__", mpd_version());
}

// ---- traverse, clear, free ----------------------------------------------------------------

static int decimal_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
    decimal_state *st = dec_module_state(module);
    if (int rc = ext::visit_refs(st, visit, arg))
        return rc;
    return dec_signals_traverse(st, visit, arg);
}

static int decimal_clear(PyObject *module) noexcept {
    decimal_state *st = dec_module_state(module);
    ext::clear_refs(st);
    dec_free_list_clear(st);
    dec_signals_clear(st);
    return 0;
}

static void decimal_free(void *module) noexcept { decimal_clear(static_cast<PyObject *>(module)); }

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)decimal_exec_engine},
    {Py_mod_exec, (void *)decimal_exec_builtins},
    {Py_mod_exec, (void *)decimal_exec_types},
    {Py_mod_exec, (void *)decimal_exec_numbers},
    {Py_mod_exec, (void *)decimal_exec_collections},
    {Py_mod_exec, (void *)decimal_exec_signals},
    {Py_mod_exec, (void *)decimal_exec_contexts},
    {Py_mod_exec, (void *)decimal_exec_constants},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef decimal_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "decimal",
    .m_doc = "C decimal arithmetic module",
    .m_size = sizeof(decimal_state),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = decimal_traverse,
    .m_clear = decimal_clear,
    .m_free = decimal_free,
};

PyMODINIT_FUNC PyInit__decimal() { return PyModuleDef_Init(&decimal_module); }
