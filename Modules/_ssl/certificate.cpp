// _ssl's Certificate object: a read-only wrapper around one X.509 certificate.
#include "_ssl.h"

#include <cstdio>
#include <memory>

#include <openssl/pem.h>

// ---- certificate decoding -------------------------------------------------------------------

namespace {
// Deleter for BioPtr, which ties a BIO to a scope so that the many early returns below release it
// without cleanup code of their own.
struct BioFree {
    void operator()(BIO *b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
} // namespace

// Sets the module's SSL error from a fixed text. The result is always null, so a caller can return
// it directly.
static PyObject *raise_direct(ssl_state *state, const char *text) noexcept {
    PyErr_SetString(state->ssl_error, text);
    return nullptr;
}

// Builds one (name, value) pair. The value is a str for most string types, but a BIT STRING is
// returned as raw bytes because its content is not text.
static PyObject *attribute_tuple(ssl_state *state, ASN1_OBJECT *name, ASN1_STRING *value) noexcept {
    ext::Ref attr_name = ext::Ref::steal(ssl_obj_text(state, name, 0));
    if (!attr_name)
        return ssl_raise(state, __LINE__);
    if (ASN1_STRING_type(value) == V_ASN1_BIT_STRING) {
        ext::Ref bits = ext::Ref::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                      ASN1_STRING_length(value)));
        if (!bits)
            return nullptr;
        return PyTuple_Pack(2, attr_name.get(), bits.get());
    }
    unsigned char *utf8 = nullptr;
    // The library allocates the UTF-8 buffer and the caller owns it. It is freed right after
    // decoding, before the result is tested, so a decoding error doesn't leak it.
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0)
        return ssl_raise(state, __LINE__);
    ext::Ref text =
        ext::Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(utf8), len, "strict"));
    OPENSSL_free(utf8);
    if (!text)
        return nullptr;
    return PyTuple_Pack(2, attr_name.get(), text.get());
}

// Turns an X.509 name into a tuple of groups, each a tuple of (name, value) pairs. The library
// stores the entries as a flat list in which entries of one group share a set number. Sets 0, 1,
// 1, 2 give three groups of one, two and one pairs.
static PyObject *name_tuple(ssl_state *state, X509_NAME *xname) noexcept {
    ext::Ref dn = ext::Ref::steal(PyList_New(0));
    if (!dn)
        return nullptr;
    ext::Ref rdn = ext::Ref::steal(PyList_New(0));
    if (!rdn)
        return nullptr;
    // No entry has been seen yet; this keeps the first entry from closing an empty group.
    int rdn_level = -1;
    int entry_count = X509_NAME_entry_count(xname);
    for (int index = 0; index < entry_count; index++) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(xname, index);
        int level = X509_NAME_ENTRY_set(entry);
        // A changed set number closes the current group. A fresh list is started because the
        // finished one has been turned into a tuple.
        if (rdn_level >= 0 && level != rdn_level) {
            ext::Ref group = ext::Ref::steal(PyList_AsTuple(rdn.get()));
            if (!group || PyList_Append(dn.get(), group.get()) < 0)
                return nullptr;
            rdn = ext::Ref::steal(PyList_New(0));
            if (!rdn)
                return nullptr;
        }
        rdn_level = level;
        ext::Ref attr = ext::Ref::steal(attribute_tuple(state, X509_NAME_ENTRY_get_object(entry),
                                                        X509_NAME_ENTRY_get_data(entry)));
        if (!attr || PyList_Append(rdn.get(), attr.get()) < 0)
            return nullptr;
    }
    // The loop closes a group only when the next one begins, so the last is still open here. A
    // name without entries skips this and gives an empty tuple.
    if (PyList_GET_SIZE(rdn.get()) > 0) {
        ext::Ref group = ext::Ref::steal(PyList_AsTuple(rdn.get()));
        if (!group || PyList_Append(dn.get(), group.get()) < 0)
            return nullptr;
    }
    return PyList_AsTuple(dn.get());
}

// Uses the stored length and not a terminator, so a NUL inside the value stays in the str instead
// of cutting it short. Bytes that aren't valid UTF-8 raise an exception.
static PyObject *ia5_text(ASN1_IA5STRING *s) noexcept {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                ASN1_STRING_length(s), "strict");
}

