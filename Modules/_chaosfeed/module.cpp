// _chaosfeed: the module, named _fuzz, whose one function runs the driver on an input.
#include "_chaosfeed.h"

/*@signet
module _fuzz
prefix fuzz_
@end*/
#include "signet/module.h"

/*@signet
def run(module, data: str(accept={str, robuffer}, zeroes=True), /): ""
@end*/
static PyObject *fuzz_run_impl(PyObject *, const char *data, Py_ssize_t data_length) noexcept {
    int rc = LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data),
                                    static_cast<size_t>(data_length));
    if (PyErr_Occurred())
        return nullptr;
    if (rc != 0)
        return PyErr_Format(PyExc_RuntimeError, "Nonzero return code from fuzzer: %d", rc);
    Py_RETURN_NONE;
}

static PyMethodDef fuzz_methods[] = {
    fuzz_run_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot fuzz_slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};

static PyModuleDef fuzz_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_fuzz",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = fuzz_methods,
    .m_slots = fuzz_slots,
};

PyMODINIT_FUNC PyInit__chaosfeed() { return PyModuleDef_Init(&fuzz_module); }
