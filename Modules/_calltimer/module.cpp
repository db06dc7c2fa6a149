// _calltimer: the module, its state and its one exec step.
#include "_calltimer.h"

// Creates the module in two phases: import returns the definition, then the exec slot fills the
// module object's state with the Profiler type and the two row types that getstats() instantiates.
// A step that fails returns -1, which makes the import fail.
static int calltimer_exec(PyObject *m) noexcept {
    auto *st = ext::module_state<calltimer_state>(m);
    if (!(st->profiler_type = ext::add_type(m, &profiler_spec)))
        return -1;
    // Struct sequences have a constructor of their own; the module only publishes them.
    st->stats_entry_type = PyStructSequence_NewType(&profiler_entry_desc);
    // The state takes the new reference before publishing is tried, so the type still has an owner
    // if publishing fails.
    if (!st->stats_entry_type || ext::publish_type(m, st->stats_entry_type) < 0)
        return -1;
    st->stats_subentry_type = PyStructSequence_NewType(&profiler_subentry_desc);
    if (!st->stats_subentry_type || ext::publish_type(m, st->stats_subentry_type) < 0)
        return -1;
    return 0;
}

static PyModuleDef_Slot calltimer_slots[] = {
    {Py_mod_exec, (void *)calltimer_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef calltimer_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_calltimer",
    .m_doc = "Fast profiler",
    .m_size = sizeof(calltimer_state),
    .m_methods = nullptr,
    .m_slots = calltimer_slots,
    .m_traverse = ext::module_traverse<calltimer_state>,
    .m_clear = ext::module_clear<calltimer_state>,
    .m_free = ext::module_free<calltimer_state>,
};

PyMODINIT_FUNC PyInit__calltimer() { return PyModuleDef_Init(&calltimer_module); }
