// _hostprobe: wrappers of the function, frame, generator, code, compile and evaluation API, the
// per-thread trace function and the process-wide reference tracer, with the code-object and
// reference-tracer self-tests.
#include "_hostprobe.h"

#include <cstdio>
#include <cstring>
#include <frameobject.h>
#include <iterator>

// ---- function objects -----------------------------------------------------------------------

// The getters hand out borrowed references: each wrapper returns a new one.
static PyObject *hp_function_get_code(PyObject *, PyObject *func) noexcept {
    // A non-function argument makes the getter return null with an exception set. Py_XNewRef
    // passes that null on, where Py_NewRef would dereference it.
    return Py_XNewRef(PyFunction_GetCode(func));
}

static PyObject *hp_function_get_globals(PyObject *, PyObject *func) noexcept {
    return Py_XNewRef(PyFunction_GetGlobals(func));
}

static PyObject *hp_function_get_module(PyObject *, PyObject *func) noexcept {
    return Py_XNewRef(PyFunction_GetModule(func));
}

static PyObject *hp_function_get_defaults(PyObject *, PyObject *func) noexcept {
    // A function without defaults gives null with no exception set, which a method must not return
    // as it is; hp_optional_result turns that case into None. The getters for keyword defaults and
    // closure below need it for the same reason.
    return hp_optional_result(Py_XNewRef(PyFunction_GetDefaults(func)));
}

static PyObject *hp_function_get_kw_defaults(PyObject *, PyObject *func) noexcept {
    return hp_optional_result(Py_XNewRef(PyFunction_GetKwDefaults(func)));
}

static PyObject *hp_function_get_closure(PyObject *, PyObject *func) noexcept {
    return hp_optional_result(Py_XNewRef(PyFunction_GetClosure(func)));
}

