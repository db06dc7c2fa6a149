// _ssl's Certificate object: a read-only wrapper around one X.509 certificate.
#include "../_ssl.h"

// Destroys a certificate wrapper by releasing its X509 reference, then its memory, then its
// reference to the heap type, which is read beforehand; the spec below ties this to a type Python
// code can't instantiate.
static void certificate_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PySSLCertificate *>(op);
    PyTypeObject *type = Py_TYPE(op);
    X509_free(std::exchange(self->cert, nullptr));
    type->tp_free(op);
    Py_DECREF(type);
}

static PyType_Slot certificate_slots[] = {
    {Py_tp_dealloc, (void *)certificate_dealloc},
    {0, nullptr}};

PyType_Spec PySSLCertificate_spec = {
    .name = "_ssl.Certificate",
    .basicsize = sizeof(PySSLCertificate),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = certificate_slots};
