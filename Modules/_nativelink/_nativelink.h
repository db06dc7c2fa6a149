// _nativelink private header: module state, per-type storage information, C data records,
// call-argument records and the declarations shared between the module's source files.
#pragma once

#include "ext/ext.h"

#include <ffi.h>

#include <atomic>
#include <cstdint>

// ---- module state --------------------------------------------------------------------------

struct nativelink_state {
    // All owned; made when the module executes unless noted.
    PyTypeObject *dictremover_type;
    PyTypeObject *carg_type;
    PyTypeObject *cfield_type;
    PyTypeObject *thunk_type;
    PyTypeObject *structparam_type;
    PyTypeObject *ctype_type; // the common metatype; released last
    PyTypeObject *structtype_type;
    PyTypeObject *uniontype_type;
    PyTypeObject *pointertype_type;
    PyTypeObject *arraytype_type;
    PyTypeObject *simpletype_type;
    PyTypeObject *funcptrtype_type;
    PyTypeObject *cdata_type;
    PyTypeObject *struct_type;
    PyTypeObject *union_type;
    PyTypeObject *array_type;
    PyTypeObject *simple_type;
    PyTypeObject *pointer_type;
    PyTypeObject *funcptr_type;
    PyObject *pointer_type_cache; // dict; also the module's _pointer_type_cache
    PyObject *unpickle;           // the module function, for __reduce__
    PyObject *array_cache;        // made on first use
    PyObject *argument_error;     // nativelink.ArgumentError
    PyObject *error_object_name;  // interned "nativelink.error_object", on first use
    PyObject *swapped_suffix;     // interned "_be", on first use
    bool general_calls_only; // set by _set_fast_calls(False): every call takes the general path

    // Traverse and clear order: caches first, the common metatype last.
    auto refs() {
        return std::tie(pointer_type_cache, unpickle, array_cache, argument_error, dictremover_type,
                        carg_type, cfield_type, thunk_type, structparam_type, structtype_type,
                        uniontype_type, pointertype_type, arraytype_type, simpletype_type,
                        funcptrtype_type, cdata_type, struct_type, union_type, array_type,
                        simple_type, pointer_type, funcptr_type, ctype_type);
    }
    auto names() { return std::tie(error_object_name, swapped_suffix); }
};

extern PyModuleDef nativelink_module;

// The state, one way per context: module functions from the module, methods from the defining
// class the generated parser passes, slots (and classes Python code derived) along the MRO.
inline nativelink_state *ffi_module_state(PyObject *module) noexcept {
    return ext::module_state<nativelink_state>(module);
}
inline nativelink_state *ffi_class_state(PyTypeObject *defining_class) noexcept {
    return ext::class_state<nativelink_state>(defining_class);
}
inline nativelink_state *ffi_type_state(PyTypeObject *type) noexcept {
    return ext::type_state<nativelink_state>(type, &nativelink_module);
}

// ---- accessors (cfield.cpp) ------------------------------------------------------------------

// Stores a Python value at `ptr`; returns the object to keep alive (None when nothing), or NULL.
using SETFUNC = PyObject *(*)(void *ptr, PyObject *value, Py_ssize_t size);
// Reads the C value at `ptr` as a new Python object, or NULL.
using GETFUNC = PyObject *(*)(void *ptr, Py_ssize_t size);

struct fielddesc {
    char code;
    SETFUNC setfunc;
    GETFUNC getfunc;
    ffi_type *pffi_type; // libffi's built-in description; filled statically
    SETFUNC setfunc_swapped;
    GETFUNC getfunc_swapped;
};

// The row for the first character of `fmt`, or NULL.
const fielddesc *ffi_get_fielddesc(const char *fmt) noexcept;

// ---- storage information (the type data of CType_Type) ---------------------------------------

struct CDataObject;
struct CArgObject;
using PARAMFUNC = CArgObject *(*)(nativelink_state *st, CDataObject *obj);

constexpr int STGFLAG_IS_POINTER = 0x100;
constexpr int STGFLAG_HAS_POINTER = 0x200;
constexpr int STGFLAG_HAS_UNION = 0x400;
constexpr int STGFLAG_HAS_BITFIELD = 0x800;
constexpr int STGFLAG_FINAL = 0x1000;

