// _decimal: the Decimal type: allocation and release, the number slots, the methods and the
// constructor.  Conversions, comparison and text live beside it (convert.cpp, compare.cpp,
// format.cpp).
#include "alloc.h"

#include "pycore_call.h" // _PyObject_MakeTpCall (the constructor's general path)
#include "pycore_long.h" // _PyLong_GCD

#include <cstring>

/*@signet
module _decimal
prefix dec_
@end*/

// ---- allocation ---------------------------------------------------------------------------

void dec_free_list_clear(decimal_state *st) noexcept {
    while (st->free_count > 0) {
        DecimalObject *dec = st->free_list[--st->free_count];
        free_list_poison(dec, false);
        PyObject_GC_Del(dec);
    }
}

// Frees a record that the free list does not keep: a subclass instance (its type has no module
// of its own), one of a module already cleared (decimal_type null), or one past the list's
// length.  Out of line, so that the common release below saves no registers.
[[gnu::noinline]] static void decimal_free_record(PyObject *self, PyTypeObject *type) noexcept {
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    Py_DECREF(type);
}

// Untracks, frees a dynamic coefficient and then keeps an exact Decimal on its module's free
// list, or frees it.
static void decimal_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (_PyObject_GC_IS_TRACKED(self))
        gc_untrack(self);
    if (mpd_isdynamic_data(MPD(self)))
        mpd_del(MPD(self)); // the record itself is static
    if constexpr (DEC_FREE_LIST_SIZE > 0) {
        decimal_state *st = dec_own_type_state(type);
        if (st && st->decimal_type == type && st->free_count < DEC_FREE_LIST_SIZE) {
            auto *dec = DEC_OBJ(self);
            st->free_list[st->free_count++] = dec;
            free_list_poison(dec, true);
            Py_DECREF(type); // the module's type, kept alive by the module: never the last
            return;
        }
    }
    decimal_free_record(self, type);
}

static int decimal_traverse_record(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

// ---- number protocol ----------------------------------------------------------------------

// divmod and power, shared by the slots and the Context methods.
PyObject *dec_divmod(decimal_state *st, PyObject *a, PyObject *b, PyObject *context) noexcept {
    ext::Ref q = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!q)
        return nullptr;
    ext::Ref r = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!r)
        return nullptr;
    uint32_t status = 0;
    mpd_qdivmod(MPD(q.get()), MPD(r.get()), MPD(a), MPD(b), CTX(context), &status);
    if (dec_addstatus(context, status))
        return nullptr;
    return PyTuple_Pack(2, q.get(), r.get());
}

PyObject *dec_power(decimal_state *st, PyObject *a, PyObject *b, PyObject *mod,
                    PyObject *context) noexcept {
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    if (mod)
        mpd_qpowmod(MPD(result.get()), MPD(a), MPD(b), MPD(mod), CTX(context), &status);
    else
        mpd_qpow(MPD(result.get()), MPD(a), MPD(b), CTX(context), &status);
    return dec_finish(result, context, status);
}

// The context is held for the whole call: the result's allocation may run a collection whose
// finalizers install another context.
// The operands are the caller's for the whole call: only a converted int is held here.
template <auto Op> static PyObject *nm_binary(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = dec_binary_state(v, w);
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref a, b; // converted operands
    PyObject *x = dec_operand(st, false, a, v, context.get());
    if (!x)
        return a.release();
    PyObject *y = dec_operand(st, false, b, w, context.get());
    if (!y)
        return b.release();
    ext::Ref result = ext::Ref::steal(dec_alloc(st));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(x), MPD(y), CTX(context.get()), &status);
    return dec_finish(result, context.get(), status);
}

// divmod(): quotient and remainder from one engine call.
static PyObject *nm_divmod(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = dec_binary_state(v, w);
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, false, a, v, context.get()))
        return a.release();
    if (!dec_convert_op(st, false, b, w, context.get()))
        return b.release();
    return dec_divmod(st, a.get(), b.get(), context.get());
}

// Power with an optional modulus; the state comes from the first operand of ours.
static PyObject *nm_power(PyObject *base, PyObject *exp, PyObject *mod) noexcept {
    decimal_state *st = dec_ternary_state(base, exp, mod);
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref a, b, c;
    if (!dec_convert_op(st, false, a, base, context.get()))
        return a.release();
    if (!dec_convert_op(st, false, b, exp, context.get()))
        return b.release();
    if (mod != Py_None && !dec_convert_op(st, false, c, mod, context.get()))
        return c.release();
    return dec_power(st, a.get(), b.get(), c.get(), context.get());
}

template <auto Op> static PyObject *nm_unary(PyObject *v) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(v));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(v), CTX(context.get()), &status);
    return dec_finish(result, context.get(), status);
}

static int nm_nonzero(PyObject *v) noexcept { return !mpd_iszero(MPD(v)); }

#include "signet/decimal.h"

// ---- operation methods --------------------------------------------------------------------

// Each method shape is written once; the members differ only in the engine operation.
// The chosen context is held for the call (see nm_binary).

