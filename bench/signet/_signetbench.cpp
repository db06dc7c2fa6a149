// _signetbench: hand-written twins of some generated _signetprobe wrappers, doing the same work
// (same unpacking, checks, conversions, worker and result), as the baseline of
// bench/signet_calls.py.
#include <Python.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "pycore_modsupport.h"
#pragma GCC diagnostic pop

#include "_signetprobe/workers.h" // the probe's own workers

// Keywords in parameter order right after the positional arguments, each the very string of
// the parser's keyword tuple: the arguments are the parameters in order, the unpacker is not
// needed.  The same checks as the generated wrappers make.
static inline bool keywords_in_order(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                     const _PyArg_Parser &parser, Py_ssize_t maxpos,
                                     Py_ssize_t total, PyObject **buf) noexcept {
    // The parser fills its keyword tuple the first time the unpacker runs. Until then this returns
    // false, so a function's first keyword call takes the slower route and sets up later ones.
    PyObject *kwtuple = parser.kwtuple;
    if (!kwtuple || nargs > maxpos)
        return false;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // With both totals equal, nothing is missing or surplus and the index nargs + i below stays
    // inside kwtuple. For keywords(1, b=2), 1 + 1 == 2, and the one name given is compared with
    // entry 1, "b".
    if (nargs + nkw != total || PyTuple_GET_SIZE(kwtuple) != total)
        return false;
    // Pointers are compared, not text. An equal name held in another string object just returns
    // false, which sends the call to the unpacker and does not reject it.
    for (Py_ssize_t i = 0; i < nkw; i++)
        if (PyTuple_GET_ITEM(kwnames, i) != PyTuple_GET_ITEM(kwtuple, nargs + i))
            return false;
    // The vectorcall convention puts keyword values straight after the positional ones, so a plain
    // copy is already in parameter order. The references stay borrowed.
    for (Py_ssize_t i = 0; i < total; i++)
        buf[i] = args[i];
    return true;
}

static PyObject *keywords(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    static const char *const names[] = {"a", "b", nullptr};
    // Static because the parser caches what it derives from the names; a local one would repeat
    // that work on every call.
    static _PyArg_Parser parser = {.keywords = names, .fname = "keywords"};
    PyObject *buf[2];
    if (kwnames && keywords_in_order(args, nargs, kwnames, parser, 2, 2, buf)) {
        args = buf;
    } else if (kwnames || nargs != 2 || !args) {
        // Reached for keywords in another order and for wrong counts; on bad arguments it sets the
        // exception and returns null. Two plain positional arguments skip both branches and are
        // read from args directly.
        args = _PyArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 2, 2, 0, buf);
        if (!args)
            return nullptr;
    }
    return pack_arguments_newref(2, args[0], args[1]);
}

static PyObject *vararg(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    static const char *const names[] = {"a", nullptr};
    static _PyArg_Parser parser = {.keywords = names, .fname = "vararg"};
    PyObject *buf[2] = {};
    // The last 1 is the slot that receives the extra positional arguments: vararg(1, 2, 3) leaves
    // 1 in args[0] and the tuple (2, 3) in args[1].
    args = _PyArg_UnpackKeywordsWithVararg(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, 1, buf);
    if (!args)
        return nullptr;
    PyObject *rest = args[1]; // a new tuple, dropped on every path
    PyObject *result = pack_arguments_newref(2, args[0], rest);
    // Dropped before result is looked at, so a failed pack, which returns null, does not leak the
    // tuple.
    Py_DECREF(rest);
    return result;
}