constexpr int FUNCFLAG_CDECL = 0x1;
constexpr int FUNCFLAG_PYTHONAPI = 0x4;
constexpr int FUNCFLAG_USE_ERRNO = 0x8;
constexpr int FUNCFLAG_USE_LASTERROR = 0x10;

struct StgInfo {
    int initialized; // 0: the record counts as absent
    Py_ssize_t size;
    Py_ssize_t align;
    Py_ssize_t length;
    ffi_type ffi_type_pointer; // owns its `elements` array (PyMem)
    PyObject *proto;           // owned: _type_ str, target type or item type
    SETFUNC setfunc;
    GETFUNC getfunc;
    PARAMFUNC paramfunc;
    PyObject *argtypes;   // owned; function pointer types
    PyObject *converters; // owned
    PyObject *restype;    // owned
    PyObject *checker;    // owned
    PyObject *module;     // owned: keeps the module state alive
    int flags;
    char *format; // owned (PyMem), or NULL
    int ndim;
    Py_ssize_t *shape; // owned (PyMem), ndim extents, or NULL
    // Pointer types whose target reads as a plain value (set with proto): the target's getter
    // and size, so that indexing needs no look-up; else NULL.
    GETFUNC item_getfunc;
    Py_ssize_t item_size;
    // Pointer types to a native C int or long: the last two ints indexing made (owned, or
    // NULL) and their values, given again while the item holds the same value, as a loop
    // reading p[0] more than once does.
    char item_int_code; // 'i', 'l' or 0
    unsigned char item_int_next;
    long item_int_values[2];
    PyObject *item_ints[2];
    auto refs() {
        return std::tie(proto, argtypes, converters, restype, checker, module, item_ints[0],
                        item_ints[1]);
    }
};

// Where the record lies in every C data type: the common metatype derives from `type` alone, so
// the offset is the same for all of them; 0 until the first look-up finds it.
inline std::atomic<Py_ssize_t> ffi_stginfo_offset{0};
StgInfo *ffi_stginfo_first_lookup(PyObject *type) noexcept;

// The record of a type whose metatype derives from CType_Type, found without the state.
inline StgInfo *ffi_stginfo_nostate(PyObject *type) noexcept {
    Py_ssize_t offset = ffi_stginfo_offset.load(std::memory_order_relaxed);
    if (offset) [[likely]]
        return reinterpret_cast<StgInfo *>(reinterpret_cast<char *>(type) + offset);
    return ffi_stginfo_first_lookup(type);
}

// 1 and *result set; 0 (and *result NULL) for non-C types and abstract classes.
// Inline: every call, conversion and item access looks the record up.
inline int ffi_stginfo_from_type(nativelink_state *st, PyObject *type, StgInfo **result) noexcept {
    *result = nullptr;
    // Most C data types have a metatype derived directly from the common one.
    PyTypeObject *meta = Py_TYPE(type);
    if (meta->tp_base != st->ctype_type && !PyObject_TypeCheck(type, st->ctype_type))
        return 0;
    StgInfo *info = ffi_stginfo_nostate(type);
    if (!info->initialized)
        return 0;
    *result = info;
    return 1;
}
inline int ffi_stginfo_from_object(nativelink_state *st, PyObject *obj, StgInfo **result) noexcept {
    return ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(Py_TYPE(obj)), result);
}
int ffi_stginfo_from_any(nativelink_state *st, PyObject *obj, StgInfo **result) noexcept;
StgInfo *ffi_stginfo_init(nativelink_state *st, PyTypeObject *type) noexcept;
StgInfo *ffi_abstract_class_error() noexcept; // NULL with TypeError "abstract class"
// The record of `type`, or NULL with TypeError "abstract class".
inline StgInfo *ffi_stginfo_or_abstract(nativelink_state *st, PyObject *type) noexcept {
    StgInfo *info;
    return ffi_stginfo_from_type(st, type, &info) > 0 ? info : ffi_abstract_class_error();
}

int ffi_dict_set_proxy(nativelink_state *st, PyObject *dict, PyObject *key,
                       PyObject *item) noexcept;
