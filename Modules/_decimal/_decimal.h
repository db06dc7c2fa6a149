// _decimal: the records, the module state and the functions the module's sources share.
#pragma once

#include "ext/ext.h"
#include "mpdec_engine.h"

#include "pycore_gc.h"           // PyGC_Head: new Decimals are tracked inline
#include "pycore_moduleobject.h" // _PyModule_GetDef, _PyModule_GetState

#include <atomic>
#include <cstdint>
#include <tuple>

// The module uses only the engine's interface names (MPD_RADIX, MPD_RDIGITS, the limits),
// never a fixed word size.
static_assert(MPD_RDIGITS > 0 && MPD_RDIGITS <= 19, "coefficient words hold 1..19 digits");

// Coefficient words stored inside every Decimal; also the engine's minimum allocation.
inline constexpr mpd_ssize_t DEC_MINALLOC = 4;

// Rows of the signal table (the number of signals).
inline constexpr int SIGNAL_MAP_LEN = 9;

// Markers above the 15 status bits: a conversion to a status word failed.
inline constexpr uint32_t DEC_SIGNAL_INVALID = 0x8000; // not a signal, list or dict
inline constexpr uint32_t DEC_SIGNAL_ERROR = 0x10000;  // a Python call failed
inline constexpr uint32_t DEC_SIGNAL_MARKERS = DEC_SIGNAL_INVALID | DEC_SIGNAL_ERROR;

// The FloatOperation signal uses the engine's Not_implemented bit.
inline constexpr uint32_t DEC_FloatOperation = MPD_Not_implemented;

inline constexpr const char *INVALID_SIGNALDICT_ERROR_MSG = "invalid signal dict";

// One row of the signal or the condition table; a row with a null name ends a table.
struct DecCondMap {
    const char *name;   // module attribute, e.g. "Overflow"
    const char *fqname; // qualified class name, e.g. "decimal.Overflow"
    uint32_t flag;      // the status bits the class stands for
    PyObject *ex;       // owned in signal rows and condition rows 1..; row 0 of the
                        // condition table borrows the InvalidOperation signal class
};

struct DecimalObject;

struct decimal_state {
    PyTypeObject *context_manager_type;   // owned; "decimal.ContextManager"
    PyTypeObject *context_type;           // owned; "decimal.Context"
    PyTypeObject *signal_dict_mixin_type; // owned; native base of SignalDict
    PyTypeObject *decimal_type;           // owned; "decimal.Decimal"
    PyTypeObject *signal_dict_type;       // owned; SignalDict(mixin, MutableMapping)
    PyObject *decimal_tuple;              // owned; the named tuple class
    PyObject *decimal_exception;          // owned
    PyObject *current_context_var;        // owned; ContextVar "decimal_context"
    PyObject *default_context_template;   // owned; DefaultContext
    PyObject *basic_context_template;     // owned; BasicContext
    PyObject *extended_context_template;  // owned; ExtendedContext
    PyObject *round_map[8];               // owned interned names, index = rounding mode
    PyObject *rational;                   // owned; numbers.Rational
    PyObject *pure_decimal;               // owned or null; fetched on first need
    PyObject *signal_tuple;               // owned; the nine signal classes in table order
    DecCondMap *signal_map;               // owned (PyMem); this module's signal table
    DecCondMap *cond_map;                 // owned (PyMem); this module's condition table
    binaryfunc long_multiply;             // int's slots and methods: plain pointers
    binaryfunc long_floor_divide;
    ternaryfunc long_power;
    unaryfunc float_abs;
    PyCFunction long_bit_length;
    PyCFunction float_as_integer_ratio;
    // Released exact Decimals kept for reuse (each untracked, refcount 0, holding no type
    // reference and only its inline words); emptied and closed by the module's clear step.
    DecimalObject *free_list[32];
    int free_count; // entries in use
    // Borrowed: the youngest collector generation of the module's interpreter (fixed for the
    // interpreter's life), where new Decimals are tracked.
    PyGC_Head *gc_generation0;

    // Traversed and cleared, in this order; the classes of the two tables are visited and
    // released by the module's traverse and clear, which own the tables.
    auto refs() {
        return std::tie(context_manager_type, context_type, signal_dict_mixin_type, decimal_type,
                        signal_dict_type, decimal_tuple, decimal_exception, current_context_var,
                        default_context_template, basic_context_template, extended_context_template,
                        rational, signal_tuple, pure_decimal);
    }
    // Interned strings: released by clear, never part of a cycle.
    auto names() {
        return std::tie(round_map[0], round_map[1], round_map[2], round_map[3], round_map[4],
                        round_map[5], round_map[6], round_map[7]);
    }
};

struct SignalDictObject {
    PyObject_HEAD
    uint32_t *flags; // a word inside the owning context's record; null when not attached
                     // (never attached, or detached because the context went away)
};

