// _hostprobe: dictionary, type, code-object and function watchers.  Dictionary and type watchers
// log their events in a list the tests fetch, code watchers count events per slot, function
// watchers forward each event to a Python callable.  All state is process-wide and guarded by
// the GIL; the module never tears it down.  Only ids added here count towards a log's life, and
// every slot number and id is checked before it indexes an array or reaches the interpreter.
#include "_hostprobe.h"

#include <cstdint>

/*@signet
module _hostprobe
prefix hp_
@end*/

// Watcher ids of every kind are small table indexes; ids added here are marked in a bit set.
constexpr int MAX_WATCHER_ID = 64;

struct WatcherLog {
    PyObject *events; // owned list; exists while installed > 0
    int installed;    // watchers added here and not yet cleared
    uint64_t ids;     // bit i: id i was added here
};

static WatcherLog g_dict_log;
static WatcherLog g_type_log;

constexpr int NUM_CODE_WATCHERS = 2;
static int code_watcher_ids[NUM_CODE_WATCHERS] = {-1, -1};
static int num_code_object_created_events[NUM_CODE_WATCHERS];
static int num_code_object_destroyed_events[NUM_CODE_WATCHERS];

constexpr int NUM_FUNC_WATCHERS = 2;
static int func_watcher_ids[NUM_FUNC_WATCHERS] = {-1, -1};
static PyObject *pyfunc_watchers[NUM_FUNC_WATCHERS]; // owned while the slot is taken

// An int argument as a C int: a non-int is a TypeError, not a -1 the interpreter would see.
static bool int_argument(PyObject *arg, int *out) noexcept {
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                     Py_TYPE(arg)->tp_name);
        return false;
    }
    *out = PyLong_AsInt(arg);
    return !(*out == -1 && PyErr_Occurred());
}

static PyObject *invalid_watcher(int id) noexcept {
    PyErr_Format(PyExc_ValueError, "invalid watcher %d", id);
    return nullptr;
}

// Appends a new reference `item` to the log; 0, or -1.  The callbacks log nothing while there is
// no log.
static int log_event(WatcherLog &log, PyObject *item) noexcept {
    ext::Ref owned = ext::Ref::steal(item);
    if (!owned)
        return -1;
    assert(PyList_Check(log.events));
    return PyList_Append(log.events, owned.get());
}

// Callbacks also run while an exception propagates (a dict or function dying in the unwinding):
// that exception is set aside while `work` may run Python code, and put back after.  A failure
// of `work` meanwhile is reported as unraisable, so the propagating exception stays the one.
template <typename Work> static int with_pending_aside(Work work) noexcept {
    PyObject *pending = PyErr_GetRaisedException();
    int rc = work();
    if (!pending)
        return rc;
    if (rc < 0)
        PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
    return 0;
}

// ---- the shared add/clear of the logging kinds ----------------------------------------------

// The watcher is already registered under `id`: mark it ours and make the log on the first one.
// A log that cannot be made unregisters the watcher again.
static PyObject *log_added(WatcherLog &log, int id, int (*clear)(int)) noexcept {
    if (id < 0)
        return nullptr;
    if (log.installed == 0) {
        assert(!log.events);
        log.events = PyList_New(0);
        if (!log.events) {
            ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
            if (clear(id) < 0)
                PyErr_WriteUnraisable(nullptr);
            PyErr_SetRaisedException(exc.release());
            return nullptr;
        }
    }
    if (id < MAX_WATCHER_ID)
        log.ids |= uint64_t{1} << id;
    log.installed++;
    return PyLong_FromLong(id);
}

static PyObject *log_clear(WatcherLog &log, PyObject *watcher_id, int (*clear)(int)) noexcept {
    int id;
    if (!int_argument(watcher_id, &id))
        return nullptr;
    if (clear(id) != 0)
        return nullptr;
    if (id >= 0 && id < MAX_WATCHER_ID && (log.ids & (uint64_t{1} << id))) {
        log.ids &= ~(uint64_t{1} << id);
        if (--log.installed == 0)
            Py_CLEAR(log.events);
    }
    Py_RETURN_NONE;
}

