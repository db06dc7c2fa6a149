// _decimal: what every operation looks up before it computes, in the order it does so: the
// module state from the operands' types, the current context (a context variable per thread
// and task; the templates are never installed themselves), then the operands as Decimals.
// Inline: operators, methods and getcontext() run this on every call.
#pragma once

#include "_decimal.h"

#include "pycore_context.h"    // the context variable's cache of its value
#include "pycore_pystate.h"    // _PyThreadState_GET
#include "pycore_typeobject.h" // _PyType_GetModuleByDef2

// ---- the module state of an operation -----------------------------------------------------
// Module functions take the module's (dec_module_state), methods and one-operand slots their
// type's (dec_type_state), binary and ternary slots the first operand of ours.  Methods keep
// their one-argument calling conventions, so they take no defining class.

// The state of the module that made `type` when it is one of the module's own types, else
// null: the common case of every slot, without the walk over the bases.
inline decimal_state *dec_own_type_state(PyTypeObject *type) noexcept {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return nullptr;
    // ht_module is a module object or null: its fields are read without the checks of the
    // interpreter's accessors, which run on every operation and release here
    auto *m =
        reinterpret_cast<PyModuleObject *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_module);
    if (!m || m->md_def != &decimal_module)
        return nullptr;
    return static_cast<decimal_state *>(m->md_state);
}

// The state of the module that `type` (or a base) belongs to.
inline decimal_state *dec_type_state(PyTypeObject *type) noexcept {
    if (decimal_state *st = dec_own_type_state(type))
        return st;
    return ext::type_state<decimal_state>(type, &decimal_module);
}

// The left operand's type first, then the right's (their bases too); one of them belongs to
// the module here.
inline decimal_state *dec_binary_state(PyObject *left, PyObject *right) noexcept {
    if (decimal_state *st = dec_own_type_state(Py_TYPE(left)))
        return st;
    PyObject *mod = _PyType_GetModuleByDef2(Py_TYPE(left), Py_TYPE(right), &decimal_module);
    return mod ? dec_module_state(mod) : nullptr;
}

// Base, exponent, modulus: the first type that belongs to this module wins.
inline decimal_state *dec_ternary_state(PyObject *base, PyObject *exp, PyObject *mod) noexcept {
    PyObject *const operands[] = {base, exp, mod};
    for (PyObject *op : operands) {
        if (!op || op == Py_None)
            continue;
        if (PyObject *m = PyType_GetModuleByDef(Py_TYPE(op), &decimal_module))
            return dec_module_state(m);
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, "PyType_GetModuleByDef: no module found");
    return nullptr;
}

// ---- the current context ------------------------------------------------------------------

// The first use in a thread or task installs a copy of DefaultContext with clear flags.
[[gnu::cold]] inline PyObject *dec_init_current_context(decimal_state *st) noexcept {
    ext::Ref tl = ext::Ref::steal(dec_copy_context(st->default_context_template));
    if (!tl)
        return nullptr;
    ctx_set_status(CTX(tl.get()), 0);
    ext::Ref tok = ext::Ref::steal(PyContextVar_Set(st->current_context_var, tl.get()));
    if (!tok)
        return nullptr;
    return tl.release();
}

// The variable's value when its cache holds it for this thread and context version (the test
// PyContextVar_Get makes, without the call), else null; the cache is reached through the
// thread state, which a module fetches by a call.  Only an exact Context is taken from it.
[[gnu::always_inline]] inline PyObject *dec_cached_context(decimal_state *st) noexcept {
#if !defined(Py_GIL_DISABLED)
    PyThreadState *ts = _PyThreadState_GET();
    auto *var = reinterpret_cast<PyContextVar *>(st->current_context_var); // null once cleared
    if (var && ts->context && var->var_cached && var->var_cached_tsid == ts->id &&
        var->var_cached_tsver == ts->context_ver && Py_TYPE(var->var_cached) == st->context_type)
        return var->var_cached;
#else
    (void)st;
#endif
    return nullptr;
}

// The current context from the variable itself, whose first use in a thread or task installs
// a copy of DefaultContext.  Anyone holding the variable can set it, so a value that is not a
// Context is refused.
[[gnu::cold, gnu::noinline]] inline PyObject *
dec_current_context_uncached(decimal_state *st) noexcept {
    PyObject *tl = nullptr;
    if (PyContextVar_Get(st->current_context_var, nullptr, &tl) < 0)
        return nullptr;
    if (!tl)
        return dec_init_current_context(st);
    if (dec_context_check(st, tl))
        return tl; // the variable's value, a new reference
    PyErr_Format(PyExc_TypeError, "the current context must be a context, not '%.200s'",
                 Py_TYPE(tl)->tp_name);
    Py_DECREF(tl);
    return nullptr;
}

// Current context, a new reference: from the variable's cache, else from the variable.
[[gnu::always_inline]] inline PyObject *dec_current_context(decimal_state *st) noexcept {
    if (PyObject *cached = dec_cached_context(st))
        return Py_NewRef(cached);
    return dec_current_context_uncached(st);
}

// The context argument of methods: None means the current context; a new reference.
inline PyObject *dec_context_or_current(decimal_state *st, PyObject *context) noexcept {
    if (context == Py_None)
        return dec_current_context(st);
    if (!dec_context_check(st, context)) {
        PyErr_SetString(PyExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    return Py_NewRef(context);
}

// setcontext() and the context manager: installs context (a copy of it when it is one of the
// templates) and returns None.
inline PyObject *dec_set_current_context(decimal_state *st, PyObject *context) noexcept {
    if (!dec_context_check(st, context)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a context");
        return nullptr;
    }
    ext::Ref installed;
    if (context == st->default_context_template || context == st->basic_context_template ||
        context == st->extended_context_template) {
        installed = ext::Ref::steal(dec_copy_context(context));
        if (!installed)
            return nullptr;
        ctx_set_status(CTX(installed.get()), 0);
    } else {
        installed = ext::Ref::borrow(context);
    }
    ext::Ref tok = ext::Ref::steal(PyContextVar_Set(st->current_context_var, installed.get()));
    if (!tok)
        return nullptr;
    Py_RETURN_NONE;
}

// ---- the operands -------------------------------------------------------------------------

// Operand conversion: 1 with a new reference in `out`; 0 with NotImplemented in `out`
// (type_err false) or with an exception set.
inline int dec_convert_op(decimal_state *st, bool type_err, ext::Ref &out, PyObject *v,
                          PyObject *context) noexcept {
    if (Py_IS_TYPE(v, st->decimal_type)) { // the common case, inline
        out = ext::Ref::borrow(v);
        return 1;
    }
    return dec_convert_op_other(st, type_err, out, v, context);
}
// An operand as a Decimal: v itself when it is an exact Decimal (the caller holds it for the
// call), else what dec_convert_op makes of it, held in `held`.  Null when that fails, with
// NotImplemented in `held` or an exception set, as dec_convert_op says.
inline PyObject *dec_operand(decimal_state *st, bool type_err, ext::Ref &held, PyObject *v,
                             PyObject *context) noexcept {
    if (Py_IS_TYPE(v, st->decimal_type))
        return v;
    if (!dec_convert_op_other(st, type_err, held, v, context))
        return nullptr;
    return held.get();
}