static PyObject *int_converter(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    // Omitted trailing arguments keep these values: int_converter(1) yields 1, 34 and 45.
    int a = 12, b = 34, c = 45;
    if (!_PyArg_CheckPositional("int_converter", nargs, 0, 3))
        return nullptr;
    if (nargs >= 1) {
        a = PyLong_AsInt(args[0]);
        // -1 is a legal argument, so it counts as a failure only with an exception pending.
        if (a == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (nargs >= 2) {
        b = PyLong_AsInt(args[1]);
        if (b == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (nargs >= 3) {
        // The type test must come first, since the length macro may only be used on a str. Both ""
        // and "ab" are refused.
        if (!PyUnicode_Check(args[2]) || PyUnicode_GET_LENGTH(args[2]) != 1) {
            _PyArg_BadArgument("int_converter", "argument 3", "a unicode character", args[2]);
            return nullptr;
        }
        c = PyUnicode_READ_CHAR(args[2], 0);
    }
    // The character goes out as its code point, so "A" comes back as 65.
    return pack_values(PyLong_FromLong, {(long)a, (long)b, (long)c});
}

static PyObject *str_converter(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    const char *a = "a", *b = "b", *c = "c";
    // Matches the default "c"; when a third argument is given, the parser overwrites pointer and
    // length together.
    Py_ssize_t c_len = 1;
    // After the bar every argument is optional. The first is read as a string without embedded
    // nulls, the second as bytes and the third with its length, which is why c_len travels with c.
    // The pointers refer to memory of the arguments and hold only while those live.
    if (!_PyArg_ParseStack(args, nargs, "|sys#:str_converter", &a, &b, &c, &c_len))
        return nullptr;
    return three_strs(a, b, c, c_len);
}

static PyObject *depr_star_pos0_len1(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) noexcept {
    static const char *const names[] = {"a", nullptr};
    static _PyArg_Parser parser = {.keywords = names, .fname = "depr_star_pos0_len1"};
    PyObject *buf[1];
    // Exactly one positional argument means that a was passed by position. A nonzero return means
    // that a warning filter turned the warning into an exception, so the call must stop here.
    if (nargs == 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "Passing positional arguments to depr_star_pos0_len1() is deprecated. "
                     "Parameter 'a' will become a keyword-only parameter in Python 3.14.",
                     1))
        return nullptr;
    if (kwnames && keywords_in_order(args, nargs, kwnames, parser, 1, 1, buf)) {
        args = buf;
    } else if (kwnames || nargs != 1 || !args) {
        args = _PyArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, buf);
        if (!args)
            return nullptr;
    }
    // The argument is only checked for presence; its value is not used.
    return Py_NewRef(Py_None);
}

// The limited twin: the count and conversions by hand, stable-ABI calls only.
static PyObject *my_int_sum(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "my_int_sum expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    int x = PyLong_AsInt(args[0]);
    if (x == -1 && PyErr_Occurred())
        return nullptr;
    int y = PyLong_AsInt(args[1]);
    if (y == -1 && PyErr_Occurred())
        return nullptr;
    // Adding as unsigned wraps where signed overflow would be undefined: 2147483647 + 1 gives
    // -2147483648.
    int r = static_cast<int>(static_cast<unsigned int>(x) + static_cast<unsigned int>(y));
    // -1 can be a true sum, as for 0 and -1, and is then returned normally.
    if (r == -1 && PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(r);
}

// Functions that take kwnames need METH_KEYWORDS as well; the flags must agree with each
// signature.
static PyMethodDef bench_methods[] = {
    {"keywords", _PyCFunction_CAST(keywords), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"vararg", _PyCFunction_CAST(vararg), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"int_converter", _PyCFunction_CAST(int_converter), METH_FASTCALL, nullptr},
    {"str_converter", _PyCFunction_CAST(str_converter), METH_FASTCALL, nullptr},
    {"depr_star_pos0_len1", _PyCFunction_CAST(depr_star_pos0_len1), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"my_int_sum", _PyCFunction_CAST(my_int_sum), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef bench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_signetbench",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = bench_methods,
};

// Single-phase initialization: the finished module is returned, not its definition.
PyMODINIT_FUNC PyInit__signetbench() { return PyModule_Create(&bench_module); }
