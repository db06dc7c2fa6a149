// _decimal: the Context type: settings, signal dictionaries, copying, pickling, repr and the
// arithmetic methods that compute under the context itself.
#include "alloc.h"

/*@signet
module _decimal
prefix dec_
@end*/

// The record every new context starts from while no DefaultContext exists yet.
const mpd_context_t dec_default_ctx = {28,
                                       999999,
                                       -999999,
                                       MPD_IEEE_Invalid_operation | MPD_Division_by_zero |
                                           MPD_Overflow, // traps
                                       0,
                                       0,
                                       MPD_ROUND_HALF_EVEN,
                                       0,
                                       1};

// Names of the 15 status bits for repr: the invalid-operation group shows as one name.
static const char *const dec_signal_string[MPD_NUM_FLAGS] = {
    "Clamped",          "InvalidOperation", "DivisionByZero", "InvalidOperation",
    "InvalidOperation", "InvalidOperation", "Inexact",        "InvalidOperation",
    "InvalidOperation", "InvalidOperation", "FloatOperation", "Overflow",
    "Rounded",          "Subnormal",        "Underflow"};

// The engine takes the table without const on its entries; it only reads them.
static const char **signal_names() noexcept { return const_cast<const char **>(dec_signal_string); }

static const char invalid_rounding_err[] = "valid values for rounding are:\n"
                                           "  [ROUND_CEILING, ROUND_FLOOR, ROUND_UP, ROUND_DOWN,\n"
                                           "   ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_HALF_EVEN,\n"
                                           "   ROUND_05UP]";

// Bounds of the _unsafe_set* methods.
inline constexpr mpd_ssize_t UNSAFE_LIMIT = 1070000000;

// ---- rounding names -----------------------------------------------------------------------

int dec_getround(decimal_state *st, PyObject *value) noexcept {
    if (PyUnicode_Check(value)) {
        for (int i = 0; i < 8; i++)
            if (value == st->round_map[i])
                return i;
        for (int i = 0; i < 8; i++) {
            int r = PyUnicode_Compare(value, st->round_map[i]);
            if (r == -1 && PyErr_Occurred())
                return -1;
            if (r == 0)
                return i;
        }
    }
    return dec_type_error_int(invalid_rounding_err);
}

// ---- creation and the shared helpers ------------------------------------------------------

static PyObject *context_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    decimal_state *st = dec_type_state(type);
    if (!st)
        return nullptr;
    ContextObject *self;
    if (type == st->context_type)
        self = PyObject_GC_New(ContextObject, type);
    else
        self = reinterpret_cast<ContextObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->traps = nullptr;
    self->flags = nullptr;
    self->capitals = 1;
    self->tstate = nullptr;
    self->ctx = dec_default_ctx;
    ext::Ref obj = ext::Ref::steal(reinterpret_cast<PyObject *>(self));

    PyObject *sdtype = reinterpret_cast<PyObject *>(st->signal_dict_type);
    if (!(self->traps = PyObject_CallNoArgs(sdtype)))
        return nullptr;
    if (!(self->flags = PyObject_CallNoArgs(sdtype)))
        return nullptr;

    if (st->default_context_template) {
        const mpd_context_t *proto = CTX(st->default_context_template);
        self->ctx = *proto;
        self->ctx.status = ctx_status(proto);
    }
    SDICT(self->traps)->flags = &self->ctx.traps;
    SDICT(self->flags)->flags = &self->ctx.status;
    if (type == st->context_type)
        PyObject_GC_Track(self);
    return obj.release();
}

PyObject *dec_copy_context(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    // Always a plain Context, whatever the class of self.
    PyObject *copy = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(st->context_type));
    if (!copy)
        return nullptr;
    *CTX(copy) = *CTX(self);
    ctx_set_status(CTX(copy), ctx_status(CTX(self)));
    CTX(copy)->newtrap = 0;
    CTX_OBJ(copy)->capitals = CTX_OBJ(self)->capitals;
    return copy;
}

void dec_init_basic_context(PyObject *v) noexcept {
    mpd_context_t ctx = dec_default_ctx;
    ctx.prec = 9;
    ctx.traps |= (MPD_Underflow | MPD_Clamped);
    ctx.round = MPD_ROUND_HALF_UP;
    *CTX(v) = ctx;
    CTX_OBJ(v)->capitals = 1;
}

void dec_init_extended_context(PyObject *v) noexcept {
    mpd_context_t ctx = dec_default_ctx;
    ctx.prec = 9;
    ctx.traps = 0;
    *CTX(v) = ctx;
    CTX_OBJ(v)->capitals = 1;
}

// ---- attribute setters --------------------------------------------------------------------

static bool as_ssize(PyObject *value, mpd_ssize_t *out) noexcept {
    Py_ssize_t x = PyLong_AsSsize_t(value);
    if (x == -1 && PyErr_Occurred())
        return false;
    *out = x;
    return true;
}

static int context_setprec(PyObject *self, PyObject *value, void *) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return -1;
    if (!mpd_qsetprec(CTX(self), x))
        return dec_value_error_int("valid range for prec is [1, MAX_PREC]");
    return 0;
}

static int context_setemin(PyObject *self, PyObject *value, void *) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return -1;
    if (!mpd_qsetemin(CTX(self), x))
        return dec_value_error_int("valid range for Emin is [MIN_EMIN, 0]");
    return 0;
}

