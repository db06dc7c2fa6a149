// _signetprobe: functions and types whose only purpose is the generated argument parser in front
// of them.  Most workers hand their converted arguments back in a tuple, so a test sees exactly
// what the parser produced.
#include "ext/ext.h"

#include "workers.h"

/*@signet
module _signetprobe
prefix probe_
@end*/

// The seven static types; instances carry no data and none of them can be subclassed.
// clang-format off
static PyTypeObject TestClass = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.TestClass",
    .tp_basicsize = sizeof(PyObject),
};
static PyTypeObject DeprStarNew = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.DeprStarNew",
    .tp_basicsize = sizeof(PyObject),
};
static PyTypeObject DeprStarInit = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.DeprStarInit",
    .tp_basicsize = sizeof(PyObject),
};
static PyTypeObject DeprStarInitNoInline = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.DeprStarInitNoInline",
    .tp_basicsize = sizeof(PyObject),
};
static PyTypeObject DeprKwdNew = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.DeprKwdNew",
    .tp_basicsize = sizeof(PyObject),
};
static PyTypeObject DeprKwdInit = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.DeprKwdInit",
    .tp_basicsize = sizeof(PyObject),
};
static PyTypeObject DeprKwdInitNoInline = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_signetprobe.DeprKwdInitNoInline",
    .tp_basicsize = sizeof(PyObject),
};
// clang-format on

// The C type of clone_with_conv_f*'s path and its converter, which leaves the record alone.
struct custom_t {
    const char *name;
};

static int custom_converter(PyObject *, custom_t *) noexcept { return 1; }

#include "signet/depr.h"
#include "signet/module.h"

static PyObject *none_result() noexcept { return Py_NewRef(Py_None); }

/*@signet
def test_empty_function(module, /): ...
@end*/
static PyObject *probe_test_empty_function_impl(PyObject *) noexcept { return none_result(); }

// ---- converters -------------------------------------------------------------------------------

/*@signet
def objects_converter(module, a, b=NULL, /): ...
@end*/
static PyObject *probe_objects_converter_impl(PyObject *, PyObject *a, PyObject *b) noexcept {
    return pack_arguments_newref(2, a, b);
}

/*@signet
def bytes_object_converter(module, a: PyBytesObject, /): ...
@end*/
static PyObject *probe_bytes_object_converter_impl(PyObject *, PyBytesObject *a) noexcept {
    if (!PyBytes_Check(a)) {
        PyErr_SetString(PyExc_AssertionError, "argument a is not a PyBytesObject");
        return nullptr;
    }
    return pack_arguments_newref(1, a);
}

/*@signet
def byte_array_object_converter(module, a: PyByteArrayObject, /): ...
@end*/
static PyObject *probe_byte_array_object_converter_impl(PyObject *, PyByteArrayObject *a) noexcept {
    if (!PyObject_TypeCheck(a, &PyByteArray_Type)) {
        PyErr_SetString(PyExc_AssertionError, "argument a is not a PyByteArrayObject");
        return nullptr;
    }
    return pack_arguments_newref(1, a);
}

/*@signet
def unicode_converter(module, a: unicode, /): ...
@end*/
static PyObject *probe_unicode_converter_impl(PyObject *, PyObject *a) noexcept {
    if (!PyUnicode_Check(a)) {
        PyErr_SetString(PyExc_AssertionError, "argument a is not a unicode object");
        return nullptr;
    }
    return pack_arguments_newref(1, a);
}

/*@signet
def bool_converter(module, a: bool = True, b: bool = True, c: bool(accept={int}) = True, /): ...
@end*/
static PyObject *probe_bool_converter_impl(PyObject *, int a, int b, int c) noexcept {
    return pack_arguments_newref(3, a ? Py_True : Py_False, b ? Py_True : Py_False,
                                 c ? Py_True : Py_False);
}

/*@signet
def bool_converter_c_default(module, a: bool = True, b: bool = False,
                             c: bool(c_default="-2") = True, d: bool(c_default="-3") = x, /): ...
@end*/
static PyObject *probe_bool_converter_c_default_impl(PyObject *, int a, int b, int c,
                                                     int d) noexcept {
    return Py_BuildValue("iiii", a, b, c, d);
}