struct ContextObject {
    PyObject_HEAD
    mpd_context_t ctx;     // the engine's context; status is written with atomic ORs
    PyObject *traps;       // owned SignalDict over ctx.traps
    PyObject *flags;       // owned SignalDict over ctx.status
    int capitals;          // 1: "E" in number output, 0: "e"
    PyThreadState *tstate; // always null; kept for the record layout
    auto refs() { return std::tie(traps, flags); }
};

struct ContextManagerObject {
    PyObject_HEAD
    PyObject *local;  // owned; installed on entry
    PyObject *global; // owned; the context current at creation, restored on exit
    auto refs() { return std::tie(local, global); }
};

struct DecimalObject {
    PyObject_HEAD
    Py_hash_t hash;                // -1 until computed
    mpd_t dec;                     // the number; data points at `data` unless dynamic
    mpd_uint_t data[DEC_MINALLOC]; // inline coefficient words
};

inline ContextObject *CTX_OBJ(PyObject *v) noexcept { return reinterpret_cast<ContextObject *>(v); }
inline mpd_context_t *CTX(PyObject *v) noexcept { return &CTX_OBJ(v)->ctx; }
inline DecimalObject *DEC_OBJ(PyObject *v) noexcept { return reinterpret_cast<DecimalObject *>(v); }
inline mpd_t *MPD(PyObject *v) noexcept { return &DEC_OBJ(v)->dec; }
inline SignalDictObject *SDICT(PyObject *v) noexcept {
    return reinterpret_cast<SignalDictObject *>(v);
}

// The flags word is ORed by dec_addstatus and may be shared by threads without a GIL.
inline uint32_t ctx_status(const mpd_context_t *ctx) noexcept {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(ctx->status))
        .load(std::memory_order_relaxed);
}
inline void ctx_set_status(mpd_context_t *ctx, uint32_t v) noexcept {
    std::atomic_ref<uint32_t>(ctx->status).store(v, std::memory_order_relaxed);
}

// ---- module (module.cpp) -----------------------------------------------------------------
extern PyModuleDef decimal_module;

// The state of a module object of this definition (module functions and exec steps); the
// lookups from types and operands are in current.h.
inline decimal_state *dec_module_state(PyObject *module) noexcept {
    return static_cast<decimal_state *>(_PyModule_GetState(module));
}

PyObject *dec_value_error_ptr(const char *mesg) noexcept;
int dec_value_error_int(const char *mesg) noexcept;
int dec_type_error_int(const char *mesg) noexcept;
int dec_runtime_error_int(const char *mesg) noexcept;
PyObject *dec_runtime_error_ptr(const char *mesg) noexcept;

inline bool dec_context_check(decimal_state *st, PyObject *v) noexcept {
    return PyObject_TypeCheck(v, st->context_type);
}
inline bool dec_check(decimal_state *st, PyObject *v) noexcept {
    return PyObject_TypeCheck(v, st->decimal_type);
}

// ---- signals and signal dictionaries (signaldict.cpp) -------------------------------------
extern PyType_Spec signaldict_spec;
// Makes DecimalException, the signal and the condition classes with their tables; 0 or -1.
int dec_signals_create(PyObject *m, decimal_state *st) noexcept;
// Releases the tables and the classes they own (the module's clear); visits them (traverse).
void dec_signals_clear(decimal_state *st) noexcept;
int dec_signals_traverse(decimal_state *st, visitproc visit, void *arg) noexcept;

// Status rule and flag conversions.  dec_addstatus merges the status into the context's flags
// and returns 0, or 1 with the exception of a trapped signal (or of an allocation failure) set
// by dec_raise_status, the module's one translator of engine status.
int dec_raise_status(PyObject *context, uint32_t status) noexcept;
inline int dec_addstatus(PyObject *context, uint32_t status) noexcept {
    mpd_context_t *ctx = CTX(context);
    // Atomic: threads sharing one context without a GIL must not lose each other's flags.
    // Flags already set need no locked write, which is the common case in a loop.
    std::atomic_ref<uint32_t> flags(ctx->status);
    if ((flags.load(std::memory_order_relaxed) & status) != status)
        flags.fetch_or(status, std::memory_order_relaxed);
    if (!(status & (ctx->traps | MPD_Malloc_error)))
        return 0;
    return dec_raise_status(context, status);
}
PyObject *dec_flags_as_exception(decimal_state *st, uint32_t flags) noexcept;
PyObject *dec_flags_as_list(decimal_state *st, uint32_t flags) noexcept;
PyObject *dec_signals_as_list(decimal_state *st, uint32_t flags) noexcept;
PyObject *dec_flags_as_dict(decimal_state *st, uint32_t flags) noexcept;
uint32_t dec_exception_as_flag(decimal_state *st, PyObject *ex) noexcept;
uint32_t dec_list_as_flags(decimal_state *st, PyObject *list) noexcept;
uint32_t dec_dict_as_flags(decimal_state *st, PyObject *value) noexcept;

// ---- the context manager (contextmanager.cpp) --------------------------------------------
extern PyType_Spec contextmanager_spec;
PyObject *dec_contextmanager_create(decimal_state *st, PyObject *ctx, PyObject *prec,
                                    PyObject *rounding, PyObject *emin, PyObject *emax,
                                    PyObject *capitals, PyObject *clamp, PyObject *flags,
                                    PyObject *traps) noexcept;

