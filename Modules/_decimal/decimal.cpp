// _decimal: the Decimal type: allocation and release, the number slots, the methods and the
// constructor.  Conversions, comparison and text live beside it (convert.cpp, compare.cpp,
// format.cpp).
#include "alloc.h"

#include "pycore_call.h"   // _PyObject_MakeTpCall (the constructor's general path)
#include "pycore_long.h"   // _PyLong_GCD

#include <cstring>

/*@signet
module _decimal
@end*/

// ---- allocation ---------------------------------------------------------------------------

PyObject *PyDecType_New(decimal_state *st, PyTypeObject *type) noexcept {
    return PyDecType_New(st, type, _PyThreadState_GET());
}

void dec_free_list_clear(decimal_state *st) noexcept {
    while (st->free_count > 0) {
        PyDecObject *dec = st->free_list[--st->free_count];
        free_list_poison(dec, false);
        PyObject_GC_Del(dec);
    }
}

// Untracks, frees a dynamic coefficient and then keeps an exact Decimal on its module's free
// list, or frees it.  A subclass type has no module of its own; after the module's clear
// step PyDec_Type is null and nothing is kept any more.
static void dec_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (_PyObject_GC_IS_TRACKED(self)) _PyObject_GC_UNTRACK(self);
    if (mpd_isdynamic_data(MPD(self))) mpd_del(MPD(self));   // the record itself is static
    if constexpr (DEC_FREE_LIST_SIZE > 0) {
        if (decimal_state *st = own_type_state(type)) {
            if (st->PyDec_Type == type && st->free_count < DEC_FREE_LIST_SIZE) {
                auto *dec = DEC_OBJ(self);
                st->free_list[st->free_count++] = dec;
                free_list_poison(dec, true);
                Py_DECREF(type);
                return;
            }
        }
    }
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    Py_DECREF(type);
}

static int dec_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

// ---- number protocol ----------------------------------------------------------------------

// divmod and power, shared by the slots and the Context methods.
PyObject *dec_divmod(decimal_state *st, PyObject *a, PyObject *b, PyObject *context) noexcept {
    ext::Ref q = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!q) return nullptr;
    ext::Ref r = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!r) return nullptr;
    uint32_t status = 0;
    mpd_qdivmod(MPD(q.get()), MPD(r.get()), MPD(a), MPD(b), CTX(context), &status);
    if (dec_addstatus(context, status)) return nullptr;
    return PyTuple_Pack(2, q.get(), r.get());
}

PyObject *dec_power(decimal_state *st, PyObject *a, PyObject *b, PyObject *mod,
                    PyObject *context) noexcept {
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    if (mod)
        mpd_qpowmod(MPD(result.get()), MPD(a), MPD(b), MPD(mod), CTX(context), &status);
    else
        mpd_qpow(MPD(result.get()), MPD(a), MPD(b), CTX(context), &status);
    return finish(result, context, status);
}

// The context is held for the whole call: the result's allocation may run a collection whose
// finalizers install another context.
// The operands are the caller's for the whole call: only a converted int is held here.
template <auto Op> static PyObject *nm_binary(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref context = ext::Ref::steal(current_context(st, ts));
    if (!context) return nullptr;
    ext::Ref a, b;   // converted operands
    PyObject *x = operand(st, false, a, v, context.get());
    if (!x) return a.release();
    PyObject *y = operand(st, false, b, w, context.get());
    if (!y) return b.release();
    ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(x), MPD(y), CTX(context.get()), &status);
    return finish(result, context.get(), status);
}

// divmod(): quotient and remainder from one engine call.
static PyObject *nm_mpd_qdivmod(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, false, a, v, context.get())) return a.release();
    if (!convert_op(st, false, b, w, context.get())) return b.release();
    return dec_divmod(st, a.get(), b.get(), context.get());
}

// Power with an optional modulus; the state comes from the first operand of ours.
static PyObject *nm_mpd_qpow(PyObject *base, PyObject *exp, PyObject *mod) noexcept {
    decimal_state *st = find_state_ternary(base, exp, mod);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref a, b, c;
    if (!convert_op(st, false, a, base, context.get())) return a.release();
    if (!convert_op(st, false, b, exp, context.get())) return b.release();
    if (mod != Py_None && !convert_op(st, false, c, mod, context.get())) return c.release();
    return dec_power(st, a.get(), b.get(), c.get(), context.get());
}

template <auto Op> static PyObject *nm_unary(PyObject *v) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(v));
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref context = ext::Ref::steal(current_context(st, ts));
    if (!context) return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(v), CTX(context.get()), &status);
    return finish(result, context.get(), status);
}

static int nm_nonzero(PyObject *v) noexcept { return !mpd_iszero(MPD(v)); }

#include "signet/decimal.h"