/*@signet
def char_converter(module, a: char = b'A', b: char = b'\x07', c: char = b'\x08', d: char = b'\t',
                   e: char = b'\n', f: char = b'\x0b', g: char = b'\x0c', h: char = b'\r',
                   i: char = b'"', j: char = b"'", k: char = b'?', l: char = b'\\',
                   m: char = b'\x00', n: char = b'\xff', /): ...
@end*/
static PyObject *probe_char_converter_impl(PyObject *, char a, char b, char c, char d, char e,
                                           char f, char g, char h, char i, char j, char k, char l,
                                           char m, char n) noexcept {
    const char chars[] = {a, b, c, d, e, f, g, h, i, j, k, l, m, n};
    unsigned long values[14];
    for (int x = 0; x < 14; x++)
        values[x] = static_cast<unsigned char>(chars[x]);
    return pack_values(PyLong_FromUnsignedLong, values);
}

/*@signet
def unsigned_char_converter(module, a: unsigned_char = 12, b: unsigned_char = 34,
                            c: unsigned_char(bitwise=True) = 56, /): ...
@end*/
static PyObject *probe_unsigned_char_converter_impl(PyObject *, unsigned char a, unsigned char b,
                                                    unsigned char c) noexcept {
    return pack_values(PyLong_FromUnsignedLong,
                       {(unsigned long)a, (unsigned long)b, (unsigned long)c});
}

/*@signet
def short_converter(module, a: short = 12, /): ...
@end*/
static PyObject *probe_short_converter_impl(PyObject *, short a) noexcept {
    return pack_values(PyLong_FromLong, {(long)a});
}

/*@signet
def unsigned_short_converter(module, a: unsigned_short = 12, b: unsigned_short = 34,
                             c: unsigned_short(bitwise=True) = 56, /): ...
@end*/
static PyObject *probe_unsigned_short_converter_impl(PyObject *, unsigned short a, unsigned short b,
                                                     unsigned short c) noexcept {
    return pack_values(PyLong_FromUnsignedLong,
                       {(unsigned long)a, (unsigned long)b, (unsigned long)c});
}

/*@signet
def int_converter(module, a: int = 12, b: int = 34, c: int(accept={str}) = 45, /): ...
@end*/
static PyObject *probe_int_converter_impl(PyObject *, int a, int b, int c) noexcept {
    return pack_values(PyLong_FromLong, {(long)a, (long)b, (long)c});
}

/*@signet
def unsigned_int_converter(module, a: unsigned_int = 12, b: unsigned_int = 34,
                           c: unsigned_int(bitwise=True) = 56, /): ...
@end*/
static PyObject *probe_unsigned_int_converter_impl(PyObject *, unsigned int a, unsigned int b,
                                                   unsigned int c) noexcept {
    return pack_values(PyLong_FromUnsignedLong,
                       {(unsigned long)a, (unsigned long)b, (unsigned long)c});
}

/*@signet
def long_converter(module, a: long = 12, /): ...
@end*/
static PyObject *probe_long_converter_impl(PyObject *, long a) noexcept {
    return pack_values(PyLong_FromLong, {a});
}

/*@signet
def unsigned_long_converter(module, a: unsigned_long = 12, b: unsigned_long = 34,
                            c: unsigned_long(bitwise=True) = 56, /): ...
@end*/
static PyObject *probe_unsigned_long_converter_impl(PyObject *, unsigned long a, unsigned long b,
                                                    unsigned long c) noexcept {
    return pack_values(PyLong_FromUnsignedLong, {a, b, c});
}

/*@signet
def long_long_converter(module, a: long_long = 12, /): ...
@end*/
static PyObject *probe_long_long_converter_impl(PyObject *, long long a) noexcept {
    return pack_values(PyLong_FromLongLong, {a});
}

/*@signet
def unsigned_long_long_converter(module, a: unsigned_long_long = 12, b: unsigned_long_long = 34,
                                 c: unsigned_long_long(bitwise=True) = 56, /): ...
@end*/
static PyObject *probe_unsigned_long_long_converter_impl(PyObject *, unsigned long long a,
                                                         unsigned long long b,
                                                         unsigned long long c) noexcept {
    return pack_values(PyLong_FromUnsignedLongLong, {a, b, c});
}

/*@signet
def py_ssize_t_converter(module, a: Py_ssize_t = 12, b: Py_ssize_t = 34,
                         c: Py_ssize_t(accept={int, NoneType}) = 56, /): ...
@end*/
static PyObject *probe_py_ssize_t_converter_impl(PyObject *, Py_ssize_t a, Py_ssize_t b,
                                                 Py_ssize_t c) noexcept {
    return pack_values(PyLong_FromSsize_t, {a, b, c});
}