// Formats by length: 4 bytes as dotted decimal, 16 as eight hexadecimal groups. Any other length
// gives a marker text instead of an exception, so one odd entry doesn't stop the decoding.
static PyObject *ip_text(ASN1_OCTET_STRING *ip) noexcept {
    const unsigned char *p = ASN1_STRING_get0_data(ip);
    int len = ASN1_STRING_length(ip);
    if (len == 4)
        return PyUnicode_FromFormat("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    if (len == 16) {
        char buf[64];
        int n = 0;
        // Two bytes form each group: 0x20 and 0x01 become 0x2001, printed as 2001. Zero runs are
        // not shortened, so the loopback address prints as 0:0:0:0:0:0:0:1. The longest output is
        // 8 * 4 digits plus 7 colons, 39 characters, well within the buffer.
        for (int i = 0; i < 16; i += 2)
            n += std::snprintf(buf + n, sizeof buf - n, i ? ":%X" : "%X", (p[i] << 8) | p[i + 1]);
        return PyUnicode_FromStringAndSize(buf, n);
    }
    return PyUnicode_FromString("<invalid>");
}

// Returns a tuple of (kind, value) pairs in certificate order with duplicates kept, or None when
// the library yields no names. A failure on any single name discards the whole result.
static PyObject *alt_names(ssl_state *state, X509 *certificate) noexcept {
    if (!certificate)
        Py_RETURN_NONE;
    BioPtr biobuf(BIO_new(BIO_s_mem()));
    if (!biobuf)
        return raise_direct(state, "failed to allocate BIO");
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        Py_RETURN_NONE;
    // Frees the decoded names on every way out, including the error returns inside the loop.
    struct NamesFree {
        GENERAL_NAMES *n;
        ~NamesFree() { GENERAL_NAMES_free(n); }
    } names_guard{names};

    ext::Ref peer_alt_names = ext::Ref::steal(PyList_New(0));
    if (!peer_alt_names)
        return nullptr;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); j++) {
        GENERAL_NAME *name = sk_GENERAL_NAME_value(names, j);
        ext::Ref pair;
        // The type says which member of the union d is valid, so each case must read only its own.
        switch (name->type) {
        case GEN_DIRNAME: {
            ext::Ref dn = ext::Ref::steal(name_tuple(state, name->d.dirn));
            if (!dn)
                return nullptr;
            pair = ext::Ref::steal(Py_BuildValue("(sO)", "DirName", dn.get()));
            break;
        }
        case GEN_EMAIL:
        case GEN_DNS:
        // These three kinds share the same string representation and differ only in the label.
        case GEN_URI: {
            const char *kind = name->type == GEN_EMAIL ? "email"
                               : name->type == GEN_DNS ? "DNS"
                                                       : "URI";
            ext::Ref value = ext::Ref::steal(ia5_text(name->d.ia5));
            if (!value)
                return nullptr;
            pair = ext::Ref::steal(Py_BuildValue("(sO)", kind, value.get()));
            break;
        }
        case GEN_IPADD: {
            ext::Ref value = ext::Ref::steal(ip_text(name->d.ip));
            if (!value)
                return nullptr;
            pair = ext::Ref::steal(Py_BuildValue("(sO)", "IP Address", value.get()));
            break;
        }
        case GEN_RID: {
            char buf[2048];
            int len = i2t_ASN1_OBJECT(buf, sizeof buf - 1, name->d.rid);
            if (len < 0)
                return ssl_raise(state, __LINE__);
            ext::Ref value = ext::Ref::steal(len >= static_cast<int>(sizeof buf)
                                                 ? PyUnicode_FromString("<INVALID>")
                                                 : PyUnicode_FromStringAndSize(buf, len));
            if (!value)
                return nullptr;
            pair = ext::Ref::steal(Py_BuildValue("(sO)", "Registered ID", value.get()));
            break;
        }
        default: {
            // Other kinds come from the library's printed form, "kind:value".
            if (name->type != GEN_OTHERNAME && name->type != GEN_X400 &&
                name->type != GEN_EDIPARTY &&
                PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "Unknown general name type %d",
                                 name->type) < 0)
                return nullptr;
            (void)BIO_reset(biobuf.get());
            // The BIO is emptied before each print because it is shared by all names of the loop;
            // otherwise text left from an earlier name would come first.
            if (!GENERAL_NAME_print(biobuf.get(), name))
                return ssl_raise(state, __LINE__);
            char buf[2048];
            int len = BIO_gets(biobuf.get(), buf, sizeof buf - 1);
            if (len < 0)
                return ssl_raise(state, __LINE__);
            // Splits at the first colon, so later colons stay in the value. For
            // "X400Name:<unsupported>", 22 characters long, the colon is at index 8: the kind is
            // the first 8 characters and the value the 22 - 9 = 13 after it.
            const char *colon = static_cast<const char *>(std::memchr(buf, ':', len));
            if (!colon) {
                PyErr_Format(PyExc_ValueError, "Invalid value %.200s", buf);
                return nullptr;
            }
            pair = ext::Ref::steal(Py_BuildValue("(s#s#)", buf,
                                                 static_cast<Py_ssize_t>(colon - buf), colon + 1,
                                                 static_cast<Py_ssize_t>(len - (colon + 1 - buf))));
        }
        }
        // Also catches a failed Py_BuildValue from any of the cases, which is why they don't test
        // pair themselves.
        if (!pair || PyList_Append(peer_alt_names.get(), pair.get()) < 0)
            return nullptr;
    }
    return PyList_AsTuple(peer_alt_names.get());
}

