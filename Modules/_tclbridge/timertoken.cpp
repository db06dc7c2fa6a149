// _tclbridge: the tktimertoken type and the timer procedure behind it.
#include "_tclbridge.h"

/*@signet
module _tclbridge
@end*/

#include "signet/timertoken.h"

TkttObject *tktt_new(PyObject *func) noexcept {
    TkttObject *v = PyObject_GC_New(TkttObject, tktt_type);
    if (!v)
        return nullptr;
    v->token = nullptr;
    v->func = Py_NewRef(func);
    v->pending = 1;
    v->owner = Tcl_GetCurrentThread();
    Py_INCREF(v); // for Tcl, until the timer fires or is deleted
    PyObject_GC_Track(v);
    return v;
}

// Runs inside Tcl on the creating thread; `func` is taken only once the GIL is held, since a
// deletion from another thread may clear it meanwhile.  The self-reference is taken over first:
// the function may delete the token, which must not drop it a second time.
extern "C" void TimerHandler(ClientData clientData) noexcept {
    CallbackRegion py;
    auto *v = static_cast<TkttObject *>(clientData);
    ext::Ref self =
        ext::Ref::steal(std::exchange(v->pending, 0) ? reinterpret_cast<PyObject *>(v) : nullptr);
    if (PyObject *func = std::exchange(v->func, nullptr)) {
        PyObject *r = PyObject_CallNoArgs(func);
        Py_DECREF(func);
        if (!r)
            tcl_store_callback_error();
        Py_XDECREF(r);
    }
}

/*@signet
class tktimertoken(c_prefix="tktt"):
    def deletetimerhandler(self: TkttObject, /): ...
@end*/
static PyObject *tktt_deletetimerhandler_impl(TkttObject *self) noexcept {
    if (self->owner != Tcl_GetCurrentThread()) {
        // Another thread cannot reach the creator's timer list: the timer still fires, finds
        // no function and drops the self-reference.
        Py_CLEAR(self->func);
        Py_RETURN_NONE;
    }
    if (Tcl_TimerToken token = std::exchange(self->token, nullptr))
        Tcl_DeleteTimerHandler(token);
    Py_CLEAR(self->func);
    if (std::exchange(self->pending, 0))
        Py_DECREF(self);
    Py_RETURN_NONE;
}

static PyObject *tktt_repr(PyObject *self) noexcept {
    auto *v = reinterpret_cast<TkttObject *>(self);
    return PyUnicode_FromFormat("<tktimertoken at %p%s>", self, v->func ? "" : ", handler deleted");
}

static int tktt_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<TkttObject *>(self)->func);
    return 0;
}

static int tktt_clear(PyObject *self) noexcept {
    Py_CLEAR(reinterpret_cast<TkttObject *>(self)->func);
    return 0;
}

static PyMethodDef tktt_methods[] = {
    tktt_deletetimerhandler_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot tktt_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<tktt_clear>},
                                   {Py_tp_traverse, (void *)tktt_traverse},
                                   {Py_tp_clear, (void *)tktt_clear},
                                   {Py_tp_repr, (void *)tktt_repr},
                                   {Py_tp_methods, tktt_methods},
                                   {0, nullptr}};

PyType_Spec tktt_spec = {
    .name = "_tclbridge.tktimertoken",
    .basicsize = sizeof(TkttObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = tktt_slots,
};