static int context_setemax(PyObject *self, PyObject *value, void *) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return -1;
    if (!mpd_qsetemax(CTX(self), x))
        return dec_value_error_int("valid range for Emax is [0, MAX_EMAX]");
    return 0;
}

static int context_setround(PyObject *self, PyObject *value, void *) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return -1;
    int x = dec_getround(st, value);
    if (x == -1)
        return -1;
    if (!mpd_qsetround(CTX(self), x))
        return dec_runtime_error_int("internal error in context_setround");
    return 0;
}

static int context_setcapitals(PyObject *self, PyObject *value, void *) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return -1;
    if (x != 0 && x != 1)
        return dec_value_error_int("valid values for capitals are 0 or 1");
    CTX_OBJ(self)->capitals = static_cast<int>(x);
    return 0;
}

static int context_setclamp(PyObject *self, PyObject *value, void *) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return -1;
    // Range-check before narrowing, so that 2**32 is not taken for 0.
    if (x < 0 || x > 1 || !mpd_qsetclamp(CTX(self), static_cast<int>(x)))
        return dec_value_error_int("valid values for clamp are 0 or 1");
    return 0;
}

// The status word is stored atomically: dec_addstatus ORs into it.
static int set_status_word(PyObject *self, uint32_t flags, const char *err) noexcept {
    if (flags > MPD_Max_status)
        return dec_runtime_error_int(err);
    ctx_set_status(CTX(self), flags);
    return 0;
}

static int set_traps_word(PyObject *self, uint32_t flags, const char *err) noexcept {
    if (!mpd_qsettraps(CTX(self), flags))
        return dec_runtime_error_int(err);
    return 0;
}

// The word of a SignalDict or of a dictionary with exactly the nine signals, or a marker.
static uint32_t signal_word_of(decimal_state *st, PyObject *value) noexcept {
    if (Py_TYPE(value) == st->signal_dict_type) {
        uint32_t *word = SDICT(value)->flags;
        if (!word) {
            PyErr_SetString(PyExc_ValueError, INVALID_SIGNALDICT_ERROR_MSG);
            return DEC_SIGNAL_INVALID;
        }
        return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
    }
    return dec_dict_as_flags(st, value);
}

static int context_settraps_dict(PyObject *self, PyObject *value) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return -1;
    uint32_t flags = signal_word_of(st, value);
    if (flags & DEC_SIGNAL_MARKERS)
        return -1;
    return set_traps_word(self, flags, "internal error in context_settraps_dict");
}

static int context_setstatus_dict(PyObject *self, PyObject *value) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return -1;
    uint32_t flags = signal_word_of(st, value);
    if (flags & DEC_SIGNAL_MARKERS)
        return -1;
    return set_status_word(self, flags, "internal error in context_setstatus_dict");
}

static int context_settraps_list(PyObject *self, PyObject *value) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return -1;
    uint32_t flags = dec_list_as_flags(st, value);
    if (flags & DEC_SIGNAL_MARKERS)
        return -1;
    return set_traps_word(self, flags, "internal error in context_settraps_list");
}

static int context_setstatus_list(PyObject *self, PyObject *value) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return -1;
    uint32_t flags = dec_list_as_flags(st, value);
    if (flags & DEC_SIGNAL_MARKERS)
        return -1;
    return set_status_word(self, flags, "internal error in context_setstatus_list");
}

int dec_context_setattrs(PyObject *self, PyObject *prec, PyObject *rounding, PyObject *emin,
                         PyObject *emax, PyObject *capitals, PyObject *clamp, PyObject *status,
                         PyObject *traps) noexcept {
    // In this order; settings applied before a failure stay applied.
    if (prec != Py_None && context_setprec(self, prec, nullptr) < 0)
        return -1;
    if (rounding != Py_None && context_setround(self, rounding, nullptr) < 0)
        return -1;
    if (emin != Py_None && context_setemin(self, emin, nullptr) < 0)
        return -1;
    if (emax != Py_None && context_setemax(self, emax, nullptr) < 0)
        return -1;
    if (capitals != Py_None && context_setcapitals(self, capitals, nullptr) < 0)
        return -1;
    if (clamp != Py_None && context_setclamp(self, clamp, nullptr) < 0)
        return -1;
    if (traps != Py_None) {
        int r = PyList_Check(traps) ? context_settraps_list(self, traps)
                                    : context_settraps_dict(self, traps);
        if (r < 0)
            return -1;
    }
    if (status != Py_None) {
        int r = PyList_Check(status) ? context_setstatus_list(self, status)
                                     : context_setstatus_dict(self, status);
        if (r < 0)
            return -1;
    }
    return 0;
}

// ---- attributes ---------------------------------------------------------------------------

static PyObject *context_getprec(PyObject *self, void *) noexcept {
    return PyLong_FromSsize_t(mpd_getprec(CTX(self)));
}
static PyObject *context_getemax(PyObject *self, void *) noexcept {
    return PyLong_FromSsize_t(mpd_getemax(CTX(self)));
}
static PyObject *context_getemin(PyObject *self, void *) noexcept {
    return PyLong_FromSsize_t(mpd_getemin(CTX(self)));
}
static PyObject *context_getround(PyObject *self, void *) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    int mode = mpd_getround(CTX(self));
    if (mode < 0 || mode > 7)
        return dec_runtime_error_ptr("internal error in context_getround");
    return Py_NewRef(st->round_map[mode]);
}
static PyObject *context_getcapitals(PyObject *self, void *) noexcept {
    return PyLong_FromLong(CTX_OBJ(self)->capitals);
}
static PyObject *context_getclamp(PyObject *self, void *) noexcept {
    return PyLong_FromLong(mpd_getclamp(CTX(self)));
}

