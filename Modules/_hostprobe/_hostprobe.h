// _hostprobe: the module state, the shared reporting functions, the wrapper conventions and the
// part-inits.  The static type records of the probes are process-wide: the first import readies
// them, every interpreter shares them, and the GIL serialises their use.
#pragma once

#include "ext/ext.h"

#include <cassert>

struct hostprobe_state {
    PyObject *error; // owned; made at import and never released (the module has no clear)
};

extern PyModuleDef hostprobe_module;

hostprobe_state *get_hostprobe_state(PyObject *module) noexcept;
// The module's error class, borrowed.
PyObject *get_testerror(PyObject *module) noexcept;
// Raises the error class with "<test_name>: <msg>"; always returns nullptr.
PyObject *raiseTestError(PyObject *module, const char *test_name, const char *msg) noexcept;

// A method-table entry's function of any calling convention, as the table's PyCFunction.
template <typename F> PyCFunction hp_cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A pointer value no call ever returns: out-parameters are preset to it, so a wrapper can tell
// an untouched one from one the call set.
#define UNINITIALIZED_PTR ((void *)"uninitialized")

// Text for a C string parameter: a str (as UTF-8), a bytes object, or None for NULL.  Both keep
// their bytes, NUL-terminated, while the argument lives.  In place of the "z#" and "y" units,
// which take any exporter without a release function and read its data after dropping the
// export (a Python-level __buffer__ then hands over freed memory).  An O& converter: 1, or 0
// with TypeError set.
inline int hp_text_or_null(PyObject *obj, void *out) noexcept {
    auto *text = static_cast<const char **>(out);
    if (obj == Py_None) {
        *text = nullptr;
        return 1;
    }
    if (PyUnicode_Check(obj)) {
        *text = PyUnicode_AsUTF8AndSize(obj, nullptr);
        return *text != nullptr;
    }
    if (PyBytes_Check(obj)) {
        *text = PyBytes_AS_STRING(obj);
        return 1;
    }
    PyErr_Format(PyExc_TypeError, "expected str, bytes or None, not %.100s", Py_TYPE(obj)->tp_name);
    return 0;
}

// Result rules of the wrappers: -1 with an exception set is the error, any other value is
// returned as an int.
PyObject *hp_int_result(int result) noexcept;
PyObject *hp_size_result(Py_ssize_t result) noexcept;
// Passes on `result` (a new reference), or None for a NULL without an exception.
PyObject *hp_optional_result(PyObject *result) noexcept;

// The pointer units that read a bytes-like object ("y", "s#", "y#", "z#") export an exporter
// without a release function and drop the export at once, keeping only the pointer: sound only
// while the exporter's memory outlives its exports.  hold() refuses (BufferError) an argument
// that makes fresh memory for every export, such as a Python __buffer__ returning a new object,
// before the parser would read freed memory; for a sound one it holds an export, keeping the
// memory in place until the caller has copied the result.
class StableExport {
  public:
    bool hold(PyObject *arg) noexcept;

  private:
    ext::BufferView held_;
};

// Static types and calling-convention functions of the main source, readied by the import.
int hp_ready_calltypes(PyObject *module) noexcept;
int hp_ready_container_nogc(PyObject *module) noexcept;
extern PyMethodDef hp_calltype_methods[];

// Type-object probes: the hash-inheritance tester is readied first, before the other types.
int hp_ready_hash_tester() noexcept;
extern PyMethodDef hp_typeobject_methods[];

// Capsule, buffer and marshal-file tests of the main source.
extern PyMethodDef hp_capsule_methods[];

// Threads, the GIL, pending calls, TSS keys and subinterpreters.
extern PyMethodDef hp_thread_methods[];
// Functions, frames, code, evaluation, tracing and the reference tracer.
extern PyMethodDef hp_frame_methods[];

// Reference counts, identity, weak references and the interpreter's misuse checks.
extern PyMethodDef hp_refcount_methods[];
// Value building, converters, conversions, struct sequences, lists, dicts and feature macros.
extern PyMethodDef hp_value_methods[];
// A dict's version tag (deprecated for extensions, read on purpose).
uint64_t hp_dict_version_tag(PyObject *dict) noexcept;

// The optional-result protocol: -1 is the error (value NULL), 0 gives `absent` (the class
// itself, value NULL), 1 gives `value` (a new reference); any other code is fatal.
PyObject *hp_optional_value(int rc, PyObject *value, PyObject *absent) noexcept;
// A string argument as "z#" takes it (a str as UTF-8, a read-only bytes-like object, None as
// NULL), copied with a terminating NUL so that it outlives the exporter's buffer.
struct hp_CString {
    ext::Buffer<char> copy; // owns the bytes `ptr` points to
    const char *ptr = nullptr;
    Py_ssize_t size = 0;
};
bool hp_cstring(PyObject *arg, hp_CString &out) noexcept;
// Parses an object and a string argument, both refused as NULL.
bool hp_obj_and_cname(PyObject *args, PyObject **obj, hp_CString &name) noexcept;

// Part-inits, called in the family order of the module: 0, or -1 with an exception set.
int hp_init_vectorcall(PyObject *module) noexcept;
int hp_init_heaptype(PyObject *module) noexcept;
int hp_init_abstract(PyObject *module) noexcept;
int hp_init_bytes(PyObject *module) noexcept;
int hp_init_unicode(PyObject *module) noexcept;
int hp_init_getargs(PyObject *module) noexcept;
int hp_init_datetime(PyObject *module) noexcept;
int hp_init_docstring(PyObject *module) noexcept;
int hp_init_mem(PyObject *module) noexcept;
int hp_init_watchers(PyObject *module) noexcept;
int hp_init_long(PyObject *module) noexcept;
int hp_init_float(PyObject *module) noexcept;
int hp_init_complex(PyObject *module) noexcept;
int hp_init_numbers(PyObject *module) noexcept;
int hp_init_dict(PyObject *module) noexcept;
int hp_init_set(PyObject *module) noexcept;
int hp_init_list(PyObject *module) noexcept;
int hp_init_tuple(PyObject *module) noexcept;
int hp_init_structmember(PyObject *module) noexcept;
int hp_init_exceptions(PyObject *module) noexcept;
int hp_init_code(PyObject *module) noexcept;
int hp_init_buffer(PyObject *module) noexcept;
int hp_init_file(PyObject *module) noexcept;
int hp_init_codec(PyObject *module) noexcept;
int hp_init_immortal(PyObject *module) noexcept;
int hp_init_gc(PyObject *module) noexcept;
int hp_init_pyatomic(PyObject *module) noexcept;
int hp_init_run(PyObject *module) noexcept;
int hp_init_hash(PyObject *module) noexcept;
int hp_init_time(PyObject *module) noexcept;
int hp_init_monitoring(PyObject *module) noexcept;
int hp_init_object(PyObject *module) noexcept;