// Collects the URIs of the authority information access entries whose method is nid. Finding none
// gives None and not an empty tuple, so that set_optional leaves the key out.
static PyObject *aia_uris(X509 *certificate, int nid) noexcept {
    auto *info = static_cast<AUTHORITY_INFO_ACCESS *>(
        X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr));
    if (!info)
        Py_RETURN_NONE;
    struct InfoFree {
        AUTHORITY_INFO_ACCESS *i;
        ~InfoFree() { AUTHORITY_INFO_ACCESS_free(i); }
    } guard{info};
    if (sk_ACCESS_DESCRIPTION_num(info) == 0)
        Py_RETURN_NONE;
    ext::Ref lst = ext::Ref::steal(PyList_New(0));
    if (!lst)
        return nullptr;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); i++) {
        ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(info, i);
        // The location is a general name of any kind; its type must be known to be a URI before
        // that union member is read below.
        if (OBJ_obj2nid(ad->method) != nid || ad->location->type != GEN_URI)
            continue;
        ext::Ref uri = ext::Ref::steal(ia5_text(ad->location->d.uniformResourceIdentifier));
        if (!uri || PyList_Append(lst.get(), uri.get()) < 0)
            return nullptr;
    }
    if (PyList_GET_SIZE(lst.get()) == 0)
        Py_RETURN_NONE;
    return PyList_AsTuple(lst.get());
}

// Gathers the URIs of all distribution points into one flat tuple, so which point a URI came from
// is not kept. As in aia_uris, no URI at all gives None.
static PyObject *crl_distribution_points(X509 *certificate) noexcept {
    auto *dps = static_cast<STACK_OF(DIST_POINT) *>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
    if (!dps)
        Py_RETURN_NONE;
    struct DpsFree {
        STACK_OF(DIST_POINT) * d;
        // The stack and its elements are separate allocations, so the elements are freed along
        // with it.
        ~DpsFree() { sk_DIST_POINT_pop_free(d, DIST_POINT_free); }
    } guard{dps};
    ext::Ref lst = ext::Ref::steal(PyList_New(0));
    if (!lst)
        return nullptr;
    for (int i = 0; i < sk_DIST_POINT_num(dps); i++) {
        DIST_POINT *dp = sk_DIST_POINT_value(dps, i);
        // The name of a distribution point is optional, hence the null test first. Type 0 marks
        // the full name form, the only one for which the fullname member read below is valid.
        if (!dp->distpoint || dp->distpoint->type != 0)
            continue; // a full name only
        GENERAL_NAMES *gns = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(gns); j++) {
            GENERAL_NAME *gn = sk_GENERAL_NAME_value(gns, j);
            if (gn->type != GEN_URI)
                continue;
            ext::Ref uri = ext::Ref::steal(ia5_text(gn->d.uniformResourceIdentifier));
            if (!uri || PyList_Append(lst.get(), uri.get()) < 0)
                return nullptr;
        }
    }
    if (PyList_GET_SIZE(lst.get()) == 0)
        Py_RETURN_NONE;
    return PyList_AsTuple(lst.get());
}

// The library's printed form of a serial number or time, read back as text.
static PyObject *printed(ssl_state *state, BIO *bio) noexcept {
    char buf[2048];
    // Reading consumes the text from the BIO. The size passed limits the result to 2046 characters
    // plus the terminator.
    int len = BIO_gets(bio, buf, sizeof buf - 1);
    if (len < 0)
        return ssl_raise(state, __LINE__);
    return PyUnicode_DecodeUTF8(buf, len, "strict");
}