static PyObject *context_getattr(PyObject *self, PyObject *name) noexcept {
    if (PyUnicode_Check(name)) {
        PyObject *dict = nullptr; // borrowed
        bool named = false;
        if (PyUnicode_CompareWithASCIIString(name, "traps") == 0) {
            dict = CTX_OBJ(self)->traps;
            named = true;
        } else if (PyUnicode_CompareWithASCIIString(name, "flags") == 0) {
            dict = CTX_OBJ(self)->flags;
            named = true;
        }
        if (named) {
            // Null only after the garbage collector cleared the context.
            if (!dict)
                return dec_value_error_ptr(INVALID_SIGNALDICT_ERROR_MSG);
            return Py_NewRef(dict);
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

static int context_setattr(PyObject *self, PyObject *name, PyObject *value) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "context attributes cannot be deleted");
        return -1;
    }
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "traps") == 0)
            return context_settraps_dict(self, value);
        if (PyUnicode_CompareWithASCIIString(name, "flags") == 0)
            return context_setstatus_dict(self, value);
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// ---- methods ------------------------------------------------------------------------------

#include "pycore_tuple.h" // _PyTuple_ITEMS, used by the generated __init__ parser
#include "signet/context.h"

/*@signet
class Context(name="decimal.Context", c_prefix="context"):
    def __init__(self, prec=None, rounding=None, Emin=None, Emax=None, capitals=None,
                 clamp=None, flags=None, traps=None):
        ...
@end*/
static int dec_context_init_impl(PyObject *self, PyObject *prec, PyObject *rounding, PyObject *Emin,
                                 PyObject *Emax, PyObject *capitals, PyObject *clamp,
                                 PyObject *flags, PyObject *traps) noexcept {
    return dec_context_setattrs(self, prec, rounding, Emin, Emax, capitals, clamp, flags, traps);
}

/*@signet
class Context:
    def Etiny(self, /):
        "Return a value equal to Emin - prec + 1, the minimum exponent for subnormal results."
@end*/
static PyObject *dec_context_Etiny_impl(PyObject *self) noexcept {
    return PyLong_FromSsize_t(mpd_etiny(CTX(self)));
}

/*@signet
class Context:
    def Etop(self, /):
        "Return a value equal to Emax - prec + 1, the maximum exponent for results."
@end*/
static PyObject *dec_context_Etop_impl(PyObject *self) noexcept {
    return PyLong_FromSsize_t(mpd_etop(CTX(self)));
}

/*@signet
class Context:
    def clear_flags(self, /):
        "Reset all flags to False."
@end*/
static PyObject *dec_context_clear_flags_impl(PyObject *self) noexcept {
    ctx_set_status(CTX(self), 0);
    Py_RETURN_NONE;
}

/*@signet
class Context:
    def clear_traps(self, /):
        "Set all traps to False."
@end*/
static PyObject *dec_context_clear_traps_impl(PyObject *self) noexcept {
    CTX(self)->traps = 0;
    Py_RETURN_NONE;
}

/*@signet
class Context:
    def copy(self, /):
        "Return a duplicate of the context with all flags cleared."
@end*/
static PyObject *dec_context_copy_impl(PyObject *self) noexcept { return dec_copy_context(self); }

/*@signet
class Context:
    def __copy__(self, /): ...
@end*/
static PyObject *dec_context___copy___impl(PyObject *self) noexcept {
    return dec_copy_context(self);
}

/*@signet
class Context:
    def __reduce__(self, /): ...
@end*/
static PyObject *dec_context___reduce___impl(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    const mpd_context_t *ctx = CTX(self);
    ext::Ref flags = ext::Ref::steal(dec_signals_as_list(st, ctx_status(ctx)));
    if (!flags)
        return nullptr;
    ext::Ref traps = ext::Ref::steal(dec_signals_as_list(st, ctx->traps));
    if (!traps)
        return nullptr;
    return Py_BuildValue("O(nsnniiOO)", Py_TYPE(self), static_cast<Py_ssize_t>(ctx->prec),
                         mpd_round_string[ctx->round], static_cast<Py_ssize_t>(ctx->emin),
                         static_cast<Py_ssize_t>(ctx->emax), CTX_OBJ(self)->capitals, ctx->clamp,
                         flags.get(), traps.get());
}

/*@signet
class Context:
    def _unsafe_setprec(self, value, /): ...
@end*/
static PyObject *dec_context__unsafe_setprec_impl(PyObject *self, PyObject *value) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return nullptr;
    if (x < 1 || x > UNSAFE_LIMIT)
        return dec_value_error_ptr("valid range for unsafe prec is [1, 1070000000]");
    CTX(self)->prec = x;
    Py_RETURN_NONE;
}

