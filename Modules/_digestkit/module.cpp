// _digestkit: message digests over OpenSSL 3 -- the module state, the digest-name table and its
// cache, the error translator, digest lookup, compare_digest, the FIPS query and the exec steps.
#include "_digestkit.h"

#include "pycore_hashtable.h" // the digest-name table
extern "C" {
#include "pycore_pyhash.h" // _Py_HashBytes (the header has no C++ guard)
}

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <climits>
#include <cstdarg>
#include <cstdint>

/*@signet
module _digestkit
prefix digest_
@end*/

// ---- module state and the digest-name table -------------------------------------------------

// One row of the digest-name table.  The heap copies in `hashtable` own their cached digests.
struct DigestEntry {
    const char *name;      // static text; a table key
    const char *alias;     // static text or nullptr; a second key
    const char *ossl_name; // name fetched from the library
    int ossl_nid;
    int refcnt;             // number of table keys under which the copy is stored
    EVP_MD *evp;            // owned, fetched on first use without a property query
    EVP_MD *evp_nosecurity; // owned, fetched on first use with "-fips"
};

static const DigestEntry digest_table[] = {
    {"md5", "MD5", "MD5", NID_md5, 0, nullptr, nullptr},
    {"sha1", "SHA1", "SHA1", NID_sha1, 0, nullptr, nullptr},
    {"sha224", "SHA224", "SHA224", NID_sha224, 0, nullptr, nullptr},
    {"sha256", "SHA256", "SHA256", NID_sha256, 0, nullptr, nullptr},
    {"sha384", "SHA384", "SHA384", NID_sha384, 0, nullptr, nullptr},
    {"sha512", "SHA512", "SHA512", NID_sha512, 0, nullptr, nullptr},
    {"sha512_224", "SHA512_224", "SHA512-224", NID_sha512_224, 0, nullptr, nullptr},
    {"sha512_256", "SHA512_256", "SHA512-256", NID_sha512_256, 0, nullptr, nullptr},
    {"sha3_224", nullptr, "SHA3-224", NID_sha3_224, 0, nullptr, nullptr},
    {"sha3_256", nullptr, "SHA3-256", NID_sha3_256, 0, nullptr, nullptr},
    {"sha3_384", nullptr, "SHA3-384", NID_sha3_384, 0, nullptr, nullptr},
    {"sha3_512", nullptr, "SHA3-512", NID_sha3_512, 0, nullptr, nullptr},
    {"shake_128", nullptr, "SHAKE128", NID_shake128, 0, nullptr, nullptr},
    {"shake_256", nullptr, "SHAKE256", NID_shake256, 0, nullptr, nullptr},
    {"blake2s", "blake2s256", "BLAKE2s256", NID_blake2s256, 0, nullptr, nullptr},
    {"blake2b", "blake2b512", "BLAKE2b512", NID_blake2b512, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

static Py_uhash_t digest_entry_hash_name(const void *key) noexcept {
    auto *name = static_cast<const char *>(key);
    return static_cast<Py_uhash_t>(_Py_HashBytes(name, static_cast<Py_ssize_t>(std::strlen(name))));
}

static int digest_entry_compare_name(const void *a, const void *b) noexcept {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// A copy is stored under one or two keys; the last key to go frees it with its digests.
static void digest_entry_destroy(void *value) noexcept {
    auto *entry = static_cast<DigestEntry *>(value);
    if (--entry->refcnt == 0) {
        EVP_MD_free(entry->evp);
        EVP_MD_free(entry->evp_nosecurity);
        PyMem_Free(entry);
    }
}

static _Py_hashtable_t *digest_table_new() noexcept {
    _Py_hashtable_t *ht = _Py_hashtable_new_full(digest_entry_hash_name, digest_entry_compare_name,
                                                 nullptr, digest_entry_destroy, nullptr);
    if (!ht)
        return nullptr;
    for (const DigestEntry *row = digest_table; row->name; row++) {
        auto *entry = static_cast<DigestEntry *>(PyMem_Malloc(sizeof(DigestEntry)));
        if (!entry) {
            _Py_hashtable_destroy(ht);
            return nullptr;
        }
        *entry = *row;
        if (_Py_hashtable_set(ht, row->name, entry) < 0) {
            PyMem_Free(entry); // the table does not hold it yet
            _Py_hashtable_destroy(ht);
            return nullptr;
        }
        entry->refcnt = 1;
        if (row->alias) {
            if (_Py_hashtable_set(ht, row->alias, entry) < 0) {
                _Py_hashtable_destroy(ht); // frees the entry through its first key
                return nullptr;
            }
            entry->refcnt++;
        }
    }
    return ht;
}

// ---- error translation ----------------------------------------------------------------------

// The module's one OpenSSL error translator.  Sets `exc` from the newest queued OpenSSL error,
// or from the fallback format when the queue is empty or the library has no text for the code;
// an exception already set stays.  Leaves the queue empty.  Returns nullptr.
PyObject *digest_raise(PyObject *exc, const char *fallback_format, ...) noexcept {
    if (PyErr_Occurred()) {
        ERR_clear_error();
        return nullptr;
    }
    unsigned long code = ERR_peek_last_error();
    if (code) {
        ERR_clear_error();
        char buf[digestkit::error_text_size];
        if (const char *text = digestkit::error_message(code, nullptr, buf)) {
            PyErr_SetString(exc, text);
            return nullptr;
        }
    }
    va_list va;
    va_start(va, fallback_format);
    PyErr_FormatV(exc, fallback_format, va);
    va_end(va);
    return nullptr;
}

PyObject *digest_raise_no_reason() noexcept {
    return digest_raise(PyExc_ValueError, "no reason supplied");
}

// ---- digest lookup and naming ---------------------------------------------------------------

// A new reference to the library digest for `name`, or nullptr with UnsupportedDigestmodError
// set.  Table digests are cached per module (GIL held: the slots have no lock of their own).
EVP_MD *digest_by_name(PyObject *module, const char *name, DigestUse use) noexcept {
    digestkit_state *st = ext::module_state<digestkit_state>(module);
    const char *query = use == DigestUse::hash_nosecurity ? "-fips" : nullptr;
    EVP_MD *digest = nullptr;
    auto *entry = static_cast<DigestEntry *>(_Py_hashtable_get(st->hashtable, name));
    if (entry) {
        EVP_MD *&slot = use == DigestUse::hash_nosecurity ? entry->evp_nosecurity : entry->evp;
        if (!slot)
            slot = EVP_MD_fetch(nullptr, entry->ossl_name, query);
        if (slot && EVP_MD_up_ref(slot))
            digest = slot;
    } else {
        digest = EVP_MD_fetch(nullptr, name, query);
    }
    if (!digest)
        digest_raise(st->unsupported_digestmod_error, "unsupported hash type %s", name);
    return digest;
}

// The Python name of a library digest: the table's name for its NID, else the library's.
PyObject *digest_python_name(const EVP_MD *md) noexcept {
    int nid = EVP_MD_get_type(md);
    for (const DigestEntry *row = digest_table; row->name; row++)
        if (row->ossl_nid == nid)
            return PyUnicode_FromString(row->name);
    const char *name = OBJ_nid2ln(nid);
    if (!name)
        name = OBJ_nid2sn(nid);
    if (!name)
        return digest_raise_no_reason();
    return PyUnicode_FromString(name);
}

// ---- buffer arguments -----------------------------------------------------------------------

// Takes `obj` as a one-dimensional simple buffer, with the texts all digest inputs share.
int digest_get_buffer(PyObject *obj, ext::BufferView &view) noexcept {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Strings must be encoded before hashing");
        return -1;
    }
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_SetString(PyExc_TypeError, "object supporting the buffer API required");
        return -1;
    }
    if (view.acquire(obj, PyBUF_SIMPLE) < 0)
        return -1;
    if (view.view().ndim > 1) {
        view.release();
        PyErr_SetString(PyExc_BufferError, "Buffer must be single dimension");
        return -1;
    }
    return 0;
}

#include "signet/module.h"

// A new reference to the digest named by `digestmod`: a name, or one of the module's
// openssl_* constructors (through `constructs`).
EVP_MD *digest_by_digestmod(PyObject *module, PyObject *digestmod, DigestUse use) noexcept {
    digestkit_state *st = ext::module_state<digestkit_state>(module);
    ext::Ref name_obj;
    if (PyUnicode_Check(digestmod)) {
        name_obj = ext::Ref::borrow(digestmod);
    } else {
        PyObject *found = nullptr;
        int rc = PyDict_GetItemRef(st->constructs, digestmod, &found);
        if (rc < 0)
            return nullptr;
        if (rc == 0) {
            PyErr_Format(st->unsupported_digestmod_error, "Unsupported digestmod %R", digestmod);
            return nullptr;
        }
        name_obj = ext::Ref::steal(found);
    }
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(name_obj.get(), &size);
    if (!name)
        return nullptr;
    if (std::strlen(name) != static_cast<size_t>(size)) { // as the str converter refuses
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return digest_by_name(module, name, use);
}

// ---- comparison and FIPS query --------------------------------------------------------------

// True when the two ranges are equal; the work always covers len_b bytes.
static bool timing_safe_equal(const unsigned char *a, const unsigned char *b, Py_ssize_t len_a,
                              Py_ssize_t len_b) noexcept {
    const unsigned char *left;
    int result;
    if (len_a == len_b) {
        left = a;
        result = 0;
    } else {
        left = b;
        result = 1;
    }
    result |= CRYPTO_memcmp(left, b, static_cast<size_t>(len_b));
    return result == 0;
}

// Takes a one-dimensional simple buffer of a compare_digest operand.
static int compare_buffer(PyObject *obj, ext::BufferView &view) noexcept {
    if (view.acquire(obj, PyBUF_SIMPLE) < 0)
        return -1;
    if (view.view().ndim > 1) {
        PyErr_SetString(PyExc_BufferError, "Buffer must be single dimension");
        return -1;
    }
    return 0;
}

/*@signet
def compare_digest(module, a, b, /):
    """Return 'a == b'.

This function uses an approach designed to prevent
timing analysis, making it appropriate for cryptography.

a and b must both be of the same type: either str (ASCII only),
or any bytes-like object.

Note: If a and b are of different lengths, or if an error occurs,
a timing attack could theoretically reveal information about the
types and lengths of a and b--but not their values."""
@end*/
static PyObject *digest_compare_digest_impl(PyObject *module, PyObject *a, PyObject *b) noexcept {
    (void)module;
    bool equal;
    if (PyUnicode_Check(a) && PyUnicode_Check(b)) {
        if (!PyUnicode_IS_ASCII(a) || !PyUnicode_IS_ASCII(b)) {
            PyErr_SetString(PyExc_TypeError,
                            "comparing strings with non-ASCII characters is not supported");
            return nullptr;
        }
        equal = timing_safe_equal(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b),
                                  PyUnicode_GET_LENGTH(a), PyUnicode_GET_LENGTH(b));
    } else {
        if (!PyObject_CheckBuffer(a) && !PyObject_CheckBuffer(b)) {
            PyErr_Format(PyExc_TypeError,
                         "unsupported operand types(s) or combination of types: "
                         "'%.100s' and '%.100s'",
                         Py_TYPE(a)->tp_name, Py_TYPE(b)->tp_name);
            return nullptr;
        }
        ext::BufferView view_a, view_b;
        if (compare_buffer(a, view_a) < 0 || compare_buffer(b, view_b) < 0)
            return nullptr;
        equal = timing_safe_equal(view_a.bytes(), view_b.bytes(), view_a.size(), view_b.size());
    }
    return PyBool_FromLong(equal);
}

/*@signet
def get_fips_mode(module) -> int:
    """Determine the OpenSSL FIPS mode of operation.

Returns whether the default properties of the default library context ask for
FIPS implementations.  Effectively any non-zero return value indicates FIPS
mode; values other than 1 may have additional significance."""
@end*/
static int digest_get_fips_mode_impl(PyObject *module) noexcept {
    (void)module;
    return EVP_default_properties_is_fips_enabled(nullptr);
}

// ---- module ---------------------------------------------------------------------------------

static PyMethodDef digestkit_functions[] = {
    digest_get_fips_mode_METHODDEF,
    digest_compare_digest_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Adds the module functions in the order the module has always listed them.
static int digest_exec_functions(PyObject *m) noexcept {
    PyMethodDef *tables[] = {hash_new_functions, kdf_functions, digestkit_functions, hmac_functions,
                             hash_constructor_functions};
    for (PyMethodDef *table : tables)
        if (PyModule_AddFunctions(m, table) < 0)
            return -1;
    return 0;
}

static int digest_exec_hashtable(PyObject *m) noexcept {
    digestkit_state *st = ext::module_state<digestkit_state>(m);
    st->hashtable = digest_table_new();
    if (!st->hashtable) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

static int digest_exec_hash_type(PyObject *m) noexcept {
    auto *st = ext::module_state<digestkit_state>(m);
    st->hash_type = ext::add_type(m, &hash_spec);
    return st->hash_type ? 0 : -1;
}

static int digest_exec_hashxof_type(PyObject *m) noexcept {
    auto *st = ext::module_state<digestkit_state>(m);
    st->hashxof_type =
        ext::add_type(m, &hashxof_spec, {.bases = reinterpret_cast<PyObject *>(st->hash_type)});
    return st->hashxof_type ? 0 : -1;
}

static int digest_exec_hmac_type(PyObject *m) noexcept {
    auto *st = ext::module_state<digestkit_state>(m);
    st->hmac_type = ext::add_type(m, &hmac_spec);
    return st->hmac_type ? 0 : -1;
}

// The walk of provided digests: fills `set` with Python names.
struct NameWalk {
    PyObject *set; // borrowed: the frozenset being filled
    int error;
};

static void add_provided_name(EVP_MD *md, void *arg) noexcept {
    auto *state = static_cast<NameWalk *>(arg);
    if (!md || EVP_MD_get_type(md) == NID_undef)
        return;
    ext::Ref name = ext::Ref::steal(digest_python_name(md));
    if (!name || PySet_Add(state->set, name.get()) != 0) {
        PyErr_Clear();
        state->error = 1;
    }
}

static int digest_exec_md_meth_names(PyObject *m) noexcept {
    ext::Ref set = ext::Ref::steal(PyFrozenSet_New(nullptr));
    if (!set)
        return -1;
    NameWalk state = {set.get(), 0};
    EVP_MD_do_all_provided(nullptr, add_provided_name, &state);
    if (state.error) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return -1;
    }
    return PyModule_Add(m, "openssl_md_meth_names", set.release());
}

static int digest_exec_constructors(PyObject *m) noexcept {
    digestkit_state *st = ext::module_state<digestkit_state>(m);
    st->constructs = PyDict_New();
    if (!st->constructs)
        return -1;
    for (const PyMethodDef *fdef = hash_constructor_functions; fdef->ml_name; fdef++) {
        if (std::strncmp(fdef->ml_name, "openssl_", 8) != 0)
            continue;
        ext::Ref func = ext::Ref::steal(PyObject_GetAttrString(m, fdef->ml_name));
        if (!func)
            return -1;
        ext::Ref name = ext::Ref::steal(PyUnicode_FromString(fdef->ml_name + 8));
        if (!name)
            return -1;
        if (PyDict_SetItem(st->constructs, func.get(), name.get()) < 0)
            return -1;
    }
    return PyModule_Add(m, "_constructors", PyDictProxy_New(st->constructs));
}

static int digest_exec_exception(PyObject *m) noexcept {
    digestkit_state *st = ext::module_state<digestkit_state>(m);
    st->unsupported_digestmod_error =
        ext::add_exception(m, "_digestkit.UnsupportedDigestmodError", PyExc_ValueError);
    return st->unsupported_digestmod_error ? 0 : -1;
}

// The digest-name table holds no Python objects: it goes after the references.
static int digest_module_clear(PyObject *m) noexcept {
    digestkit_state *st = ext::module_state<digestkit_state>(m);
    if (!st)
        return 0;
    ext::clear_refs(st);
    if (_Py_hashtable_t *ht = std::exchange(st->hashtable, nullptr))
        _Py_hashtable_destroy(ht);
    return 0;
}

static void digest_module_free(void *m) noexcept {
    digest_module_clear(static_cast<PyObject *>(m));
}

static PyModuleDef_Slot digestkit_slots[] = {
    {Py_mod_exec, (void *)digest_exec_functions},
    {Py_mod_exec, (void *)digest_exec_hashtable},
    {Py_mod_exec, (void *)digest_exec_hash_type},
    {Py_mod_exec, (void *)digest_exec_hashxof_type},
    {Py_mod_exec, (void *)digest_exec_hmac_type},
    {Py_mod_exec, (void *)digest_exec_md_meth_names},
    {Py_mod_exec, (void *)digest_exec_constructors},
    {Py_mod_exec, (void *)digest_exec_exception},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef digestkit_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_digestkit",
    .m_doc = "OpenSSL interface for digestkit module",
    .m_size = sizeof(digestkit_state),
    .m_methods = nullptr,
    .m_slots = digestkit_slots,
    .m_traverse = ext::module_traverse<digestkit_state>,
    .m_clear = digest_module_clear,
    .m_free = digest_module_free,
};

PyMODINIT_FUNC PyInit__digestkit() { return PyModuleDef_Init(&digestkit_module); }