static PyObject *log_get(const WatcherLog &log) noexcept {
    if (!log.events) {
        PyErr_SetString(PyExc_RuntimeError, "no watchers active");
        return nullptr;
    }
    return Py_NewRef(log.events);
}

// ---- dictionary watchers --------------------------------------------------------------------

static int dict_watch_callback(PyDict_WatchEvent event, PyObject *, PyObject *key,
                               PyObject *new_value) noexcept {
    if (!g_dict_log.events)
        return 0;
    // str() of the key and value may run Python code.
    return with_pending_aside([&] {
        PyObject *msg;
        switch (event) {
        case PyDict_EVENT_ADDED:
            msg = PyUnicode_FromFormat("new:%S:%S", key, new_value);
            break;
        case PyDict_EVENT_MODIFIED:
            msg = PyUnicode_FromFormat("mod:%S:%S", key, new_value);
            break;
        case PyDict_EVENT_DELETED:
            msg = PyUnicode_FromFormat("del:%S", key);
            break;
        case PyDict_EVENT_CLONED:
            msg = PyUnicode_FromString("clone");
            break;
        case PyDict_EVENT_CLEARED:
            msg = PyUnicode_FromString("clear");
            break;
        case PyDict_EVENT_DEALLOCATED:
            msg = PyUnicode_FromString("dealloc");
            break;
        default:
            msg = PyUnicode_FromString("unknown");
        }
        return log_event(g_dict_log, msg);
    });
}

static int dict_watch_callback_second(PyDict_WatchEvent, PyObject *, PyObject *,
                                      PyObject *) noexcept {
    if (!g_dict_log.events)
        return 0;
    return log_event(g_dict_log, PyUnicode_FromString("second"));
}

static int dict_watch_callback_error(PyDict_WatchEvent, PyObject *, PyObject *,
                                     PyObject *) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "boom!");
    return -1;
}

static PyObject *add_dict_watcher(PyObject *, PyObject *kind) noexcept {
    int k;
    if (!int_argument(kind, &k))
        return nullptr;
    PyDict_WatchCallback cb = k == 2   ? dict_watch_callback_second
                              : k == 1 ? dict_watch_callback_error
                                       : dict_watch_callback;
    return log_added(g_dict_log, PyDict_AddWatcher(cb), PyDict_ClearWatcher);
}

static PyObject *clear_dict_watcher(PyObject *, PyObject *watcher_id) noexcept {
    return log_clear(g_dict_log, watcher_id, PyDict_ClearWatcher);
}

static PyObject *get_dict_watcher_events(PyObject *, PyObject *) noexcept {
    return log_get(g_dict_log);
}

#include "signet/watchers.h"

/*@signet
def watch_dict(module, watcher_id: int, dict: object, /):
    ...
@end*/
static PyObject *hp_watch_dict_impl(PyObject *, int watcher_id, PyObject *dict) noexcept {
    if (PyDict_Watch(watcher_id, dict))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def unwatch_dict(module, watcher_id: int, dict: object, /):
    ...
@end*/
static PyObject *hp_unwatch_dict_impl(PyObject *, int watcher_id, PyObject *dict) noexcept {
    if (PyDict_Unwatch(watcher_id, dict))
        return nullptr;
    Py_RETURN_NONE;
}

// ---- type watchers --------------------------------------------------------------------------

static int type_modified_callback(PyTypeObject *type) noexcept {
    if (!g_type_log.events)
        return 0;
    return log_event(g_type_log, Py_NewRef(reinterpret_cast<PyObject *>(type)));
}

static int type_modified_callback_wrap(PyTypeObject *type) noexcept {
    if (!g_type_log.events)
        return 0;
    PyObject *wrapped = PyList_New(1);
    if (wrapped)
        PyList_SET_ITEM(wrapped, 0, Py_NewRef(reinterpret_cast<PyObject *>(type)));
    return log_event(g_type_log, wrapped);
}

static int type_modified_callback_error(PyTypeObject *) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "boom!");
    return -1;
}