// The three setters share one shape: "OO", the call, None or the error.
template <int (*Set)(PyObject *, PyObject *)>
static PyObject *hp_function_set(PyObject *, PyObject *args) noexcept {
    // Set is a template argument, so each setter becomes its own function with the plain signature
    // the method table needs. func and value are borrowed from args; which values are acceptable
    // is left to the interpreter's setter.
    PyObject *func, *value;
    if (!PyArg_ParseTuple(args, "OO", &func, &value))
        return nullptr;
    if (Set(func, value) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_function_set_warning(PyObject *, PyObject *) noexcept {
    // Level 2 charges the warning to the caller of the Python function now running, since this C
    // function has no Python frame of its own. When a warning filter turns it into an error the
    // call returns -1 with that exception set, and returning null raises it.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "Testing PyErr_WarnEx", 2) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_clear_managed_dict(PyObject *, PyObject *obj) noexcept {
    // The call reaches the dict before the object's header: only types that keep one may ask.
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        PyErr_SetString(PyExc_TypeError, "object has no managed dict");
        return nullptr;
    }
    // Only the attributes go. Dropping them may run finalisers, while obj itself stays alive
    // through the caller's reference.
    PyObject_ClearManagedDict(obj);
    Py_RETURN_NONE;
}

// ---- frames, generators and code ------------------------------------------------------------

static PyFrameObject *checked_frame(PyObject *obj) noexcept {
    // The cast below relies on this exact-type test. The result is borrowed from obj, so callers
    // must not release it; null means TypeError is already set.
    if (!Py_IS_TYPE(obj, &PyFrame_Type)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a frame");
        return nullptr;
    }
    return reinterpret_cast<PyFrameObject *>(obj);
}

// Get must return a new reference, because its result goes back without an increment, unlike in
// the function getters above. The three frame getters instantiated in the method table do so.
template <PyObject *(*Get)(PyFrameObject *)>
static PyObject *hp_frame_get(PyObject *, PyObject *obj) noexcept {
    PyFrameObject *frame = checked_frame(obj);
    return frame ? Get(frame) : nullptr;
}

// A frame of no generator has none: NULL without an exception, given back as None.
static PyObject *hp_frame_getgenerator(PyObject *, PyObject *obj) noexcept {
    PyFrameObject *frame = checked_frame(obj);
    return frame ? hp_optional_result(PyFrame_GetGenerator(frame)) : nullptr;
}

static PyObject *hp_frame_getlasti(PyObject *, PyObject *obj) noexcept {
    PyFrameObject *frame = checked_frame(obj);
    if (!frame)
        return nullptr;
    int lasti = PyFrame_GetLasti(frame);
    // A negative index means that no instruction of the frame has run yet, and becomes None. Index
    // 0 is a real position and comes back as the integer 0, so the two cases stay distinct.
    if (lasti < 0) {
        assert(lasti == -1);
        Py_RETURN_NONE;
    }
    return PyLong_FromLong(lasti);
}

static PyObject *hp_frame_new(PyObject *, PyObject *args) noexcept {
    PyObject *code, *globals, *locals;
    if (!PyArg_ParseTuple(args, "OOO", &code, &globals, &locals))
        return nullptr;
    // The "O" units accept any object, so the type has to be tested before the cast. The frame is
    // created for the current thread state and returned as a new reference; it is not run here.
    if (!PyCode_Check(code)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a code object");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, locals));
}

static PyObject *hp_frame_getvar(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *name;
    if (!PyArg_ParseTuple(args, "OO", &obj, &name))
        return nullptr;
    // A name that the frame does not bind leaves null with an exception from PyFrame_GetVar, which
    // passes straight through.
    PyFrameObject *frame = checked_frame(obj);
    return frame ? PyFrame_GetVar(frame, name) : nullptr;
}

static PyObject *hp_frame_getvarstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *name;
    if (!PyArg_ParseTuple(args, "OO", &obj, &name))
        return nullptr;
    // Only bytes: the name must live as long as the call, with no exporter to release first.
    if (!PyBytes_Check(name)) {
        PyErr_Format(PyExc_TypeError, "frame_getvarstring() argument 2 must be bytes, not %.50s",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    // The lookup takes a bare C string and would stop at the first NUL, searching for a different
    // name. For b"a\0b" strlen gives 1 and the size is 3, so it is refused. A bytes object carries
    // one more NUL behind its size, so strlen ends even without an embedded one.
    if (strlen(PyBytes_AS_STRING(name)) != static_cast<size_t>(PyBytes_GET_SIZE(name))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
    }
    PyFrameObject *frame = checked_frame(obj);
    return frame ? PyFrame_GetVarString(frame, PyBytes_AS_STRING(name)) : nullptr;
}

static PyObject *hp_gen_get_code(PyObject *, PyObject *gen) noexcept {
    // Generators and their subclasses pass; coroutines and asynchronous generators are separate
    // types and get the TypeError. PyGen_GetCode returns a new reference, so none is added.
    if (!PyGen_Check(gen)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a generator object");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(PyGen_GetCode(reinterpret_cast<PyGenObject *>(gen)));
}

static PyObject *hp_code_newempty(PyObject *, PyObject *args) noexcept {
    const char *filename, *funcname;
    int firstlineno;
    // Both strings point into the argument objects, which args keeps alive for the call. The "s"
    // unit refuses embedded NULs, so each C string is the whole name.
    if (!PyArg_ParseTuple(args, "ssi:code_newempty", &filename, &funcname, &firstlineno))
        return nullptr;
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, funcname, firstlineno));
}

// One getter of test_code_api: an empty tuple, or the named TypeError / ValueError.
static bool empty_tuple(PyObject *value, const char *not_tuple, const char *non_empty) noexcept {
    // Takes over the reference before any test, so each return path drops it once. A null value
    // means the getter failed, and its own exception is kept instead of one of the two messages.
    ext::Ref held = ext::Ref::steal(value);
    if (!held)
        return false;
    if (!PyTuple_CheckExact(value)) {
        PyErr_SetString(PyExc_TypeError, not_tuple);
        return false;
    }
    if (PyTuple_GET_SIZE(value) != 0) {
        PyErr_SetString(PyExc_ValueError, non_empty);
        return false;
    }
    return true;
}

static PyObject *hp_test_code_api(PyObject *, PyObject *) noexcept {
    // An empty code object has no variables, so its three name tuples must be empty, while its
    // bytecode must not be. co owns the object; code below is only a typed, borrowed view of it.
    ext::Ref co =
        ext::Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty("_hostprobe", "dummy", 1)));
    if (!co)
        return nullptr;
    auto *code = reinterpret_cast<PyCodeObject *>(co.get());
    ext::Ref co_code = ext::Ref::steal(PyCode_GetCode(code));
    if (!co_code)
        return nullptr;
    assert(PyBytes_CheckExact(co_code.get()));
    if (PyObject_Length(co_code.get()) == 0) {
        PyErr_SetString(PyExc_ValueError, "empty co_code");
        return nullptr;
    }
    // The chain stops at the first failure, so no later getter is called with an exception
    // pending.
    if (!empty_tuple(PyCode_GetVarnames(code), "co_varnames not tuple", "non-empty co_varnames") ||
        !empty_tuple(PyCode_GetCellvars(code), "co_cellvars not tuple", "non-empty co_cellvars") ||
        !empty_tuple(PyCode_GetFreevars(code), "co_freevars not tuple", "non-empty co_freevars"))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_py_compile_string(PyObject *, PyObject *obj) noexcept {
    // A subclass of bytes is refused too. The source is compiled as a whole module; with null
    // flags and -1 the compiler uses no extra flags and the interpreter's own optimisation level.
    if (!PyBytes_CheckExact(obj)) {
        PyErr_SetString(PyExc_ValueError, "Argument must be a bytes object");
        return nullptr;
    }
    return Py_CompileStringExFlags(PyBytes_AS_STRING(obj), "<string>", Py_file_input, nullptr, -1);
}

// The closure a code object needs: a tuple of exactly one cell per free variable (none when it
// has none); the evaluation reads one slot per free variable without looking.
static bool closure_fits(PyCodeObject *code, PyObject *closure) noexcept {
    Py_ssize_t nfree = code->co_nfreevars;
    if (!closure)
        return nfree == 0;
    // The size is compared before an item is read. With two free variables, two cells pass, one
    // cell fails here, and a cell with an int fails in the loop. With none, an empty tuple passes
    // as well as no closure.
    if (!PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != nfree)
        return false;
    for (Py_ssize_t i = 0; i < nfree; i++)
        if (!PyCell_Check(PyTuple_GET_ITEM(closure, i)))
            return false;
    return true;
}

static PyObject *hp_eval_code_ex(PyObject *, PyObject *pos_args) noexcept {
    PyObject *code, *globals, *locals = nullptr, *args = nullptr, *kwargs = nullptr;
    PyObject *defaults = nullptr, *kw_defaults = nullptr, *closure = nullptr;
    // The "O!" units settle the types of args, kwargs and defaults here, so None is refused for
    // them. The plain "O" arguments are checked by hand below, and omitted ones keep their null.
    if (!PyArg_ParseTuple(pos_args, "OO|OO!O!O!OO:eval_code_ex", &code, &globals, &locals,
                          &PyTuple_Type, &args, &PyDict_Type, &kwargs, &PyTuple_Type, &defaults,
                          &kw_defaults, &closure))
        return nullptr;
    globals = ext::nullable(globals);
    locals = ext::nullable(locals);
    kw_defaults = ext::nullable(kw_defaults);
    closure = ext::nullable(closure);
    if (!PyCode_Check(code)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a code object");
        return nullptr;
    }
    if (!globals || !PyDict_Check(globals)) {
        PyErr_SetString(PyExc_TypeError, "globals must be a dict");
        return nullptr;
    }
    if (kw_defaults && !PyDict_Check(kw_defaults)) {
        PyErr_SetString(PyExc_TypeError, "kw_defaults must be a dict");
        return nullptr;
    }
    // Must follow the PyCode_Check above, because it reads a field of the code object.
    if (!closure_fits(reinterpret_cast<PyCodeObject *>(code), closure)) {
        PyErr_SetString(PyExc_TypeError, "closure must be a tuple of cells, one per free variable");
        return nullptr;
    }
    PyObject **c_args = nullptr;
    Py_ssize_t c_args_len = 0;
    if (args) {
        // Borrows the tuple's own item array, which pos_args keeps alive. An empty tuple gives a
        // pointer with length 0, so nothing is read through it.
        c_args = &PyTuple_GET_ITEM(args, 0);
        c_args_len = PyTuple_GET_SIZE(args);
    }
    PyObject **c_defaults = nullptr;
    Py_ssize_t c_defaults_len = 0;
    if (defaults) {
        c_defaults = &PyTuple_GET_ITEM(defaults, 0);
        c_defaults_len = PyTuple_GET_SIZE(defaults);
    }
    // The keyword vector borrows the dict's keys and values; the dict stays ours for the call.
    ext::Ref kwargs_held = ext::Ref::borrow(kwargs);
    ext::Buffer<PyObject *> c_kwargs;
    Py_ssize_t c_kwargs_len = 0;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t size = PyDict_GET_SIZE(kwargs);
        // Keeps 2 * size, one slot for the key and one for the value of each pair, from
        // overflowing.
        if (size > PY_SSIZE_T_MAX / 2)
            return PyErr_NoMemory();
        if (!c_kwargs.resize(static_cast<size_t>(2 * size)))
            return nullptr;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Keys go to even slots and values to odd ones: {"a": 1, "b": 2} becomes "a", 1, "b", 2
        // with c_kwargs_len 2. The length counts pairs, not slots, and testing it against size
        // keeps the writes inside the allocation.
        while (c_kwargs_len < size && PyDict_Next(kwargs, &pos, &key, &value)) {
            c_kwargs[2 * c_kwargs_len] = key;
            c_kwargs[2 * c_kwargs_len + 1] = value;
            c_kwargs_len++;
        }
    }
    return PyEval_EvalCodeEx(code, globals, locals, c_args, (int)c_args_len, c_kwargs.data(),
                             (int)c_kwargs_len, c_defaults, (int)c_defaults_len, kw_defaults,
                             closure);
}

