// _decimal: module state and exec step, the signal tables and the status rule, the current
// context and the module-level functions getcontext, setcontext and localcontext.
#include "_decimal.h"

#include "pycore_typeobject.h"   // _PyType_GetModuleByDef2

#include <cstring>

/*@signet
module _decimal
@end*/

// ---- error helpers ------------------------------------------------------------------------

PyObject *value_error_ptr(const char *mesg) noexcept {
    // These helpers set an exception and return the matching failure value, so a caller can report
    // and leave in one return statement. The _ptr forms return null for functions that yield an
    // object, the _int forms return -1.
    PyErr_SetString(PyExc_ValueError, mesg);
    return nullptr;
}
int value_error_int(const char *mesg) noexcept {
    PyErr_SetString(PyExc_ValueError, mesg);
    return -1;
}
int type_error_int(const char *mesg) noexcept {
    PyErr_SetString(PyExc_TypeError, mesg);
    return -1;
}
int runtime_error_int(const char *mesg) noexcept {
    PyErr_SetString(PyExc_RuntimeError, mesg);
    return -1;
}
PyObject *runtime_error_ptr(const char *mesg) noexcept {
    PyErr_SetString(PyExc_RuntimeError, mesg);
    return nullptr;
}

PyObject *engine_pending() noexcept {
    PyErr_SetString(PyExc_NotImplementedError,
                    "this operation is not provided by the decimal engine of this build yet");
    return nullptr;
}

// ---- state lookup -------------------------------------------------------------------------

decimal_state *find_state_by_bases(PyObject *left, PyObject *right) noexcept {
    // Both operand types are searched because a binary slot also runs with the Decimal on the
    // right: for 1 + Decimal(2) the left type is int and only the right one leads to this module.
    PyObject *mod = _PyType_GetModuleByDef2(Py_TYPE(left), Py_TYPE(right), &_decimal_module);
    return mod ? get_module_state(mod) : nullptr;
}

decimal_state *find_state_ternary(PyObject *base, PyObject *exp, PyObject *mod) noexcept {
    // Base, exponent, modulus: the first type that belongs to this module wins.
    PyObject *const operands[] = {base, exp, mod};
    for (PyObject *op : operands) {
        // A two-argument pow passes None as the modulus, so None is passed over rather than looked
        // up.
        if (!op || op == Py_None) continue;
        if (PyObject *m = PyType_GetModuleByDef(Py_TYPE(op), &_decimal_module))
            return get_module_state(m);
        // The failed lookup left a TypeError set. It has to go before the next operand is tried,
        // or a later success would return with an exception pending. If no operand matches, the
        // error is set again below the loop.
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, "PyType_GetModuleByDef: no module found");
    return nullptr;
}

// ---- signal and condition tables ----------------------------------------------------------