static PyObject *add_type_watcher(PyObject *, PyObject *kind) noexcept {
    int k;
    if (!int_argument(kind, &k))
        return nullptr;
    PyType_WatchCallback cb = k == 2   ? type_modified_callback_wrap
                              : k == 1 ? type_modified_callback_error
                                       : type_modified_callback;
    return log_added(g_type_log, PyType_AddWatcher(cb), PyType_ClearWatcher);
}

static PyObject *clear_type_watcher(PyObject *, PyObject *watcher_id) noexcept {
    return log_clear(g_type_log, watcher_id, PyType_ClearWatcher);
}

static PyObject *get_type_modified_events(PyObject *, PyObject *) noexcept {
    return log_get(g_type_log);
}

/*@signet
def watch_type(module, watcher_id: int, type: object, /):
    ...
@end*/
static PyObject *hp_watch_type_impl(PyObject *, int watcher_id, PyObject *type_) noexcept {
    if (PyType_Watch(watcher_id, type_))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def unwatch_type(module, watcher_id: int, type: object, /):
    ...
@end*/
static PyObject *hp_unwatch_type_impl(PyObject *, int watcher_id, PyObject *type_) noexcept {
    if (PyType_Unwatch(watcher_id, type_))
        return nullptr;
    Py_RETURN_NONE;
}

// ---- code watchers --------------------------------------------------------------------------

static int handle_code_object_event(int slot, PyCodeEvent event) noexcept {
    if (event == PY_CODE_EVENT_CREATE)
        num_code_object_created_events[slot]++;
    else if (event == PY_CODE_EVENT_DESTROY)
        num_code_object_destroyed_events[slot]++;
    return 0;
}

static int first_code_object_callback(PyCodeEvent event, PyCodeObject *) noexcept {
    return handle_code_object_event(0, event);
}

static int second_code_object_callback(PyCodeEvent event, PyCodeObject *) noexcept {
    return handle_code_object_event(1, event);
}

static int error_code_event_handler(PyCodeEvent, PyCodeObject *) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "boom!");
    return -1;
}

static int noop_code_event_handler(PyCodeEvent, PyCodeObject *) noexcept { return 0; }

static PyObject *add_code_watcher(PyObject *, PyObject *which_watcher) noexcept {
    int which;
    if (!int_argument(which_watcher, &which))
        return nullptr;
    if (which == 2)
        return hp_int_result(PyCode_AddWatcher(error_code_event_handler));
    if (which != 0 && which != 1)
        return invalid_watcher(which);
    int id =
        PyCode_AddWatcher(which == 0 ? first_code_object_callback : second_code_object_callback);
    if (id < 0)
        return nullptr;
    code_watcher_ids[which] = id;
    num_code_object_created_events[which] = 0;
    num_code_object_destroyed_events[which] = 0;
    return PyLong_FromLong(id);
}

static PyObject *clear_code_watcher(PyObject *, PyObject *watcher_id) noexcept {
    int id;
    if (!int_argument(watcher_id, &id))
        return nullptr;
    if (PyCode_ClearWatcher(id) < 0)
        return nullptr;
    for (int slot = 0; slot < NUM_CODE_WATCHERS; slot++) {
        if (id >= 0 && code_watcher_ids[slot] == id) {
            code_watcher_ids[slot] = -1;
            num_code_object_created_events[slot] = 0;
            num_code_object_destroyed_events[slot] = 0;
        }
    }
    Py_RETURN_NONE;
}

// A slot number argument: 0 or 1, else ValueError; -1 on failure.
static int code_slot(PyObject *arg) noexcept {
    int slot;
    if (!int_argument(arg, &slot))
        return -1;
    if (slot < 0 || slot >= NUM_CODE_WATCHERS) {
        invalid_watcher(slot);
        return -1;
    }
    return slot;
}

static PyObject *get_code_watcher_num_created_events(PyObject *, PyObject *arg) noexcept {
    int slot = code_slot(arg);
    return slot < 0 ? nullptr : PyLong_FromLong(num_code_object_created_events[slot]);
}