// Takes over the reference in value, so a call producing it can be written directly as the
// argument. Null means that call failed with its exception set and is passed on as -1; None means
// the certificate has no such data, and the key is left out.
static int set_optional(PyObject *dict, const char *key, PyObject *value) noexcept {
    ext::Ref v = ext::Ref::steal(value);
    if (!v)
        return -1;
    if (v.get() == Py_None)
        return 0;
    return PyDict_SetItemString(dict, key, v.get());
}

// Builds the dict behind get_info. Subject, issuer, version, serial number and validity times are
// always present in a successful result, while the four extension entries appear only if they have
// content. The first failure drops the partly filled dict and returns null.
PyObject *ssl_decode_certificate(ssl_state *state, X509 *certificate) noexcept {
    ext::Ref retval = ext::Ref::steal(PyDict_New());
    if (!retval)
        return nullptr;
    PyObject *d = retval.get();
    ext::Ref subject = ext::Ref::steal(name_tuple(state, X509_get_subject_name(certificate)));
    if (!subject || PyDict_SetItemString(d, "subject", subject.get()) < 0)
        return nullptr;
    ext::Ref issuer = ext::Ref::steal(name_tuple(state, X509_get_issuer_name(certificate)));
    if (!issuer || PyDict_SetItemString(d, "issuer", issuer.get()) < 0)
        return nullptr;
    // The encoded version counts from zero: a version 3 certificate stores 2, which is reported as
    // 3.
    ext::Ref version = ext::Ref::steal(PyLong_FromLong(X509_get_version(certificate) + 1));
    if (!version || PyDict_SetItemString(d, "version", version.get()) < 0)
        return nullptr;

    // One memory BIO serves the serial number and both times. It has to be reset before each
    // print, so that every value is read back on its own.
    BioPtr biobuf(BIO_new(BIO_s_mem()));
    if (!biobuf)
        return raise_direct(state, "failed to allocate BIO");
    BIO *bio = biobuf.get();
    (void)BIO_reset(bio);
    if (i2a_ASN1_INTEGER(bio, X509_get_serialNumber(certificate)) < 0)
        return ssl_raise(state, __LINE__); // a short write would print part of the number
    ext::Ref serial = ext::Ref::steal(printed(state, bio));
    if (!serial || PyDict_SetItemString(d, "serialNumber", serial.get()) < 0)
        return nullptr;
    (void)BIO_reset(bio);
    if (!ASN1_TIME_print(bio, X509_get0_notBefore(certificate)))
        return ssl_raise(state, __LINE__);
    ext::Ref not_before = ext::Ref::steal(printed(state, bio));
    if (!not_before || PyDict_SetItemString(d, "notBefore", not_before.get()) < 0)
        return nullptr;
    (void)BIO_reset(bio);
    if (!ASN1_TIME_print(bio, X509_get0_notAfter(certificate)))
        return ssl_raise(state, __LINE__);
    ext::Ref not_after = ext::Ref::steal(printed(state, bio));
    if (!not_after || PyDict_SetItemString(d, "notAfter", not_after.get()) < 0)
        return nullptr;

    if (set_optional(d, "subjectAltName", alt_names(state, certificate)) < 0)
        return nullptr;
    if (set_optional(d, "OCSP", aia_uris(certificate, NID_ad_OCSP)) < 0)
        return nullptr;
    if (set_optional(d, "caIssuers", aia_uris(certificate, NID_ad_ca_issuers)) < 0)
        return nullptr;
    if (set_optional(d, "crlDistributionPoints", crl_distribution_points(certificate)) < 0)
        return nullptr;
    return retval.release();
}

// Returns the DER encoding as bytes.
PyObject *ssl_certificate_der(ssl_state *state, X509 *certificate) noexcept {
    unsigned char *bytes_buf = nullptr;
    // With a null output pointer the library allocates the buffer itself, and it must be released
    // with OPENSSL_free. PyBytes_FromStringAndSize copies the data, so the buffer is freed whether
    // or not that succeeded.
    int len = i2d_X509(certificate, &bytes_buf);
    if (len < 0)
        return ssl_raise(state, __LINE__);
    PyObject *result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes_buf), len);
    OPENSSL_free(bytes_buf);
    return result;
}

// ---- Certificate objects --------------------------------------------------------------------

/*@signet
module _ssl
prefix ssl_
@end*/
#include "signet/certificate.h"