static const DecCondMap signal_map_template[] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_IEEE_Invalid_operation, nullptr},
    {"FloatOperation", "decimal.FloatOperation", DEC_FloatOperation, nullptr},
    {"DivisionByZero", "decimal.DivisionByZero", MPD_Division_by_zero, nullptr},
    {"Overflow", "decimal.Overflow", MPD_Overflow, nullptr},
    {"Underflow", "decimal.Underflow", MPD_Underflow, nullptr},
    {"Subnormal", "decimal.Subnormal", MPD_Subnormal, nullptr},
    {"Inexact", "decimal.Inexact", MPD_Inexact, nullptr},
    {"Rounded", "decimal.Rounded", MPD_Rounded, nullptr},
    {"Clamped", "decimal.Clamped", MPD_Clamped, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Row 0 shares the InvalidOperation signal class; the others are its subclasses.
static const DecCondMap cond_map_template[] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_Invalid_operation, nullptr},
    {"ConversionSyntax", "decimal.ConversionSyntax", MPD_Conversion_syntax, nullptr},
    {"DivisionImpossible", "decimal.DivisionImpossible", MPD_Division_impossible, nullptr},
    {"DivisionUndefined", "decimal.DivisionUndefined", MPD_Division_undefined, nullptr},
    {"InvalidContext", "decimal.InvalidContext", MPD_Invalid_context, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Indexes of the rows named as bases while the signal classes are made (last row first).
enum SignalIndex { SIG_SUBNORMAL = 5, SIG_INEXACT = 6, SIG_ROUNDED = 7 };

static const char invalid_signals_err[] =
    "valid values for signals are:\n"
    "  [InvalidOperation, FloatOperation, DivisionByZero,\n"
    "   Overflow, Underflow, Subnormal, Inexact, Rounded,\n"
    "   Clamped]";

// Makes a writable heap copy of a const template, so that each module state can fill in its own
// exception classes. The size is in bytes and must include the closing row with the null name,
// since the loops over the table stop there. The ex fields stay null until the exec step sets
// them, and decimal_clear frees the block.
static DecCondMap *dec_cond_map_init(const DecCondMap *m, size_t size) noexcept {
    auto *copy = static_cast<DecCondMap *>(PyMem_Malloc(size));
    if (!copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, m, size);
    return copy;
}

// ---- status rule and conversions ----------------------------------------------------------

PyObject *flags_as_exception(decimal_state *st, uint32_t flags) noexcept {
    // The first matching row wins, so table order is priority order. With Overflow, Inexact and
    // Rounded all set, row 3 is met before rows 6 and 7 and the result is Overflow. The class is
    // returned as a borrowed reference, and flags that match no row give a RuntimeError.
    for (DecCondMap *cm = st->signal_map; cm->name; cm++)
        if (flags & cm->flag) return cm->ex;
    return runtime_error_ptr("internal error in flags_as_exception");
}

// Classes are matched by identity, not by inheritance: DivisionUndefined is a subclass of
// InvalidOperation, yet passing it here gives a KeyError. Failure is told through the returned
// marker, which a caller must test before using the value as flags.
uint32_t exception_as_flag(decimal_state *st, PyObject *ex) noexcept {
    for (DecCondMap *cm = st->signal_map; cm->name; cm++)
        if (cm->ex == ex) return cm->flag;
    PyErr_SetString(PyExc_KeyError, invalid_signals_err);
    return DEC_SIGNAL_INVALID;
}

// Lists the exact conditions first, then the signals. For MPD_Division_undefined the result is
// [DivisionUndefined], where signals_as_list gives [InvalidOperation].
PyObject *flags_as_list(decimal_state *st, uint32_t flags) noexcept {
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (DecCondMap *cm = st->cond_map; cm->name; cm++)
        if ((flags & cm->flag) && PyList_Append(list.get(), cm->ex) < 0) return nullptr;
    // Starts at row 1 because the invalid-operation conditions were already listed from cond_map.
    // Starting at row 0 would add InvalidOperation a second time, or next to its own subclass.
    for (DecCondMap *cm = st->signal_map + 1; cm->name; cm++)
        if ((flags & cm->flag) && PyList_Append(list.get(), cm->ex) < 0) return nullptr;
    return list.release();
}

// Uses the signal table alone, so the separate invalid-operation conditions fold into one
// InvalidOperation entry. No flags give an empty list.
PyObject *signals_as_list(decimal_state *st, uint32_t flags) noexcept {
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (DecCondMap *cm = st->signal_map; cm->name; cm++)
        if ((flags & cm->flag) && PyList_Append(list.get(), cm->ex) < 0) return nullptr;
    return list.release();
}

// Every signal gets a key, set or not, which is the full shape that dict_as_flags demands on the
// way back.
PyObject *flags_as_dict(decimal_state *st, uint32_t flags) noexcept {
    ext::Ref dict = ext::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (DecCondMap *cm = st->signal_map; cm->name; cm++) {
        PyObject *b = (flags & cm->flag) ? Py_True : Py_False;
        if (PyDict_SetItem(dict.get(), cm->ex, b) < 0) return nullptr;
    }
    return dict.release();
}

// The argument must already be a list, because the size and item macros do not check it. An empty
// list gives 0 and a repeated signal changes nothing, since the bits are or-ed together.
uint32_t list_as_flags(decimal_state *st, PyObject *list) noexcept {
    uint32_t flags = 0;
    // Index by index: the list may change under a key's __eq__, so re-read its size.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        ext::Ref item = ext::Ref::borrow(PyList_GET_ITEM(list, i));
        uint32_t x = exception_as_flag(st, item.get());
        // A marker means that exception_as_flag has set an exception. It is handed on unchanged in
        // place of the flags gathered so far.
        if (x & DEC_SIGNAL_MARKERS) return x;
        flags |= x;
    }
    return flags;
}