/*@signet
class Context:
    def _unsafe_setemin(self, value, /): ...
@end*/
static PyObject *dec_context__unsafe_setemin_impl(PyObject *self, PyObject *value) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return nullptr;
    if (x < -UNSAFE_LIMIT || x > 0)
        return dec_value_error_ptr("valid range for unsafe emin is [-1070000000, 0]");
    CTX(self)->emin = x;
    Py_RETURN_NONE;
}

/*@signet
class Context:
    def _unsafe_setemax(self, value, /): ...
@end*/
static PyObject *dec_context__unsafe_setemax_impl(PyObject *self, PyObject *value) noexcept {
    mpd_ssize_t x;
    if (!as_ssize(value, &x))
        return nullptr;
    if (x < 0 || x > UNSAFE_LIMIT)
        return dec_value_error_ptr("valid range for unsafe emax is [0, 1070000000]");
    CTX(self)->emax = x;
    Py_RETURN_NONE;
}

/*@signet
class Context:
    def create_decimal(self, num: object(c_default="NULL") = "0", /):
        """Create a new Decimal instance from num, using self as the context. Unlike the
Decimal constructor, this function observes the context limits."""
@end*/
static PyObject *dec_context_create_decimal_impl(PyObject *self, PyObject *num) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    return dec_from_object(st, num, self);
}

/*@signet
class Context:
    def create_decimal_from_float(self, f, /):
        """Create a new Decimal instance from float f.  Unlike the Decimal.from_float()
class method, this function observes the context limits."""
@end*/
static PyObject *dec_context_create_decimal_from_float_impl(PyObject *self, PyObject *f) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    return dec_from_float(st, f, self);
}

// ---- arithmetic methods -------------------------------------------------------------------

// Each shape is written once and computes under self; operands convert with self as their
// context, so the status of an int's exact conversion lands in self too.

static decimal_state *ctx_state(PyObject *self) noexcept { return dec_type_state(Py_TYPE(self)); }

static PyObject *ctx_finish(ext::Ref &result, PyObject *self, uint32_t status) noexcept {
    if (dec_addstatus(self, status))
        return nullptr;
    return result.release();
}

template <auto Op> static PyObject *ctx_unary(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(a.get()), CTX(self), &status);
    return ctx_finish(result, self, status);
}

template <auto Op> static PyObject *ctx_binary(PyObject *self, PyObject *x, PyObject *y) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, x, self) || !dec_convert_op(st, true, b, y, self))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(a.get()), MPD(b.get()), CTX(self), &status);
    return ctx_finish(result, self, status);
}

template <auto Op>
static PyObject *ctx_binary_nostatus(PyObject *self, PyObject *x, PyObject *y) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, x, self) || !dec_convert_op(st, true, b, y, self))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    Op(MPD(result.get()), MPD(a.get()), MPD(b.get()));
    return result.release();
}

template <auto Op> static PyObject *ctx_predicate(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return PyBool_FromLong(Op(MPD(a.get())));
}

template <auto Op> static PyObject *ctx_predicate_ctx(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return PyBool_FromLong(Op(MPD(a.get()), CTX(self)));
}

// copy_abs and copy_negate take no context but merge their (allocation) status into self.
template <auto Op> static PyObject *ctx_copy_op(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(a.get()), &status);
    return ctx_finish(result, self, status);
}

/*@signet
class Context:
    def exp(self, x, /):
        "Return e ** x."
@end*/
static PyObject *dec_context_exp_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qexp>(self, x);
}

/*@signet
class Context:
    def ln(self, x, /):
        "Return the natural (base e) logarithm of x."
@end*/
static PyObject *dec_context_ln_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qln>(self, x);
}

/*@signet
class Context:
    def log10(self, x, /):
        "Return the base 10 logarithm of x."
@end*/
static PyObject *dec_context_log10_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qlog10>(self, x);
}

/*@signet
class Context:
    def sqrt(self, x, /):
        "Square root of a non-negative number to context precision."
@end*/
static PyObject *dec_context_sqrt_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qsqrt>(self, x);
}

/*@signet
class Context:
    def divide(self, x, y, /):
        "Return x divided by y."
@end*/
static PyObject *dec_context_divide_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qdiv>(self, x, y);
}

/*@signet
class Context:
    def divide_int(self, x, y, /):
        "Return x divided by y, truncated to an integer."
@end*/
static PyObject *dec_context_divide_int_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qdivint>(self, x, y);
}

/*@signet
class Context:
    def remainder(self, x, y, /):
        """Return the remainder from integer division.  The sign of the result,
if non-zero, is the same as that of the original dividend."""
@end*/
static PyObject *dec_context_remainder_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qrem>(self, x, y);
}

/*@signet
class Context:
    def remainder_near(self, x, y, /):
        """Return x - y * n, where n is the integer nearest the exact value of x / y
(if the result is 0 then its sign will be the sign of x)."""
@end*/
static PyObject *dec_context_remainder_near_impl(PyObject *self, PyObject *x,
                                                 PyObject *y) noexcept {
    return ctx_binary<mpd_qrem_near>(self, x, y);
}

/*@signet
class Context:
    def divmod(self, x, y, /):
        "Return quotient and remainder of the division x / y."
@end*/
static PyObject *dec_context_divmod_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, x, self) || !dec_convert_op(st, true, b, y, self))
        return nullptr;
    return dec_divmod(st, a.get(), b.get(), self);
}