// The slots and get_info (a no-argument method) reach the state through the type.
static ssl_state *cert_state(PyObject *self) noexcept {
    // The lookup can give null; the callers test for it before using the state.
    return ext::type_state<ssl_state>(Py_TYPE(self), &ssl_module);
}

// Wraps cert in a new object. With upref equal to 1 the object takes a reference of its own and
// the caller keeps its one; otherwise the caller's reference passes to the object. If allocation
// fails, nothing has changed hands and the caller still owns its reference.
static PyObject *make_certificate(PyTypeObject *type, X509 *cert, int upref) noexcept {
    auto *self = reinterpret_cast<CertificateObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    if (upref == 1)
        X509_up_ref(cert);
    self->cert = cert;
    // Marks the hash as not yet computed; certificate_hash fills it in on first use.
    self->hash = -1;
    return reinterpret_cast<PyObject *>(self);
}

PyObject *ssl_certificate_new(ssl_state *state, X509 *cert, int upref) noexcept {
    return make_certificate(state->certificate_type, cert, upref);
}

// Wraps each certificate of the stack, in order, with upref applied to every one as in
// make_certificate. The stack must not be null: the library reports -1 elements for that, which
// PyList_New refuses as a size. An empty stack gives an empty list.
PyObject *ssl_certificate_list(ssl_state *state, STACK_OF(X509) * stack, int upref) noexcept {
    int len = sk_X509_num(stack);
    ext::Ref result = ext::Ref::steal(PyList_New(len));
    if (!result)
        return nullptr;
    for (int i = 0; i < len; i++) {
        PyObject *ocert = ssl_certificate_new(state, sk_X509_value(stack, i), upref);
        if (!ocert)
            return nullptr;
        // Hands the new reference to the list, so ocert must not be released here. Slots not yet
        // filled are null, which the list tolerates if it is destroyed after a failure.
        PyList_SET_ITEM(result.get(), i, ocert);
    }
    return result.release();
}

static PyObject *bio_contents(BIO *bio, bool text, const char *errors) noexcept {
    char *data = nullptr;
    // Yields a pointer into the BIO's own memory, neither copied nor consumed. The Python object
    // built below holds a copy, so the BIO may be freed afterwards. The errors argument matters
    // for text only.
    long size = BIO_get_mem_data(bio, &data);
    if (!data || size < 0) {
        PyErr_SetString(PyExc_ValueError, "Not a memory BIO");
        return nullptr;
    }
    return text ? PyUnicode_DecodeUTF8(data, size, errors) : PyBytes_FromStringAndSize(data, size);
}

PyObject *ssl_bio_bytes(ssl_state *, BIO *bio) noexcept {
    return bio_contents(bio, false, nullptr);
}

PyObject *ssl_bio_text(ssl_state *, BIO *bio, const char *errors) noexcept {
    return bio_contents(bio, true, errors);
}