// ---- Context (context.cpp) ----------------------------------------------------------------
extern PyType_Spec context_spec;
extern const mpd_context_t dec_default_ctx;
PyObject *dec_copy_context(PyObject *self) noexcept;
int dec_context_setattrs(PyObject *self, PyObject *prec, PyObject *rounding, PyObject *emin,
                         PyObject *emax, PyObject *capitals, PyObject *clamp, PyObject *status,
                         PyObject *traps) noexcept;
int dec_getround(decimal_state *st, PyObject *value) noexcept;
void dec_init_basic_context(PyObject *v) noexcept;
void dec_init_extended_context(PyObject *v) noexcept;

// ---- Decimal (decimal.cpp) ----------------------------------------------------------------
extern PyType_Spec decimal_spec;
// The constructor's vectorcall, installed on the exact Decimal type by the exec step.
PyObject *dec_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept;
// Frees the objects of the state's free list.
void dec_free_list_clear(decimal_state *st) noexcept;
// divmod and power (mod may be null) under context, Decimal operands.
PyObject *dec_divmod(decimal_state *st, PyObject *a, PyObject *b, PyObject *context) noexcept;
PyObject *dec_power(decimal_state *st, PyObject *a, PyObject *b, PyObject *mod,
                    PyObject *context) noexcept;
// A new Decimal 10; `self` only names the module.
PyObject *dec_new_ten(PyObject *self) noexcept;

// An engine number owned by this scope (temporaries of conversions and comparisons).
class MpdHolder {
  public:
    MpdHolder() noexcept : p_(mpd_qnew()) {}
    explicit MpdHolder(mpd_t *p) noexcept : p_(p) {}
    ~MpdHolder() {
        if (p_)
            mpd_del(p_);
    }
    MpdHolder(const MpdHolder &) = delete;
    MpdHolder &operator=(const MpdHolder &) = delete;
    mpd_t *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    mpd_t *p_;
};

// Sets a coefficient of at most two words from v, split by the engine's radix.
inline void dec_settriple(PyObject *dec, uint8_t sign, uint64_t v, mpd_ssize_t exp) noexcept {
    mpd_t *m = MPD(dec);
    mpd_set_flags(m, sign);
    m->exp = exp;
    m->data[0] = static_cast<mpd_uint_t>(v % MPD_RADIX);
    m->data[1] = static_cast<mpd_uint_t>(v / MPD_RADIX);
    m->len = m->data[1] ? 2 : 1;
    mpd_setdigits(m);
}

inline PyObject *dec_finish(ext::Ref &dec, PyObject *context, uint32_t status) noexcept {
    if (dec_addstatus(context, status))
        return nullptr;
    return dec.release();
}

// ---- conversions (convert.cpp) ------------------------------------------------------------
// Conversions under a context (create_decimal, create_decimal_from_float), always `Decimal`.
PyObject *dec_from_object(decimal_state *st, PyObject *v, PyObject *context) noexcept;
PyObject *dec_from_float(decimal_state *st, PyObject *v, PyObject *context) noexcept;
// Exact conversions into `type` (the constructor, from_float, operands, comparisons); status
// goes to context, whose traps decide.
PyObject *dec_type_from_object_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                     PyObject *context) noexcept;
PyObject *dec_type_from_long_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                   PyObject *context) noexcept;
PyObject *dec_type_from_float_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                    PyObject *context) noexcept;
// Operand conversion of anything but an exact Decimal (dec_convert_op and dec_operand in
// current.h take that one inline): 1 with a new reference in `out`; 0 with NotImplemented in
// `out` (type_err false) or with an exception set.
int dec_convert_op_other(decimal_state *st, bool type_err, ext::Ref &out, PyObject *v,
                         PyObject *context) noexcept;
// A copy of v rounded under context (create_decimal, Context._apply).
PyObject *dec_apply(decimal_state *st, PyObject *v, PyObject *context) noexcept;
// int() of dec under context with the given rounding; float().
PyObject *dec_as_long(decimal_state *st, PyObject *dec, PyObject *context, int round) noexcept;
PyObject *dec_as_float(PyObject *self) noexcept;

// ---- comparison and hash (compare.cpp) ----------------------------------------------------
PyObject *dec_richcompare(PyObject *v, PyObject *w, int op) noexcept;
Py_hash_t dec_hash(PyObject *self) noexcept;

// ---- text (format.cpp) --------------------------------------------------------------------
PyObject *dec_str(PyObject *self) noexcept;
PyObject *dec_repr(PyObject *self) noexcept;
// Scientific (or engineering) text of v with the given exponent letter case.
PyObject *dec_as_text(PyObject *v, int capitals, bool eng) noexcept;
// __format__: the engine's formatter, or the pure-language module's for what it refuses.
PyObject *dec_format_spec(PyObject *self, PyObject *fmtarg, PyObject *override) noexcept;

// The lookups every operation starts with: the module state, then the current context.
#include "current.h"