/*@signet
class Context:
    def power(self, /, a, b, modulo=None):
        """Compute a**b. If 'a' is negative, then 'b' must be integral. The result
will be inexact unless 'a' is integral and the result is finite and can
be expressed exactly in 'precision' digits.  In the Python version the
result is always correctly rounded, in the C version the result is almost
always correctly rounded.

If modulo is given, compute (a**b) % modulo. The following restrictions
hold:

    * all three arguments must be integral
    * 'b' must be nonnegative
    * at least one of 'a' or 'b' must be nonzero
    * modulo must be nonzero and less than 10**prec in absolute value"""
@end*/
static PyObject *dec_context_power_impl(PyObject *self, PyObject *a, PyObject *b,
                                        PyObject *modulo) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref x, y, m;
    if (!dec_convert_op(st, true, x, a, self) || !dec_convert_op(st, true, y, b, self))
        return nullptr;
    if (modulo != Py_None && !dec_convert_op(st, true, m, modulo, self))
        return nullptr;
    return dec_power(st, x.get(), y.get(), m.get(), self);
}

/*@signet
class Context:
    def fma(self, x, y, z, /):
        "Return x multiplied by y, plus z."
@end*/
static PyObject *dec_context_fma_impl(PyObject *self, PyObject *x, PyObject *y,
                                      PyObject *z) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a, b, c;
    if (!dec_convert_op(st, true, a, x, self) || !dec_convert_op(st, true, b, y, self) ||
        !dec_convert_op(st, true, c, z, self))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    mpd_qfma(MPD(result.get()), MPD(a.get()), MPD(b.get()), MPD(c.get()), CTX(self), &status);
    return ctx_finish(result, self, status);
}

/*@signet
class Context:
    def radix(self, /):
        "Return 10."
@end*/
static PyObject *dec_context_radix_impl(PyObject *self) noexcept { return dec_new_ten(self); }

static bool require_decimal(decimal_state *st, PyObject *x) noexcept {
    if (dec_check(st, x))
        return true;
    PyErr_SetString(PyExc_TypeError, "argument must be a Decimal");
    return false;
}

/*@signet
class Context:
    def is_canonical(self, x, /):
        "Return True if x is canonical, False otherwise."
@end*/
static PyObject *dec_context_is_canonical_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st || !require_decimal(st, x))
        return nullptr;
    return PyBool_FromLong(mpd_iscanonical(MPD(x)));
}

/*@signet
class Context:
    def _apply(self, x, /): ...
@end*/
static PyObject *dec_context__apply_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return dec_apply(st, a.get(), self);
}

/*@signet
class Context:
    def canonical(self, x, /):
        "Return a new instance of x."
@end*/
static PyObject *dec_context_canonical_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st || !require_decimal(st, x))
        return nullptr;
    return Py_NewRef(x);
}

/*@signet
class Context:
    def copy_decimal(self, x, /):
        "Return a copy of Decimal x."
@end*/
static PyObject *dec_context_copy_decimal_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return a.release();
}

/*@signet
class Context:
    def number_class(self, x, /):
        "Return an indication of the class of x."
@end*/
static PyObject *dec_context_number_class_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return PyUnicode_FromString(mpd_class(MPD(a.get()), CTX(self)));
}

/*@signet
class Context:
    def to_sci_string(self, x, /):
        "Convert a number to a string using scientific notation."
@end*/
static PyObject *dec_context_to_sci_string_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return dec_as_text(a.get(), CTX_OBJ(self)->capitals, false);
}

/*@signet
class Context:
    def to_eng_string(self, x, /):
        "Convert a number to a string, using engineering notation."
@end*/
static PyObject *dec_context_to_eng_string_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a;
    if (!dec_convert_op(st, true, a, x, self))
        return nullptr;
    return dec_as_text(a.get(), CTX_OBJ(self)->capitals, true);
}

/*@signet
class Context:
    def copy_sign(self, x, y, /):
        "Copy the sign from y to x."
@end*/
static PyObject *dec_context_copy_sign_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, x, self) || !dec_convert_op(st, true, b, y, self))
        return nullptr;
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    uint32_t status = 0;
    mpd_qcopy_sign(MPD(result.get()), MPD(a.get()), MPD(b.get()), &status);
    return ctx_finish(result, self, status);
}

/*@signet
class Context:
    def same_quantum(self, x, y, /):
        "Return True if the two operands have the same exponent."
@end*/
static PyObject *dec_context_same_quantum_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    decimal_state *st = ctx_state(self);
    if (!st)
        return nullptr;
    ext::Ref a, b;
    if (!dec_convert_op(st, true, a, x, self) || !dec_convert_op(st, true, b, y, self))
        return nullptr;
    return PyBool_FromLong(mpd_same_quantum(MPD(a.get()), MPD(b.get())));
}

/*@signet
class Context:
    def abs(self, x, /):
        "Return the absolute value of x."
@end*/
static PyObject *dec_context_abs_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qabs>(self, x);
}

/*@signet
class Context:
    def minus(self, x, /):
        """Minus corresponds to the unary prefix minus operator in Python, but applies
the context to the result."""
@end*/
static PyObject *dec_context_minus_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qminus>(self, x);
}