// ---- tracing --------------------------------------------------------------------------------

static int record_func(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) noexcept {
    assert(PyList_Check(obj));
    // A null arg has to become None, since Py_BuildValue treats a null object as an error. The
    // list takes its own reference to the tuple, so the local one can be dropped.
    ext::Ref tuple = ext::Ref::steal(
        Py_BuildValue("(iiO)", what, PyFrame_GetLineNumber(frame), arg ? arg : Py_None));
    if (!tuple)
        return -1;
    return PyList_Append(obj, tuple.get());
}

// The first traced event raises once; later ones pass.
static int error_func(PyObject *obj, PyFrameObject *, int, PyObject *) noexcept {
    assert(PyList_Check(obj));
    // The list doubles as the flag. On the first event it is empty: None is appended and the
    // exception raised. On the next its length is 1 and the event passes. If the append itself
    // fails, its exception stands instead.
    if (PyList_GET_SIZE(obj) != 0)
        return 0;
    if (PyList_Append(obj, Py_None) == 0)
        PyErr_SetString(PyExc_Exception, "an exception");
    return -1;
}

template <Py_tracefunc Func> static PyObject *hp_settrace_to(PyObject *, PyObject *list) noexcept {
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a list");
        return nullptr;
    }
    // The list arrives as the first argument of Func, whose assert relies on the check above. The
    // trace function stays installed for the current thread after this call returns.
    PyEval_SetTrace(Func, list);
    Py_RETURN_NONE;
}