static PyObject *get_code_watcher_num_destroyed_events(PyObject *, PyObject *arg) noexcept {
    int slot = code_slot(arg);
    return slot < 0 ? nullptr : PyLong_FromLong(num_code_object_destroyed_events[slot]);
}

// Adds `add(handler)` up to nine times, stopping at the first refusal, then clears every id it
// added in order; the refusal's exception (or a pending one) is the result.
template <typename Callback>
static PyObject *allocate_too_many(int (*add)(Callback), int (*clear)(int),
                                   Callback handler) noexcept {
    int ids[9];
    int added = 0;
    for (; added < 9; added++) {
        int id = add(handler);
        if (id == -1)
            break;
        ids[added] = id;
    }
    ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
    for (int i = 0; i < added; i++) {
        if (clear(ids[i]) < 0) {
            PyErr_WriteUnraisable(Py_None);
            break;
        }
    }
    if (exc) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *allocate_too_many_code_watchers(PyObject *, PyObject *) noexcept {
    return allocate_too_many<PyCode_WatchCallback>(PyCode_AddWatcher, PyCode_ClearWatcher,
                                                   noop_code_event_handler);
}

// ---- function watchers ----------------------------------------------------------------------

// id(func) through the builtins, so that a dying function is never handed to Python code.
static PyObject *get_id(PyObject *obj) noexcept {
    PyObject *builtins = PyEval_GetBuiltins(); // borrowed
    if (!builtins)
        return nullptr;
    PyObject *id_func = PyDict_GetItemString(builtins, "id"); // borrowed
    if (!id_func) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "builtins has no id");
        return nullptr;
    }
    return PyObject_CallOneArg(id_func, obj);
}

static int call_pyfunc_watcher(PyObject *watcher, PyFunction_WatchEvent event,
                               PyFunctionObject *func, PyObject *new_value) noexcept {
    if (!watcher)
        return 0;
    ext::Ref event_obj = ext::Ref::steal(PyLong_FromLong(event));
    if (!event_obj)
        return -1;
    ext::Ref value = ext::Ref::borrow(new_value ? new_value : Py_None);
    PyObject *f = reinterpret_cast<PyObject *>(func);
    ext::Ref func_or_id =
        event == PyFunction_EVENT_DESTROY ? ext::Ref::steal(get_id(f)) : ext::Ref::borrow(f);
    if (!func_or_id)
        return -1;
    PyObject *args[] = {event_obj.get(), func_or_id.get(), value.get()};
    ext::Ref result = ext::Ref::steal(PyObject_Vectorcall(watcher, args, 3, nullptr));
    return result ? 0 : -1;
}

static int first_func_watcher_callback(PyFunction_WatchEvent event, PyFunctionObject *func,
                                       PyObject *new_value) noexcept {
    return with_pending_aside(
        [&] { return call_pyfunc_watcher(pyfunc_watchers[0], event, func, new_value); });
}

static int second_func_watcher_callback(PyFunction_WatchEvent event, PyFunctionObject *func,
                                        PyObject *new_value) noexcept {
    return with_pending_aside(
        [&] { return call_pyfunc_watcher(pyfunc_watchers[1], event, func, new_value); });
}

static const PyFunction_WatchCallback func_watcher_callbacks[NUM_FUNC_WATCHERS] = {
    first_func_watcher_callback, second_func_watcher_callback};

static int noop_func_event_handler(PyFunction_WatchEvent, PyFunctionObject *, PyObject *) noexcept {
    return 0;
}

static PyObject *add_func_watcher(PyObject *, PyObject *func) noexcept {
    if (!PyFunction_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "'func' must be a function");
        return nullptr;
    }
    int slot = 0;
    while (slot < NUM_FUNC_WATCHERS && func_watcher_ids[slot] != -1)
        slot++;
    if (slot == NUM_FUNC_WATCHERS) {
        PyErr_SetString(PyExc_RuntimeError, "no free test watchers");
        return nullptr;
    }
    int id = PyFunction_AddWatcher(func_watcher_callbacks[slot]);
    if (id < 0)
        return nullptr;
    func_watcher_ids[slot] = id;
    pyfunc_watchers[slot] = Py_NewRef(func);
    return PyLong_FromLong(id);
}