using PredicateOp = int (*)(const mpd_t *);
using PredicateCtxOp = int (*)(const mpd_t *, const mpd_context_t *);
using TotalOp = int (*)(mpd_t *, const mpd_t *, const mpd_t *);

template <auto Op> static PyObject *dec_unary(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), CTX(ctx.get()), &status);
    return dec_finish(result, ctx.get(), status);
}

template <auto Op>
static PyObject *dec_binary(PyObject *self, PyObject *other, PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    ext::Ref a, b; // converted operands
    PyObject *x = dec_operand(st, true, a, self, ctx.get());
    PyObject *y = x ? dec_operand(st, true, b, other, ctx.get()) : nullptr;
    if (!y)
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(x), MPD(y), CTX(ctx.get()), &status);
    return dec_finish(result, ctx.get(), status);
}

template <TotalOp Op>
static PyObject *dec_binary_nostatus(PyObject *self, PyObject *other, PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, self, ctx.get()) ||
        !dec_convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    Op(MPD(result.get()), MPD(a.get()), MPD(b.get()));
    return result.release();
}

template <PredicateCtxOp Op>
static PyObject *dec_predicate_ctx(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    return PyBool_FromLong(Op(MPD(self), CTX(ctx.get())));
}

/*@signet
class Decimal(name="decimal.Decimal", c_prefix="decimal"):
    def fma(self, /, other, third, context=None):
        """Fused multiply-add.  Return self*other+third with no rounding of the
intermediate product self*other."""
@end*/
static PyObject *dec_decimal_fma_impl(PyObject *self, PyObject *other, PyObject *third,
                                      PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    ext::Ref a, b, c;
    if (!dec_convert_op(st, true, a, self, ctx.get()) ||
        !dec_convert_op(st, true, b, other, ctx.get()) ||
        !dec_convert_op(st, true, c, third, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    mpd_qfma(MPD(result.get()), MPD(a.get()), MPD(b.get()), MPD(c.get()), CTX(ctx.get()), &status);
    return dec_finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    def quantize(self, /, exp, rounding=None, context=None):
        """Return a value equal to the first operand after rounding and having the
exponent of the second operand."""
@end*/
static PyObject *dec_decimal_quantize_impl(PyObject *self, PyObject *exp, PyObject *rounding,
                                           PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    // A rounding argument computes under a copy: the chosen context itself never changes.
    mpd_context_t workctx;
    const mpd_context_t *use = CTX(ctx.get());
    if (rounding != Py_None) {
        int round = dec_getround(st, rounding);
        if (round < 0)
            return nullptr;
        workctx = *use;
        if (!mpd_qsetround(&workctx, round))
            return dec_runtime_error_ptr("internal error in dec_mpd_qquantize");
        use = &workctx;
    }
    ext::Ref a, b; // converted operands
    PyObject *x = dec_operand(st, true, a, self, ctx.get());
    PyObject *y = x ? dec_operand(st, true, b, exp, ctx.get()) : nullptr;
    if (!y)
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    mpd_qquantize(MPD(result.get()), MPD(x), MPD(y), use, &status);
    return dec_finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    def copy_sign(self, /, other, context=None):
        """Return a copy of the first operand with the sign set to be the same as the
sign of the second operand."""
@end*/
static PyObject *dec_decimal_copy_sign_impl(PyObject *self, PyObject *other,
                                            PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, self, ctx.get()) ||
        !dec_convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    mpd_qcopy_sign(MPD(result.get()), MPD(a.get()), MPD(b.get()), &status);
    return dec_finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    def same_quantum(self, /, other, context=None):
        "Test whether self and other have the same exponent or whether both are NaN."
@end*/
static PyObject *dec_decimal_same_quantum_impl(PyObject *self, PyObject *other,
                                               PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, self, ctx.get()) ||
        !dec_convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    return PyBool_FromLong(mpd_same_quantum(MPD(a.get()), MPD(b.get())));
}

/*@signet
class Decimal:
    def number_class(self, /, context=None):
        "Return a string describing the class of the operand."
@end*/
static PyObject *dec_decimal_number_class_impl(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    return PyUnicode_FromString(mpd_class(MPD(self), CTX(ctx.get())));
}

/*@signet
class Decimal:
    def to_eng_string(self, /, context=None):
        """Convert to an engineering-type string.  Engineering notation has an exponent
that is a multiple of 3, so there are up to 3 digits left of the decimal place."""
@end*/
static PyObject *dec_decimal_to_eng_string_impl(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    return dec_as_text(self, CTX_OBJ(ctx.get())->capitals, true);
}

template <int (*Op)(mpd_t *, const mpd_t *, uint32_t *)>
static PyObject *dec_copy_op(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), &status);
    if (status & MPD_Malloc_error)
        return PyErr_NoMemory(); // no context is touched
    return result.release();
}

/*@signet
class Decimal:
    def copy_abs(self, /):
        """Return the absolute value of the argument.  This operation is unaffected by
context and is quiet: no flags are changed and no rounding is performed."""
@end*/
static PyObject *dec_decimal_copy_abs_impl(PyObject *self) noexcept {
    return dec_copy_op<mpd_qcopy_abs>(self);
}

/*@signet
class Decimal:
    def copy_negate(self, /):
        """Return the negation of the argument.  This operation is unaffected by context
and is quiet: no flags are changed and no rounding is performed."""
@end*/
static PyObject *dec_decimal_copy_negate_impl(PyObject *self) noexcept {
    return dec_copy_op<mpd_qcopy_negate>(self);
}

/*@signet
class Decimal:
    def adjusted(self, /):
        "Return the adjusted exponent of the number.  Defined as exp + digits - 1."
@end*/
static PyObject *dec_decimal_adjusted_impl(PyObject *self) noexcept {
    if (mpd_isspecial(MPD(self)))
        return PyLong_FromLong(0);
    return PyLong_FromSsize_t(mpd_adjexp(MPD(self)));
}

/*@signet
class Decimal:
    def canonical(self, /):
        """Return the canonical encoding of the argument.  Currently, the encoding
of a Decimal instance is always canonical, so this operation returns its
argument unchanged."""
@end*/
static PyObject *dec_decimal_canonical_impl(PyObject *self) noexcept { return Py_NewRef(self); }

/*@signet
class Decimal:
    def conjugate(self, /):
        "Return self."
@end*/
static PyObject *dec_decimal_conjugate_impl(PyObject *self) noexcept { return Py_NewRef(self); }

PyObject *dec_new_ten(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    PyObject *result = dec_type_new(st, st->decimal_type);
    if (result)
        dec_settriple(result, MPD_POS, 10, 0);
    return result;
}

/*@signet
class Decimal:
    def radix(self, /):
        """Return Decimal(10), the radix (base) in which the Decimal class does
all its arithmetic. Included for compatibility with the specification."""
@end*/
static PyObject *dec_decimal_radix_impl(PyObject *self) noexcept { return dec_new_ten(self); }

/*@signet
class Decimal:
    def __format__(self, fmtarg, override: object(c_default="NULL") = None, /): ...
@end*/
static PyObject *dec_decimal___format___impl(PyObject *self, PyObject *fmtarg,
                                             PyObject *override) noexcept {
    return dec_format_spec(self, fmtarg, override);
}

// ---- conversions from Decimal -------------------------------------------------------------

// int(), math.trunc/floor/ceil and round(): the current context with a chosen rounding.
static PyObject *dec_to_int(PyObject *self, int round) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    return dec_as_long(st, self, context.get(), round);
}