int ffi_dict_get_proxy(PyObject *dict, PyObject *key, PyObject **result) noexcept;

char *ffi_format_string(const char *prefix, const char *suffix) noexcept;
char *ffi_format_string_for_type(char code, int big_endian) noexcept;
char *ffi_format_string_with_shape(int ndim, const Py_ssize_t *shape, const char *prefix,
                                   const char *suffix) noexcept;

// ---- C data instances ----------------------------------------------------------------------

union value_union {
    char c[16];
    short s;
    int i;
    long l;
    float f;
    double d;
    long long ll;
    long double D;
};

struct CDataObject {
    PyObject_HEAD
    char *b_ptr;         // the value; NULL only after clear
    int b_needsfree;     // 1: b_ptr is our own buffer (inline or PyMem)
    CDataObject *b_base; // owned: the object whose memory b_ptr points into, or NULL
    Py_ssize_t b_size;   // bytes at b_ptr
    Py_ssize_t b_length; // StgInfo.length when made
    Py_ssize_t b_index;  // position inside b_base
    PyObject *b_objects; // owned: keep-alive container (roots only), or NULL
    value_union b_value; // inline buffer for values up to 16 bytes
    auto refs() { return std::tie(b_objects, b_base); }
};

struct CallPlan; // callproc.cpp

struct CFuncPtrObject {
    CDataObject base;
    PyObject *thunk; // all owned, or NULL
    PyObject *callable;
    PyObject *converters;
    PyObject *argtypes;
    PyObject *restype;
    PyObject *checker;
    PyObject *errcheck;
    PyObject *paramflags;
    CallPlan *plan; // one user count owned, or NULL; dropped when argtypes or restype change
    // The plan is quick (ffi_plan_is_quick) for this function's flags and checker, and the
    // function has no paramflags or errcheck; cleared with the plan.
    bool quick;
    vectorcallfunc vectorcall;
    // Borrowed, set with `vectorcall`: the instance's type holds its metatype, which holds the
    // module.
    nativelink_state *st;
    // Cleared in this order: the callable before the thunk that calls it.
    auto refs() {
        return std::tie(callable, restype, checker, errcheck, argtypes, converters, paramflags,
                        thunk);
    }
};

struct StructParamObject {
    PyObject_HEAD
    void *ptr;      // owned (PyMem): copy of a record passed by value
    PyObject *keep; // owned: the record instance that was copied
    auto refs() { return std::tie(keep); }
};

inline bool ffi_cdata_check(nativelink_state *st, PyObject *v) noexcept {
    return PyObject_TypeCheck(v, st->cdata_type);
}

PyObject *ffi_cdata_generic_new(nativelink_state *st, PyTypeObject *type, PyObject *args,
                                PyObject *kwds) noexcept;
PyObject *ffi_cdata_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept;
int ffi_cdata_malloc_buffer(CDataObject *obj, StgInfo *info) noexcept;
PyObject *ffi_cdata_from_base(nativelink_state *st, PyObject *type, PyObject *base,
                              Py_ssize_t index, char *adr) noexcept;
PyObject *ffi_cdata_at_address(nativelink_state *st, PyObject *type, void *buf) noexcept;
PyObject *ffi_cdata_get(nativelink_state *st, PyObject *type, GETFUNC getfunc, PyObject *src,
                        Py_ssize_t index, Py_ssize_t size, char *adr) noexcept;
int ffi_cdata_set(nativelink_state *st, PyObject *dst, PyObject *type, SETFUNC setfunc,
                  PyObject *value, Py_ssize_t index, Py_ssize_t size, char *ptr) noexcept;
CDataObject *ffi_cdata_container(CDataObject *self) noexcept;
PyObject *ffi_cdata_kept_objects(CDataObject *self) noexcept;                     // borrowed
int ffi_keep_ref(CDataObject *target, Py_ssize_t index, PyObject *keep) noexcept; // steals keep
PyObject *ffi_cdata_item_type(nativelink_state *st, PyObject *type) noexcept;     // borrowed
CArgObject *ffi_byref_steal(nativelink_state *st, PyObject *obj) noexcept;        // steals obj
bool ffi_simple_instance(nativelink_state *st, PyObject *type) noexcept;