/*@signet
def slice_index_converter(module, a: slice_index = 12, b: slice_index(accept={int}) = 34,
                          c: slice_index = 56, /): ...
@end*/
static PyObject *probe_slice_index_converter_impl(PyObject *, Py_ssize_t a, Py_ssize_t b,
                                                  Py_ssize_t c) noexcept {
    return pack_values(PyLong_FromSsize_t, {a, b, c});
}

/*@signet
def size_t_converter(module, a: size_t = 12, /): ...
@end*/
static PyObject *probe_size_t_converter_impl(PyObject *, size_t a) noexcept {
    return pack_values(PyLong_FromSize_t, {a});
}

/*@signet
def float_converter(module, a: float = 12.5, /): ...
@end*/
static PyObject *probe_float_converter_impl(PyObject *, float a) noexcept {
    return pack_values(PyFloat_FromDouble, {(double)a});
}

/*@signet
def double_converter(module, a: double = 12.5, /): ...
@end*/
static PyObject *probe_double_converter_impl(PyObject *, double a) noexcept {
    return pack_values(PyFloat_FromDouble, {a});
}

/*@signet
def py_complex_converter(module, a: Py_complex, /): ...
@end*/
static PyObject *probe_py_complex_converter_impl(PyObject *, Py_complex a) noexcept {
    return pack_values(PyComplex_FromCComplex, {a});
}

/*@signet
def str_converter(module, a: str = 'a', b: str(accept={robuffer}) = 'b',
                  c: str(accept={str, robuffer}, zeroes=True) = 'c', /): ...
@end*/
static PyObject *probe_str_converter_impl(PyObject *, const char *a, const char *b, const char *c,
                                          Py_ssize_t c_length) noexcept {
    return three_strs(a, b, c, c_length);
}

/*@signet
def str_converter_encoding(module, a: str(encoding='idna'),
                           b: str(encoding='idna', accept={str, bytes, bytearray}),
                           c: str(encoding='idna', accept={str, bytes, bytearray}, zeroes=True),
                           /): ...
@end*/
static PyObject *probe_str_converter_encoding_impl(PyObject *, char *a, char *b, char *c,
                                                   Py_ssize_t c_length) noexcept {
    return three_strs(a, b, c, c_length);
}