static int reftrace_printer(PyObject *obj, PyRefTracerEvent event, void *) noexcept {
    // printf creates no Python objects, so the callback causes no further events of its own.
    if (event == PyRefTracer_CREATE)
        printf("CREATE %s\n", Py_TYPE(obj)->tp_name);
    else
        printf("DESTROY %s\n", Py_TYPE(obj)->tp_name);
    return 0;
}

static PyObject *hp_toggle_reftrace_printer(PyObject *, PyObject *arg) noexcept {
    // The test is for identity: only True installs the printer. Other arguments, 1 included,
    // remove the tracer currently installed.
    if (arg == Py_True)
        PyRefTracer_SetTracer(reftrace_printer, nullptr);
    else
        PyRefTracer_SetTracer(nullptr, nullptr);
    Py_RETURN_NONE;
}

// Lives on the stack of hp_test_reftracer while simpletracer fills it through the data pointer, so
// the tracer must be removed before that function returns.
struct simpletracer_data {
    int create_count;
    int destroy_count;
    void *addresses[10]; // the first ten events' objects; later events are only counted
};

static int simpletracer(PyObject *obj, PyRefTracerEvent event, void *data) noexcept {
    auto *the_data = static_cast<simpletracer_data *>(data);
    // Both counts together give the number of earlier events, so event n goes to slot n. After two
    // creations the first destruction lands in slot 2. The address is only stored, which makes it
    // valid for an object being destroyed.
    int index = the_data->create_count + the_data->destroy_count;
    if (index < (int)std::size(the_data->addresses))
        the_data->addresses[index] = obj;
    if (event == PyRefTracer_DESTROY)
        the_data->destroy_count++;
    else
        the_data->create_count++;
    return 0;
}

// Fails with `type` and `msg` after putting the saved tracer back.
static PyObject *reftracer_failed(PyObject *type, const char *msg, PyRefTracer saved,
                                  void *saved_data) noexcept {
    // Callers have already removed simpletracer, so creating this exception cannot reach their
    // tracer_data.
    PyErr_SetString(type, msg);
    PyRefTracer_SetTracer(saved, saved_data);
    return nullptr;
}