// The element at address + index * size, in wrapping pointer-width arithmetic.
inline char *ffi_element_address(void *base, Py_ssize_t index, Py_ssize_t size) noexcept {
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(base) +
                                    static_cast<uintptr_t>(index) * static_cast<uintptr_t>(size));
}
// A bytes or str of the selected characters, or NULL with *handled false for other types.
PyObject *ffi_text_slice(const fielddesc *c_row, const fielddesc *u_row, GETFUNC getfunc,
                         const char *base, Py_ssize_t start, Py_ssize_t step, Py_ssize_t len,
                         bool *handled) noexcept;
int ffi_cdata_traverse(PyObject *op, visitproc visit, void *arg) noexcept;
int ffi_cdata_clear(PyObject *op) noexcept;

// Converts `value._as_parameter_` by `convert` under the recursion guard.  Returns 1 with
// *result set, 0 when there is no such attribute, -1 on error.
template <typename F>
int ffi_convert_as_parameter(PyObject *value, PyObject **result, F convert) noexcept {
    PyObject *as_parameter;
    if (PyObject_GetOptionalAttrString(value, "_as_parameter_", &as_parameter) < 0)
        return -1;
    if (!as_parameter)
        return 0;
    ext::Ref holder = ext::Ref::steal(as_parameter);
    if (Py_EnterRecursiveCall(" while processing _as_parameter_"))
        return -1;
    *result = convert(as_parameter);
    Py_LeaveRecursiveCall();
    return *result ? 1 : -1;
}

// ---- per-family pieces the metatypes use (simple, pointer, array, record, funcptr .cpp)
// ----------

// The first character of a simple type's _type_.
char ffi_simple_code(StgInfo *info) noexcept;
CArgObject *ffi_simple_paramfunc(nativelink_state *st, CDataObject *self) noexcept;
PyObject *ffi_simple_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) noexcept;
// Puts the from_param class method of code 'P', 'z' or 'Z' into `type`: 1, 0 for other codes, -1.
int ffi_simple_install_from_param(PyTypeObject *type, char code) noexcept;
CArgObject *ffi_pointer_paramfunc(nativelink_state *st, CDataObject *self) noexcept;
CArgObject *ffi_array_paramfunc(nativelink_state *st, CDataObject *self) noexcept;
// Adds the raw/value attributes of char and wchar_t arrays to a new array type; 0 or -1.
int ffi_array_add_text_getsets(PyTypeObject *type, StgInfo *iteminfo) noexcept;
CArgObject *ffi_record_paramfunc(nativelink_state *st, CDataObject *self) noexcept;
CArgObject *ffi_funcptr_paramfunc(nativelink_state *st, CDataObject *self) noexcept;
// The from_param class methods of the items of `argtypes`, as a tuple.
PyObject *ffi_converters_from_argtypes(nativelink_state *st, PyObject *argtypes) noexcept;
// A valid result type: None, a C data type or a callable.
bool ffi_valid_restype(nativelink_state *st, PyObject *ob) noexcept;
// The from_param of every C data type, also used by pointer types.
PyObject *ffi_cdatatype_from_param(nativelink_state *st, PyObject *type, PyObject *value) noexcept;
// The address `name` in the library object `dll` (through its `_handle`), after the audit event.
void *ffi_dll_symbol(PyObject *dll, const char *name, PyObject *error,
                     const char *missing) noexcept;

// Checks that the key unique_key(target, index) fits, before a setter stores anything.
int ffi_check_key_depth(CDataObject *target, Py_ssize_t index) noexcept;

// ---- call-argument record (callproc.cpp) --------------------------------------------------------

struct CArgObject {
    PyObject_HEAD
    ffi_type *pffi_type;
    char tag;
    union {
        char c;
        char b;
        short h;
        int i;
        long l;
        long long q;
        long double D;
        double d;
        float f;
        void *p;
    } value;
    PyObject *obj;   // owned: what must stay alive while `value` is used
    Py_ssize_t size; // 'V' records: bytes behind value.p
    auto refs() { return std::tie(obj); }
};