/*@signet
class Context:
    def next_minus(self, x, /):
        "Return the largest representable number smaller than x."
@end*/
static PyObject *dec_context_next_minus_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qnext_minus>(self, x);
}

/*@signet
class Context:
    def next_plus(self, x, /):
        "Return the smallest representable number larger than x."
@end*/
static PyObject *dec_context_next_plus_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qnext_plus>(self, x);
}

/*@signet
class Context:
    def normalize(self, x, /):
        "Reduce x to its simplest form. Alias for reduce(x)."
@end*/
static PyObject *dec_context_normalize_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qreduce>(self, x);
}

/*@signet
class Context:
    def plus(self, x, /):
        """Plus corresponds to the unary prefix plus operator in Python, but applies
the context to the result."""
@end*/
static PyObject *dec_context_plus_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qplus>(self, x);
}

/*@signet
class Context:
    def to_integral(self, x, /):
        "Identical to to_integral_value(x)."
@end*/
static PyObject *dec_context_to_integral_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qround_to_int>(self, x);
}

/*@signet
class Context:
    def to_integral_exact(self, x, /):
        "Round to an integer. Signal if the result is rounded or inexact."
@end*/
static PyObject *dec_context_to_integral_exact_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qround_to_intx>(self, x);
}

/*@signet
class Context:
    def to_integral_value(self, x, /):
        "Round to an integer."
@end*/
static PyObject *dec_context_to_integral_value_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qround_to_int>(self, x);
}

/*@signet
class Context:
    def logb(self, x, /):
        "Return the exponent of the magnitude of the operand's MSD."
@end*/
static PyObject *dec_context_logb_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qlogb>(self, x);
}

/*@signet
class Context:
    def logical_invert(self, x, /):
        "Invert all digits of x."
@end*/
static PyObject *dec_context_logical_invert_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_unary<mpd_qinvert>(self, x);
}

/*@signet
class Context:
    def add(self, x, y, /):
        "Return the sum of x and y."
@end*/
static PyObject *dec_context_add_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qadd>(self, x, y);
}

/*@signet
class Context:
    def compare(self, x, y, /):
        "Compare x and y numerically."
@end*/
static PyObject *dec_context_compare_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qcompare>(self, x, y);
}

/*@signet
class Context:
    def compare_signal(self, x, y, /):
        "Compare x and y numerically.  All NaNs signal."
@end*/
static PyObject *dec_context_compare_signal_impl(PyObject *self, PyObject *x,
                                                 PyObject *y) noexcept {
    return ctx_binary<mpd_qcompare_signal>(self, x, y);
}

/*@signet
class Context:
    def max(self, x, y, /):
        "Compare the values numerically and return the maximum."
@end*/
static PyObject *dec_context_max_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qmax>(self, x, y);
}

/*@signet
class Context:
    def max_mag(self, x, y, /):
        "Compare the values numerically with their sign ignored."
@end*/
static PyObject *dec_context_max_mag_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qmax_mag>(self, x, y);
}

/*@signet
class Context:
    def min(self, x, y, /):
        "Compare the values numerically and return the minimum."
@end*/
static PyObject *dec_context_min_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qmin>(self, x, y);
}

/*@signet
class Context:
    def min_mag(self, x, y, /):
        "Compare the values numerically with their sign ignored."
@end*/
static PyObject *dec_context_min_mag_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qmin_mag>(self, x, y);
}

/*@signet
class Context:
    def multiply(self, x, y, /):
        "Return the product of x and y."
@end*/
static PyObject *dec_context_multiply_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qmul>(self, x, y);
}

/*@signet
class Context:
    def next_toward(self, x, y, /):
        "Return the number closest to x, in the direction towards y."
@end*/
static PyObject *dec_context_next_toward_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qnext_toward>(self, x, y);
}

/*@signet
class Context:
    def quantize(self, x, y, /):
        "Return a value equal to x (rounded), having the exponent of y."
@end*/
static PyObject *dec_context_quantize_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qquantize>(self, x, y);
}

/*@signet
class Context:
    def subtract(self, x, y, /):
        "Return the difference between x and y."
@end*/
static PyObject *dec_context_subtract_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qsub>(self, x, y);
}

/*@signet
class Context:
    def logical_and(self, x, y, /):
        "Digit-wise and of x and y."
@end*/
static PyObject *dec_context_logical_and_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qand>(self, x, y);
}

/*@signet
class Context:
    def logical_or(self, x, y, /):
        "Digit-wise or of x and y."
@end*/
static PyObject *dec_context_logical_or_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qor>(self, x, y);
}

/*@signet
class Context:
    def logical_xor(self, x, y, /):
        "Digit-wise xor of x and y."
@end*/
static PyObject *dec_context_logical_xor_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qxor>(self, x, y);
}

/*@signet
class Context:
    def rotate(self, x, y, /):
        "Return a copy of x, rotated by y places."
@end*/
static PyObject *dec_context_rotate_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qrotate>(self, x, y);
}

/*@signet
class Context:
    def scaleb(self, x, y, /):
        "Return the first operand after adding the second value to its exp."
@end*/
static PyObject *dec_context_scaleb_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qscaleb>(self, x, y);
}

/*@signet
class Context:
    def shift(self, x, y, /):
        "Return a copy of x, shifted by y places."
@end*/
static PyObject *dec_context_shift_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary<mpd_qshift>(self, x, y);
}