static PyObject *nm_int(PyObject *self) noexcept { return dec_to_int(self, MPD_ROUND_DOWN); }

/*@signet
class Decimal:
    def __trunc__(self, /): ...
@end*/
static PyObject *dec_decimal___trunc___impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_DOWN);
}

/*@signet
class Decimal:
    def __floor__(self, /): ...
@end*/
static PyObject *dec_decimal___floor___impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_FLOOR);
}

/*@signet
class Decimal:
    def __ceil__(self, /): ...
@end*/
static PyObject *dec_decimal___ceil___impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_CEILING);
}

/*@signet
class Decimal:
    def __round__(self, x: object(c_default="NULL") = None, /): ...
@end*/
static PyObject *dec_decimal___round___impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    if (!x)
        return dec_as_long(st, self, context.get(), MPD_ROUND_HALF_EVEN);
    if (!PyLong_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "optional arg must be an integer");
        return nullptr;
    }
    // 64-bit exponents here: ndigits is read as mpd_ssize_t (OverflowError beyond).
    Py_ssize_t y = PyLong_AsSsize_t(x);
    if (y == -1 && PyErr_Occurred())
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    mpd_uint_t one = 1;
    mpd_t q = {
        MPD_STATIC | MPD_CONST_DATA, y == PY_SSIZE_T_MIN ? PY_SSIZE_T_MAX : -y, 1, 1, 1, &one};
    uint32_t status = 0;
    mpd_qquantize(MPD(result.get()), MPD(self), &q, CTX(context.get()), &status);
    return dec_finish(result, context.get(), status);
}

template <void (*Op)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *)>
static PyObject *dec_to_integral(PyObject *self, PyObject *rounding, PyObject *context,
                                 const char *err) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    mpd_context_t workctx = *CTX(ctx.get());
    if (rounding != Py_None) {
        int round = dec_getround(st, rounding);
        if (round < 0)
            return nullptr;
        if (!mpd_qsetround(&workctx, round))
            return dec_runtime_error_ptr(err);
    }
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), &workctx, &status);
    return dec_finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    def to_integral_value(self, /, rounding=None, context=None):
        """Round to the nearest integer without signaling Inexact or Rounded.  The
rounding mode is determined by the rounding parameter if given, else by
the given context. If neither parameter is given, then the rounding mode
of the current default context is used."""
@end*/
static PyObject *dec_decimal_to_integral_value_impl(PyObject *self, PyObject *rounding,
                                                    PyObject *context) noexcept {
    return dec_to_integral<mpd_qround_to_int>(self, rounding, context,
                                              "internal error in PyDec_ToIntegralValue");
}