// Prints a name into a temporary BIO and copies the text out before BioPtr frees it. The flags
// decide the order, separators and escaping.
static PyObject *name_text(ssl_state *state, X509_NAME *name, int indent,
                           unsigned long flags) noexcept {
    BioPtr biobuf(BIO_new(BIO_s_mem()));
    if (!biobuf) {
        PyErr_SetString(PyExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    if (X509_NAME_print_ex(biobuf.get(), name, indent, flags) <= 0)
        return ssl_raise(state, __LINE__);
    return ssl_bio_text(state, biobuf.get(), "strict");
}

/*@signet
class Certificate(c_prefix="certificate"):
    def public_bytes(self: CertificateObject, cls: defining_class,
                     format: int(c_default="1") = Encoding.PEM): ...
@end*/
static PyObject *ssl_certificate_public_bytes_impl(CertificateObject *self, PyTypeObject *cls,
                                                   int format) noexcept {
    // Taken from the class that defines the method, supplied by the call itself, so no lookup
    // through the instance is needed.
    ssl_state *state = ext::class_state<ssl_state>(cls);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        PyErr_SetString(state->ssl_error, "failed to allocate BIO");
        return nullptr;
    }
    int retcode;
    switch (static_cast<Encoding>(format)) {
    case Encoding::PEM:
        retcode = PEM_write_bio_X509(bio.get(), self->cert);
        break;
    // Unlike plain PEM, this form also carries the library's auxiliary trust settings when the
    // certificate has them.
    case Encoding::PEM_AUX:
        retcode = PEM_write_bio_X509_AUX(bio.get(), self->cert);
        break;
    case Encoding::DER:
        retcode = i2d_X509_bio(bio.get(), self->cert);
        break;
    // Returning here also guarantees that retcode is set whenever the test below is reached.
    default:
        PyErr_SetString(PyExc_ValueError, "Unsupported format");
        return nullptr;
    }
    if (retcode != 1)
        return ssl_raise(state, __LINE__);
    // DER is binary and is returned as bytes, while both PEM forms are ASCII text and become a
    // str.
    if (format == to_int(Encoding::DER))
        return ssl_bio_bytes(state, bio.get());
    return ssl_bio_text(state, bio.get(), "strict");
}

/*@signet
class Certificate:
    def get_info(self: CertificateObject, /): ...
@end*/
static PyObject *ssl_certificate_get_info_impl(CertificateObject *self) noexcept {
    ssl_state *state = cert_state(reinterpret_cast<PyObject *>(self));
    // The dict is built anew on each call, so a caller may change it without affecting the
    // certificate or later calls.
    return state ? ssl_decode_certificate(state, self->cert) : nullptr;
}

static PyObject *certificate_repr(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CertificateObject *>(op);
    ssl_state *state = cert_state(op);
    if (!state)
        return nullptr;
    // The RFC 2253 form lists the name in reverse, separated by commas. A subject stored as C=US,
    // then CN=example shows as <_ssl.Certificate 'CN=example,C=US'>.
    ext::Ref osubject =
        ext::Ref::steal(name_text(state, X509_get_subject_name(self->cert), 0, XN_FLAG_RFC2253));
    if (!osubject)
        return nullptr;
    return PyUnicode_FromFormat("<%s '%U'>", Py_TYPE(op)->tp_name, osubject.get());
}

// Hashes the subject name only. Equal certificates have equal subjects and therefore equal hashes,
// as dicts and sets require; different certificates with the same subject collide and are told
// apart by certificate_richcompare.
static Py_hash_t certificate_hash(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CertificateObject *>(op);
    if (self->hash == -1) {
        Py_hash_t hash = static_cast<Py_hash_t>(X509_subject_name_hash(self->cert));
        // Python reserves -1 as the error result of a hash function, and here it also means "not
        // computed". Where Py_hash_t has 32 bits, a name hash of 0xFFFFFFFF would convert to -1,
        // so it is stored as -2.
        self->hash = hash == -1 ? -2 : hash;
    }
    return self->hash;
}

static PyObject *certificate_richcompare(PyObject *self, PyObject *other, int op) noexcept {
    ssl_state *state = cert_state(self);
    if (!state)
        return nullptr;
    // The type test must come before the cast of other below. Ordering operators are left to
    // Python, which raises TypeError if the other operand doesn't handle them either.
    if (Py_TYPE(other) != state->certificate_type || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    int cmp = X509_cmp(reinterpret_cast<CertificateObject *>(self)->cert,
                       reinterpret_cast<CertificateObject *>(other)->cert);
    // Only the equality of cmp with zero is used; its sign has no meaning for callers.
    return PyBool_FromLong(op == Py_EQ ? cmp == 0 : cmp != 0);
}

static void certificate_release(CertificateObject *self) noexcept {
    // The field is cleared before the reference is dropped, so the object never holds a pointer to
    // a freed certificate.
    X509_free(std::exchange(self->cert, nullptr));
}

static PyMethodDef certificate_methods[] = {
    ssl_certificate_public_bytes_METHODDEF,
    ssl_certificate_get_info_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Comparison and hash belong together: a type that defines comparison without a hash does not
// inherit the default one and its instances can't be hashed.
static PyType_Slot certificate_slots[] = {
    {Py_tp_dealloc, (void *)ext::plain_dealloc<certificate_release>},
    {Py_tp_repr, (void *)certificate_repr},
    {Py_tp_hash, (void *)certificate_hash},
    {Py_tp_richcompare, (void *)certificate_richcompare},
    {Py_tp_methods, (void *)certificate_methods},
    {0, nullptr}};

// Python code can't create instances, so they come from make_certificate, which sets cert and
// hash. Without the base type flag there are no subclasses either, which the exact type test in
// certificate_richcompare relies on.
PyType_Spec certificate_spec = {.name = "_ssl.Certificate",
                                .basicsize = sizeof(CertificateObject),
                                .itemsize = 0,
                                .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                         Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                .slots = certificate_slots};
