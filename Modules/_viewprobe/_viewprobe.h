// _viewprobe: a configurable exporter (ndarray) and a fixed one (staticarray) through which tests
// drive the buffer protocol from both sides.  Records and declarations shared between its files.
#pragma once

#include "ext/ext.h"

// Flag word of a base record.  The first nine are exported as module constants.
enum : int {
    ND_VAREXPORT = 0x001,        // object-level: the stack may change while views are exported
    ND_WRITABLE = 0x002,         // the base is writable
    ND_FORTRAN = 0x004,          // given: column-major strides; derived: Fortran-contiguous
    ND_SCALAR = 0x008,           // zero dimensions
    ND_PIL = 0x010,              // given: convert to the indirect layout; derived: has suboffsets
    ND_REDIRECT = 0x020,         // consumers: forward buffer requests to the exporter
    ND_GETBUF_FAIL = 0x040,      // every buffer request fails
    ND_GETBUF_UNDEFINED = 0x080, // with ND_GETBUF_FAIL: leave a marker in view.obj
    ND_C_ORDER = 0x100,          // derived: C-contiguous
    ND_OWNS_LAYOUT = 0x200,      // consumers: shape, strides and suboffsets are our copies
};

constexpr int ND_MAX_NDIM = 128;
constexpr int ND_DEFAULT_GETBUF = 0x10000; // the getbuf argument was not given

inline bool nd_c_contiguous(int flags) noexcept { return flags & (ND_C_ORDER | ND_SCALAR); }
inline bool nd_fortran_contiguous(int flags) noexcept { return flags & (ND_FORTRAN | ND_SCALAR); }
inline bool nd_any_contiguous(int flags) noexcept {
    return flags & (ND_C_ORDER | ND_FORTRAN | ND_SCALAR);
}

// One base buffer of an ndarray's stack, or a consumer's record (then data is NULL and len and
// offset are -1, and base holds the view obtained from the exporter).
struct ndbuf_t {
    ndbuf_t *next;      // the next older base, NULL at the bottom
    ndbuf_t *prev;      // the next newer base, NULL for the head
    Py_ssize_t len;     // bytes in data
    Py_ssize_t offset;  // position of the first item in data, as constructed
    char *data;         // owned (PyMem); NULL in a consumer's record
    int flags;          // ND_* flag word, derived bits included
    Py_ssize_t exports; // views taken from this base and not yet released
    Py_buffer base;     // for a base: format, shape, strides, suboffsets owned by the record;
                        // base.internal points back at the record
};

struct NDArrayObject {
    PyObject_HEAD
    int flags;         // object-level flags: only ND_VAREXPORT
    ndbuf_t staticbuf; // the consumer's record; unused by an original exporter
    ndbuf_t *head;     // the record shown: newest base, or &staticbuf; NULL until initialised
    Py_ssize_t *added_suboffsets; // owned: suboffsets a consumer attached with add_suboffsets
    bool initialising; // __init__ is running (it may run Python code): a nested one is refused
};

struct StaticArrayObject {
    PyObject_HEAD
    int legacy_mode; // non-zero: exported views name no exporting object
};

// Process-wide references set by the exec step and never released (module.cpp).
struct viewprobe_globals {
    PyObject *structmodule;  // the struct module
    PyObject *Struct;        // struct.Struct
    PyObject *calcsize;      // struct.calcsize
    PyObject *simple_format; // the str "B": the default format, compared by identity
    void *kept_blocks;       // memoryview_from_buffer's copies, chained; kept for the process
};
extern viewprobe_globals vp_globals;

extern PyTypeObject NDArray_Type;
extern PyTypeObject StaticArray_Type;

// Item packing through the struct module (pack.cpp).
Py_ssize_t vp_get_itemsize(PyObject *format) noexcept;
char *vp_get_format(PyObject *format) noexcept;
int vp_pack_from_list(PyObject *obj, PyObject *items, PyObject *format,
                      Py_ssize_t itemsize) noexcept;
int vp_pack_single(char *ptr, PyObject *item, const char *fmt, Py_ssize_t itemsize) noexcept;
// Releases a memoryview that lent our memory for one call, keeping any pending exception.
void vp_release_view(PyObject *mview) noexcept;
PyObject *vp_unpack_single(char *ptr, const char *fmt, Py_ssize_t itemsize) noexcept;
PyObject *vp_unpack_rec(PyObject *unpack_from, char *ptr, PyObject *mview, char *item,
                        const Py_ssize_t *shape, const Py_ssize_t *strides,
                        const Py_ssize_t *suboffsets, Py_ssize_t ndim,
                        Py_ssize_t itemsize) noexcept;

// Base records (ndbuf.cpp).
void vp_ndbuf_free(ndbuf_t *ndbuf) noexcept;
void vp_ndbuf_push(NDArrayObject *nd, ndbuf_t *elt) noexcept;
void vp_ndbuf_delete(NDArrayObject *nd, ndbuf_t *elt) noexcept;
void vp_ndbuf_pop(NDArrayObject *nd) noexcept;
ndbuf_t *vp_init_ndbuf(PyObject *items, PyObject *shape, PyObject *strides, Py_ssize_t offset,
                       PyObject *format, int flags) noexcept;
Py_ssize_t *vp_strides_from_shape(const Py_buffer *base, int flags) noexcept;
int vp_init_len(Py_buffer *base) noexcept;
void vp_init_flags(ndbuf_t *ndbuf) noexcept;
PyObject *vp_invalid_combination() noexcept;

// The ndarray object (ndarray.cpp).
inline bool nd_is_consumer(const NDArrayObject *nd) noexcept { return nd->head == &nd->staticbuf; }
ndbuf_t *vp_ndarray_head(NDArrayObject *nd) noexcept;
NDArrayObject *vp_ndarray_alloc() noexcept;
int vp_ndarray_init_staticbuf(PyObject *exporter, NDArrayObject *nd, int flags) noexcept;

// Item access, slicing, assignment, tolist, tobytes and hashing (items.cpp).
PyObject *vp_ndarray_item(PyObject *op, Py_ssize_t index) noexcept;
PyObject *vp_ndarray_tolist(PyObject *op, PyObject *) noexcept;
PyObject *vp_ndarray_tobytes(PyObject *op, PyObject *) noexcept;
Py_hash_t vp_ndarray_hash(PyObject *op) noexcept;
extern PySequenceMethods vp_ndarray_as_sequence;
extern PyMappingMethods vp_ndarray_as_mapping;

// The module functions and memoryview_from_buffer (functions.cpp).
PyObject *vp_ndarray_memoryview_from_buffer(PyObject *op, PyObject *) noexcept;
extern PyMethodDef vp_functions[];