/*@signet
class Context:
    def is_finite(self, x, /):
        "Return True if x is finite, False otherwise."
@end*/
static PyObject *dec_context_is_finite_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_isfinite>(self, x);
}

/*@signet
class Context:
    def is_infinite(self, x, /):
        "Return True if x is infinite, False otherwise."
@end*/
static PyObject *dec_context_is_infinite_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_isinfinite>(self, x);
}

/*@signet
class Context:
    def is_nan(self, x, /):
        "Return True if x is a qNaN or sNaN, False otherwise."
@end*/
static PyObject *dec_context_is_nan_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_isnan>(self, x);
}

/*@signet
class Context:
    def is_qnan(self, x, /):
        "Return True if x is a quiet NaN, False otherwise."
@end*/
static PyObject *dec_context_is_qnan_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_isqnan>(self, x);
}

/*@signet
class Context:
    def is_signed(self, x, /):
        "Return True if x is negative, False otherwise."
@end*/
static PyObject *dec_context_is_signed_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_issigned>(self, x);
}

/*@signet
class Context:
    def is_snan(self, x, /):
        "Return True if x is a signaling NaN, False otherwise."
@end*/
static PyObject *dec_context_is_snan_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_issnan>(self, x);
}

/*@signet
class Context:
    def is_zero(self, x, /):
        "Return True if x is a zero, False otherwise."
@end*/
static PyObject *dec_context_is_zero_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate<mpd_iszero>(self, x);
}

/*@signet
class Context:
    def is_normal(self, x, /):
        "Return True if x is a normal number, False otherwise."
@end*/
static PyObject *dec_context_is_normal_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate_ctx<mpd_isnormal>(self, x);
}

/*@signet
class Context:
    def is_subnormal(self, x, /):
        "Return True if x is subnormal, False otherwise."
@end*/
static PyObject *dec_context_is_subnormal_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_predicate_ctx<mpd_issubnormal>(self, x);
}

/*@signet
class Context:
    def compare_total(self, x, y, /):
        "Compare x and y using their abstract representation."
@end*/
static PyObject *dec_context_compare_total_impl(PyObject *self, PyObject *x, PyObject *y) noexcept {
    return ctx_binary_nostatus<mpd_compare_total>(self, x, y);
}

/*@signet
class Context:
    def compare_total_mag(self, x, y, /):
        "Compare x and y using their abstract representation, ignoring sign."
@end*/
static PyObject *dec_context_compare_total_mag_impl(PyObject *self, PyObject *x,
                                                    PyObject *y) noexcept {
    return ctx_binary_nostatus<mpd_compare_total_mag>(self, x, y);
}

/*@signet
class Context:
    def copy_abs(self, x, /):
        "Return a copy of x with the sign set to 0."
@end*/
static PyObject *dec_context_copy_abs_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_copy_op<mpd_qcopy_abs>(self, x);
}

/*@signet
class Context:
    def copy_negate(self, x, /):
        "Return a copy of x with the sign inverted."
@end*/
static PyObject *dec_context_copy_negate_impl(PyObject *self, PyObject *x) noexcept {
    return ctx_copy_op<mpd_qcopy_negate>(self, x);
}

static PyObject *context_repr(PyObject *self) noexcept {
    const mpd_context_t *ctx = CTX(self);
    char flags[MPD_MAX_SIGNAL_LIST];
    char traps[MPD_MAX_SIGNAL_LIST];
    int n = mpd_lsnprint_signals(flags, sizeof flags, ctx_status(ctx), signal_names());
    if (n < 0 || n >= MPD_MAX_SIGNAL_LIST)
        return dec_runtime_error_ptr("internal error in context_repr");
    n = mpd_lsnprint_signals(traps, sizeof traps, ctx->traps, signal_names());
    if (n < 0 || n >= MPD_MAX_SIGNAL_LIST)
        return dec_runtime_error_ptr("internal error in context_repr");
    return PyUnicode_FromFormat("Context(prec=%zd, rounding=%s, Emin=%zd, Emax=%zd, "
                                "capitals=%d, clamp=%d, flags=%s, traps=%s)",
                                static_cast<Py_ssize_t>(ctx->prec), mpd_round_string[ctx->round],
                                static_cast<Py_ssize_t>(ctx->emin),
                                static_cast<Py_ssize_t>(ctx->emax), CTX_OBJ(self)->capitals,
                                ctx->clamp, flags, traps);
}

// ---- lifecycle ----------------------------------------------------------------------------

static int context_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(self, visit, arg))
        return rc;
    return ext::visit_refs(CTX_OBJ(self), visit, arg);
}

static int context_clear(PyObject *self) noexcept {
    // Detach before release: a dictionary that outlives its context must not reach
    // into the freed record; it then answers "invalid signal dict".
    ContextObject *c = CTX_OBJ(self);
    if (c->traps)
        SDICT(c->traps)->flags = nullptr;
    if (c->flags)
        SDICT(c->flags)->flags = nullptr;
    ext::clear_refs(c);
    return 0;
}