// Two markers tell failures apart: DEC_SIGNAL_INVALID for an argument of the wrong type or with
// the wrong keys, DEC_SIGNAL_ERROR when a lookup or a truth test itself raised.
uint32_t dict_as_flags(decimal_state *st, PyObject *value) noexcept {
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a signal dict");
        return DEC_SIGNAL_INVALID;
    }
    // The size check and the lookups below work as a pair. Once the size is right and each signal
    // is found, no place is left for a foreign key, so extra keys are refused without walking the
    // dict.
    if (PyDict_Size(value) != SIGNAL_MAP_LEN) {
        PyErr_SetString(PyExc_KeyError, INVALID_SIGNALDICT_ERROR_MSG);
        return DEC_SIGNAL_INVALID;
    }
    uint32_t flags = 0;
    for (DecCondMap *cm = st->signal_map; cm->name; cm++) {
        PyObject *b = nullptr;   // new reference
        int found = PyDict_GetItemRef(value, cm->ex, &b);
        if (found < 0) return DEC_SIGNAL_ERROR;
        if (found == 0) {
            PyErr_SetString(PyExc_KeyError, INVALID_SIGNALDICT_ERROR_MSG);
            return DEC_SIGNAL_INVALID;
        }
        // Takes over the new reference at once, so that it is dropped on the error return below as
        // well as at the end of each round.
        ext::Ref held = ext::Ref::steal(b);
        // Any object with a truth value will do, so 1 and 0 serve as well as True and False. The
        // test can run Python code and can fail.
        int x = PyObject_IsTrue(b);
        if (x < 0) return DEC_SIGNAL_ERROR;
        if (x) flags |= cm->flag;
    }
    return flags;
}

// A status with a trapped signal or an allocation failure, already merged by dec_addstatus.
int dec_raise_status(PyObject *context, uint32_t status) noexcept {
    // Returns 1 on every path, with the exception set, so the caller can treat the result as a
    // plain failure flag.
    mpd_context_t *ctx = CTX(context);
    // Tested before the traps, because running out of memory is reported as MemoryError whether or
    // not any signal is trapped.
    if (status & MPD_Malloc_error) {
        PyErr_NoMemory();
        return 1;
    }
    decimal_state *st = get_module_state_by_def(Py_TYPE(context));
    if (!st) return 1;
    // Only bits that are both raised and trapped count. A status of Overflow, Inexact and Rounded
    // with just Overflow trapped raises Overflow with the list [Overflow]. With no common bit,
    // flags_as_exception would end in its internal error.
    uint32_t trapped = ctx->traps & status;
    PyObject *ex = flags_as_exception(st, trapped);   // borrowed
    if (!ex) return 1;
    ext::Ref siglist = ext::Ref::steal(flags_as_list(st, trapped));
    if (!siglist) return 1;
    // The exception class names the signal, and the list becomes its argument with the finer
    // conditions. A trapped MPD_Division_undefined is raised as
    // InvalidOperation([DivisionUndefined]).
    PyErr_SetObject(ex, siglist.get());
    return 1;
}

// ---- current context ----------------------------------------------------------------------

PyObject *init_current_context(decimal_state *st) noexcept {
    // Copies the template so that later changes to this context do not reach DefaultContext.
    // Changes made to DefaultContext itself show up in the contexts created here afterwards.
    ext::Ref tl = ext::Ref::steal(context_copy(st->default_context_template));
    if (!tl) return nullptr;
    ctx_set_status(CTX(tl.get()), 0);
    // The variable keeps its own reference and the caller gets the other one. The token is dropped
    // at once, so this setting cannot be undone through it.
    ext::Ref tok = ext::Ref::steal(PyContextVar_Set(st->current_context_var, tl.get()));
    if (!tok) return nullptr;
    return tl.release();
}

PyObject *current_context_lookup(decimal_state *st) noexcept {
    PyObject *tl = nullptr;
    // An unset variable is not an error: the call succeeds and leaves tl null, because the
    // variable was made without a default. The context is therefore created on first use, in each
    // thread or task context that has none yet.
    if (PyContextVar_Get(st->current_context_var, nullptr, &tl) < 0) return nullptr;
    if (!tl) return init_current_context(st);
    if (!PyDecContext_Check(st, tl)) {
        PyErr_Format(PyExc_TypeError, "the current context must be a context, not '%.200s'",
                     Py_TYPE(tl)->tp_name);
        // The lookup returned a new reference, which must be dropped by hand here since tl is a
        // raw pointer.
        Py_DECREF(tl);
        return nullptr;
    }
    return tl;   // the variable's value, a new reference
}