static PyObject *clear_func_watcher(PyObject *, PyObject *watcher_id) noexcept {
    int id;
    if (!int_argument(watcher_id, &id))
        return nullptr;
    int slot = 0;
    while (slot < NUM_FUNC_WATCHERS && (id < 0 || func_watcher_ids[slot] != id))
        slot++;
    if (slot == NUM_FUNC_WATCHERS)
        return invalid_watcher(id);
    if (PyFunction_ClearWatcher(id) < 0)
        return nullptr;
    func_watcher_ids[slot] = -1;
    Py_CLEAR(pyfunc_watchers[slot]);
    Py_RETURN_NONE;
}

/*@signet
def set_func_defaults_via_capi(module, func: object, defaults: object, /):
    ...
@end*/
static PyObject *hp_set_func_defaults_via_capi_impl(PyObject *, PyObject *func,
                                                    PyObject *defaults) noexcept {
    if (PyFunction_SetDefaults(func, defaults) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def set_func_kwdefaults_via_capi(module, func: object, defaults: object, /):
    ...
@end*/
static PyObject *hp_set_func_kwdefaults_via_capi_impl(PyObject *, PyObject *func,
                                                      PyObject *defaults) noexcept {
    if (PyFunction_SetKwDefaults(func, defaults) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *allocate_too_many_func_watchers(PyObject *, PyObject *) noexcept {
    return allocate_too_many<PyFunction_WatchCallback>(
        PyFunction_AddWatcher, PyFunction_ClearWatcher, noop_func_event_handler);
}

static PyMethodDef watchers_methods[] = {
    {"add_dict_watcher", add_dict_watcher, METH_O, nullptr},
    {"clear_dict_watcher", clear_dict_watcher, METH_O, nullptr},
    hp_watch_dict_METHODDEF,
    hp_unwatch_dict_METHODDEF,
    {"get_dict_watcher_events", get_dict_watcher_events, METH_NOARGS, nullptr},
    {"add_type_watcher", add_type_watcher, METH_O, nullptr},
    {"clear_type_watcher", clear_type_watcher, METH_O, nullptr},
    hp_watch_type_METHODDEF,
    hp_unwatch_type_METHODDEF,
    {"get_type_modified_events", get_type_modified_events, METH_NOARGS, nullptr},
    {"add_code_watcher", add_code_watcher, METH_O, nullptr},
    {"clear_code_watcher", clear_code_watcher, METH_O, nullptr},
    {"get_code_watcher_num_created_events", get_code_watcher_num_created_events, METH_O, nullptr},
    {"get_code_watcher_num_destroyed_events", get_code_watcher_num_destroyed_events, METH_O,
     nullptr},
    {"allocate_too_many_code_watchers", allocate_too_many_code_watchers, METH_NOARGS, nullptr},
    {"add_func_watcher", add_func_watcher, METH_O, nullptr},
    {"clear_func_watcher", clear_func_watcher, METH_O, nullptr},
    hp_set_func_defaults_via_capi_METHODDEF,
    hp_set_func_kwdefaults_via_capi_METHODDEF,
    {"allocate_too_many_func_watchers", allocate_too_many_func_watchers, METH_NOARGS, nullptr},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_watchers(PyObject *m) noexcept {
    if (PyModule_AddFunctions(m, watchers_methods) < 0)
        return -1;
    const ext::IntConstant events[] = {
        {"PYFUNC_EVENT_CREATE", PyFunction_EVENT_CREATE},
        {"PYFUNC_EVENT_DESTROY", PyFunction_EVENT_DESTROY},
        {"PYFUNC_EVENT_MODIFY_CODE", PyFunction_EVENT_MODIFY_CODE},
        {"PYFUNC_EVENT_MODIFY_DEFAULTS", PyFunction_EVENT_MODIFY_DEFAULTS},
        {"PYFUNC_EVENT_MODIFY_KWDEFAULTS", PyFunction_EVENT_MODIFY_KWDEFAULTS},
    };
    return ext::add_int_constants(m, events);
}