/*@signet
class Decimal:
    def to_integral(self, /, rounding=None, context=None):
        """Identical to the to_integral_value() method.  The to_integral() name has been
kept for compatibility with older versions."""
@end*/
static PyObject *dec_decimal_to_integral_impl(PyObject *self, PyObject *rounding,
                                              PyObject *context) noexcept {
    return dec_decimal_to_integral_value_impl(self, rounding, context);
}

/*@signet
class Decimal:
    def to_integral_exact(self, /, rounding=None, context=None):
        """Round to the nearest integer, signaling Inexact or Rounded as appropriate if
rounding occurs.  The rounding mode is determined by the rounding parameter
if given, else by the given context. If neither parameter is given, then the
rounding mode of the current default context is used."""
@end*/
static PyObject *dec_decimal_to_integral_exact_impl(PyObject *self, PyObject *rounding,
                                                    PyObject *context) noexcept {
    return dec_to_integral<mpd_qround_to_intx>(self, rounding, context,
                                               "internal error in PyDec_ToIntegralExact");
}

/*@signet
class Decimal:
    def as_tuple(self, /):
        "Return a tuple representation of the number."
@end*/
static PyObject *dec_decimal_as_tuple_impl(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    MpdHolder x(mpd_qncopy(MPD(self)));
    if (!x)
        return PyErr_NoMemory();
    long sign = mpd_sign(x.get());
    ext::Ref expt, coeff;
    if (mpd_isinfinite(x.get())) {
        expt = ext::Ref::steal(PyUnicode_FromString("F"));
        if (!expt)
            return nullptr;
        coeff = ext::Ref::steal(Py_BuildValue("(i)", 0));
        if (!coeff)
            return nullptr;
    } else {
        if (mpd_isnan(x.get()))
            expt = ext::Ref::steal(PyUnicode_FromString(mpd_isqnan(x.get()) ? "n" : "N"));
        else
            expt = ext::Ref::steal(PyLong_FromSsize_t(x.get()->exp));
        if (!expt)
            return nullptr;
        if (x.get()->len > 0) {
            // The plain digit string of the coefficient alone.
            x.get()->exp = 0;
            mpd_clear_flags(x.get());
            char *s = mpd_to_sci(x.get(), 1);
            if (!s)
                return PyErr_NoMemory();
            size_t n = std::strlen(s);
            coeff = ext::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
            for (size_t i = 0; coeff && i < n; i++) {
                PyObject *digit = PyLong_FromLong(s[i] - '0');
                if (!digit)
                    coeff.reset();
                else
                    PyTuple_SET_ITEM(coeff.get(), static_cast<Py_ssize_t>(i), digit);
            }
            mpd_free(s);
            if (!coeff)
                return nullptr;
        } else {
            coeff = ext::Ref::steal(PyTuple_New(0));
            if (!coeff)
                return nullptr;
        }
    }
    return PyObject_CallFunction(st->decimal_tuple, "lOO", sign, coeff.get(), expt.get());
}

/*@signet
class Decimal:
    def as_integer_ratio(self, /):
        """Decimal.as_integer_ratio() -> (int, int)

Return a pair of integers, whose ratio is exactly equal to the original
Decimal and with a positive denominator. The ratio is in lowest terms.
Raise OverflowError on infinities and a ValueError on NaNs."""
@end*/
static PyObject *dec_decimal_as_integer_ratio_impl(PyObject *self) noexcept {
    if (mpd_isspecial(MPD(self))) {
        if (mpd_isnan(MPD(self)))
            PyErr_SetString(PyExc_ValueError, "cannot convert NaN to integer ratio");
        else
            PyErr_SetString(PyExc_OverflowError, "cannot convert Infinity to integer ratio");
        return nullptr;
    }
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref tmp = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!tmp)
        return nullptr;
    uint32_t status = 0;
    if (!mpd_qcopy(MPD(tmp.get()), MPD(self), &status))
        return PyErr_NoMemory();
    mpd_ssize_t exp = mpd_iszero(MPD(tmp.get())) ? 0 : MPD(tmp.get())->exp;
    MPD(tmp.get())->exp = 0;
    ext::Ref n = ext::Ref::steal(dec_as_long(st, tmp.get(), context.get(), MPD_ROUND_FLOOR));
    if (!n)
        return nullptr;
    ext::Ref ten = ext::Ref::steal(PyLong_FromLong(10));
    if (!ten)
        return nullptr;
    ext::Ref e = ext::Ref::steal(PyLong_FromSsize_t(exp < 0 ? -exp : exp));
    if (!e)
        return nullptr;
    ext::Ref t = ext::Ref::steal(st->long_power(ten.get(), e.get(), Py_None));
    if (!t)
        return nullptr;
    ext::Ref num, den;
    if (exp >= 0) {
        num = ext::Ref::steal(st->long_multiply(n.get(), t.get()));
        den = ext::Ref::steal(PyLong_FromLong(1));
    } else {
        ext::Ref g = ext::Ref::steal(_PyLong_GCD(n.get(), t.get()));
        if (!g)
            return nullptr;
        num = ext::Ref::steal(st->long_floor_divide(n.get(), g.get()));
        if (!num)
            return nullptr;
        den = ext::Ref::steal(st->long_floor_divide(t.get(), g.get()));
    }
    if (!num || !den)
        return nullptr;
    return PyTuple_Pack(2, num.get(), den.get());
}