PyObject *set_current_context(decimal_state *st, PyObject *context) noexcept {
    if (!PyDecContext_Check(st, context)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a context");
        return nullptr;
    }
    ext::Ref installed;
    // A template is never installed itself: a copy with clear flags stands in for it.
    if (context == st->default_context_template || context == st->basic_context_template ||
        context == st->extended_context_template) {
        installed = ext::Ref::steal(context_copy(context));
        if (!installed) return nullptr;
        ctx_set_status(CTX(installed.get()), 0);
    } else {
        // An ordinary context is installed as the very object passed in, not as a copy, so later
        // changes through the caller's reference also affect the current context.
        installed = ext::Ref::borrow(context);
    }
    // The token that could restore the former value is discarded. Code that wants to go back must
    // fetch the old context before calling this.
    ext::Ref tok = ext::Ref::steal(PyContextVar_Set(st->current_context_var, installed.get()));
    if (!tok) return nullptr;
    Py_RETURN_NONE;
}

// ---- module functions ---------------------------------------------------------------------

#include "signet/_decimal.h"

/*@signet
@c_name("PyDec_GetCurrentContext")
def getcontext(module, /):
    "Get the current default context."
@end*/
static PyObject *PyDec_GetCurrentContext_impl(PyObject *module) noexcept {
    return current_context(get_module_state(module));
}

/*@signet
@c_name("PyDec_SetCurrentContext")
def setcontext(module, context, /):
    "Set a new default context."
@end*/
static PyObject *PyDec_SetCurrentContext_impl(PyObject *module, PyObject *context) noexcept {
    return set_current_context(get_module_state(module), context);
}

/*@signet
@c_name("ctxmanager_new")
def localcontext(module, ctx=None, prec=None, rounding=None, Emin=None, Emax=None,
                 capitals=None, clamp=None, flags=None, traps=None):
    """Return a context manager that will set the default context to a copy of ctx
on entry to the with-statement and restore the previous default context when
exiting the with-statement. If no context is specified, a copy of the current
default context is used."""
@end*/
static PyObject *ctxmanager_new_impl(PyObject *module, PyObject *ctx, PyObject *prec,
                                     PyObject *rounding, PyObject *Emin, PyObject *Emax,
                                     PyObject *capitals, PyObject *clamp, PyObject *flags,
                                     PyObject *traps) noexcept {
    return ctxmanager_create(get_module_state(module), ctx, prec, rounding, Emin, Emax,
                             capitals, clamp, flags, traps);
}

// Each METHODDEF macro brings its own trailing comma, which is why the closing null entry follows
// without one.
static PyMethodDef _decimal_methods[] = {
    PyDec_GetCurrentContext_METHODDEF PyDec_SetCurrentContext_METHODDEF ctxmanager_new_METHODDEF{
        nullptr, nullptr, 0, nullptr}};

// ---- exec step ----------------------------------------------------------------------------

// Process-wide: the engine accepts its minimum allocation once; every exec step after the
// first (another interpreter, or a reimport) skips it.
static std::atomic<int> minalloc_is_set{0};

// Does nothing on purpose: libmpdec's default handler raises SIGFPE, which would normally end the
// process. Returning quietly lets the status reach Python code as an exception instead.
static void dec_traphandler(mpd_context_t *) noexcept {}   // traps: see dec_addstatus

// C function behind a METH_NOARGS method of a built-in type.
static PyCFunction cfunc_noargs(PyTypeObject *t, const char *name) noexcept {
    for (PyMethodDef *m = t->tp_methods; m && m->ml_name; m++) {
        if (std::strcmp(name, m->ml_name) == 0) {
            // The flag is checked because the pointer is later called in the no-arguments form. A
            // method found under the right name with another calling convention ends in the same
            // RuntimeError as a missing one.
            if (!(m->ml_flags & METH_NOARGS)) break;
            return m->ml_meth;
        }
    }
    PyErr_Format(PyExc_RuntimeError, "internal error: could not find method %s", name);
    return nullptr;
}