CArgObject *ffi_carg_new(nativelink_state *st) noexcept;
CArgObject *ffi_carg_make(nativelink_state *st, char tag, ffi_type *type) noexcept;
inline bool ffi_carg_check_exact(nativelink_state *st, PyObject *v) noexcept {
    return Py_IS_TYPE(v, st->carg_type);
}
// libffi's error translator: RuntimeError "<call> failed" (with the status when `with_status`).
// Returns nullptr; an exception already set stays.
PyObject *ffi_libffi_error(const char *call, ffi_status status, bool with_status) noexcept;
// The dynamic loader's error translator (module.cpp): `exc_class` with dlerror()'s text, else
// `fallback` (formatted with `arg` when given).  Returns nullptr; an exception already set stays.
PyObject *ffi_dl_error(PyObject *exc_class, const char *fallback,
                       const char *arg = nullptr) noexcept;
void ffi_extend_error(PyObject *exc_class, const char *fmt, ...) noexcept;

// ---- structure and union members (cfield.cpp, stgdict.cpp)
// ----------------------------------------

struct CFieldObject {
    PyObject_HEAD
    Py_ssize_t offset; // of the member (of its storage unit for a bit field)
    Py_ssize_t size;   // byte size, or the bit-field size word (bits << 16 | position)
    Py_ssize_t index;  // position in _fields_: the keep-alive key
    PyObject *proto;   // owned: the member's type
    GETFUNC getfunc;   // "s"/"U" for char/wchar arrays, else NULL
    SETFUNC setfunc;
    int anonymous;
    // Bit fields are read and written through the accessors of their storage unit, which
    // starts at unit_offset: the member type's own, or for booleans and members continued in a
    // wider unit an integer accessor of the unit's width.
    int bitfield; // 1 for a bit field
    int boolkind; // 0, or the member's code '?' or 'v' (read as bool, written as 1/0 or all ones)
    Py_ssize_t unit_offset;
    GETFUNC unit_getfunc;
    SETFUNC unit_setfunc;
    auto refs() { return std::tie(proto); }
};

inline bool ffi_cfield_check(nativelink_state *st, PyObject *v) noexcept {
    return Py_IS_TYPE(v, st->cfield_type);
}

// Places one member (layout state updated through the pointers); a new descriptor or NULL.
CFieldObject *ffi_cfield_from_desc(nativelink_state *st, PyObject *desc, Py_ssize_t index,
                                   Py_ssize_t *pfield_size, Py_ssize_t bitsize, Py_ssize_t *pbitofs,
                                   Py_ssize_t *psize, Py_ssize_t *poffset, Py_ssize_t *palign,
                                   int pack, int big_endian) noexcept;

// Computes the layout of a structure (isStruct 1) or union from `fields`; 0 or -1.
int ffi_record_update_stginfo(PyObject *type, PyObject *fields, int isStruct) noexcept;
int ffi_stginfo_clone(StgInfo *dst, StgInfo *src) noexcept;

// ---- foreign calls (callproc.cpp)
// ----------------------------------------------------------------

constexpr Py_ssize_t NATIVELINK_MAX_ARGCOUNT = 1024;

// Calls `pProc` with the arguments of `argtuple`; converters, restype and checker may be NULL.
PyObject *ffi_callproc(nativelink_state *st, void *pProc, PyObject *argtuple, int flags,
                       PyObject *converters, PyObject *restype, PyObject *checker) noexcept;

// What a typed call decides once for its converters and result type: per argument, whether a
// built-in simple type's own from_param can be replaced by a direct conversion into the slot,
// the result conversion, and the prepared cif when every argument type is known in advance.
// Shared by the function pointer and the calls running on it (`users`); GIL-protected.
constexpr Py_ssize_t NATIVELINK_PLAN_MAX_ARGS = 8;
struct CallPlan;
// A plan for `converters` (may be NULL) and `restype` (NULL: int), or NULL with nothing set
// when these cannot have one; -1 with an exception set on error, else 0.
int ffi_plan_make(nativelink_state *st, PyObject *converters, PyObject *restype,
                  CallPlan **result) noexcept;