/*@signet
class Decimal:
    def __complex__(self, /): ...
@end*/
static PyObject *dec_decimal___complex___impl(PyObject *self) noexcept {
    ext::Ref f = ext::Ref::steal(dec_as_float(self));
    if (!f)
        return nullptr;
    double x = PyFloat_AsDouble(f.get());
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    return PyComplex_FromDoubles(x, 0);
}

/*@signet
class Decimal:
    def __sizeof__(self, /): ...
@end*/
static PyObject *dec_decimal___sizeof___impl(PyObject *self) noexcept {
    size_t res = static_cast<size_t>(Py_TYPE(self)->tp_basicsize);
    if (mpd_isdynamic_data(MPD(self)))
        res += static_cast<size_t>(MPD(self)->alloc) * sizeof(mpd_uint_t);
    return PyLong_FromSize_t(res);
}

/*@signet
class Decimal:
    def __reduce__(self, /): ...
@end*/
static PyObject *dec_decimal___reduce___impl(PyObject *self) noexcept {
    ext::Ref s = ext::Ref::steal(dec_str(self));
    if (!s)
        return nullptr;
    return Py_BuildValue("O(O)", Py_TYPE(self), s.get());
}

/*@signet
class Decimal:
    def __copy__(self, /): ...
@end*/
static PyObject *dec_decimal___copy___impl(PyObject *self) noexcept { return Py_NewRef(self); }

/*@signet
class Decimal:
    def __deepcopy__(self, memo, /): ...
@end*/
static PyObject *dec_decimal___deepcopy___impl(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(self);
}

static PyObject *dec_real(PyObject *self, void *) noexcept { return Py_NewRef(self); }

static PyObject *dec_imag(PyObject *self, void *) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    PyObject *result = dec_type_new(st, st->decimal_type);
    if (result)
        dec_settriple(result, MPD_POS, 0, 0);
    return result;
}

/*@signet
class Decimal:
    def exp(self, /, context=None):
        """Return the value of the (natural) exponential function e**x at the given
number.  The function always uses the ROUND_HALF_EVEN mode and the result
is correctly rounded."""
@end*/
static PyObject *dec_decimal_exp_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qexp>(self, context);
}

/*@signet
class Decimal:
    def ln(self, /, context=None):
        """Return the natural (base e) logarithm of the operand. The function always
uses the ROUND_HALF_EVEN mode and the result is correctly rounded."""
@end*/
static PyObject *dec_decimal_ln_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qln>(self, context);
}

/*@signet
class Decimal:
    def log10(self, /, context=None):
        """Return the base ten logarithm of the operand. The function always uses the
ROUND_HALF_EVEN mode and the result is correctly rounded."""
@end*/
static PyObject *dec_decimal_log10_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qlog10>(self, context);
}

/*@signet
class Decimal:
    def sqrt(self, /, context=None):
        """Return the square root of the argument to full precision. The result is
correctly rounded using the ROUND_HALF_EVEN rounding mode."""
@end*/
static PyObject *dec_decimal_sqrt_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qsqrt>(self, context);
}

/*@signet
class Decimal:
    def remainder_near(self, /, other, context=None):
        """Return the remainder from dividing self by other.  This differs from
self % other in that the sign of the remainder is chosen so as to minimize
its absolute value."""
@end*/
static PyObject *dec_decimal_remainder_near_impl(PyObject *self, PyObject *other,
                                                 PyObject *context) noexcept {
    return dec_binary<mpd_qrem_near>(self, other, context);
}

/*@signet
class Decimal:
    def next_minus(self, /, context=None):
        """Return the largest number representable in the given context (or in the
current default context if no context is given) that is smaller than the given operand."""
@end*/
static PyObject *dec_decimal_next_minus_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qnext_minus>(self, context);
}

/*@signet
class Decimal:
    def next_plus(self, /, context=None):
        """Return the smallest number representable in the given context (or in the
current default context if no context is given) that is larger than the given operand."""
@end*/
static PyObject *dec_decimal_next_plus_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qnext_plus>(self, context);
}

/*@signet
class Decimal:
    def normalize(self, /, context=None):
        """Normalize the number by stripping the rightmost trailing zeros and converting
any result equal to Decimal('0') to Decimal('0e0')."""
@end*/
static PyObject *dec_decimal_normalize_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qreduce>(self, context);
}

/*@signet
class Decimal:
    def logb(self, /, context=None):
        "For a non-zero number, return the adjusted exponent of the operand as a\nDecimal instance."
@end*/
static PyObject *dec_decimal_logb_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qlogb>(self, context);
}

/*@signet
class Decimal:
    def logical_invert(self, /, context=None):
        "Return the digit-wise inversion of the (logical) operand."
@end*/
static PyObject *dec_decimal_logical_invert_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qinvert>(self, context);
}