// Goes through ordinary attribute setting, which works for the namedtuple class as it is mutable.
// The heap types made from specs need set_dict_module.
static int set_module_attr(PyObject *type, const char *value) noexcept {
    ext::Ref s = ext::Ref::steal(PyUnicode_FromString(value));
    if (!s) return -1;
    return PyObject_SetAttrString(type, "__module__", s.get());
}

// The module name matters beyond display: pickle stores it to find the class again, so the types
// have to point at the public decimal module.
static int set_dict_module(PyTypeObject *type) noexcept {
    // Immutable heap types refuse setattr: write the type dictionary itself.
    ext::Ref s = ext::Ref::steal(PyUnicode_FromString("decimal"));
    if (!s) return -1;
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict) return -1;
    if (PyDict_SetItemString(dict.get(), "__module__", s.get()) < 0) return -1;
    // Writing to the dictionary directly bypasses the type's attribute cache, so the cache has to
    // be invalidated by hand.
    PyType_Modified(type);
    return 0;
}

// Passing the module ties the type to it, and that link is what lets the lookups by module
// definition get from an operand's type to the state. The new reference belongs to the state field
// it is stored in.
static PyTypeObject *make_type(PyObject *m, PyType_Spec *spec) noexcept {
    return reinterpret_cast<PyTypeObject *>(PyType_FromMetaclass(nullptr, m, spec, nullptr));
}

static int add_context(PyObject *m, const char *name, PyObject *ctx) noexcept {
    return PyModule_AddObjectRef(m, name, ctx);
}