// The context argument rule: None means the current context (a new reference); ts is the
// current thread state.
static PyObject *context_or_current(decimal_state *st, PyThreadState *ts,
                                    PyObject *context) noexcept {
    if (context == Py_None) return current_context(st, ts);
    if (!PyDecContext_Check(st, context)) {
        PyErr_SetString(PyExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    return Py_NewRef(context);
}
static PyObject *context_or_current(decimal_state *st, PyObject *context) noexcept {
    return context_or_current(st, _PyThreadState_GET(), context);
}

// ---- operation methods --------------------------------------------------------------------

// Each method shape is written once; the members differ only in the engine operation.
// The chosen context is held for the call (see nm_binary).

using PredicateOp = int (*)(const mpd_t *);
using PredicateCtxOp = int (*)(const mpd_t *, const mpd_context_t *);
using TotalOp = int (*)(mpd_t *, const mpd_t *, const mpd_t *);

template <auto Op> static PyObject *dec_unary(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
    if (!ctx) return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), CTX(ctx.get()), &status);
    return finish(result, ctx.get(), status);
}

template <auto Op>
static PyObject *dec_binary(PyObject *self, PyObject *other, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;   // converted operands
    PyObject *x = operand(st, true, a, self, ctx.get());
    PyObject *y = x ? operand(st, true, b, other, ctx.get()) : nullptr;
    if (!y) return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(x), MPD(y), CTX(ctx.get()), &status);
    return finish(result, ctx.get(), status);
}

template <TotalOp Op>
static PyObject *dec_binary_nostatus(PyObject *self, PyObject *other, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    Op(MPD(result.get()), MPD(a.get()), MPD(b.get()));
    return result.release();
}

template <PredicateCtxOp Op>
static PyObject *dec_predicate_ctx(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return PyBool_FromLong(Op(MPD(self), CTX(ctx.get())));
}