static PyObject *hp_test_reftracer(PyObject *, PyObject *) noexcept {
    void *saved_data;
    // Kept so that each path out of the test can put back whatever tracer was active before.
    PyRefTracer saved = PyRefTracer_GetTracer(&saved_data);
    simpletracer_data tracer_data = {};
    if (PyRefTracer_SetTracer(simpletracer, &tracer_data) != 0) {
        PyRefTracer_SetTracer(saved, saved_data);
        return nullptr;
    }
    void *current_data;
    if (PyRefTracer_GetTracer(&current_data) != simpletracer || current_data != &tracer_data) {
        PyRefTracer_SetTracer(nullptr, nullptr);
        return reftracer_failed(PyExc_AssertionError, "The reftracer not correctly installed",
                                saved, saved_data);
    }
    // The order is part of the test: list then dict here, and the same order for the releases
    // below, gives slots 0 to 3 as list, dict, list, dict.
    PyObject *list = PyList_New(0);
    PyObject *dict = list ? PyDict_New() : nullptr;
    if (!dict) {
        Py_XDECREF(list);
        PyRefTracer_SetTracer(saved, saved_data);
        return nullptr;
    }
    Py_DECREF(list);
    Py_DECREF(dict);
    // Removed before the results are examined, so objects made by the checks or by a failure
    // message are not counted.
    PyRefTracer_SetTracer(nullptr, nullptr);
    void *after_data;
    if (PyRefTracer_GetTracer(&after_data) != nullptr || after_data != nullptr)
        return reftracer_failed(PyExc_ValueError, "The reftracer was not correctly removed", saved,
                                saved_data);
    // list and dict are freed by now; only their addresses are compared, never what they point to.
    void **seen = tracer_data.addresses;
    if (tracer_data.create_count != 2 || seen[0] != list || seen[1] != dict)
        return reftracer_failed(PyExc_ValueError, "The object creation was not correctly traced",
                                saved, saved_data);
    if (tracer_data.destroy_count != 2 || seen[2] != list || seen[3] != dict)
        return reftracer_failed(PyExc_ValueError, "The object destruction was not correctly traced",
                                saved, saved_data);
    PyRefTracer_SetTracer(saved, saved_data);
    Py_RETURN_NONE;
}

// METH_O handlers receive the argument itself, METH_VARARGS ones a tuple to parse; the flag must
// match how the handler reads its second parameter. The null entry ends the table.
PyMethodDef hp_frame_methods[] = {
    {"test_reftracer", hp_test_reftracer, METH_NOARGS, nullptr},
    {"code_newempty", hp_code_newempty, METH_VARARGS, nullptr},
    {"eval_code_ex", hp_eval_code_ex, METH_VARARGS, nullptr},
    {"Py_CompileString", hp_py_compile_string, METH_O, nullptr},
    {"frame_getlocals", hp_frame_get<PyFrame_GetLocals>, METH_O, nullptr},
    {"frame_getglobals", hp_frame_get<PyFrame_GetGlobals>, METH_O, nullptr},
    {"frame_getgenerator", hp_frame_getgenerator, METH_O, nullptr},
    {"frame_getbuiltins", hp_frame_get<PyFrame_GetBuiltins>, METH_O, nullptr},
    {"frame_getlasti", hp_frame_getlasti, METH_O, nullptr},
    {"frame_new", hp_frame_new, METH_VARARGS, nullptr},
    {"frame_getvar", hp_frame_getvar, METH_VARARGS, nullptr},
    {"frame_getvarstring", hp_frame_getvarstring, METH_VARARGS, nullptr},
    {"gen_get_code", hp_gen_get_code, METH_O, nullptr},
    {"test_code_api", hp_test_code_api, METH_NOARGS, nullptr},
    {"settrace_to_error", hp_settrace_to<error_func>, METH_O, nullptr},
    {"settrace_to_record", hp_settrace_to<record_func>, METH_O, nullptr},
    {"clear_managed_dict", hp_clear_managed_dict, METH_O, nullptr},
    {"function_get_code", hp_function_get_code, METH_O, nullptr},
    {"function_get_globals", hp_function_get_globals, METH_O, nullptr},
    {"function_get_module", hp_function_get_module, METH_O, nullptr},
    {"function_get_defaults", hp_function_get_defaults, METH_O, nullptr},
    {"function_set_defaults", hp_function_set<PyFunction_SetDefaults>, METH_VARARGS, nullptr},
    {"function_get_kw_defaults", hp_function_get_kw_defaults, METH_O, nullptr},
    {"function_set_kw_defaults", hp_function_set<PyFunction_SetKwDefaults>, METH_VARARGS, nullptr},
    {"function_get_closure", hp_function_get_closure, METH_O, nullptr},
    {"function_set_closure", hp_function_set<PyFunction_SetClosure>, METH_VARARGS, nullptr},
    {"function_set_warning", hp_function_set_warning, METH_NOARGS, nullptr},
    {"toggle_reftrace_printer", hp_toggle_reftrace_printer, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