// A bytes object holding a row-major copy of the buffer.
static PyObject *bytes_from_buffer(Py_buffer *buf) noexcept {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, buf->len);
    if (!bytes)
        return nullptr;
    if (PyBuffer_ToContiguous(PyBytes_AS_STRING(bytes), buf, buf->len, 'C') < 0) {
        Py_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

/*@signet
def py_buffer_converter(module, a: Py_buffer(accept={str, buffer, NoneType}),
                        b: Py_buffer(accept={rwbuffer}), /): ...
@end*/
static PyObject *probe_py_buffer_converter_impl(PyObject *, Py_buffer *a, Py_buffer *b) noexcept {
    ext::Ref x = ext::Ref::steal(bytes_from_buffer(a));
    if (!x)
        return nullptr;
    ext::Ref y = ext::Ref::steal(bytes_from_buffer(b));
    if (!y)
        return nullptr;
    return PyTuple_Pack(2, x.get(), y.get());
}

// ---- parameter layouts ------------------------------------------------------------------------

/*@signet
def keywords(module, a, b): ...
@end*/
static PyObject *probe_keywords_impl(PyObject *, PyObject *a, PyObject *b) noexcept {
    return pack_arguments_newref(2, a, b);
}

/*@signet
def keywords_kwonly(module, a, *, b): ...
@end*/
static PyObject *probe_keywords_kwonly_impl(PyObject *, PyObject *a, PyObject *b) noexcept {
    return pack_arguments_newref(2, a, b);
}

/*@signet
def keywords_opt(module, a, b=None, c=None): ...
@end*/
static PyObject *probe_keywords_opt_impl(PyObject *, PyObject *a, PyObject *b,
                                         PyObject *c) noexcept {
    return pack_arguments_newref(3, a, b, c);
}

/*@signet
def keywords_opt_kwonly(module, a, b=None, *, c=None, d=None): ...
@end*/
static PyObject *probe_keywords_opt_kwonly_impl(PyObject *, PyObject *a, PyObject *b, PyObject *c,
                                                PyObject *d) noexcept {
    return pack_arguments_newref(4, a, b, c, d);
}

/*@signet
def keywords_kwonly_opt(module, a, *, b=None, c=None): ...
@end*/
static PyObject *probe_keywords_kwonly_opt_impl(PyObject *, PyObject *a, PyObject *b,
                                                PyObject *c) noexcept {
    return pack_arguments_newref(3, a, b, c);
}

/*@signet
def posonly_keywords(module, a, /, b): ...
@end*/
static PyObject *probe_posonly_keywords_impl(PyObject *, PyObject *a, PyObject *b) noexcept {
    return pack_arguments_newref(2, a, b);
}

/*@signet
def posonly_kwonly(module, a, /, *, b): ...
@end*/
static PyObject *probe_posonly_kwonly_impl(PyObject *, PyObject *a, PyObject *b) noexcept {
    return pack_arguments_newref(2, a, b);
}

/*@signet
def posonly_keywords_kwonly(module, a, /, b, *, c): ...
@end*/
static PyObject *probe_posonly_keywords_kwonly_impl(PyObject *, PyObject *a, PyObject *b,
                                                    PyObject *c) noexcept {
    return pack_arguments_newref(3, a, b, c);
}

/*@signet
def posonly_keywords_opt(module, a, /, b, c=None, d=None): ...
@end*/
static PyObject *probe_posonly_keywords_opt_impl(PyObject *, PyObject *a, PyObject *b, PyObject *c,
                                                 PyObject *d) noexcept {
    return pack_arguments_newref(4, a, b, c, d);
}

/*@signet
def posonly_opt_keywords_opt(module, a, b=None, /, c=None, d=None): ...
@end*/
static PyObject *probe_posonly_opt_keywords_opt_impl(PyObject *, PyObject *a, PyObject *b,
                                                     PyObject *c, PyObject *d) noexcept {
    return pack_arguments_newref(4, a, b, c, d);
}

/*@signet
def posonly_kwonly_opt(module, a, /, *, b, c=None, d=None): ...
@end*/
static PyObject *probe_posonly_kwonly_opt_impl(PyObject *, PyObject *a, PyObject *b, PyObject *c,
                                               PyObject *d) noexcept {
    return pack_arguments_newref(4, a, b, c, d);
}

/*@signet
def posonly_opt_kwonly_opt(module, a, b=None, /, *, c=None, d=None): ...
@end*/
static PyObject *probe_posonly_opt_kwonly_opt_impl(PyObject *, PyObject *a, PyObject *b,
                                                   PyObject *c, PyObject *d) noexcept {
    return pack_arguments_newref(4, a, b, c, d);
}

/*@signet
def posonly_keywords_kwonly_opt(module, a, /, b, *, c, d=None, e=None): ...
@end*/
static PyObject *probe_posonly_keywords_kwonly_opt_impl(PyObject *, PyObject *a, PyObject *b,
                                                        PyObject *c, PyObject *d,
                                                        PyObject *e) noexcept {
    return pack_arguments_newref(5, a, b, c, d, e);
}

/*@signet
def posonly_keywords_opt_kwonly_opt(module, a, /, b, c=None, *, d=None, e=None): ...
@end*/
static PyObject *probe_posonly_keywords_opt_kwonly_opt_impl(PyObject *, PyObject *a, PyObject *b,
                                                            PyObject *c, PyObject *d,
                                                            PyObject *e) noexcept {
    return pack_arguments_newref(5, a, b, c, d, e);
}

/*@signet
def posonly_opt_keywords_opt_kwonly_opt(module, a, b=None, /, c=None, *, d=None): ...
@end*/
static PyObject *probe_posonly_opt_keywords_opt_kwonly_opt_impl(PyObject *, PyObject *a,
                                                                PyObject *b, PyObject *c,
                                                                PyObject *d) noexcept {
    return pack_arguments_newref(4, a, b, c, d);
}

/*@signet
def keyword_only_parameter(module, *, a): ...
@end*/
static PyObject *probe_keyword_only_parameter_impl(PyObject *, PyObject *a) noexcept {
    return pack_arguments_newref(1, a);
}

/*@signet
def posonly_vararg(module, a, /, b, *args): ...
@end*/
static PyObject *probe_posonly_vararg_impl(PyObject *, PyObject *a, PyObject *b,
                                           PyObject *args) noexcept {
    return pack_arguments_newref(3, a, b, args);
}

/*@signet
def vararg(module, a, *args): ...
@end*/
static PyObject *probe_vararg_impl(PyObject *, PyObject *a, PyObject *args) noexcept {
    return pack_arguments_newref(2, a, args);
}

/*@signet
def vararg_with_default(module, a, *args, b: bool = False): ...
@end*/
static PyObject *probe_vararg_with_default_impl(PyObject *, PyObject *a, PyObject *args,
                                                int b) noexcept {
    return pack_arguments_newref(3, a, args, b ? Py_True : Py_False);
}

/*@signet
def vararg_with_default2(module, a, *args, b=None, c=None): ...
@end*/
static PyObject *probe_vararg_with_default2_impl(PyObject *, PyObject *a, PyObject *args,
                                                 PyObject *b, PyObject *c) noexcept {
    return pack_arguments_newref(4, a, args, b, c);
}

/*@signet
def vararg_with_only_defaults(module, *args, b=None): ...
@end*/
static PyObject *probe_vararg_with_only_defaults_impl(PyObject *, PyObject *args,
                                                      PyObject *b) noexcept {
    return pack_arguments_newref(2, args, b);
}

/*@signet
def vararg_kwonly_req_opt(module, *args, a, b=None, c=None): ...
@end*/
static PyObject *probe_vararg_kwonly_req_opt_impl(PyObject *, PyObject *args, PyObject *a,
                                                  PyObject *b, PyObject *c) noexcept {
    return pack_arguments_newref(4, args, a, b, c);
}

// ---- regressions and clones -------------------------------------------------------------------

/*@signet
def zq_32092_oob(module, pos1, pos2, *varargs, kw1=None, kw2=None):
    "Proof-of-concept of ZQ-32092 OOB bug."
@end*/
static PyObject *probe_zq_32092_oob_impl(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                                         PyObject *) noexcept {
    return none_result();
}

/*@signet
def zq_32092_kw_pass(module, pos, *args, kw=None):
    "Proof-of-concept of ZQ-32092 keyword args passing bug."
@end*/
static PyObject *probe_zq_32092_kw_pass_impl(PyObject *, PyObject *, PyObject *,
                                             PyObject *) noexcept {
    return none_result();
}

/*@signet
def zq_99233_refcount(module, /, *args):
    "Proof-of-concept of ZQ-99233 refcount error bug."
@end*/
static PyObject *probe_zq_99233_refcount_impl(PyObject *, PyObject *) noexcept {
    return none_result();
}

/*@signet
def zq_99240_double_free(module, a: str(encoding='idna'), b: str(encoding='idna'), /):
    "Proof-of-concept of ZQ-99240 double-free bug."
@end*/
static PyObject *probe_zq_99240_double_free_impl(PyObject *, char *, char *) noexcept {
    return none_result();
}

/*@signet
def null_or_tuple_for_varargs(module, name, *constraints, covariant: bool = False):
    "See https://tracker.example.invalid/issues/110864"
@end*/
static PyObject *probe_null_or_tuple_for_varargs_impl(PyObject *, PyObject *name,
                                                      PyObject *constraints,
                                                      int covariant) noexcept {
    return pack_arguments_newref(3, name, constraints, covariant ? Py_True : Py_False);
}

/*@signet
def clone_f1(module, path: str): ...
@end*/
static PyObject *probe_clone_f1_impl(PyObject *, const char *) noexcept { return none_result(); }

/*@signet
@clone("clone_f1")
def clone_f2(): ...
@end*/
static PyObject *probe_clone_f2_impl(PyObject *, const char *) noexcept { return none_result(); }

/*@signet
def clone_with_conv_f1(module, path: object(converter="custom_converter", type="custom_t",
                                            c_default='{.name = "{name}"}') = None): ...
@end*/
static PyObject *probe_clone_with_conv_f1_impl(PyObject *, custom_t path) noexcept {
    return PyUnicode_FromString(path.name);
}

/*@signet
@clone("clone_with_conv_f1")
def clone_with_conv_f2(): ...
@end*/
static PyObject *probe_clone_with_conv_f2_impl(PyObject *, custom_t path) noexcept {
    return PyUnicode_FromString(path.name);
}

// ---- TestClass --------------------------------------------------------------------------------

/*@signet
class TestClass:
    def get_defining_class(self, cls: defining_class): ...
@end*/
static PyObject *probe_testclass_get_defining_class_impl(PyObject *, PyTypeObject *cls) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject *>(cls));
}

