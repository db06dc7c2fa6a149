// _stableprobe: the limited C API, wrapper by wrapper.  Single-phase on the limited API; the
// module keeps no state and every function comes from a part.
#include "_stableprobe.h"

static PyMethodDef stableprobe_methods[] = {{nullptr, nullptr, 0, nullptr}};

static PyModuleDef stableprobe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_stableprobe",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = stableprobe_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// The parts in registration order: the module's names follow it.
static int (*const sp_parts[])(PyObject *) noexcept = {
    sp_init_abstract, sp_init_bytearray,
    sp_init_bytes,    sp_init_complex,
    sp_init_dict,     sp_init_eval,
    sp_init_float,    sp_init_heaptype_relative,
    sp_init_import,   sp_init_list,
    sp_init_long,     sp_init_object,
    sp_init_pyos,     sp_init_set,
    sp_init_sys,      sp_init_tuple,
    sp_init_unicode,  sp_init_vectorcall_limited,
    sp_init_file,
};

PyMODINIT_FUNC PyInit__stableprobe() {
    // 3: the API version of the limited API.
    ext::Ref m = ext::Ref::steal(PyModule_Create2(&stableprobe_module, 3));
    if (!m)
        return nullptr;
    for (auto part : sp_parts)
        if (part(m.get()) < 0)
            return nullptr;
    return m.release();
}