// Each object goes into the state as soon as it exists, and a failure simply returns -1. The state
// starts out zeroed, so decimal_clear can release whatever was reached. Keep that pattern when
// adding a step: an owned object held only in a raw local would leak on an early return.
static int _decimal_exec(PyObject *m) noexcept {
    // 1. The engine's process-wide hooks: the same values from every exec step.
    mpd_traphandler = dec_traphandler;
    mpd_mallocfunc = PyMem_Malloc;
    mpd_reallocfunc = PyMem_Realloc;
    // This libmpdec function imitates calloc on top of mpd_mallocfunc, so its blocks come from
    // PyMem_Malloc too and match the PyMem_Free set below.
    mpd_callocfunc = mpd_callocfunc_em;
    mpd_free = PyMem_Free;
    // 2. The minimum allocation, once per process even with interpreters starting together.
    int expected = 0;
    // The exchange tests and sets in one step: of two threads arriving together, one finds 0,
    // stores 1 and makes the call, while the other finds 1 and skips it. A separate load and store
    // could let both through.
    if (minalloc_is_set.compare_exchange_strong(expected, 1)) mpd_setminalloc(DEC_MINALLOC);

    decimal_state *st = get_module_state(m);
    // 4, 5. Cached slots and methods of int and float.
    st->_py_long_multiply = PyLong_Type.tp_as_number->nb_multiply;
    st->_py_long_floor_divide = PyLong_Type.tp_as_number->nb_floor_divide;
    st->_py_long_power = PyLong_Type.tp_as_number->nb_power;
    st->_py_float_abs = PyFloat_Type.tp_as_number->nb_absolute;
    if (!(st->_py_float_as_integer_ratio = cfunc_noargs(&PyFloat_Type, "as_integer_ratio")))
        return -1;
    if (!(st->_py_long_bit_length = cfunc_noargs(&PyLong_Type, "bit_length"))) return -1;

    // 6, 7. Heap types.
    if (!(st->PyDec_Type = make_type(m, &dec_spec))) return -1;
    st->PyDec_Type->tp_vectorcall = dec_vectorcall;   // not inherited by subclasses
    if (!(st->PyDecContext_Type = make_type(m, &context_spec))) return -1;
    if (!(st->PyDecContextManager_Type = make_type(m, &ctxmanager_spec))) return -1;
    if (!(st->PyDecSignalDictMixin_Type = make_type(m, &signaldict_spec))) return -1;
    if (set_dict_module(st->PyDec_Type) < 0) return -1;
    if (set_dict_module(st->PyDecContext_Type) < 0) return -1;

    // 8. numbers: Decimal is a Number; Rational is kept for comparisons.
    {
        ext::Ref numbers = ext::Ref::steal(PyImport_ImportModule("numbers"));
        if (!numbers) return -1;
        ext::Ref number = ext::Ref::steal(PyObject_GetAttrString(numbers.get(), "Number"));
        if (!number) return -1;
        // Registration makes isinstance(Decimal(1), Number) true without putting Number among the
        // base classes.
        ext::Ref r = ext::Ref::steal(PyObject_CallMethod(number.get(), "register", "(O)",
                                                         st->PyDec_Type));
        if (!r) return -1;
        if (!(st->Rational = PyObject_GetAttrString(numbers.get(), "Rational"))) return -1;
    }
    // 9, 10. DecimalTuple and SignalDict.
    {
        ext::Ref collections = ext::Ref::steal(PyImport_ImportModule("collections"));
        if (!collections) return -1;
        st->DecimalTuple = PyObject_CallMethod(collections.get(), "namedtuple", "(ss)",
                                               "DecimalTuple", "sign digits exponent");
        if (!st->DecimalTuple) return -1;
        // namedtuple works out its module from the calling Python frame, which is not this module
        // when the call comes from C, so the name is set explicitly.
        if (set_module_attr(st->DecimalTuple, "decimal") < 0) return -1;
        ext::Ref abc = ext::Ref::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return -1;
        ext::Ref mm = ext::Ref::steal(PyObject_GetAttrString(abc.get(), "MutableMapping"));
        if (!mm) return -1;
        // Equivalent to type("SignalDict", (mixin, MutableMapping), {}). The mixin comes first so
        // that its methods override the abstract ones, while MutableMapping supplies the rest of
        // the mapping interface. The metaclass is taken from the bases, so the result is an
        // ABCMeta class.
        st->PyDecSignalDict_Type = reinterpret_cast<PyTypeObject *>(
            PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(OO){}",
                                  "SignalDict", st->PyDecSignalDictMixin_Type, mm.get()));
        if (!st->PyDecSignalDict_Type) return -1;
    }
    // 11, 12.
    st->PyDecimal = nullptr;
    if (PyModule_AddType(m, st->PyDec_Type) < 0) return -1;
    if (PyModule_AddType(m, st->PyDecContext_Type) < 0) return -1;
    if (PyModule_AddType(m, reinterpret_cast<PyTypeObject *>(st->DecimalTuple)) < 0) return -1;

    // 13-16. DecimalException and the signal classes, last row first (bases come later).
    st->DecimalException = PyErr_NewException("decimal.DecimalException",
                                              PyExc_ArithmeticError, nullptr);
    if (!st->DecimalException) return -1;
    if (PyModule_AddObjectRef(m, "DecimalException", st->DecimalException) < 0) return -1;
    if (!(st->SignalTuple = PyTuple_New(SIGNAL_MAP_LEN))) return -1;
    if (!(st->signal_map = dec_cond_map_init(signal_map_template, sizeof signal_map_template)))
        return -1;
    DecCondMap *sig = st->signal_map;
    // Counting down is what makes the bases available: Underflow in row 4 needs rows 5, 6 and 7,
    // and Overflow in row 3 needs rows 6 and 7. Moving a row means changing SignalIndex and
    // checking that each base still sits below its subclasses, or PyTuple_Pack would be given a
    // null class.
    for (int i = SIGNAL_MAP_LEN - 1; i >= 0; i--) {
        DecCondMap *cm = &sig[i];
        ext::Ref base;
        switch (cm->flag) {
        case MPD_Overflow:
            base = ext::Ref::steal(PyTuple_Pack(2, sig[SIG_INEXACT].ex, sig[SIG_ROUNDED].ex));
            break;
        case MPD_Underflow:
            base = ext::Ref::steal(PyTuple_Pack(3, sig[SIG_INEXACT].ex, sig[SIG_ROUNDED].ex,
                                                sig[SIG_SUBNORMAL].ex));
            break;
        case MPD_Division_by_zero:
            // The second base lets code that catches the builtin ZeroDivisionError catch the
            // decimal signal too. FloatOperation gets TypeError in the same way.
            base = ext::Ref::steal(PyTuple_Pack(2, st->DecimalException,
                                                PyExc_ZeroDivisionError));
            break;
        case DEC_FloatOperation:
            base = ext::Ref::steal(PyTuple_Pack(2, st->DecimalException, PyExc_TypeError));
            break;
        default:
            base = ext::Ref::steal(PyTuple_Pack(1, st->DecimalException));
            break;
        }
        if (!base) return -1;
        if (!(cm->ex = PyErr_NewException(cm->fqname, base.get(), nullptr))) return -1;
        if (PyModule_AddObjectRef(m, cm->name, cm->ex) < 0) return -1;
        // PyTuple_SET_ITEM takes over a reference, so the tuple is given one of its own and the
        // table keeps the one from PyErr_NewException.
        PyTuple_SET_ITEM(st->SignalTuple, i, Py_NewRef(cm->ex));
    }

    // 17. Conditions: subclasses of InvalidOperation; row 0 borrows the signal class.
    if (!(st->cond_map = dec_cond_map_init(cond_map_template, sizeof cond_map_template)))
        return -1;
    // No reference is added here. Row 0 only points at the class that signal_map owns, so the
    // loops that create, visit and release condition classes all start at row 1.
    st->cond_map[0].ex = sig[0].ex;
    for (DecCondMap *cm = st->cond_map + 1; cm->name; cm++) {
        // DivisionUndefined also derives from ZeroDivisionError, so a handler for that builtin
        // covers 0/0 as well as 1/0.
        ext::Ref base = ext::Ref::steal(
            cm->flag == MPD_Division_undefined
                ? PyTuple_Pack(2, sig[0].ex, PyExc_ZeroDivisionError)
                : PyTuple_Pack(1, sig[0].ex));
        if (!base) return -1;
        if (!(cm->ex = PyErr_NewException(cm->fqname, base.get(), nullptr))) return -1;
        if (PyModule_AddObjectRef(m, cm->name, cm->ex) < 0) return -1;
    }

    // 18-22. Templates and the context variable.
    PyObject *ctxtype = reinterpret_cast<PyObject *>(st->PyDecContext_Type);
    if (!(st->default_context_template = PyObject_CallNoArgs(ctxtype))) return -1;
    // The published DefaultContext is the template object itself, which is how a user's changes to
    // it reach init_current_context.
    if (add_context(m, "DefaultContext", st->default_context_template) < 0) return -1;
    // Made without a default value on purpose: current_context_lookup takes the missing value as
    // the sign to create a context. A default here would be one object shared by all threads.
    if (!(st->current_context_var = PyContextVar_New("decimal_context", nullptr))) return -1;
    if (PyModule_AddObjectRef(m, "HAVE_CONTEXTVAR", Py_True) < 0) return -1;
    if (PyModule_AddObjectRef(m, "HAVE_THREADS", Py_True) < 0) return -1;
    if (!(st->basic_context_template = PyObject_CallNoArgs(ctxtype))) return -1;
    init_basic_context(st->basic_context_template);
    if (add_context(m, "BasicContext", st->basic_context_template) < 0) return -1;
    if (!(st->extended_context_template = PyObject_CallNoArgs(ctxtype))) return -1;
    init_extended_context(st->extended_context_template);
    if (add_context(m, "ExtendedContext", st->extended_context_template) < 0) return -1;

    // 23. Limits: the engine's, for this build's word size.
    static const struct {
        const char *name;
        mpd_ssize_t value;
    } ssize_constants[] = {{"MAX_PREC", MPD_MAX_PREC},
                           {"MAX_EMAX", MPD_MAX_EMAX},
                           {"MIN_EMIN", MPD_MIN_EMIN},
                           {"MIN_ETINY", MPD_MIN_ETINY}};
    // PyModule_Add takes over the new integer and also accepts null with an exception set, so a
    // failed conversion needs no check of its own.
    for (const auto &c : ssize_constants)
        if (PyModule_Add(m, c.name, PyLong_FromSsize_t(c.value)) < 0) return -1;

    // 24. Rounding names, index = the engine's mode number; ROUND_TRUNC is not published.
    for (int i = 0; i < 8; i++) {
        // The state and the module attribute share one interned string, so a rounding name read
        // from the module is the same object as its round_map entry.
        if (!(st->round_map[i] = PyUnicode_InternFromString(mpd_round_string[i]))) return -1;
        if (PyModule_AddObjectRef(m, mpd_round_string[i], st->round_map[i]) < 0) return -1;
    }
    // 25.
    if (PyModule_AddStringConstant(m, "__version__", "1.70") < 0) return -1;
    if (PyModule_AddStringConstant(m, "__libmpdec_version__", mpd_version()) < 0) return -1;
    return 0;
}

