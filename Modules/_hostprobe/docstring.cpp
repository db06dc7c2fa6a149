// _hostprobe: functions and methods that exist for their docstrings, so that tests can check
// how the interpreter derives __doc__ and __text_signature__ from a C docstring.
#include "_hostprobe.h"

// The one body of every function here: ignores its arguments.
static PyObject *test_with_docstring(PyObject *, PyObject *) noexcept { Py_RETURN_NONE; }

// With neither a leading "name(" nor a "--" line, the whole text stays in __doc__ and
// __text_signature__ is None.
#define HP_NO_SIGNATURE "This docstring has no signature."
// Kept as a literal macro so that the compiler can join it to the signature text written before it
// in the tables below.
#define HP_UNREPRESENTABLE "This docstring has a signature with unrepresentable default."

// The interpreter takes a signature only if the text starts with the function's own name and "(",
// and ")\n--\n\n" comes before any blank line. The first invalid entry has no "--" line at all,
// and the second has a blank line ahead of it. Whatever follows the marker becomes __doc__, so the
// entry with extra newlines keeps one leading newline and the one with defaults keeps two.
// Renaming an entry means changing the name inside its docstring as well, or the signature is no
// longer recognised.
static PyMethodDef docstring_functions[] = {
    {"docstring_empty", test_with_docstring, METH_VARARGS, ""},
    {"docstring_no_signature", test_with_docstring, METH_VARARGS, HP_NO_SIGNATURE},
    {"docstring_no_signature_noargs", test_with_docstring, METH_NOARGS, HP_NO_SIGNATURE},
    {"docstring_no_signature_o", test_with_docstring, METH_O, HP_NO_SIGNATURE},
    {"docstring_with_invalid_signature", test_with_docstring, METH_VARARGS,
     "docstring_with_invalid_signature($module, /, boo)\n"
     "\n"
     "This docstring has an invalid signature."},
    {"docstring_with_invalid_signature2", test_with_docstring, METH_VARARGS,
     "docstring_with_invalid_signature2($module, /, boo)\n"
     "\n"
     "--\n"
     "\n"
     "This docstring also has an invalid signature."},
    {"docstring_with_signature", test_with_docstring, METH_VARARGS,
     "docstring_with_signature($module, /, sig)\n"
     "--\n"
     "\n"
     "This docstring has a valid signature."},
    {"docstring_with_signature_and_extra_newlines", test_with_docstring, METH_VARARGS,
     "docstring_with_signature_and_extra_newlines($module, /, parameter)\n"
     "--\n"
     "\n"
     "\n"
     "This docstring has a valid signature and some extra newlines."},
    {"docstring_with_signature_but_no_doc", test_with_docstring, METH_VARARGS,
     "docstring_with_signature_but_no_doc($module, /, sig)\n"
     "--\n"
     "\n"},
    {"docstring_with_signature_with_defaults", test_with_docstring, METH_VARARGS,
     "docstring_with_signature_with_defaults(module, s='avocado',\n"
     "        b=b'bytes', d=3.14, i=35, n=None, t=True, f=False,\n"
     "        local=the_number_three, sys=sys.maxsize,\n"
     "        exp=sys.maxsize - 1)\n"
     "--\n"
     "\n"
     "\n"
     "\n"
     "This docstring has a valid signature with parameters,\n"
     "and the parameters take defaults of varying types."},
    {"no_docstring", test_with_docstring, METH_VARARGS, nullptr},
    {"test_with_docstring", test_with_docstring, METH_VARARGS,
     "This is a pretty normal docstring."},
    {"func_with_unrepresentable_signature", test_with_docstring, METH_VARARGS,
     "func_with_unrepresentable_signature($module, /, a, b=<x>)\n"
     "--\n"
     "\n" HP_UNREPRESENTABLE},
    {nullptr, nullptr, 0, nullptr},
};

// One body can serve every calling convention because it never touches its arguments: static
// methods get NULL as the first, and METH_NOARGS passes NULL as the second.
static PyMethodDef no_signature_methods[] = {
    {"meth_noargs", test_with_docstring, METH_NOARGS, HP_NO_SIGNATURE},
    {"meth_o", test_with_docstring, METH_O, HP_NO_SIGNATURE},
    {"meth_noargs_class", test_with_docstring, METH_NOARGS | METH_CLASS, HP_NO_SIGNATURE},
    {"meth_o_class", test_with_docstring, METH_O | METH_CLASS, HP_NO_SIGNATURE},
    {"meth_noargs_static", test_with_docstring, METH_NOARGS | METH_STATIC, HP_NO_SIGNATURE},
    {"meth_o_static", test_with_docstring, METH_O | METH_STATIC, HP_NO_SIGNATURE},
    {"meth_noargs_coexist", test_with_docstring, METH_NOARGS | METH_COEXIST, HP_NO_SIGNATURE},
    {"meth_o_coexist", test_with_docstring, METH_O | METH_COEXIST, HP_NO_SIGNATURE},
    {nullptr, nullptr, 0, nullptr},
};

// "$" marks the parameter that binding fills in, which is why the static method has none. "<x>" is
// not a Python expression, so __text_signature__ can still be read but inspect.signature cannot
// parse it. The default ONE is a name that inspect looks up in the module, so it depends on the
// constant added by hp_init_docstring.
static PyMethodDef unrepresentable_methods[] = {
    {"meth", test_with_docstring, METH_VARARGS,
     "meth($self, /, a, b=<x>)\n"
     "--\n"
     "\n" HP_UNREPRESENTABLE},
    {"classmeth", test_with_docstring, METH_VARARGS | METH_CLASS,
     "classmeth($type, /, a, b=<x>)\n"
     "--\n"
     "\n" HP_UNREPRESENTABLE},
    {"staticmeth", test_with_docstring, METH_VARARGS | METH_STATIC,
     "staticmeth(a, b=<x>)\n"
     "--\n"
     "\n" HP_UNREPRESENTABLE},
    {"with_default", test_with_docstring, METH_VARARGS,
     "with_default($self, /, x=ONE)\n"
     "--\n"
     "\n"
     "This instance method has a default parameter value from the module scope."},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
static PyTypeObject no_signature_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_hostprobe.DocStringNoSignatureTest",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = no_signature_methods,
    .tp_new = PyType_GenericNew,
};

// tp_new has to be given: a static type directly under object does not inherit it and could not be
// instantiated. The instances hold nothing beyond the object header. The header macro brings its
// own trailing comma, so none follows it.
static PyTypeObject unrepresentable_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_hostprobe.DocStringUnrepresentableSignatureTest",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = unrepresentable_methods,
    .tp_new = PyType_GenericNew,
};
// clang-format on

int hp_init_docstring(PyObject *m) noexcept {
    // PyModule_AddType also readies each type and uses the part of tp_name after the last dot as
    // the attribute name. The first failure stops the chain with its exception set.
    if (PyModule_AddFunctions(m, docstring_functions) < 0 ||
        PyModule_AddType(m, &no_signature_type) < 0 ||
        PyModule_AddType(m, &unrepresentable_type) < 0)
        return -1;
    // PyModule_Add takes over the new reference even when it fails, and it turns a NULL from a
    // failed PyLong_FromLong into -1, so no separate check is needed.
    return PyModule_Add(m, "ONE", PyLong_FromLong(1));
}
