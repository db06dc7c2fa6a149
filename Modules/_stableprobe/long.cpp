// _stableprobe: the integer wrappers (type checks, constructors, every conversion to a C type,
// to double and to a pointer) and the integer self-tests that run conversions from C.
#include "_stableprobe.h"
#include "util.h"

#include <climits>
#include <type_traits>

/*@signet
module _stableprobe
prefix sp_
limited
@end*/
#include "signet/long.h"

// ---- self-tests -----------------------------------------------------------------------------

// A mismatch: AssertionError "<test>: <message>"; returns nullptr.
static PyObject *sp_raise_test_error(const char *test_name, const char *msg) noexcept {
    PyErr_Format(PyExc_AssertionError, "%s: %s", test_name, msg);
    return nullptr;
}

// True when a conversion gave `error_value` with an exception of class `expected`, which is
// then cleared; otherwise the failure is raised with `complain` (no exception) or `other`.
template <typename T>
static bool sp_expect_error(T value, T error_value, PyObject *expected, const char *test_name,
                            const char *complain, const char *other) noexcept {
    if (value != error_value || !PyErr_Occurred()) {
        sp_raise_test_error(test_name, complain);
        return false;
    }
    if (!PyErr_ExceptionMatches(expected)) {
        sp_raise_test_error(test_name, other);
        return false;
    }
    PyErr_Clear();
    return true;
}

// Conversions there and back, overflow and a non-int argument, for one width of C integer.
template <typename S, typename U, PyObject *(*FromU)(U), U (*AsU)(PyObject *),
          PyObject *(*FromS)(S), S (*AsS)(PyObject *)>
