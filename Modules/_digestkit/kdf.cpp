// _digestkit's key derivation functions: pbkdf2_hmac() and scrypt().
#include "_digestkit.h"

#include <cstdint>

/*@signet
module _digestkit
prefix digest_
@end*/

#include "signet/kdf.h"

/*@signet
def pbkdf2_hmac(module, hash_name: str, password: Py_buffer, salt: Py_buffer,
                iterations: long, dklen: object = None):
    "Password based key derivation function 2 (PKCS #5 v2.0) with HMAC as pseudorandom function."
@end*/
static PyObject *digest_pbkdf2_hmac_impl(PyObject *module, const char *hash_name,
                                         Py_buffer *password, Py_buffer *salt, long iterations,
                                         PyObject *dklen) noexcept {
    DigestRef digest{digest_by_name(module, hash_name, DigestUse::pbkdf2)};
    if (!digest.md)
        return nullptr;
    if (iterations < 1) {
        PyErr_SetString(PyExc_ValueError, "iteration value must be greater than 0.");
        return nullptr;
    }
    if (iterations > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "iteration value is too great.");
        return nullptr;
    }
    long dklen_value;
    if (dklen == Py_None) {
        dklen_value = EVP_MD_get_size(digest.md);
    } else {
        dklen_value = PyLong_AsLong(dklen);
        if (dklen_value == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (dklen_value < 1) {
        PyErr_SetString(PyExc_ValueError, "key length must be greater than 0.");
        return nullptr;
    }
    if (dklen_value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "key length is too great.");
        return nullptr;
    }
    if (password->len > int_max) {
        PyErr_SetString(PyExc_OverflowError, "password is too long.");
        return nullptr;
    }
    if (salt->len > int_max) {
        PyErr_SetString(PyExc_OverflowError, "salt is too long.");
        return nullptr;
    }
    ext::Ref key = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, dklen_value));
    if (!key)
        return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(key.get()));
    auto *pass = static_cast<const char *>(password->buf);
    auto *salt_bytes = static_cast<const unsigned char *>(salt->buf);
    int ok;
    {
        // Touches only the pinned buffers, the digest and the fresh result.
        ext::GilReleased released;
        ok =
            PKCS5_PBKDF2_HMAC(pass ? pass : "", static_cast<int>(password->len),
                              salt_bytes ? salt_bytes : reinterpret_cast<const unsigned char *>(""),
                              static_cast<int>(salt->len), static_cast<int>(iterations), digest.md,
                              static_cast<int>(dklen_value), out);
    }
    if (!ok)
        return digest_raise_no_reason();
    return key.release();
}

// n, r or p as an unsigned long; any failure becomes `message`.
static int scrypt_parameter(PyObject *obj, const char *message, unsigned long *out) noexcept {
    *out = PyLong_AsUnsignedLong(obj);
    if (*out == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    return 0;
}

/*@signet
def scrypt(module, password: Py_buffer, *, salt: Py_buffer(shown="None") = NULL,
           n: object(subclass_of="&PyLong_Type", shown_type="int", c_default="Py_None") = None,
           r: object(subclass_of="&PyLong_Type", shown_type="int", c_default="Py_None") = None,
           p: object(subclass_of="&PyLong_Type", shown_type="int", c_default="Py_None") = None,
           maxmem: long = 0, dklen: long = 64):
    "scrypt password-based key derivation function."
@end*/
static PyObject *digest_scrypt_impl(PyObject *module, Py_buffer *password, Py_buffer *salt,
                                    PyObject *n_obj, PyObject *r_obj, PyObject *p_obj, long maxmem,
                                    long dklen) noexcept {
    (void)module;
    if (!salt->obj) {
        PyErr_SetString(PyExc_TypeError, "salt is required");
        return nullptr;
    }
    unsigned long n, r, p;
    if (scrypt_parameter(n_obj, "n is required and must be an unsigned int", &n) < 0)
        return nullptr;
    if (n < 2 || (n & (n - 1))) {
        PyErr_SetString(PyExc_ValueError, "n must be a power of 2.");
        return nullptr;
    }
    if (scrypt_parameter(r_obj, "r is required and must be an unsigned int", &r) < 0 ||
        scrypt_parameter(p_obj, "p is required and must be an unsigned int", &p) < 0)
        return nullptr;
    if (maxmem < 0) {
        PyErr_Format(PyExc_ValueError, "maxmem must be positive and smaller than %d", INT_MAX);
        return nullptr;
    }
    if (dklen < 1) {
        PyErr_Format(PyExc_ValueError, "dklen must be greater than 0 and smaller than %d", INT_MAX);
        return nullptr;
    }
    // Refuses a combination before anything is allocated or computed.
    if (!EVP_PBE_scrypt(nullptr, 0, nullptr, 0, n, r, p, static_cast<uint64_t>(maxmem), nullptr, 0))
        return digest_raise(PyExc_ValueError, "Invalid parameter combination for n, r, p, maxmem.");
    ext::Ref key = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, dklen));
    if (!key)
        return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(key.get()));
    auto *pass = static_cast<const char *>(password->buf);
    auto *salt_bytes = static_cast<const unsigned char *>(salt->buf);
    int ok;
    {
        // Touches only the pinned buffers and the fresh result.
        ext::GilReleased released;
        ok = EVP_PBE_scrypt(pass ? pass : "", static_cast<size_t>(password->len),
                            salt_bytes ? salt_bytes : reinterpret_cast<const unsigned char *>(""),
                            static_cast<size_t>(salt->len), n, r, p, static_cast<uint64_t>(maxmem),
                            out, static_cast<size_t>(dklen));
    }
    if (!ok)
        return digest_raise_no_reason();
    return key.release();
}

PyMethodDef kdf_functions[] = {
    digest_pbkdf2_hmac_METHODDEF,
    digest_scrypt_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
