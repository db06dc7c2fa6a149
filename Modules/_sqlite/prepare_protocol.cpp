// _sqlite3: the PrepareProtocol type, the protocol marker of adaptation.
#include "_sqlite.h"

// Defines a type without behaviour of its own, used as the default protocol in adaptation; its
// constructor accepts and ignores any arguments.
static int prepare_protocol_init(PyObject *, PyObject *, PyObject *) noexcept { return 0; }

static int prepare_protocol_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // An instance of a heap type owns a reference to its type, which the garbage collector must
    // see.
    return ext::visit_type(self, visit, arg);
}

static int prepare_protocol_clear(PyObject *) noexcept { return 0; }

static PyType_Slot prepare_protocol_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<prepare_protocol_clear>},
    {Py_tp_init, (void *)prepare_protocol_init},
    {Py_tp_traverse, (void *)prepare_protocol_traverse},
    {Py_tp_doc, const_cast<char *>("PEP 246 style object adaption protocol type.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
PyType_Spec prepare_protocol_spec = {
    .name = "sqlite3.PrepareProtocol",
    .basicsize = sizeof(PrepareProtocolObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = prepare_protocol_slots,
};
