// _decimal: ContextManager, what localcontext() returns: it installs a copy of a context on
// entry and restores the context current at its creation on exit (current.h).
#include "_decimal.h"

/*@signet
module _decimal
prefix dec_
@end*/

// ---- ContextManager -----------------------------------------------------------------------

PyObject *dec_contextmanager_create(decimal_state *st, PyObject *ctx, PyObject *prec,
                                    PyObject *rounding, PyObject *emin, PyObject *emax,
                                    PyObject *capitals, PyObject *clamp, PyObject *flags,
                                    PyObject *traps) noexcept {
    // Fetched before anything else because it has two uses: it is what __exit__ puts back, and it
    // is the source of the copy when ctx is None.
    ext::Ref global = ext::Ref::steal(dec_current_context(st));
    if (!global)
        return nullptr;
    if (ctx == Py_None) {
        // From here ctx is a plain pointer kept alive by global, so global must not be released
        // before the copy is made.
        ctx = global.get();
    } else if (!dec_context_check(st, ctx)) {
        PyErr_SetString(PyExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    // The attribute changes below go into this copy, so neither the caller's context nor the
    // current one is altered by them.
    ext::Ref local = ext::Ref::steal(dec_copy_context(ctx));
    if (!local)
        return nullptr;
    if (dec_context_setattrs(local.get(), prec, rounding, emin, emax, capitals, clamp, flags,
                             traps) < 0)
        return nullptr;
    // The allocation leaves the two fields unset. Both must be filled before PyObject_GC_Track,
    // since the collector may traverse a tracked object at once.
    auto *self = PyObject_GC_New(ContextManagerObject, st->context_manager_type);
    if (!self)
        return nullptr;
    self->local = local.release();
    self->global = global.release();
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

#include "signet/contextmanager.h"

/*@signet
class ContextManager(name="decimal.ContextManager", c_prefix="contextmanager"):
    def __enter__(self: ContextManagerObject, /): ...
@end*/
static PyObject *dec_contextmanager___enter___impl(ContextManagerObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    // An own reference is held across the call and then handed to the caller, so the `as` target
    // is bound to the manager's local context.
    ext::Ref local = ext::Ref::borrow(self->local);
    // The result matters only as a sign of success and is dropped.
    ext::Ref r = ext::Ref::steal(dec_set_current_context(st, local.get()));
    if (!r)
        return nullptr;
    return local.release();
}

/*@signet
class ContextManager:
    def __exit__(self: ContextManagerObject, *args): ...
@end*/
static PyObject *dec_contextmanager___exit___impl(ContextManagerObject *self, PyObject *) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref global = ext::Ref::borrow(self->global);
    // The exception details are ignored. The setter's result becomes the result of __exit__, and
    // its truth value decides whether a pending exception is swallowed.
    return dec_set_current_context(st, global.get());
}

static int contextmanager_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // An instance of a heap type owns a reference to its type, which the collector has to see as
    // well.
    if (int rc = ext::visit_type(self, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<ContextManagerObject *>(self), visit, arg);
}

static int contextmanager_clear(PyObject *self) noexcept {
    ext::clear_refs(reinterpret_cast<ContextManagerObject *>(self));
    return 0;
}

static PyMethodDef contextmanager_methods[] = {
    dec_contextmanager___enter___METHODDEF,
    dec_contextmanager___exit___METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot contextmanager_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<contextmanager_clear>},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)contextmanager_traverse},
    {Py_tp_clear, (void *)contextmanager_clear},
    {Py_tp_methods, contextmanager_methods},
    {0, nullptr}};

// Instantiation from Python is disallowed, so that an instance comes from
// dec_contextmanager_create with both contexts set.
PyType_Spec contextmanager_spec = {
    .name = "decimal.ContextManager",
    .basicsize = sizeof(ContextManagerObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = contextmanager_slots,
};