bool ffi_plan_matches(const CallPlan *plan, PyObject *converters, PyObject *restype) noexcept;
void ffi_plan_hold(CallPlan *plan) noexcept;
void ffi_plan_release(CallPlan *plan) noexcept;
int ffi_plan_traverse(CallPlan *plan, visitproc visit, void *arg) noexcept;
// The call of `ffi_callproc` over an argument vector, through `plan` when it is not NULL.
PyObject *ffi_callproc_vector(nativelink_state *st, void *pProc, PyObject *const *args,
                              Py_ssize_t argcount, int flags, PyObject *converters,
                              PyObject *restype, PyObject *checker, CallPlan *plan) noexcept;
// The call through `plan` alone: a typed plan whose arguments all convert directly, or the
// cached cif of an untyped call whose arguments are of the common exact types.  *handled false
// (nothing done, no exception) when the general path must make the call.
PyObject *ffi_plan_call(nativelink_state *st, CallPlan *plan, void *pProc, PyObject *const *args,
                        Py_ssize_t argcount, int flags, PyObject *checker, bool *handled) noexcept;
// Whether calls through `plan` with these flags and result checker can all take
// ffi_plan_quick_call: typed, every argument type converted directly, nothing to do around
// the foreign call and a result converted without a check.
bool ffi_plan_is_quick(const CallPlan *plan, int flags, PyObject *checker) noexcept;
// The call of a quick plan on the function whose address is stored at `address_slot`: the
// arguments converted straight into their slots, the GIL released around ffi_call.  *handled
// false (nothing done, no exception) when the general path must make the call.
PyObject *ffi_plan_quick_call(nativelink_state *st, CallPlan *plan, const char *address_slot,
                              PyObject *const *argv, Py_ssize_t argcount, bool *handled) noexcept;
// The code of the simple type whose own from_param `cnv` is (bound to a built-in simple
// type, not a subclass of one), 'z' for c_char_p's, else 0.
char ffi_simple_converter_code(nativelink_state *st, PyObject *cnv) noexcept;
bool ffi_is_char_p_converter(PyObject *cnv) noexcept;
// The libffi type of a result type: its storage information's, else sint32; NULL on error.
ffi_type *ffi_get_ffi_type(nativelink_state *st, PyObject *type) noexcept;
// The calling thread's errno store (a capsule, new reference) and its block of two ints.
PyObject *ffi_get_errobj(nativelink_state *st, int **pspace) noexcept;

// ---- callbacks (callbacks.cpp)
// -------------------------------------------------------------------

// A thunk whose executable entry point calls `callable` (new reference), or NULL.
PyObject *ffi_alloc_callback(nativelink_state *st, PyObject *callable, PyObject *converters,
                             PyObject *restype, int flags) noexcept;
void *ffi_thunk_entry(PyObject *thunk) noexcept;

// ---- type specs (one per file that defines the type) ------------------------------------------

// The type description of a metatype or of a C data base type: subclassable and immutable, with no record of
// its own unless `basicsize` gives one.
constexpr PyType_Spec ffi_subclassable_spec(const char *name, PyType_Slot *slots, int basicsize = 0,
                                            unsigned int extra_flags = 0) {
    return {.name = name,
            .basicsize = basicsize,
            .itemsize = 0,
            .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                               Py_TPFLAGS_IMMUTABLETYPE | extra_flags),
            .slots = slots};
}

extern PyType_Spec carg_spec;
extern PyType_Spec cthunk_spec;
extern PyType_Spec cfield_spec;
extern PyType_Spec ctype_spec;
extern PyType_Spec structtype_spec;
extern PyType_Spec uniontype_spec;
extern PyType_Spec pointertype_spec;
extern PyType_Spec arraytype_spec;
extern PyType_Spec simpletype_spec;
extern PyType_Spec funcptrtype_spec;
extern PyType_Spec cdata_spec;
extern PyType_Spec struct_spec;
extern PyType_Spec union_spec;
extern PyType_Spec pointer_spec;
extern PyType_Spec array_spec;
extern PyType_Spec simple_spec;
extern PyType_Spec funcptr_spec;
extern PyType_Spec dictremover_spec;
extern PyType_Spec structparam_spec;
