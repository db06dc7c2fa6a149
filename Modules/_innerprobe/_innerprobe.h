// _innerprobe: the module state and the part-inits shared by its sources.  Every function runs
// holding its interpreter's GIL unless it says otherwise; the state is per module object.
#pragma once

#include "ext/ext.h"

#include <cassert>
#include <utility>

struct innerprobe_state {
    PyObject *record_list; // owned or NULL: where the frame recorder appends function names

    auto refs() noexcept { return std::tie(record_list); }
};

extern PyModuleDef innerprobe_module;

innerprobe_state *get_module_state(PyObject *module) noexcept;

// A method-table entry's function of any calling convention, as the table's PyCFunction.
template <typename F> PyCFunction ip_cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Starts `count` native threads, thread i running fn(arg(i)).  Returns how many started; when
// one cannot be started no more are tried and RuntimeError is set, so the caller waits only for
// those that run.
template <typename Arg>
Py_ssize_t ip_start_threads(Py_ssize_t count, void (*fn)(void *), Arg arg) noexcept {
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyThread_start_new_thread(fn, arg(i)) == PYTHREAD_INVALID_THREAD_ID) {
            PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
            return i;
        }
    }
    return count;
}

// Sleeps without releasing the GIL, as the lock tests mean to.
void ip_pysleep(int ms) noexcept;

// Frame-evaluation recorder, frame readers and perf hooks (frames.cpp), listed in the main
// table.
PyObject *ip_get_recursion_depth(PyObject *module, PyObject *) noexcept;
PyObject *ip_get_c_recursion_remaining(PyObject *module, PyObject *) noexcept;
PyObject *ip_set_eval_frame_default(PyObject *module, PyObject *) noexcept;
PyObject *ip_set_eval_frame_record(PyObject *module, PyObject *list) noexcept;
PyObject *ip_write_perf_map_entry(PyObject *module, PyObject *args) noexcept;
PyObject *ip_perf_map_state_teardown(PyObject *module, PyObject *) noexcept;
PyObject *ip_iframe_getcode(PyObject *module, PyObject *frame) noexcept;
PyObject *ip_iframe_getline(PyObject *module, PyObject *frame) noexcept;
PyObject *ip_iframe_getlasti(PyObject *module, PyObject *frame) noexcept;
PyObject *ip_get_co_framesize(PyObject *module, PyObject *code) noexcept;
PyObject *ip_compile_perf_trampoline_entry(PyObject *module, PyObject *args) noexcept;
PyObject *ip_perf_trampoline_set_persist_after_fork(PyObject *module, PyObject *args) noexcept;
PyObject *ip_get_rare_event_counters(PyObject *module, PyObject *) noexcept;
PyObject *ip_reset_rare_event_counters(PyObject *module, PyObject *) noexcept;

// Interpreter identifiers, pending calls and cross-interpreter data (interpids.cpp), listed in the main table.
PyObject *ip_normalize_interp_id(PyObject *module, PyObject *idobj) noexcept;
PyObject *ip_next_interpreter_id(PyObject *module, PyObject *) noexcept;
PyObject *ip_unused_interpreter_id(PyObject *module, PyObject *) noexcept;
PyObject *ip_interpreter_exists(PyObject *module, PyObject *idobj) noexcept;
PyObject *ip_get_interpreter_refcount(PyObject *module, PyObject *idobj) noexcept;
PyObject *ip_link_interpreter_refcount(PyObject *module, PyObject *idobj) noexcept;
PyObject *ip_unlink_interpreter_refcount(PyObject *module, PyObject *idobj) noexcept;
PyObject *ip_interpreter_refcount_linked(PyObject *module, PyObject *idobj) noexcept;
PyObject *ip_pending_threadfunc(PyObject *module, PyObject *args, PyObject *kwargs) noexcept;
PyObject *ip_pending_identify(PyObject *module, PyObject *args) noexcept;
PyObject *ip_get_crossinterp_data(PyObject *module, PyObject *args) noexcept;
PyObject *ip_restore_crossinterp_data(PyObject *module, PyObject *args) noexcept;

// Subinterpreter creation, execution and settings (interpreters.cpp), listed in the main table.
PyObject *ip_get_interp_settings(PyObject *module, PyObject *args) noexcept;
PyObject *ip_create_interpreter(PyObject *module, PyObject *args, PyObject *kwargs) noexcept;
PyObject *ip_destroy_interpreter(PyObject *module, PyObject *args) noexcept;
PyObject *ip_exec_interpreter(PyObject *module, PyObject *args, PyObject *kwargs) noexcept;
PyObject *ip_run_in_subinterp_with_config(PyObject *module, PyObject *args,
                                          PyObject *kwargs) noexcept;

// Part-inits, each adding one method table: 0, or -1 with an exception set.
int ip_init_lock(PyObject *module) noexcept;
int ip_init_pytime(PyObject *module) noexcept;
int ip_init_set(PyObject *module) noexcept;
int ip_init_critical_section(PyObject *module) noexcept;