/*@signet
class Decimal:
    def compare(self, /, other, context=None):
        """Compare self to other.  Return a decimal value:

    a or b is a NaN ==> Decimal('NaN')
    a < b           ==> Decimal('-1')
    a == b          ==> Decimal('0')
    a > b           ==> Decimal('1')"""
@end*/
static PyObject *dec_decimal_compare_impl(PyObject *self, PyObject *other,
                                          PyObject *context) noexcept {
    return dec_binary<mpd_qcompare>(self, other, context);
}

/*@signet
class Decimal:
    def compare_signal(self, /, other, context=None):
        "Identical to compare, except that all NaNs signal."
@end*/
static PyObject *dec_decimal_compare_signal_impl(PyObject *self, PyObject *other,
                                                 PyObject *context) noexcept {
    return dec_binary<mpd_qcompare_signal>(self, other, context);
}

/*@signet
class Decimal:
    def max(self, /, other, context=None):
        """Maximum of self and other.  If one operand is a quiet NaN and the other is
numeric, the numeric operand is returned."""
@end*/
static PyObject *dec_decimal_max_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmax>(self, other, context);
}

/*@signet
class Decimal:
    def max_mag(self, /, other, context=None):
        """Similar to the max() method, but the comparison is done using the absolute
values of the operands."""
@end*/
static PyObject *dec_decimal_max_mag_impl(PyObject *self, PyObject *other,
                                          PyObject *context) noexcept {
    return dec_binary<mpd_qmax_mag>(self, other, context);
}

/*@signet
class Decimal:
    def min(self, /, other, context=None):
        """Minimum of self and other. If one operand is a quiet NaN and the other is
numeric, the numeric operand is returned."""
@end*/
static PyObject *dec_decimal_min_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmin>(self, other, context);
}

/*@signet
class Decimal:
    def min_mag(self, /, other, context=None):
        """Similar to the min() method, but the comparison is done using the absolute
values of the operands."""
@end*/
static PyObject *dec_decimal_min_mag_impl(PyObject *self, PyObject *other,
                                          PyObject *context) noexcept {
    return dec_binary<mpd_qmin_mag>(self, other, context);
}

/*@signet
class Decimal:
    def next_toward(self, /, other, context=None):
        """If the two operands are unequal, return the number closest to the first
operand in the direction of the second operand.  If both operands are
numerically equal, return a copy of the first operand with the sign set
to be the same as the sign of the second operand."""
@end*/
static PyObject *dec_decimal_next_toward_impl(PyObject *self, PyObject *other,
                                              PyObject *context) noexcept {
    return dec_binary<mpd_qnext_toward>(self, other, context);
}

/*@signet
class Decimal:
    def logical_and(self, /, other, context=None):
        "Return the digit-wise 'and' of the two (logical) operands."
@end*/
static PyObject *dec_decimal_logical_and_impl(PyObject *self, PyObject *other,
                                              PyObject *context) noexcept {
    return dec_binary<mpd_qand>(self, other, context);
}

/*@signet
class Decimal:
    def logical_or(self, /, other, context=None):
        "Return the digit-wise 'or' of the two (logical) operands."
@end*/
static PyObject *dec_decimal_logical_or_impl(PyObject *self, PyObject *other,
                                             PyObject *context) noexcept {
    return dec_binary<mpd_qor>(self, other, context);
}

/*@signet
class Decimal:
    def logical_xor(self, /, other, context=None):
        "Return the digit-wise 'exclusive or' of the two (logical) operands."
@end*/
static PyObject *dec_decimal_logical_xor_impl(PyObject *self, PyObject *other,
                                              PyObject *context) noexcept {
    return dec_binary<mpd_qxor>(self, other, context);
}

/*@signet
class Decimal:
    def rotate(self, /, other, context=None):
        """Return the result of rotating the digits of the first operand by an amount
specified by the second operand."""
@end*/
static PyObject *dec_decimal_rotate_impl(PyObject *self, PyObject *other,
                                         PyObject *context) noexcept {
    return dec_binary<mpd_qrotate>(self, other, context);
}

/*@signet
class Decimal:
    def scaleb(self, /, other, context=None):
        "Return the first operand with the exponent adjusted the second."
@end*/
static PyObject *dec_decimal_scaleb_impl(PyObject *self, PyObject *other,
                                         PyObject *context) noexcept {
    return dec_binary<mpd_qscaleb>(self, other, context);
}

/*@signet
class Decimal:
    def shift(self, /, other, context=None):
        """Return the result of shifting the digits of the first operand by an amount
specified by the second operand."""
@end*/
static PyObject *dec_decimal_shift_impl(PyObject *self, PyObject *other,
                                        PyObject *context) noexcept {
    return dec_binary<mpd_qshift>(self, other, context);
}

/*@signet
class Decimal:
    def is_normal(self, /, context=None):
        """Return True if the argument is a normal finite non-zero number with an
adjusted exponent greater than or equal to Emin. Return False if the
argument is zero, subnormal, infinite or a NaN."""
@end*/
static PyObject *dec_decimal_is_normal_impl(PyObject *self, PyObject *context) noexcept {
    return dec_predicate_ctx<mpd_isnormal>(self, context);
}