// ---- traverse, clear, free ----------------------------------------------------------------

static int decimal_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
    // Types refer to their module and the module's state refers back to the types, so the
    // collector needs these visits to find the cycle. A new field that owns an object able to take
    // part in a cycle belongs both here and in decimal_clear.
    decimal_state *st = get_module_state(module);
    Py_VISIT(st->PyDecContextManager_Type);
    Py_VISIT(st->PyDecContext_Type);
    Py_VISIT(st->PyDecSignalDictMixin_Type);
    Py_VISIT(st->PyDec_Type);
    Py_VISIT(st->PyDecSignalDict_Type);
    Py_VISIT(st->DecimalTuple);
    Py_VISIT(st->DecimalException);
    Py_VISIT(st->current_context_var);
    Py_VISIT(st->default_context_template);
    Py_VISIT(st->basic_context_template);
    Py_VISIT(st->extended_context_template);
    Py_VISIT(st->Rational);
    Py_VISIT(st->SignalTuple);
    // The tables are null when the exec step stopped early and after decimal_clear, hence the
    // tests.
    if (st->signal_map)
        for (DecCondMap *cm = st->signal_map; cm->name; cm++) Py_VISIT(cm->ex);
    // Row 0 is left out because its class is already visited through signal_map. The table owns
    // one reference to it, and a second visit would make the collector count one too many.
    if (st->cond_map)
        for (DecCondMap *cm = st->cond_map + 1; cm->name; cm++) Py_VISIT(cm->ex);
    return 0;
}