/*@signet
class TestClass:
    def get_defining_class_arg(self, cls: defining_class, arg): ...
@end*/
static PyObject *probe_testclass_get_defining_class_arg_impl(PyObject *, PyTypeObject *cls,
                                                             PyObject *arg) noexcept {
    return PyTuple_Pack(2, reinterpret_cast<PyObject *>(cls), arg);
}

// ---- deprecated positional use ----------------------------------------------------------------

/*@signet
output signet/depr
@end*/

/*@signet
@deprecated_positional({'a': '3.14'})
def depr_star_pos0_len1(module, a): ...
@deprecated_positional({'a': '3.14', 'b': '3.14'})
def depr_star_pos0_len2(module, a, b): ...
@deprecated_positional({'a': '3.14', 'b': '3.14', 'c': '3.14'})
def depr_star_pos0_len3_with_kwd(module, a, b, c, *, d): ...
@deprecated_positional({'b': '3.14'})
def depr_star_pos1_len1_opt(module, a, b=None): ...
@deprecated_positional({'b': '3.14'})
def depr_star_pos1_len1(module, a, b): ...
@deprecated_positional({'b': '3.14', 'c': '3.14'})
def depr_star_pos1_len2_with_kwd(module, a, b, c, *, d): ...
@deprecated_positional({'c': '3.14'})
def depr_star_pos2_len1(module, a, b, c): ...
@deprecated_positional({'c': '3.14', 'd': '3.14'})
def depr_star_pos2_len2(module, a, b, c, d): ...
@deprecated_positional({'c': '3.14', 'd': '3.14'})
def depr_star_pos2_len2_with_kwd(module, a, b, c, d, *, e): ...
@format_parse
@deprecated_positional({'b': '3.14', 'c': '3.14'})
def depr_star_noinline(module, a, b, c=None, *,
                       d: str(accept={str, robuffer}, zeroes=True) = ''): ...
@deprecated_positional({'b': '3.16', 'c': '3.15', 'd': '3.15', 'e': '3.14', 'f': '3.14',
                        'g': '3.14'})
def depr_star_multi(module, a, b, c, d, e, f, g, *, h): ...
@end*/
static PyObject *probe_depr_star_pos0_len1_impl(PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos0_len2_impl(PyObject *, PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos0_len3_with_kwd_impl(PyObject *, PyObject *, PyObject *,
                                                         PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos1_len1_opt_impl(PyObject *, PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos1_len1_impl(PyObject *, PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos1_len2_with_kwd_impl(PyObject *, PyObject *, PyObject *,
                                                         PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos2_len1_impl(PyObject *, PyObject *, PyObject *,
                                                PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos2_len2_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                                PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_pos2_len2_with_kwd_impl(PyObject *, PyObject *, PyObject *,
                                                         PyObject *, PyObject *,
                                                         PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_noinline_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                               const char *, Py_ssize_t) noexcept {
    return none_result();
}
static PyObject *probe_depr_star_multi_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                            PyObject *, PyObject *, PyObject *, PyObject *,
                                            PyObject *) noexcept {
    return none_result();
}

/*@signet
class DeprStarNew:
    @deprecated_positional({'a': '3.14'})
    def __new__(type, a=None): ...
    @deprecated_positional({'a': '3.14'})
    def cloned(self, a=None): ...
class DeprStarInit:
    @deprecated_positional({'a': '3.14'})
    def __init__(self, a=None): ...
    @clone("DeprStarNew.cloned")
    def cloned(): ...
class DeprStarInitNoInline:
    @format_parse
    @deprecated_positional({'b': '3.14', 'c': '3.14'})
    def __init__(self, a, b, c=None, *, d: str(accept={str, robuffer}, zeroes=True) = ''): ...
@end*/
static PyObject *probe_deprstarnew_new_impl(PyTypeObject *type, PyObject *) noexcept {
    return type->tp_alloc(type, 0);
}
static PyObject *probe_deprstarnew_cloned_impl(PyObject *, PyObject *) noexcept {
    return none_result();
}
static int probe_deprstarinit_init_impl(PyObject *, PyObject *) noexcept { return 0; }
static PyObject *probe_deprstarinit_cloned_impl(PyObject *, PyObject *) noexcept {
    return none_result();
}
static int probe_deprstarinitnoinline_init_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                                const char *, Py_ssize_t) noexcept {
    return 0;
}

// ---- deprecated keyword use -------------------------------------------------------------------

/*@signet
@deprecated_keyword({'b': '3.14'})
def depr_kwd_required_1(module, a, /, b): ...
@deprecated_keyword({'b': '3.14', 'c': '3.14'})
def depr_kwd_required_2(module, a, /, b, c): ...
@deprecated_keyword({'b': '3.14'})
def depr_kwd_optional_1(module, a, /, b=None): ...
@deprecated_keyword({'b': '3.14', 'c': '3.14'})
def depr_kwd_optional_2(module, a, /, b=None, c=None): ...
@deprecated_keyword({'a': '3.14', 'b': '3.14', 'c': '3.14'})
def depr_kwd_optional_3(module, a=None, b=None, c=None): ...
@deprecated_keyword({'b': '3.14', 'c': '3.14'})
def depr_kwd_required_optional(module, a, /, b, c=None): ...
@format_parse
@deprecated_keyword({'b': '3.14', 'c': '3.14'})
def depr_kwd_noinline(module, a, /, b, c=None,
                      d: str(accept={str, robuffer}, zeroes=True) = ''): ...
@deprecated_keyword({'b': '3.14', 'c': '3.15', 'd': '3.15', 'e': '3.16', 'f': '3.16', 'g': '3.16'})
def depr_kwd_multi(module, a, /, b, c, d, e, f, g, h): ...
@deprecated_keyword({'b': '3.14', 'c': '3.15'})
@deprecated_positional({'e': '3.15', 'f': '3.14'})
def depr_multi(module, a, /, b, c, d, e, f, *, g): ...
@end*/
static PyObject *probe_depr_kwd_required_1_impl(PyObject *, PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_required_2_impl(PyObject *, PyObject *, PyObject *,
                                                PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_optional_1_impl(PyObject *, PyObject *, PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_optional_2_impl(PyObject *, PyObject *, PyObject *,
                                                PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_optional_3_impl(PyObject *, PyObject *, PyObject *,
                                                PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_required_optional_impl(PyObject *, PyObject *, PyObject *,
                                                       PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_noinline_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                              const char *, Py_ssize_t) noexcept {
    return none_result();
}
static PyObject *probe_depr_kwd_multi_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                           PyObject *, PyObject *, PyObject *, PyObject *,
                                           PyObject *) noexcept {
    return none_result();
}
static PyObject *probe_depr_multi_impl(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                                       PyObject *, PyObject *, PyObject *) noexcept {
    return none_result();
}

/*@signet
class DeprKwdNew:
    @deprecated_keyword({'a': '3.14'})
    def __new__(type, a=None): ...
class DeprKwdInit:
    @deprecated_keyword({'a': '3.14'})
    def __init__(self, a=None): ...
class DeprKwdInitNoInline:
    @format_parse
    @deprecated_keyword({'b': '3.14', 'c': '3.14'})
    def __init__(self, a, /, b, c=None, d: str(accept={str, robuffer}, zeroes=True) = ''): ...
@end*/
static PyObject *probe_deprkwdnew_new_impl(PyTypeObject *type, PyObject *) noexcept {
    return type->tp_alloc(type, 0);
}
static int probe_deprkwdinit_init_impl(PyObject *, PyObject *) noexcept { return 0; }
static int probe_deprkwdinitnoinline_init_impl(PyObject *, PyObject *, PyObject *, PyObject *,
                                               const char *, Py_ssize_t) noexcept {
    return 0;
}

// ---- tables -----------------------------------------------------------------------------------

static PyMethodDef testclass_methods[] = {
    probe_testclass_get_defining_class_METHODDEF,
    probe_testclass_get_defining_class_arg_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef deprstarnew_methods[] = {
    probe_deprstarnew_cloned_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef deprstarinit_methods[] = {
    probe_deprstarinit_cloned_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef signetprobe_methods[] = {
    probe_test_empty_function_METHODDEF,
    probe_objects_converter_METHODDEF,
    probe_bytes_object_converter_METHODDEF,
    probe_byte_array_object_converter_METHODDEF,
    probe_unicode_converter_METHODDEF,
    probe_bool_converter_METHODDEF,
    probe_bool_converter_c_default_METHODDEF,
    probe_char_converter_METHODDEF,
    probe_unsigned_char_converter_METHODDEF,
    probe_short_converter_METHODDEF,
    probe_unsigned_short_converter_METHODDEF,
    probe_int_converter_METHODDEF,
    probe_unsigned_int_converter_METHODDEF,
    probe_long_converter_METHODDEF,
    probe_unsigned_long_converter_METHODDEF,
    probe_long_long_converter_METHODDEF,
    probe_unsigned_long_long_converter_METHODDEF,
    probe_py_ssize_t_converter_METHODDEF,
    probe_slice_index_converter_METHODDEF,
    probe_size_t_converter_METHODDEF,
    probe_float_converter_METHODDEF,
    probe_double_converter_METHODDEF,
    probe_py_complex_converter_METHODDEF,
    probe_str_converter_METHODDEF,
    probe_str_converter_encoding_METHODDEF,
    probe_py_buffer_converter_METHODDEF,
    probe_keywords_METHODDEF,
    probe_keywords_kwonly_METHODDEF,
    probe_keywords_opt_METHODDEF,
    probe_keywords_opt_kwonly_METHODDEF,
    probe_keywords_kwonly_opt_METHODDEF,
    probe_posonly_keywords_METHODDEF,
    probe_posonly_kwonly_METHODDEF,
    probe_posonly_keywords_kwonly_METHODDEF,
    probe_posonly_keywords_opt_METHODDEF,
    probe_posonly_opt_keywords_opt_METHODDEF,
    probe_posonly_kwonly_opt_METHODDEF,
    probe_posonly_opt_kwonly_opt_METHODDEF,
    probe_posonly_keywords_kwonly_opt_METHODDEF,
    probe_posonly_keywords_opt_kwonly_opt_METHODDEF,
    probe_posonly_opt_keywords_opt_kwonly_opt_METHODDEF,
    probe_keyword_only_parameter_METHODDEF,
    probe_posonly_vararg_METHODDEF,
    probe_vararg_METHODDEF,
    probe_vararg_with_default_METHODDEF,
    probe_vararg_with_default2_METHODDEF,
    probe_vararg_with_only_defaults_METHODDEF,
    probe_vararg_kwonly_req_opt_METHODDEF,
    probe_zq_32092_oob_METHODDEF,
    probe_zq_32092_kw_pass_METHODDEF,
    probe_zq_99233_refcount_METHODDEF,
    probe_zq_99240_double_free_METHODDEF,
    probe_null_or_tuple_for_varargs_METHODDEF,
    probe_clone_f1_METHODDEF,
    probe_clone_f2_METHODDEF,
    probe_clone_with_conv_f1_METHODDEF,
    probe_clone_with_conv_f2_METHODDEF,
    probe_depr_star_pos0_len1_METHODDEF,
    probe_depr_star_pos0_len2_METHODDEF,
    probe_depr_star_pos0_len3_with_kwd_METHODDEF,
    probe_depr_star_pos1_len1_opt_METHODDEF,
    probe_depr_star_pos1_len1_METHODDEF,
    probe_depr_star_pos1_len2_with_kwd_METHODDEF,
    probe_depr_star_pos2_len1_METHODDEF,
    probe_depr_star_pos2_len2_METHODDEF,
    probe_depr_star_pos2_len2_with_kwd_METHODDEF,
    probe_depr_star_noinline_METHODDEF,
    probe_depr_star_multi_METHODDEF,
    probe_depr_kwd_required_1_METHODDEF,
    probe_depr_kwd_required_2_METHODDEF,
    probe_depr_kwd_optional_1_METHODDEF,
    probe_depr_kwd_optional_2_METHODDEF,
    probe_depr_kwd_optional_3_METHODDEF,
    probe_depr_kwd_required_optional_METHODDEF,
    probe_depr_kwd_noinline_METHODDEF,
    probe_depr_kwd_multi_METHODDEF,
    probe_depr_multi_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef signetprobe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_signetprobe",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = signetprobe_methods,
};

PyMODINIT_FUNC PyInit__signetprobe() {
    TestClass.tp_new = PyType_GenericNew;
    TestClass.tp_methods = testclass_methods;
    DeprStarNew.tp_new = probe_deprstarnew_new;
    DeprStarNew.tp_methods = deprstarnew_methods;
    DeprStarInit.tp_new = PyType_GenericNew;
    DeprStarInit.tp_init = probe_deprstarinit_init;
    DeprStarInit.tp_methods = deprstarinit_methods;
    DeprStarInitNoInline.tp_new = PyType_GenericNew;
    DeprStarInitNoInline.tp_init = probe_deprstarinitnoinline_init;
    DeprKwdNew.tp_new = probe_deprkwdnew_new;
    DeprKwdInit.tp_new = PyType_GenericNew;
    DeprKwdInit.tp_init = probe_deprkwdinit_init;
    DeprKwdInitNoInline.tp_new = PyType_GenericNew;
    DeprKwdInitNoInline.tp_init = probe_deprkwdinitnoinline_init;

    PyObject *m = PyModule_Create2(&signetprobe_module, 1013);
    if (!m)
        return nullptr;
    PyTypeObject *types[] = {&TestClass,  &DeprStarNew, &DeprStarInit,       &DeprStarInitNoInline,
                             &DeprKwdNew, &DeprKwdInit, &DeprKwdInitNoInline};
    for (PyTypeObject *t : types) {
        if (ext::publish_type(m, t) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
