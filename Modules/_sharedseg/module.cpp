// _sharedseg: opens and removes POSIX shared memory objects by name; mapping the descriptor is
// the caller's business.  Written against the stable ABI.
#include "ext/ext.h"

#include <fcntl.h>
#include <sys/mman.h>

/*@signet
module _sharedseg
prefix sharedseg_
limited
@end*/
#include "signet/module.h"

// The path's UTF-8 form, or nullptr with ValueError when it holds a NUL character.
static const char *shm_name(PyObject *path, Py_ssize_t *length) noexcept {
    const char *name = PyUnicode_AsUTF8AndSize(path, length);
    if (name && static_cast<size_t>(*length) != std::strlen(name)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return name;
}

// Runs `call(name)` with the GIL released until it is not interrupted, or a signal handler
// raises; its result, with errno saved for a failure.
template <typename Call> static int retry_unlocked(const char *name, int *err, Call call) noexcept {
    while (true) {
        int rc;
        {
            ext::GilReleased unlocked;
            rc = call(name);
            *err = errno;
        }
        if (rc >= 0 || *err != EINTR)
            return rc;
        if (PyErr_CheckSignals() < 0)
            return -2;
    }
}

/*@signet
@format_parse
def shm_open(module, path: unicode, flags: int, mode: int = 0o777):
    "Open a shared memory object.  Returns a file descriptor (integer)."
@end*/
static PyObject *sharedseg_shm_open_impl(PyObject *, PyObject *path, int flags, int mode) noexcept {
    Py_ssize_t length;
    const char *name = shm_name(path, &length);
    if (!name)
        return nullptr;
    int err = 0;
    int fd = retry_unlocked(name, &err, [&](const char *n) { return shm_open(n, flags, mode); });
    if (fd == -2)
        return nullptr;
    if (fd < 0)
        return ext::raise_os_error(err, path);
    return PyLong_FromLong(fd);
}

/*@signet
@format_parse
def shm_unlink(module, path: unicode):
    """Remove a shared memory object (similar to unlink()).

Remove a shared memory object name, and, once all processes  have  unmapped
the object, de-allocates and destroys the contents of the associated memory
region."""
@end*/
static PyObject *sharedseg_shm_unlink_impl(PyObject *, PyObject *path) noexcept {
    Py_ssize_t length;
    const char *name = shm_name(path, &length);
    if (!name)
        return nullptr;
    int err = 0;
    int rc = retry_unlocked(name, &err, [](const char *n) { return shm_unlink(n); });
    if (rc == -2)
        return nullptr;
    if (rc < 0)
        return ext::raise_os_error(err, path);
    Py_RETURN_NONE;
}

static PyMethodDef sharedseg_methods[] = {
    sharedseg_shm_open_METHODDEF,
    sharedseg_shm_unlink_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot sharedseg_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef sharedseg_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_sharedseg",
    .m_doc = "POSIX shared memory module",
    .m_size = 0,
    .m_methods = sharedseg_methods,
    .m_slots = sharedseg_slots,
};

PyMODINIT_FUNC PyInit__sharedseg() { return PyModuleDef_Init(&sharedseg_module); }