/*@signet
class Decimal(name="decimal.Decimal", c_prefix="dec"):
    @c_name("dec_mpd_qfma")
    def fma(self, /, other, third, context=None):
        "Fused multiply-add.  Return self*other+third with no rounding of the\nintermediate product self*other."
@end*/
static PyObject *dec_mpd_qfma_impl(PyObject *self, PyObject *other, PyObject *third,
                                   PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b, c;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()) ||
        !convert_op(st, true, c, third, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    mpd_qfma(MPD(result.get()), MPD(a.get()), MPD(b.get()), MPD(c.get()), CTX(ctx.get()),
             &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qquantize")
    def quantize(self, /, exp, rounding=None, context=None):
        "Return a value equal to the first operand after rounding and having the\nexponent of the second operand."
@end*/
static PyObject *dec_mpd_qquantize_impl(PyObject *self, PyObject *exp, PyObject *rounding,
                                        PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
    if (!ctx) return nullptr;
    // A rounding argument computes under a copy: the chosen context itself never changes.
    mpd_context_t workctx;
    const mpd_context_t *use = CTX(ctx.get());
    if (rounding != Py_None) {
        int round = getround(st, rounding);
        if (round < 0) return nullptr;
        workctx = *use;
        if (!mpd_qsetround(&workctx, round))
            return runtime_error_ptr("internal error in dec_mpd_qquantize");
        use = &workctx;
    }
    ext::Ref a, b;   // converted operands
    PyObject *x = operand(st, true, a, self, ctx.get());
    PyObject *y = x ? operand(st, true, b, exp, ctx.get()) : nullptr;
    if (!y) return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
    if (!result) return nullptr;
    uint32_t status = 0;
    mpd_qquantize(MPD(result.get()), MPD(x), MPD(y), use, &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcopy_sign")
    def copy_sign(self, /, other, context=None):
        "Return a copy of the first operand with the sign set to be the same as the\nsign of the second operand."
@end*/
static PyObject *dec_mpd_qcopy_sign_impl(PyObject *self, PyObject *other,
                                         PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    mpd_qcopy_sign(MPD(result.get()), MPD(a.get()), MPD(b.get()), &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_same_quantum")
    def same_quantum(self, /, other, context=None):
        "Test whether self and other have the same exponent or whether both are NaN."
@end*/
static PyObject *dec_mpd_same_quantum_impl(PyObject *self, PyObject *other,
                                           PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    return PyBool_FromLong(mpd_same_quantum(MPD(a.get()), MPD(b.get())));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_class")
    def number_class(self, /, context=None):
        "Return a string describing the class of the operand."
@end*/
static PyObject *dec_mpd_class_impl(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return PyUnicode_FromString(mpd_class(MPD(self), CTX(ctx.get())));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_to_eng")
    def to_eng_string(self, /, context=None):
        "Convert to an engineering-type string.  Engineering notation has an exponent\nthat is a multiple of 3, so there are up to 3 digits left of the decimal place."
@end*/
static PyObject *dec_mpd_to_eng_impl(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return dec_as_text(self, CTX_OBJ(ctx.get())->capitals, true);
}

template <int (*Op)(mpd_t *, const mpd_t *, uint32_t *)>
static PyObject *dec_copy_op(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), &status);
    if (status & MPD_Malloc_error) return PyErr_NoMemory();   // no context is touched
    return result.release();
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcopy_abs")
    def copy_abs(self, /):
        "Return the absolute value of the argument.  This operation is unaffected by\ncontext and is quiet: no flags are changed and no rounding is performed."
@end*/
static PyObject *dec_mpd_qcopy_abs_impl(PyObject *self) noexcept {
    return dec_copy_op<mpd_qcopy_abs>(self);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcopy_negate")
    def copy_negate(self, /):
        "Return the negation of the argument.  This operation is unaffected by context\nand is quiet: no flags are changed and no rounding is performed."
@end*/
static PyObject *dec_mpd_qcopy_negate_impl(PyObject *self) noexcept {
    return dec_copy_op<mpd_qcopy_negate>(self);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_adjexp")
    def adjusted(self, /):
        "Return the adjusted exponent of the number.  Defined as exp + digits - 1."
@end*/
static PyObject *dec_mpd_adjexp_impl(PyObject *self) noexcept {
    if (mpd_isspecial(MPD(self))) return PyLong_FromLong(0);
    return PyLong_FromSsize_t(mpd_adjexp(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_canonical")
    def canonical(self, /):
        "Return the canonical encoding of the argument.  Currently, the encoding\nof a Decimal instance is always canonical, so this operation returns its\nargument unchanged."
@end*/
static PyObject *dec_canonical_impl(PyObject *self) noexcept { return Py_NewRef(self); }

/*@signet
class Decimal:
    @c_name("dec_conjugate")
    def conjugate(self, /):
        "Return self."
@end*/
static PyObject *dec_conjugate_impl(PyObject *self) noexcept { return Py_NewRef(self); }

PyObject *dec_mpd_radix(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyObject *result = PyDecType_New(st, st->PyDec_Type);
    if (result) _dec_settriple(result, MPD_POS, 10, 0);
    return result;
}

/*@signet
class Decimal:
    @c_name("dec_radix")
    def radix(self, /):
        "Return Decimal(10), the radix (base) in which the Decimal class does\nall its arithmetic. Included for compatibility with the specification."
@end*/
static PyObject *dec_radix_impl(PyObject *self) noexcept { return dec_mpd_radix(self); }

/*@signet
class Decimal:
    @c_name("dec_format")
    def __format__(self, fmtarg, override: object(c_default="NULL") = None, /): ...
@end*/
static PyObject *dec_format_impl(PyObject *self, PyObject *fmtarg, PyObject *override) noexcept {
    return dec_format_spec(self, fmtarg, override);
}

// ---- conversions from Decimal -------------------------------------------------------------

// int(), math.trunc/floor/ceil and round(): the current context with a chosen rounding.
static PyObject *dec_to_int(PyObject *self, int round) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    return dec_as_long(st, self, context.get(), round);
}

static PyObject *nm_dec_as_long(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_DOWN);
}

/*@signet
class Decimal:
    @c_name("dec_trunc")
    def __trunc__(self, /): ...
@end*/
static PyObject *dec_trunc_impl(PyObject *self) noexcept { return dec_to_int(self, MPD_ROUND_DOWN); }

/*@signet
class Decimal:
    @c_name("dec_floor")
    def __floor__(self, /): ...
@end*/
static PyObject *dec_floor_impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_FLOOR);
}

/*@signet
class Decimal:
    @c_name("dec_ceil")
    def __ceil__(self, /): ...
@end*/
static PyObject *dec_ceil_impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_CEILING);
}

/*@signet
class Decimal:
    @c_name("PyDec_Round")
    def __round__(self, x: object(c_default="NULL") = None, /): ...
@end*/
static PyObject *PyDec_Round_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    if (!x) return dec_as_long(st, self, context.get(), MPD_ROUND_HALF_EVEN);
    if (!PyLong_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "optional arg must be an integer");
        return nullptr;
    }
    // 64-bit exponents here: ndigits is read as mpd_ssize_t (OverflowError beyond).
    Py_ssize_t y = PyLong_AsSsize_t(x);
    if (y == -1 && PyErr_Occurred()) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    mpd_uint_t one = 1;
    mpd_t q = {MPD_STATIC | MPD_CONST_DATA, y == PY_SSIZE_T_MIN ? PY_SSIZE_T_MAX : -y, 1, 1, 1,
               &one};
    uint32_t status = 0;
    mpd_qquantize(MPD(result.get()), MPD(self), &q, CTX(context.get()), &status);
    return finish(result, context.get(), status);
}

template <void (*Op)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *)>
static PyObject *dec_to_integral(PyObject *self, PyObject *rounding, PyObject *context,
                                 const char *err) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    mpd_context_t workctx = *CTX(ctx.get());
    if (rounding != Py_None) {
        int round = getround(st, rounding);
        if (round < 0) return nullptr;
        if (!mpd_qsetround(&workctx, round)) return runtime_error_ptr(err);
    }
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), &workctx, &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("PyDec_ToIntegralValue")
    def to_integral_value(self, /, rounding=None, context=None):
        "Round to the nearest integer without signaling Inexact or Rounded.  The\nrounding mode is determined by the rounding parameter if given, else by\nthe given context. If neither parameter is given, then the rounding mode\nof the current default context is used."
@end*/
static PyObject *PyDec_ToIntegralValue_impl(PyObject *self, PyObject *rounding,
                                            PyObject *context) noexcept {
    return dec_to_integral<mpd_qround_to_int>(self, rounding, context,
                                              "internal error in PyDec_ToIntegralValue");
}

/*@signet
class Decimal:
    @c_name("PyDec_ToIntegral")
    def to_integral(self, /, rounding=None, context=None):
        "Identical to the to_integral_value() method.  The to_integral() name has been\nkept for compatibility with older versions."
@end*/
static PyObject *PyDec_ToIntegral_impl(PyObject *self, PyObject *rounding,
                                       PyObject *context) noexcept {
    return PyDec_ToIntegralValue_impl(self, rounding, context);
}

/*@signet
class Decimal:
    @c_name("PyDec_ToIntegralExact")
    def to_integral_exact(self, /, rounding=None, context=None):
        "Round to the nearest integer, signaling Inexact or Rounded as appropriate if\nrounding occurs.  The rounding mode is determined by the rounding parameter\nif given, else by the given context. If neither parameter is given, then the\nrounding mode of the current default context is used."
@end*/
static PyObject *PyDec_ToIntegralExact_impl(PyObject *self, PyObject *rounding,
                                            PyObject *context) noexcept {
    return dec_to_integral<mpd_qround_to_intx>(self, rounding, context,
                                               "internal error in PyDec_ToIntegralExact");
}

/*@signet
class Decimal:
    @c_name("PyDec_AsTuple")
    def as_tuple(self, /):
        "Return a tuple representation of the number."
@end*/
static PyObject *PyDec_AsTuple_impl(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    MpdHolder x(mpd_qncopy(MPD(self)));
    if (!x) return PyErr_NoMemory();
    long sign = mpd_sign(x.get());
    ext::Ref expt, coeff;
    if (mpd_isinfinite(x.get())) {
        expt = ext::Ref::steal(PyUnicode_FromString("F"));
        if (!expt) return nullptr;
        coeff = ext::Ref::steal(Py_BuildValue("(i)", 0));
        if (!coeff) return nullptr;
    } else {
        if (mpd_isnan(x.get()))
            expt = ext::Ref::steal(PyUnicode_FromString(mpd_isqnan(x.get()) ? "n" : "N"));
        else
            expt = ext::Ref::steal(PyLong_FromSsize_t(x.get()->exp));
        if (!expt) return nullptr;
        if (x.get()->len > 0) {
            // The plain digit string of the coefficient alone.
            x.get()->exp = 0;
            mpd_clear_flags(x.get());
            char *s = mpd_to_sci(x.get(), 1);
            if (!s) return PyErr_NoMemory();
            size_t n = std::strlen(s);
            coeff = ext::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
            for (size_t i = 0; coeff && i < n; i++) {
                PyObject *digit = PyLong_FromLong(s[i] - '0');
                if (!digit) coeff.reset();
                else PyTuple_SET_ITEM(coeff.get(), static_cast<Py_ssize_t>(i), digit);
            }
            mpd_free(s);
            if (!coeff) return nullptr;
        } else {
            coeff = ext::Ref::steal(PyTuple_New(0));
            if (!coeff) return nullptr;
        }
    }
    return PyObject_CallFunction(st->DecimalTuple, "lOO", sign, coeff.get(), expt.get());
}

/*@signet
class Decimal:
    @c_name("dec_as_integer_ratio")
    def as_integer_ratio(self, /):
        "Decimal.as_integer_ratio() -> (int, int)\n\nReturn a pair of integers, whose ratio is exactly equal to the original\nDecimal and with a positive denominator. The ratio is in lowest terms.\nRaise OverflowError on infinities and a ValueError on NaNs."
@end*/
static PyObject *dec_as_integer_ratio_impl(PyObject *self) noexcept {
    if (mpd_isspecial(MPD(self))) {
        if (mpd_isnan(MPD(self)))
            PyErr_SetString(PyExc_ValueError, "cannot convert NaN to integer ratio");
        else
            PyErr_SetString(PyExc_OverflowError, "cannot convert Infinity to integer ratio");
        return nullptr;
    }
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref tmp = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!tmp) return nullptr;
    uint32_t status = 0;
    if (!mpd_qcopy(MPD(tmp.get()), MPD(self), &status)) return PyErr_NoMemory();
    mpd_ssize_t exp = mpd_iszero(MPD(tmp.get())) ? 0 : MPD(tmp.get())->exp;
    MPD(tmp.get())->exp = 0;
    ext::Ref n = ext::Ref::steal(dec_as_long(st, tmp.get(), context.get(), MPD_ROUND_FLOOR));
    if (!n) return nullptr;
    ext::Ref ten = ext::Ref::steal(PyLong_FromLong(10));
    if (!ten) return nullptr;
    ext::Ref e = ext::Ref::steal(PyLong_FromSsize_t(exp < 0 ? -exp : exp));
    if (!e) return nullptr;
    ext::Ref t = ext::Ref::steal(st->_py_long_power(ten.get(), e.get(), Py_None));
    if (!t) return nullptr;
    ext::Ref num, den;
    if (exp >= 0) {
        num = ext::Ref::steal(st->_py_long_multiply(n.get(), t.get()));
        den = ext::Ref::steal(PyLong_FromLong(1));
    } else {
        ext::Ref g = ext::Ref::steal(_PyLong_GCD(n.get(), t.get()));
        if (!g) return nullptr;
        num = ext::Ref::steal(st->_py_long_floor_divide(n.get(), g.get()));
        if (!num) return nullptr;
        den = ext::Ref::steal(st->_py_long_floor_divide(t.get(), g.get()));
    }
    if (!num || !den) return nullptr;
    return PyTuple_Pack(2, num.get(), den.get());
}

/*@signet
class Decimal:
    @c_name("dec_complex")
    def __complex__(self, /): ...
@end*/
static PyObject *dec_complex_impl(PyObject *self) noexcept {
    ext::Ref f = ext::Ref::steal(PyDec_AsFloat(self));
    if (!f) return nullptr;
    double x = PyFloat_AsDouble(f.get());
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    return PyComplex_FromDoubles(x, 0);
}

/*@signet
class Decimal:
    @c_name("dec_sizeof")
    def __sizeof__(self, /): ...
@end*/
static PyObject *dec_sizeof_impl(PyObject *self) noexcept {
    size_t res = static_cast<size_t>(Py_TYPE(self)->tp_basicsize);
    if (mpd_isdynamic_data(MPD(self)))
        res += static_cast<size_t>(MPD(self)->alloc) * sizeof(mpd_uint_t);
    return PyLong_FromSize_t(res);
}

/*@signet
class Decimal:
    @c_name("dec_reduce")
    def __reduce__(self, /): ...
@end*/
static PyObject *dec_reduce_impl(PyObject *self) noexcept {
    ext::Ref s = ext::Ref::steal(dec_str(self));
    if (!s) return nullptr;
    return Py_BuildValue("O(O)", Py_TYPE(self), s.get());
}

/*@signet
class Decimal:
    @c_name("dec_copy")
    def __copy__(self, /): ...
@end*/
static PyObject *dec_copy_impl(PyObject *self) noexcept { return Py_NewRef(self); }

/*@signet
class Decimal:
    @c_name("dec_deepcopy")
    def __deepcopy__(self, memo, /): ...
@end*/
static PyObject *dec_deepcopy_impl(PyObject *self, PyObject *) noexcept { return Py_NewRef(self); }

static PyObject *dec_real(PyObject *self, void *) noexcept { return Py_NewRef(self); }

static PyObject *dec_imag(PyObject *self, void *) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyObject *result = PyDecType_New(st, st->PyDec_Type);
    if (result) _dec_settriple(result, MPD_POS, 0, 0);
    return result;
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qexp")
    def exp(self, /, context=None):
        "Return the value of the (natural) exponential function e**x at the given\nnumber.  The function always uses the ROUND_HALF_EVEN mode and the result\nis correctly rounded."
@end*/
static PyObject *dec_mpd_qexp_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qexp>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qln")
    def ln(self, /, context=None):
        "Return the natural (base e) logarithm of the operand. The function always\nuses the ROUND_HALF_EVEN mode and the result is correctly rounded."
@end*/
static PyObject *dec_mpd_qln_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qln>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qlog10")
    def log10(self, /, context=None):
        "Return the base ten logarithm of the operand. The function always uses the\nROUND_HALF_EVEN mode and the result is correctly rounded."
@end*/
static PyObject *dec_mpd_qlog10_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qlog10>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qsqrt")
    def sqrt(self, /, context=None):
        "Return the square root of the argument to full precision. The result is\ncorrectly rounded using the ROUND_HALF_EVEN rounding mode."
@end*/
static PyObject *dec_mpd_qsqrt_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qsqrt>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qrem_near")
    def remainder_near(self, /, other, context=None):
        "Return the remainder from dividing self by other.  This differs from\nself % other in that the sign of the remainder is chosen so as to minimize\nits absolute value."
@end*/
static PyObject *dec_mpd_qrem_near_impl(PyObject *self, PyObject *other,
                                        PyObject *context) noexcept {
    return dec_binary<mpd_qrem_near>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qnext_minus")
    def next_minus(self, /, context=None):
        "Return the largest number representable in the given context (or in the\ncurrent default context if no context is given) that is smaller than the given operand."
@end*/
static PyObject *dec_mpd_qnext_minus_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qnext_minus>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qnext_plus")
    def next_plus(self, /, context=None):
        "Return the smallest number representable in the given context (or in the\ncurrent default context if no context is given) that is larger than the given operand."
@end*/
static PyObject *dec_mpd_qnext_plus_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qnext_plus>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qreduce")
    def normalize(self, /, context=None):
        "Normalize the number by stripping the rightmost trailing zeros and converting\nany result equal to Decimal('0') to Decimal('0e0')."
@end*/
static PyObject *dec_mpd_qreduce_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qreduce>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qlogb")
    def logb(self, /, context=None):
        "For a non-zero number, return the adjusted exponent of the operand as a\nDecimal instance."
@end*/
static PyObject *dec_mpd_qlogb_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qlogb>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qinvert")
    def logical_invert(self, /, context=None):
        "Return the digit-wise inversion of the (logical) operand."
@end*/
static PyObject *dec_mpd_qinvert_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qinvert>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcompare")
    def compare(self, /, other, context=None):
        "Compare self to other.  Return a decimal value:\n\n    a or b is a NaN ==> Decimal('NaN')\n    a < b           ==> Decimal('-1')\n    a == b          ==> Decimal('0')\n    a > b           ==> Decimal('1')"
@end*/
static PyObject *dec_mpd_qcompare_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qcompare>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcompare_signal")
    def compare_signal(self, /, other, context=None):
        "Identical to compare, except that all NaNs signal."
@end*/
static PyObject *dec_mpd_qcompare_signal_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qcompare_signal>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmax")
    def max(self, /, other, context=None):
        "Maximum of self and other.  If one operand is a quiet NaN and the other is\nnumeric, the numeric operand is returned."
@end*/
static PyObject *dec_mpd_qmax_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmax>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmax_mag")
    def max_mag(self, /, other, context=None):
        "Similar to the max() method, but the comparison is done using the absolute\nvalues of the operands."
@end*/
static PyObject *dec_mpd_qmax_mag_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmax_mag>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmin")
    def min(self, /, other, context=None):
        "Minimum of self and other. If one operand is a quiet NaN and the other is\nnumeric, the numeric operand is returned."
@end*/
static PyObject *dec_mpd_qmin_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmin>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmin_mag")
    def min_mag(self, /, other, context=None):
        "Similar to the min() method, but the comparison is done using the absolute\nvalues of the operands."
@end*/
static PyObject *dec_mpd_qmin_mag_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmin_mag>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qnext_toward")
    def next_toward(self, /, other, context=None):
        "If the two operands are unequal, return the number closest to the first\noperand in the direction of the second operand.  If both operands are\nnumerically equal, return a copy of the first operand with the sign set\nto be the same as the sign of the second operand."
@end*/
static PyObject *dec_mpd_qnext_toward_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qnext_toward>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qand")
    def logical_and(self, /, other, context=None):
        "Return the digit-wise 'and' of the two (logical) operands."
@end*/
static PyObject *dec_mpd_qand_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qand>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qor")
    def logical_or(self, /, other, context=None):
        "Return the digit-wise 'or' of the two (logical) operands."
@end*/
static PyObject *dec_mpd_qor_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qor>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qxor")
    def logical_xor(self, /, other, context=None):
        "Return the digit-wise 'exclusive or' of the two (logical) operands."
@end*/
static PyObject *dec_mpd_qxor_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qxor>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qrotate")
    def rotate(self, /, other, context=None):
        "Return the result of rotating the digits of the first operand by an amount\nspecified by the second operand."
@end*/
static PyObject *dec_mpd_qrotate_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qrotate>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qscaleb")
    def scaleb(self, /, other, context=None):
        "Return the first operand with the exponent adjusted the second."
@end*/
static PyObject *dec_mpd_qscaleb_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qscaleb>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qshift")
    def shift(self, /, other, context=None):
        "Return the result of shifting the digits of the first operand by an amount\nspecified by the second operand."
@end*/
static PyObject *dec_mpd_qshift_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qshift>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isnormal")
    def is_normal(self, /, context=None):
        "Return True if the argument is a normal finite non-zero number with an\nadjusted exponent greater than or equal to Emin. Return False if the\nargument is zero, subnormal, infinite or a NaN."
@end*/
static PyObject *dec_mpd_isnormal_impl(PyObject *self, PyObject *context) noexcept {
    return dec_predicate_ctx<mpd_isnormal>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_issubnormal")
    def is_subnormal(self, /, context=None):
        "Return True if the argument is subnormal, and False otherwise. A number is\nsubnormal if it is non-zero, finite, and has an adjusted exponent less\nthan Emin."
@end*/
static PyObject *dec_mpd_issubnormal_impl(PyObject *self, PyObject *context) noexcept {
    return dec_predicate_ctx<mpd_issubnormal>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_compare_total")
    def compare_total(self, /, other, context=None):
        "Compare two operands using their abstract representation rather than their\nnumerical value."
@end*/
static PyObject *dec_mpd_compare_total_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary_nostatus<mpd_compare_total>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_compare_total_mag")
    def compare_total_mag(self, /, other, context=None):
        "Compare two operands using their abstract representation rather than their\nvalue as in compare_total(), but ignoring the sign of each operand."
@end*/
static PyObject *dec_mpd_compare_total_mag_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary_nostatus<mpd_compare_total_mag>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_iscanonical")
    def is_canonical(self, /):
        "Return True if the argument is canonical and False otherwise."
@end*/
static PyObject *dec_mpd_iscanonical_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_iscanonical(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isfinite")
    def is_finite(self, /):
        "Return True if the argument is a finite number, and False if the argument\nis infinite or a NaN."
@end*/
static PyObject *dec_mpd_isfinite_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isfinite(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isinfinite")
    def is_infinite(self, /):
        "Return True if the argument is either positive or negative infinity and\nFalse otherwise."
@end*/
static PyObject *dec_mpd_isinfinite_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isinfinite(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isnan")
    def is_nan(self, /):
        "Return True if the argument is a (quiet or signaling) NaN and False otherwise."
@end*/
static PyObject *dec_mpd_isnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isnan(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isqnan")
    def is_qnan(self, /):
        "Return True if the argument is a quiet NaN, and False otherwise."
@end*/
static PyObject *dec_mpd_isqnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isqnan(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_issnan")
    def is_snan(self, /):
        "Return True if the argument is a signaling NaN and False otherwise."
@end*/
static PyObject *dec_mpd_issnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_issnan(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_issigned")
    def is_signed(self, /):
        "Return True if the argument has a negative sign and False otherwise."
@end*/
static PyObject *dec_mpd_issigned_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_issigned(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_iszero")
    def is_zero(self, /):
        "Return True if the argument is a (positive or negative) zero and False\notherwise."
@end*/
static PyObject *dec_mpd_iszero_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_iszero(MPD(self)));
}

// ---- construction -------------------------------------------------------------------------

/*@signet
class Decimal:
    def __new__(type, value: object(c_default="NULL") = "0", context=None): ...
@end*/
static PyObject *dec_new_impl(PyTypeObject *type, PyObject *value, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(type);
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
    if (!ctx) return nullptr;
    return PyDecType_FromObjectExact(st, type, value, ctx.get(), ts);
}

// Calls of the exact type with one or two positional arguments skip the generic type call
// (argument tuple, tp_new, tp_init); everything else takes it and the generated parser.
PyObject *dec_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && (nargs == 1 || nargs == 2))
        return dec_new_impl(reinterpret_cast<PyTypeObject *>(type), args[0],
                            nargs == 2 ? args[1] : Py_None);
    return _PyObject_MakeTpCall(PyThreadState_Get(), type, args, nargs, kwnames);
}

/*@signet
class Decimal:
    @classmethod
    def from_float(type, f, /):
        """Class method that converts a float to a decimal number, exactly.
Since 0.1 is not exactly representable in binary floating point,
Decimal.from_float(0.1) is not the same as Decimal('0.1')."""
@end*/
static PyObject *dec_from_float_impl(PyTypeObject *type, PyObject *f) noexcept {
    decimal_state *st = get_module_state_by_def(type);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_FromFloatExact(st, st->PyDec_Type, f,
                                                               context.get()));
    if (!result || type == st->PyDec_Type) return result.release();
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), result.get());
}

PyDoc_STRVAR(dec_doc, "Decimal(value=\"0\", context=None)\n--\n\n"
                      "Construct a new Decimal object. 'value' can be an integer, string, tuple,\n"
                      "or another Decimal object. If no value is given, return Decimal('0'). The\n"
                      "context does not affect the conversion and is only passed to determine if\n"
                      "the InvalidOperation trap is active.\n\n");

static PyGetSetDef dec_getset[] = {{"real", dec_real, nullptr, nullptr, nullptr},
                                   {"imag", dec_imag, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

// In the documented order.
static PyMethodDef dec_methods[] = {
    dec_mpd_qexp_METHODDEF
    dec_mpd_qln_METHODDEF
    dec_mpd_qlog10_METHODDEF
    dec_mpd_qnext_minus_METHODDEF
    dec_mpd_qnext_plus_METHODDEF
    dec_mpd_qreduce_METHODDEF
    PyDec_ToIntegral_METHODDEF
    PyDec_ToIntegralExact_METHODDEF
    PyDec_ToIntegralValue_METHODDEF
    dec_mpd_qsqrt_METHODDEF
    dec_mpd_qcompare_METHODDEF
    dec_mpd_qcompare_signal_METHODDEF
    dec_mpd_qmax_METHODDEF
    dec_mpd_qmax_mag_METHODDEF
    dec_mpd_qmin_METHODDEF
    dec_mpd_qmin_mag_METHODDEF
    dec_mpd_qnext_toward_METHODDEF
    dec_mpd_qquantize_METHODDEF
    dec_mpd_qrem_near_METHODDEF
    dec_mpd_qfma_METHODDEF
    dec_mpd_iscanonical_METHODDEF
    dec_mpd_isfinite_METHODDEF
    dec_mpd_isinfinite_METHODDEF
    dec_mpd_isnan_METHODDEF
    dec_mpd_isqnan_METHODDEF
    dec_mpd_issnan_METHODDEF
    dec_mpd_issigned_METHODDEF
    dec_mpd_iszero_METHODDEF
    dec_mpd_isnormal_METHODDEF
    dec_mpd_issubnormal_METHODDEF
    dec_mpd_adjexp_METHODDEF
    dec_canonical_METHODDEF
    dec_conjugate_METHODDEF
    dec_radix_METHODDEF
    dec_mpd_qcopy_abs_METHODDEF
    dec_mpd_qcopy_negate_METHODDEF
    dec_mpd_qlogb_METHODDEF
    dec_mpd_qinvert_METHODDEF
    dec_mpd_class_METHODDEF
    dec_mpd_to_eng_METHODDEF
    dec_mpd_compare_total_METHODDEF
    dec_mpd_compare_total_mag_METHODDEF
    dec_mpd_qcopy_sign_METHODDEF
    dec_mpd_same_quantum_METHODDEF
    dec_mpd_qand_METHODDEF
    dec_mpd_qor_METHODDEF
    dec_mpd_qxor_METHODDEF
    dec_mpd_qrotate_METHODDEF
    dec_mpd_qscaleb_METHODDEF
    dec_mpd_qshift_METHODDEF
    dec_from_float_METHODDEF
    PyDec_AsTuple_METHODDEF
    dec_as_integer_ratio_METHODDEF
    dec_copy_METHODDEF
    dec_deepcopy_METHODDEF
    dec_format_METHODDEF
    dec_reduce_METHODDEF
    PyDec_Round_METHODDEF
    dec_ceil_METHODDEF
    dec_floor_METHODDEF
    dec_trunc_METHODDEF
    dec_complex_METHODDEF
    dec_sizeof_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot dec_slots[] = {
    {Py_tp_dealloc, (void *)dec_dealloc},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)dec_traverse},
    {Py_tp_repr, (void *)dec_repr},
    {Py_tp_hash, (void *)dec_hash},
    {Py_tp_str, (void *)dec_str},
    {Py_tp_doc, (void *)dec_doc},
    {Py_tp_richcompare, (void *)dec_richcompare},
    {Py_tp_methods, dec_methods},
    {Py_tp_getset, dec_getset},
    {Py_tp_new, (void *)dec_new},
    {Py_nb_add, (void *)nm_binary<mpd_qadd>},
    {Py_nb_subtract, (void *)nm_binary<mpd_qsub>},
    {Py_nb_multiply, (void *)nm_binary<mpd_qmul>},
    {Py_nb_remainder, (void *)nm_binary<mpd_qrem>},
    {Py_nb_divmod, (void *)nm_mpd_qdivmod},
    {Py_nb_power, (void *)nm_mpd_qpow},
    {Py_nb_negative, (void *)nm_unary<mpd_qminus>},
    {Py_nb_positive, (void *)nm_unary<mpd_qplus>},
    {Py_nb_absolute, (void *)nm_unary<mpd_qabs>},
    {Py_nb_bool, (void *)nm_nonzero},
    {Py_nb_int, (void *)nm_dec_as_long},
    {Py_nb_float, (void *)PyDec_AsFloat},
    {Py_nb_floor_divide, (void *)nm_binary<mpd_qdivint>},
    {Py_nb_true_divide, (void *)nm_binary<mpd_qdiv>},
    {0, nullptr}};

PyType_Spec dec_spec = {
    .name = "decimal.Decimal",
    .basicsize = sizeof(PyDecObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = dec_slots,
};