static PyObject *sp_long_api_inner(const char *test) noexcept {
    constexpr int NBITS = sizeof(U) * CHAR_BIT;
    const U all_ones = static_cast<U>(-1);
    U base = 1;
    for (int i = 0; i <= NBITS; i++, base <<= 1) {
        for (int j = 0; j < 6; j++) {
            U uin = (j < 3 ? base : static_cast<U>(0 - base)) + static_cast<U>(j % 3 - 1);
            ext::Ref pyu = ext::Ref::steal(FromU(uin));
            if (!pyu)
                return sp_raise_test_error(test, "unsigned unexpected null result");
            U uout = AsU(pyu.get());
            if (uout == all_ones && PyErr_Occurred())
                return sp_raise_test_error(test, "unsigned unexpected -1 result");
            if (uout != uin)
                return sp_raise_test_error(test, "unsigned output != input");
            S in = static_cast<S>(uin);
            ext::Ref pys = ext::Ref::steal(FromS(in));
            if (!pys)
                return sp_raise_test_error(test, "signed unexpected null result");
            S out = AsS(pys.get());
            if (out == -1 && PyErr_Occurred())
                return sp_raise_test_error(test, "signed unexpected -1 result");
            if (out != in)
                return sp_raise_test_error(test, "signed output != input");
        }
    }

    PyObject *overflow = PyExc_OverflowError;
    ext::Ref one = ext::Ref::steal(PyLong_FromLong(1));
    if (!one)
        return sp_raise_test_error(test, "unexpected NULL from PyLong_FromLong");
    ext::Ref x = ext::Ref::steal(PyNumber_Negative(one.get()));
    if (!x)
        return sp_raise_test_error(test, "unexpected NULL from PyNumber_Negative");
    if (!sp_expect_error(AsU(x.get()), all_ones, overflow, test,
                         "PyLong_AsUnsignedXXX(-1) didn't complain",
                         "PyLong_AsUnsignedXXX(-1) raised something other than OverflowError"))
        return nullptr;
    ext::Ref y = ext::Ref::steal(PyLong_FromLong(NBITS));
    if (!y)
        return sp_raise_test_error(test, "unexpected NULL from PyLong_FromLong");
    x = ext::Ref::steal(PyNumber_Lshift(one.get(), y.get()));
    if (!x)
        return sp_raise_test_error(test, "unexpected NULL from PyNumber_Lshift");
    if (!sp_expect_error(
            AsU(x.get()), all_ones, overflow, test,
            "PyLong_AsUnsignedXXX(2**NBITS) didn't complain",
            "PyLong_AsUnsignedXXX(2**NBITS) raised something other than OverflowError"))
        return nullptr;
    y = ext::Ref::steal(PyNumber_Rshift(x.get(), one.get()));
    if (!y)
        return sp_raise_test_error(test, "unexpected NULL from PyNumber_Rshift");
    if (!sp_expect_error(AsS(y.get()), static_cast<S>(-1), overflow, test,
                         "PyLong_AsXXX(2**(NBITS-1)) didn't complain",
                         "PyLong_AsXXX(2**(NBITS-1)) raised something other than OverflowError"))
        return nullptr;
    x = ext::Ref::steal(PyNumber_Negative(y.get()));
    if (!x)
        return sp_raise_test_error(test, "unexpected NULL from PyNumber_Negative");
    y = ext::Ref::steal(PyNumber_Subtract(x.get(), one.get()));
    if (!y)
        return sp_raise_test_error(test, "unexpected NULL from PyNumber_Subtract");
    if (!sp_expect_error(AsS(y.get()), static_cast<S>(-1), overflow, test,
                         "PyLong_AsXXX(-2**(NBITS-1)-1) didn't complain",
                         "PyLong_AsXXX(-2**(NBITS-1)-1) raised something other than OverflowError"))
        return nullptr;

    ext::Ref none = ext::Ref::borrow(Py_None);
    if (!sp_expect_error(AsS(none.get()), static_cast<S>(-1), PyExc_TypeError, test,
                         "PyLong_AsXXX(None) didn't complain",
                         "PyLong_AsXXX(None) raised something other than TypeError") ||
        !sp_expect_error(AsU(none.get()), all_ones, PyExc_TypeError, test,
                         "PyLong_AsXXX(None) didn't complain",
                         "PyLong_AsXXX(None) raised something other than TypeError"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def test_long_and_overflow(module, /):
    "Test the PyLong_AsLongAndOverflow API.\n\nGeneral conversion to PY_LONG is tested by test_long_api_inner.\nThis test will concentrate on proper handling of overflow."
@end*/

/*@signet
def test_long_api(module, /): ...
@end*/
static PyObject *sp_test_long_api_impl(PyObject *) noexcept {
    return sp_long_api_inner<long, unsigned long, PyLong_FromUnsignedLong, PyLong_AsUnsignedLong,
                             PyLong_FromLong, PyLong_AsLong>("test_long_api");
}

/*@signet
def test_long_as_double(module, /): ...
@end*/
static PyObject *sp_test_long_as_double_impl(PyObject *) noexcept {
    const char *test = "test_long_as_double";
    ext::Ref none = ext::Ref::borrow(Py_None);
    if (!sp_expect_error(PyLong_AsDouble(none.get()), -1.0, PyExc_TypeError, test,
                         "PyLong_AsDouble(None) didn't complain",
                         "PyLong_AsDouble(None) raised something other than TypeError"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def test_long_as_size_t(module, /):
    "Test the PyLong_As{Size,Ssize}_t API.\n\nAt present this just tests that non-integer arguments are handled correctly.\nIt should be extended to test overflow handling."
@end*/
static PyObject *sp_test_long_as_size_t_impl(PyObject *) noexcept {
    const char *test = "test_long_as_size_t";
    ext::Ref none = ext::Ref::borrow(Py_None);
    if (!sp_expect_error(PyLong_AsSize_t(none.get()), static_cast<size_t>(-1), PyExc_TypeError,
                         test, "PyLong_AsSize_t(None) didn't complain",
                         "PyLong_AsSize_t(None) raised something other than TypeError") ||
        !sp_expect_error(PyLong_AsSsize_t(none.get()), static_cast<Py_ssize_t>(-1), PyExc_TypeError,
                         test, "PyLong_AsSsize_t(None) didn't complain",
                         "PyLong_AsSsize_t(None) raised something other than TypeError"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def test_long_as_unsigned_long_long_mask(module, /): ...
@end*/
static PyObject *sp_test_long_as_unsigned_long_long_mask_impl(PyObject *) noexcept {
    // A real NULL: the call checks for it and reports SystemError.
    if (!sp_expect_error(
            PyLong_AsUnsignedLongLongMask(nullptr), static_cast<unsigned long long>(-1),
            PyExc_SystemError, "test_long_as_unsigned_long_long_mask",
            "PyLong_AsUnsignedLongLongMask(NULL) didn't complain",
            "PyLong_AsUnsignedLongLongMask(NULL) raised something other than SystemError"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def test_long_long_and_overflow(module, /):
    "Test the PyLong_AsLongLongAndOverflow API.\n\nGeneral conversion to long long is tested by test_long_api_inner.\nThis test will concentrate on proper handling of overflow."
@end*/

/*@signet
def test_longlong_api(module, /): ...
@end*/
static PyObject *sp_test_longlong_api_impl(PyObject *) noexcept {
    return sp_long_api_inner<long long, unsigned long long, PyLong_FromUnsignedLongLong,
                             PyLong_AsUnsignedLongLong, PyLong_FromLongLong, PyLong_AsLongLong>(
        "test_longlong_api");
}

// One step of the overflow tests: how the input is made and what the conversion must give.
struct OverflowStep {
    enum Input { Text, Max, MaxPlusOne, Min, MinMinusOne } input;
    const char *text; // for Text: base-16 digits
    int preset;
    int expect_max_min; // 1: the value is MAX, -1: MIN, 0: `value`
    long long value;
    int flag;
    const char *value_message, *flag_message;
};

// The overflow-reporting conversion of one C type, over the eight steps.
template <typename T, PyObject *(*FromT)(T), T (*Conv)(PyObject *, int *), T MAX, T MIN>
static PyObject *sp_and_overflow(const char *test, const char *max_message,
                                 const char *min_message) noexcept {
    const OverflowStep steps[] = {
        {OverflowStep::Text, "FFFFFFFFFFFFFFFFFFFFFFFF", 1234, 0, -1, 1,
         "return value was not set to -1", "overflow was not set to 1"},
        {OverflowStep::MaxPlusOne, nullptr, 0, 0, -1, 1, "return value was not set to -1",
         "overflow was not set to 1"},
        {OverflowStep::Text, "-FFFFFFFFFFFFFFFFFFFFFFFF", 1234, 0, -1, -1,
         "return value was not set to -1", "overflow was not set to -1"},
        {OverflowStep::MinMinusOne, nullptr, 0, 0, -1, -1, "return value was not set to -1",
         "overflow was not set to -1"},
        {OverflowStep::Text, "FF", 1234, 0, 255, 0, "expected return value 0xFF",
         "overflow was not cleared"},
        {OverflowStep::Text, "-FF", 0, 0, -255, 0, "expected return value -0xFF",
         "overflow was set incorrectly"},
        {OverflowStep::Max, nullptr, 1234, 1, 0, 0, max_message, "overflow was not cleared"},
        {OverflowStep::Min, nullptr, 0, -1, 0, 0, min_message, "overflow was not cleared"},
    };
    for (const OverflowStep &step : steps) {
        ext::Ref input;
        if (step.input == OverflowStep::Text) {
            input = ext::Ref::steal(PyLong_FromString(step.text, nullptr, 16));
        } else {
            bool high = step.input == OverflowStep::Max || step.input == OverflowStep::MaxPlusOne;
            input = ext::Ref::steal(FromT(high ? MAX : MIN));
            if (input && (step.input == OverflowStep::MaxPlusOne ||
                          step.input == OverflowStep::MinMinusOne)) {
                ext::Ref one = ext::Ref::steal(PyLong_FromLong(1));
                if (!one)
                    return nullptr;
                input = ext::Ref::steal(step.input == OverflowStep::MaxPlusOne
                                            ? PyNumber_Add(input.get(), one.get())
                                            : PyNumber_Subtract(input.get(), one.get()));
            }
        }
        if (!input)
            return nullptr;
        int overflow = step.preset;
        T value = Conv(input.get(), &overflow);
        input = ext::Ref();
        if (value == -1 && PyErr_Occurred())
            return nullptr;
        T expected = step.expect_max_min > 0   ? MAX
                     : step.expect_max_min < 0 ? MIN
                                               : static_cast<T>(step.value);
        if (value != expected)
            return sp_raise_test_error(test, step.value_message);
        if (overflow != step.flag)
            return sp_raise_test_error(test, step.flag_message);
    }
    Py_RETURN_NONE;
}

static PyObject *sp_test_long_and_overflow_impl(PyObject *) noexcept {
    return sp_and_overflow<long, PyLong_FromLong, PyLong_AsLongAndOverflow, LONG_MAX, LONG_MIN>(
        "test_long_and_overflow", "expected return value LONG_MAX",
        "expected return value LONG_MIN");
}

static PyObject *sp_test_long_long_and_overflow_impl(PyObject *) noexcept {
    return sp_and_overflow<long long, PyLong_FromLongLong, PyLong_AsLongLongAndOverflow, LLONG_MAX,
                           LLONG_MIN>("test_long_long_and_overflow",
                                      "expected return value LLONG_MAX",
                                      "expected return value LLONG_MIN");
}

// ---- wrappers -------------------------------------------------------------------------------

static PyObject *sp_from_int(int value) noexcept { return PyLong_FromLong(value); }

// A conversion to C and back: the C error value with an exception is the call's error; any
// other value (-1 without an exception included) is returned.  NULL reaches the conversion,
// which reports it.
template <typename T, T (*As)(PyObject *), PyObject *(*From)(T)>
static PyObject *sp_long_as(PyObject *, PyObject *arg) noexcept {
    T value = As(ext::nullable(arg));
    if (value == static_cast<T>(-1) && PyErr_Occurred())
        return nullptr;
    return From(value);
}

/*@signet
@c_name("sp_pylong_asint")
def PyLong_AsInt(module, arg: object, /): ...
@end*/
static PyObject *sp_pylong_asint_impl(PyObject *module, PyObject *arg) noexcept {
    assert(!PyErr_Occurred());
    return sp_long_as<int, PyLong_AsInt, sp_from_int>(module, arg);
}

template <typename T, T (*Conv)(PyObject *, int *)>
static PyObject *sp_and_overflow_of(PyObject *, PyObject *arg) noexcept {
    int overflow = 63256717; // left as it is by a conversion that does not store the flag
    T value = Conv(ext::nullable(arg), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        assert(overflow == 0);
        return nullptr;
    }
    return Py_BuildValue(std::is_same_v<T, long> ? "(li)" : "(Li)", value, overflow);
}

static PyObject *sp_pylong_fromdouble(PyObject *, PyObject *arg) noexcept {
    double value;
    if (!PyArg_Parse(arg, "d", &value))
        return nullptr;
    return PyLong_FromDouble(value);
}

// The parser reads a NULL text: refused.
static PyObject *sp_pylong_fromstring(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *str;
    Py_ssize_t size;
    int base;
    if (!args || !PyArg_ParseTuple(args.get(), "z#i", &str, &size, &base) || sp_null(str))
        return nullptr;
    char *end = static_cast<char *>(UNINITIALIZED_PTR);
    PyObject *result = PyLong_FromString(str, &end, base);
    if (!result)
        return nullptr;
    return Py_BuildValue("Nn", result, static_cast<Py_ssize_t>(end - str));
}

static PyObject *sp_pylong_fromvoidptr(PyObject *, PyObject *arg) noexcept {
    return PyLong_FromVoidPtr(ext::nullable(arg));
}

// The pointer is taken to be a live object's address, as an int made from one (id() or
// pylong_fromvoidptr) is; any other value is outside what the wrapper can check.
static PyObject *sp_pylong_asvoidptr(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (sp_null(arg))
        return nullptr;
    void *ptr = PyLong_AsVoidPtr(arg);
    if (!ptr) {
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NONE;
    }
    return Py_NewRef(static_cast<PyObject *>(ptr));
}

static PyMethodDef long_methods[] = {
    sp_test_long_and_overflow_METHODDEF,
    sp_test_long_api_METHODDEF,
    sp_test_long_as_double_METHODDEF,
    sp_test_long_as_size_t_METHODDEF,
    sp_test_long_as_unsigned_long_long_mask_METHODDEF,
    sp_test_long_long_and_overflow_METHODDEF,
    sp_test_longlong_api_METHODDEF,
    {"pylong_check", sp_check_flag<Py_TPFLAGS_LONG_SUBCLASS>, METH_O, nullptr},
    {"pylong_checkexact", sp_check_exact<&PyLong_Type>, METH_O, nullptr},
    {"pylong_fromdouble", sp_pylong_fromdouble, METH_O, nullptr},
    {"pylong_fromstring", sp_pylong_fromstring, METH_VARARGS, nullptr},
    {"pylong_fromvoidptr", sp_pylong_fromvoidptr, METH_O, nullptr},
    sp_pylong_asint_METHODDEF,
    {"pylong_aslong", sp_long_as<long, PyLong_AsLong, PyLong_FromLong>, METH_O, nullptr},
    {"pylong_aslongandoverflow", sp_and_overflow_of<long, PyLong_AsLongAndOverflow>, METH_O,
     nullptr},
    {"pylong_asunsignedlong",
     sp_long_as<unsigned long, PyLong_AsUnsignedLong, PyLong_FromUnsignedLong>, METH_O, nullptr},
    {"pylong_asunsignedlongmask",
     sp_long_as<unsigned long, PyLong_AsUnsignedLongMask, PyLong_FromUnsignedLong>, METH_O,
     nullptr},
    {"pylong_aslonglong", sp_long_as<long long, PyLong_AsLongLong, PyLong_FromLongLong>, METH_O,
     nullptr},
    {"pylong_aslonglongandoverflow", sp_and_overflow_of<long long, PyLong_AsLongLongAndOverflow>,
     METH_O, nullptr},
    {"pylong_asunsignedlonglong",
     sp_long_as<unsigned long long, PyLong_AsUnsignedLongLong, PyLong_FromUnsignedLongLong>, METH_O,
     nullptr},
    {"pylong_asunsignedlonglongmask",
     sp_long_as<unsigned long long, PyLong_AsUnsignedLongLongMask, PyLong_FromUnsignedLongLong>,
     METH_O, nullptr},
    {"pylong_as_ssize_t", sp_long_as<Py_ssize_t, PyLong_AsSsize_t, PyLong_FromSsize_t>, METH_O,
     nullptr},
    {"pylong_as_size_t", sp_long_as<size_t, PyLong_AsSize_t, PyLong_FromSize_t>, METH_O, nullptr},
    {"pylong_asdouble", sp_long_as<double, PyLong_AsDouble, PyFloat_FromDouble>, METH_O, nullptr},
    {"pylong_asvoidptr", sp_pylong_asvoidptr, METH_O, nullptr},
    // pid_t is int-sized here: the int conversion serves.
    {"pylong_aspid", sp_long_as<int, PyLong_AsInt, sp_from_int>, METH_O, nullptr},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_long(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, long_methods) < 0 ? -1 : 0;
}