/*@signet
class Decimal:
    def is_subnormal(self, /, context=None):
        """Return True if the argument is subnormal, and False otherwise. A number is
subnormal if it is non-zero, finite, and has an adjusted exponent less
than Emin."""
@end*/
static PyObject *dec_decimal_is_subnormal_impl(PyObject *self, PyObject *context) noexcept {
    return dec_predicate_ctx<mpd_issubnormal>(self, context);
}

/*@signet
class Decimal:
    def compare_total(self, /, other, context=None):
        """Compare two operands using their abstract representation rather than their
numerical value."""
@end*/
static PyObject *dec_decimal_compare_total_impl(PyObject *self, PyObject *other,
                                                PyObject *context) noexcept {
    return dec_binary_nostatus<mpd_compare_total>(self, other, context);
}

/*@signet
class Decimal:
    def compare_total_mag(self, /, other, context=None):
        """Compare two operands using their abstract representation rather than their
value as in compare_total(), but ignoring the sign of each operand."""
@end*/
static PyObject *dec_decimal_compare_total_mag_impl(PyObject *self, PyObject *other,
                                                    PyObject *context) noexcept {
    return dec_binary_nostatus<mpd_compare_total_mag>(self, other, context);
}

/*@signet
class Decimal:
    def is_canonical(self, /):
        "Return True if the argument is canonical and False otherwise."
@end*/
static PyObject *dec_decimal_is_canonical_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_iscanonical(MPD(self)));
}

/*@signet
class Decimal:
    def is_finite(self, /):
        """Return True if the argument is a finite number, and False if the argument
is infinite or a NaN."""
@end*/
static PyObject *dec_decimal_is_finite_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isfinite(MPD(self)));
}

/*@signet
class Decimal:
    def is_infinite(self, /):
        "Return True if the argument is either positive or negative infinity and\nFalse otherwise."
@end*/
static PyObject *dec_decimal_is_infinite_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isinfinite(MPD(self)));
}

/*@signet
class Decimal:
    def is_nan(self, /):
        "Return True if the argument is a (quiet or signaling) NaN and False otherwise."
@end*/
static PyObject *dec_decimal_is_nan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isnan(MPD(self)));
}

/*@signet
class Decimal:
    def is_qnan(self, /):
        "Return True if the argument is a quiet NaN, and False otherwise."
@end*/
static PyObject *dec_decimal_is_qnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isqnan(MPD(self)));
}

/*@signet
class Decimal:
    def is_snan(self, /):
        "Return True if the argument is a signaling NaN and False otherwise."
@end*/
static PyObject *dec_decimal_is_snan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_issnan(MPD(self)));
}

/*@signet
class Decimal:
    def is_signed(self, /):
        "Return True if the argument has a negative sign and False otherwise."
@end*/
static PyObject *dec_decimal_is_signed_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_issigned(MPD(self)));
}

/*@signet
class Decimal:
    def is_zero(self, /):
        "Return True if the argument is a (positive or negative) zero and False\notherwise."
@end*/
static PyObject *dec_decimal_is_zero_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_iszero(MPD(self)));
}

// ---- construction -------------------------------------------------------------------------

/*@signet
class Decimal:
    def __new__(type, value: object(c_default="NULL") = "0", context=None): ...
@end*/
static PyObject *dec_decimal_new_impl(PyTypeObject *type, PyObject *value,
                                      PyObject *context) noexcept {
    decimal_state *st = dec_type_state(type);
    if (!st)
        return nullptr;
    ext::Ref ctx = ext::Ref::steal(dec_context_or_current(st, context));
    if (!ctx)
        return nullptr;
    return dec_type_from_object_exact(st, type, value, ctx.get());
}

// Calls of the exact type with one or two positional arguments skip the generic type call
// (argument tuple, tp_new, tp_init); everything else takes it and the generated parser.
PyObject *dec_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && (nargs == 1 || nargs == 2))
        return dec_decimal_new_impl(reinterpret_cast<PyTypeObject *>(type), args[0],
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
static PyObject *dec_decimal_from_float_impl(PyTypeObject *type, PyObject *f) noexcept {
    decimal_state *st = dec_type_state(type);
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref result =
        ext::Ref::steal(dec_type_from_float_exact(st, st->decimal_type, f, context.get()));
    if (!result || type == st->decimal_type)
        return result.release();
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), result.get());
}

PyDoc_STRVAR(decimal_doc,
             "Decimal(value=\"0\", context=None)\n--\n\n"
             "Construct a new Decimal object. 'value' can be an integer, string, tuple,\n"
             "or another Decimal object. If no value is given, return Decimal('0'). The\n"
             "context does not affect the conversion and is only passed to determine if\n"
             "the InvalidOperation trap is active.\n\n");

