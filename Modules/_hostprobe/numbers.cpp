// _hostprobe: the abstract number protocol, one interpreter call per function.  None reaches a
// unary call and the conversions as NULL (the interpreter answers it); the binary and in-place
// calls dereference their operands unchecked, so there None is refused.
#include "_hostprobe.h"

// Exposes the interpreter's number calls to Python, mostly through templates grouped by operand
// count. The API function is the template argument, so one body serves many table rows, and its
// result, a new reference or null with an exception, is returned unchanged. Calls that take or
// return a C integer have wrappers of their own.
static PyObject *hp_number_check(PyObject *, PyObject *obj) noexcept {
    return PyLong_FromLong(PyNumber_Check(ext::nullable(obj)));
}

template <PyObject *(*Op)(PyObject *)>
PyObject *hp_number_unary(PyObject *, PyObject *obj) noexcept {
    return Op(ext::nullable(obj));
}

// The operands are borrowed from the args tuple, which outlives the call. An in-place call may
// return its left operand: number_inplaceadd([1], [2]) gives back the first list, now [1, 2].
template <PyObject *(*Op)(PyObject *, PyObject *)>
PyObject *hp_number_binary(PyObject *, PyObject *args) noexcept {
    PyObject *o1 = nullptr, *o2 = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &o1, &o2))
        return nullptr;
    // The converted pointers are only tested, not stored; one None is enough to refuse the call.
    if (!ext::nullable(o1) || !ext::nullable(o2))
        return ext::null_refused();
    return Op(o1, o2);
}

// The third operand is passed as it is: None there is the API's "no modulus".
template <PyObject *(*Op)(PyObject *, PyObject *, PyObject *)>
PyObject *hp_number_ternary(PyObject *, PyObject *args) noexcept {
    // Parsing leaves o3 alone when it is omitted, so it must start as None. number_power(2, 5)
    // gives 32, and number_power(2, 5, 7) gives 32 mod 7, which is 4.
    PyObject *o1 = nullptr, *o2 = nullptr, *o3 = Py_None;
    if (!PyArg_ParseTuple(args, "OO|O", &o1, &o2, &o3))
        return nullptr;
    if (!ext::nullable(o1) || !ext::nullable(o2))
        return ext::null_refused();
    return Op(o1, o2, o3);
}

// The base goes on unchecked for the interpreter to judge; number_tobase(10, 2) gives '0b1010'.
static PyObject *hp_number_tobase(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    int base = 0;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &base))
        return nullptr;
    return PyNumber_ToBase(ext::nullable(obj), base);
}

static PyObject *hp_number_asssizet(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr, *exc = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &obj, &exc))
        return nullptr;
    // With None as exc, a value out of range is clamped, so 2**100 gives PY_SSIZE_T_MAX; with an
    // exception class, that class is raised. A genuine -1 is still returned, since hp_size_result
    // also looks for a current error.
    return hp_size_result(PyNumber_AsSsize_t(ext::nullable(obj), ext::nullable(exc)));
}

// The flag must match the wrapper's way of reading arguments: METH_O hands over the object itself,
// while METH_VARARGS in the other two macros hands over a tuple to parse.
#define HP_UNARY(name, api)                                                                        \
    { #name, hp_number_unary < api>, METH_O, nullptr }
#define HP_BINARY(name, api)                                                                       \
    { #name, hp_number_binary < api>, METH_VARARGS, nullptr }
#define HP_TERNARY(name, api)                                                                      \
    { #name, hp_number_ternary < api>, METH_VARARGS, nullptr }

// Must stay static, since the function objects keep pointers to these rows; the all-null row ends
// the table.
static PyMethodDef number_functions[] = {
    {"number_check", hp_number_check, METH_O, nullptr},
    HP_BINARY(number_add, PyNumber_Add),
    HP_BINARY(number_subtract, PyNumber_Subtract),
    HP_BINARY(number_multiply, PyNumber_Multiply),
    HP_BINARY(number_matrixmultiply, PyNumber_MatrixMultiply),
    HP_BINARY(number_floordivide, PyNumber_FloorDivide),
    HP_BINARY(number_truedivide, PyNumber_TrueDivide),
    HP_BINARY(number_remainder, PyNumber_Remainder),
    HP_BINARY(number_divmod, PyNumber_Divmod),
    HP_TERNARY(number_power, PyNumber_Power),
    HP_UNARY(number_negative, PyNumber_Negative),
    HP_UNARY(number_positive, PyNumber_Positive),
    HP_UNARY(number_absolute, PyNumber_Absolute),
    HP_UNARY(number_invert, PyNumber_Invert),
    HP_BINARY(number_lshift, PyNumber_Lshift),
    HP_BINARY(number_rshift, PyNumber_Rshift),
    HP_BINARY(number_and, PyNumber_And),
    HP_BINARY(number_xor, PyNumber_Xor),
    HP_BINARY(number_or, PyNumber_Or),
    HP_BINARY(number_inplaceadd, PyNumber_InPlaceAdd),
    HP_BINARY(number_inplacesubtract, PyNumber_InPlaceSubtract),
    HP_BINARY(number_inplacemultiply, PyNumber_InPlaceMultiply),
    HP_BINARY(number_inplacematrixmultiply, PyNumber_InPlaceMatrixMultiply),
    HP_BINARY(number_inplacefloordivide, PyNumber_InPlaceFloorDivide),
    HP_BINARY(number_inplacetruedivide, PyNumber_InPlaceTrueDivide),
    HP_BINARY(number_inplaceremainder, PyNumber_InPlaceRemainder),
    HP_TERNARY(number_inplacepower, PyNumber_InPlacePower),
    HP_BINARY(number_inplacelshift, PyNumber_InPlaceLshift),
    HP_BINARY(number_inplacershift, PyNumber_InPlaceRshift),
    HP_BINARY(number_inplaceand, PyNumber_InPlaceAnd),
    HP_BINARY(number_inplacexor, PyNumber_InPlaceXor),
    HP_BINARY(number_inplaceor, PyNumber_InPlaceOr),
    HP_UNARY(number_long, PyNumber_Long),
    HP_UNARY(number_float, PyNumber_Float),
    HP_UNARY(number_index, PyNumber_Index),
    {"number_tobase", hp_number_tobase, METH_VARARGS, nullptr},
    {"number_asssizet", hp_number_asssizet, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Passes on 0 or -1, the result the module's part-init loop tests.
int hp_init_numbers(PyObject *m) noexcept { return PyModule_AddFunctions(m, number_functions); }