PyDoc_STRVAR(context_doc,
             "Context(prec=None, rounding=None, Emin=None, Emax=None, capitals=None, "
             "clamp=None, flags=None, traps=None)\n--\n\n"
             "The context affects almost all operations and controls rounding,\n"
             "Over/Underflow, raising of exceptions and much more.  A new context\n"
             "can be constructed as follows:\n\n"
             "    >>> c = Context(prec=28, Emin=-425000000, Emax=425000000,\n"
             "    ...             rounding=ROUND_HALF_EVEN, capitals=1, clamp=1,\n"
             "    ...             traps=[InvalidOperation, DivisionByZero, Overflow],\n"
             "    ...             flags=[])\n"
             "    >>>\n\n");

static PyGetSetDef context_getset[] = {
    {"prec", context_getprec, context_setprec, nullptr, nullptr},
    {"Emax", context_getemax, context_setemax, nullptr, nullptr},
    {"Emin", context_getemin, context_setemin, nullptr, nullptr},
    {"rounding", context_getround, context_setround, nullptr, nullptr},
    {"capitals", context_getcapitals, context_setcapitals, nullptr, nullptr},
    {"clamp", context_getclamp, context_setclamp, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// In the documented order.
static PyMethodDef context_methods[] = {
    dec_context_abs_METHODDEF,
    dec_context_exp_METHODDEF,
    dec_context_ln_METHODDEF,
    dec_context_log10_METHODDEF,
    dec_context_minus_METHODDEF,
    dec_context_next_minus_METHODDEF,
    dec_context_next_plus_METHODDEF,
    dec_context_normalize_METHODDEF,
    dec_context_plus_METHODDEF,
    dec_context_to_integral_METHODDEF,
    dec_context_to_integral_exact_METHODDEF,
    dec_context_to_integral_value_METHODDEF,
    dec_context_sqrt_METHODDEF,
    dec_context_add_METHODDEF,
    dec_context_compare_METHODDEF,
    dec_context_compare_signal_METHODDEF,
    dec_context_divide_METHODDEF,
    dec_context_divide_int_METHODDEF,
    dec_context_divmod_METHODDEF,
    dec_context_max_METHODDEF,
    dec_context_max_mag_METHODDEF,
    dec_context_min_METHODDEF,
    dec_context_min_mag_METHODDEF,
    dec_context_multiply_METHODDEF,
    dec_context_next_toward_METHODDEF,
    dec_context_quantize_METHODDEF,
    dec_context_remainder_METHODDEF,
    dec_context_remainder_near_METHODDEF,
    dec_context_subtract_METHODDEF,
    dec_context_power_METHODDEF,
    dec_context_fma_METHODDEF,
    dec_context_Etiny_METHODDEF,
    dec_context_Etop_METHODDEF,
    dec_context_radix_METHODDEF,
    dec_context_is_canonical_METHODDEF,
    dec_context_is_finite_METHODDEF,
    dec_context_is_infinite_METHODDEF,
    dec_context_is_nan_METHODDEF,
    dec_context_is_normal_METHODDEF,
    dec_context_is_qnan_METHODDEF,
    dec_context_is_signed_METHODDEF,
    dec_context_is_snan_METHODDEF,
    dec_context_is_subnormal_METHODDEF,
    dec_context_is_zero_METHODDEF,
    dec_context__apply_METHODDEF,
    dec_context_canonical_METHODDEF,
    dec_context_copy_abs_METHODDEF,
    dec_context_copy_decimal_METHODDEF,
    dec_context_copy_negate_METHODDEF,
    dec_context_logb_METHODDEF,
    dec_context_logical_invert_METHODDEF,
    dec_context_number_class_METHODDEF,
    dec_context_to_sci_string_METHODDEF,
    dec_context_to_eng_string_METHODDEF,
    dec_context_compare_total_METHODDEF,
    dec_context_compare_total_mag_METHODDEF,
    dec_context_copy_sign_METHODDEF,
    dec_context_logical_and_METHODDEF,
    dec_context_logical_or_METHODDEF,
    dec_context_logical_xor_METHODDEF,
    dec_context_rotate_METHODDEF,
    dec_context_same_quantum_METHODDEF,
    dec_context_scaleb_METHODDEF,
    dec_context_shift_METHODDEF,
    dec_context_clear_flags_METHODDEF,
    dec_context_clear_traps_METHODDEF,
    dec_context__unsafe_setprec_METHODDEF,
    dec_context__unsafe_setemin_METHODDEF,
    dec_context__unsafe_setemax_METHODDEF,
    dec_context___copy___METHODDEF,
    dec_context___reduce___METHODDEF,
    dec_context_copy_METHODDEF,
    dec_context_create_decimal_METHODDEF,
    dec_context_create_decimal_from_float_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot context_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<context_clear>},
                                      {Py_tp_traverse, (void *)context_traverse},
                                      {Py_tp_clear, (void *)context_clear},
                                      {Py_tp_repr, (void *)context_repr},
                                      {Py_tp_getattro, (void *)context_getattr},
                                      {Py_tp_setattro, (void *)context_setattr},
                                      {Py_tp_doc, (void *)context_doc},
                                      {Py_tp_methods, context_methods},
                                      {Py_tp_getset, context_getset},
                                      {Py_tp_init, (void *)dec_context_init},
                                      {Py_tp_new, (void *)context_new},
                                      {0, nullptr}};

PyType_Spec context_spec = {
    .name = "decimal.Context",
    .basicsize = sizeof(ContextObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = context_slots,
};