static PyGetSetDef decimal_getset[] = {{"real", dec_real, nullptr, nullptr, nullptr},
                                       {"imag", dec_imag, nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};

// In the documented order.
static PyMethodDef decimal_methods[] = {
    dec_decimal_exp_METHODDEF,
    dec_decimal_ln_METHODDEF,
    dec_decimal_log10_METHODDEF,
    dec_decimal_next_minus_METHODDEF,
    dec_decimal_next_plus_METHODDEF,
    dec_decimal_normalize_METHODDEF,
    dec_decimal_to_integral_METHODDEF,
    dec_decimal_to_integral_exact_METHODDEF,
    dec_decimal_to_integral_value_METHODDEF,
    dec_decimal_sqrt_METHODDEF,
    dec_decimal_compare_METHODDEF,
    dec_decimal_compare_signal_METHODDEF,
    dec_decimal_max_METHODDEF,
    dec_decimal_max_mag_METHODDEF,
    dec_decimal_min_METHODDEF,
    dec_decimal_min_mag_METHODDEF,
    dec_decimal_next_toward_METHODDEF,
    dec_decimal_quantize_METHODDEF,
    dec_decimal_remainder_near_METHODDEF,
    dec_decimal_fma_METHODDEF,
    dec_decimal_is_canonical_METHODDEF,
    dec_decimal_is_finite_METHODDEF,
    dec_decimal_is_infinite_METHODDEF,
    dec_decimal_is_nan_METHODDEF,
    dec_decimal_is_qnan_METHODDEF,
    dec_decimal_is_snan_METHODDEF,
    dec_decimal_is_signed_METHODDEF,
    dec_decimal_is_zero_METHODDEF,
    dec_decimal_is_normal_METHODDEF,
    dec_decimal_is_subnormal_METHODDEF,
    dec_decimal_adjusted_METHODDEF,
    dec_decimal_canonical_METHODDEF,
    dec_decimal_conjugate_METHODDEF,
    dec_decimal_radix_METHODDEF,
    dec_decimal_copy_abs_METHODDEF,
    dec_decimal_copy_negate_METHODDEF,
    dec_decimal_logb_METHODDEF,
    dec_decimal_logical_invert_METHODDEF,
    dec_decimal_number_class_METHODDEF,
    dec_decimal_to_eng_string_METHODDEF,
    dec_decimal_compare_total_METHODDEF,
    dec_decimal_compare_total_mag_METHODDEF,
    dec_decimal_copy_sign_METHODDEF,
    dec_decimal_same_quantum_METHODDEF,
    dec_decimal_logical_and_METHODDEF,
    dec_decimal_logical_or_METHODDEF,
    dec_decimal_logical_xor_METHODDEF,
    dec_decimal_rotate_METHODDEF,
    dec_decimal_scaleb_METHODDEF,
    dec_decimal_shift_METHODDEF,
    dec_decimal_from_float_METHODDEF,
    dec_decimal_as_tuple_METHODDEF,
    dec_decimal_as_integer_ratio_METHODDEF,
    dec_decimal___copy___METHODDEF,
    dec_decimal___deepcopy___METHODDEF,
    dec_decimal___format___METHODDEF,
    dec_decimal___reduce___METHODDEF,
    dec_decimal___round___METHODDEF,
    dec_decimal___ceil___METHODDEF,
    dec_decimal___floor___METHODDEF,
    dec_decimal___trunc___METHODDEF,
    dec_decimal___complex___METHODDEF,
    dec_decimal___sizeof___METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot decimal_slots[] = {{Py_tp_dealloc, (void *)decimal_dealloc},
                                      {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                      {Py_tp_traverse, (void *)decimal_traverse_record},
                                      {Py_tp_repr, (void *)dec_repr},
                                      {Py_tp_hash, (void *)dec_hash},
                                      {Py_tp_str, (void *)dec_str},
                                      {Py_tp_doc, (void *)decimal_doc},
                                      {Py_tp_richcompare, (void *)dec_richcompare},
                                      {Py_tp_methods, decimal_methods},
                                      {Py_tp_getset, decimal_getset},
                                      {Py_tp_new, (void *)dec_decimal_new},
                                      {Py_nb_add, (void *)nm_binary<mpd_qadd>},
                                      {Py_nb_subtract, (void *)nm_binary<mpd_qsub>},
                                      {Py_nb_multiply, (void *)nm_binary<mpd_qmul>},
                                      {Py_nb_remainder, (void *)nm_binary<mpd_qrem>},
                                      {Py_nb_divmod, (void *)nm_divmod},
                                      {Py_nb_power, (void *)nm_power},
                                      {Py_nb_negative, (void *)nm_unary<mpd_qminus>},
                                      {Py_nb_positive, (void *)nm_unary<mpd_qplus>},
                                      {Py_nb_absolute, (void *)nm_unary<mpd_qabs>},
                                      {Py_nb_bool, (void *)nm_nonzero},
                                      {Py_nb_int, (void *)nm_int},
                                      {Py_nb_float, (void *)dec_as_float},
                                      {Py_nb_floor_divide, (void *)nm_binary<mpd_qdivint>},
                                      {Py_nb_true_divide, (void *)nm_binary<mpd_qdiv>},
                                      {0, nullptr}};

PyType_Spec decimal_spec = {
    .name = "decimal.Decimal",
    .basicsize = sizeof(DecimalObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = decimal_slots,
};