// Can run twice, first from the collector and then from decimal_free. Every field is set to null
// as it is released, so the second pass finds nothing to do.
static int decimal_clear(PyObject *module) noexcept {
    decimal_state *st = get_module_state(module);
    Py_CLEAR(st->PyDecContextManager_Type);
    Py_CLEAR(st->PyDecContext_Type);
    Py_CLEAR(st->PyDecSignalDictMixin_Type);
    Py_CLEAR(st->PyDec_Type);
    Py_CLEAR(st->PyDecSignalDict_Type);
    Py_CLEAR(st->DecimalTuple);
    Py_CLEAR(st->DecimalException);
    Py_CLEAR(st->current_context_var);
    Py_CLEAR(st->default_context_template);
    Py_CLEAR(st->basic_context_template);
    Py_CLEAR(st->extended_context_template);
    Py_CLEAR(st->Rational);
    Py_CLEAR(st->SignalTuple);
    Py_CLEAR(st->PyDecimal);
    dec_free_list_clear(st);
    // The interned names are not visited (strings hold no references) but are released.
    for (PyObject *&name : st->round_map) Py_CLEAR(name);
    // The table is detached from the state before its classes are released. Dropping a reference
    // can run other code, and that code then sees a null table rather than one half taken apart.
    if (DecCondMap *map = std::exchange(st->signal_map, nullptr)) {
        for (DecCondMap *cm = map; cm->name; cm++) Py_CLEAR(cm->ex);
        PyMem_Free(map);
    }
    if (DecCondMap *map = std::exchange(st->cond_map, nullptr)) {
        // Skips row 0 again: releasing the borrowed InvalidOperation would drop a reference this
        // table never held.
        for (DecCondMap *cm = map + 1; cm->name; cm++) Py_CLEAR(cm->ex);
        PyMem_Free(map);
    }
    return 0;
}

// A module can die without the collector ever calling decimal_clear, so the same release runs when
// it is freed.
static void decimal_free(void *module) noexcept { decimal_clear(static_cast<PyObject *>(module)); }

// Separate interpreters and running without the GIL rely on Python objects living in
// decimal_state, one per module object. An object kept in a static variable would be shared
// between interpreters and break that.
static PyModuleDef_Slot _decimal_slots[] = {
    {Py_mod_exec, (void *)_decimal_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef _decimal_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "decimal",
    .m_doc = "C decimal arithmetic module",
    .m_size = sizeof(decimal_state),
    .m_methods = _decimal_methods,
    .m_slots = _decimal_slots,
    .m_traverse = decimal_traverse,
    .m_clear = decimal_clear,
    .m_free = decimal_free,
};

// Returns the definition, not a finished module. The import system creates the module from it,
// allocates the state of m_size bytes and then runs _decimal_exec, so no state exists yet at this
// point.
PyMODINIT_FUNC PyInit__decimal() { return PyModuleDef_Init(&_decimal_module); }
