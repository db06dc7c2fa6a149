// _tclbridge: values between Python and Tcl, Tcl's modified UTF-8, and the translator of Tcl
// errors.  Everything here runs with the GIL held.
#include "_tclbridge.h"

#include <climits>
#include <tclTomMath.h>

// ---- errors -----------------------------------------------------------------------------------

PyObject *tcl_error(TkappObject *self) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    ext::Ref msg = ext::Ref::steal(tkapp_unicode_result(self));
    // When the result cannot be decoded, the decoding error stays set instead, so the caller finds
    // an exception either way.
    if (msg)
        PyErr_SetObject(Tclbridge_TclError, msg.get());
    return nullptr;
}

int tcl_check_length(Py_ssize_t size) noexcept {
    // INT_MAX itself is refused as well; the longest accepted size is 2147483646.
    if (size >= INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "string is too long");
        return -1;
    }
    return 0;
}

int tcl_check_length(const char *s) noexcept { return s ? tcl_check_length(strlen(s)) : 0; }

// ---- strings ----------------------------------------------------------------------------------

// Characters beyond U+FFFF as two three-byte surrogate sequences.
static char *put_pair(char *out, Py_UCS4 c) noexcept {
    // U+1F600 becomes 0xF600 here, which splits into D83D (0x3D on top) and DE00 (0x200 below),
    // written as ED A0 BD ED B8 80.
    c -= 0x10000;
    Py_UCS4 units[2] = {0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF)};
    for (Py_UCS4 u : units) {
        *out++ = static_cast<char>(0xE0 | (u >> 12));
        *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (u & 0x3F));
    }
    return out;
}

static Py_UCS4 quad_value(const unsigned char *p) noexcept {
    // F0 9F 98 80 gives 0x1F000 + 0x600 = 0x1F600.
    return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

// A four-byte sequence of a character U+10000..U+10FFFF.  Names given as bytes may hold
// anything, so the continuations are checked (a NUL ends the check) and other bytes pass as
// they are.
static bool is_quad(const unsigned char *p) noexcept {
    if ((p[0] & 0xF8) != 0xF0 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
        (p[3] & 0xC0) != 0x80)
        return false;
    // The bit patterns alone also admit overlong and too large values: F0 80 80 80 yields 0 and F4
    // 90 80 80 yields 0x110000. Both fail the range test.
    Py_UCS4 c = quad_value(p);
    return c >= 0x10000 && c <= 0x10FFFF;
}

const char *tcl_utf8_form(const char *s, ext::Buffer<char> &storage) noexcept {
    const auto *in = reinterpret_cast<const unsigned char *>(s);
    size_t n = 0, quads = 0;
    // Stepping one byte at a time counts no sequence twice, because a continuation byte cannot
    // pass the lead byte test. `n` ends as the length in bytes.
    for (; in[n]; n++)
        quads += is_quad(in + n);
    if (!quads)
        return s;
    // Each sequence grows from four bytes to six, plus one byte for the final NUL. Two ASCII
    // letters and one such character give 6 + 2 + 1 = 9.
    if (!storage.resize(n + 2 * quads + 1))
        return nullptr;
    char *out = storage.data();
    for (const unsigned char *p = in; *p;) {
        if (is_quad(p)) {
            out = put_pair(out, quad_value(p));
            p += 4;
        } else {
            *out++ = static_cast<char>(*p++);
        }
    }
    *out = '\0';
    return storage.data();
}

// The string rule: ASCII without NUL as it is; otherwise NUL as C0 80, U+DC80..U+DCFF as the
// raw bytes they escape, characters beyond U+FFFF as surrogate pairs (the form Tcl itself
// makes, which its case conversions handle), any other lone surrogate an encoding error.
static Tcl_Obj *string_as_obj(PyObject *value) noexcept {
    Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    if (len == 0)
        return Tcl_NewStringObj("", 0);
    // Every character needs at least one byte, so a longer string cannot fit; the exact byte count
    // is checked after the first pass.
    if (len > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "string is too long");
        return nullptr;
    }
    if (PyUnicode_IS_ASCII(value)) {
        const char *data = static_cast<const char *>(PyUnicode_DATA(value));
        // An ASCII string that holds a NUL goes on to the general path, where the NUL becomes two
        // bytes.
        if (!memchr(data, 0, len))
            return Tcl_NewStringObj(data, static_cast<int>(len));
    }
    int kind = PyUnicode_KIND(value);
    const void *data = PyUnicode_DATA(value);
    // The first pass finds the exact size. Its cases must match those of the writing loop below,
    // since the buffer has no spare room. U+00E9, NUL and U+1F600 need 2 + 2 + 6 = 10 bytes.
    size_t size = 0;
    for (Py_ssize_t i = 0; i < len; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0)
            size += 2;
        else if (c < 0x80)
            size += 1;
        else if (c < 0x800)
            size += 2;
        else if (c >= 0xDC80 && c <= 0xDCFF)
            size += 1;
        else if (c >= 0xD800 && c <= 0xDFFF) {
            // Let the codec raise its own UnicodeEncodeError for the lone surrogate.
            ext::Ref r =
                ext::Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape"));
            if (!r)
                return nullptr;
            // The codec rejects such a surrogate, so its own error normally stands; this one makes
            // sure that null is not returned without an exception.
            PyErr_SetString(PyExc_UnicodeError, "unencodable surrogate");
            return nullptr;
        } else if (c < 0x10000)
            size += 3;
        else
            size += 6;
    }
    if (tcl_check_length(static_cast<Py_ssize_t>(size)) < 0)
        return nullptr;
    ext::Buffer<char> buf;
    if (!buf.resize(size))
        return nullptr;
    char *out = buf.data();
    // Surrogates outside U+DC80..U+DCFF have already ended the first pass, so the three-byte case
    // below meets none.
    for (Py_ssize_t i = 0; i < len; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0) {
            *out++ = static_cast<char>(0xC0);
            *out++ = static_cast<char>(0x80);
        } else if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            *out++ = static_cast<char>(c - 0xDC00);
        } else if (c < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out = put_pair(out, c);
        }
    }
    return Tcl_NewStringObj(buf.data(), static_cast<int>(size));
}

// Strict decoding is tried first and settles ordinary text. Only a decoding error leads to the
// slower path, which restores NULs, escapes undecodable bytes and joins surrogate pairs; other
// errors, such as lack of memory, go to the caller.
PyObject *unicode_from_tcl_string_and_size(const char *s, Py_ssize_t size) noexcept {
    PyObject *r = PyUnicode_DecodeUTF8(s, size, nullptr);
    if (r || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        return r;
    PyErr_Clear();
    // Tcl's NUL is C0 80.
    ext::Buffer<char> copy;
    if (memchr(s, 0xC0, size)) {
        // Two bytes shrink to one and the rest are copied, so the original size is enough.
        if (!copy.resize(size))
            return nullptr;
        char *q = copy.data();
        for (Py_ssize_t i = 0; i < size; i++) {
            // The bound keeps a C0 in last place from reading past the end; a C0 without 80 after
            // it is copied and later escaped as U+DCC0.
            if (static_cast<unsigned char>(s[i]) == 0xC0 && i + 1 < size &&
                static_cast<unsigned char>(s[i + 1]) == 0x80) {
                *q++ = '\0';
                i++;
            } else {
                *q++ = s[i];
            }
        }
        size = q - copy.data();
        s = copy.data();
    }
    ext::Ref str = ext::Ref::steal(PyUnicode_DecodeUTF8(s, size, "surrogateescape"));
    if (!str)
        return nullptr;
    // Escaped bytes lie at U+DC80 and above, so a string stored with one byte per character holds
    // none.
    if (PyUnicode_KIND(str.get()) == PyUnicode_1BYTE_KIND)
        return str.release();
    // ED is the lead byte of every surrogate in three-byte form, and it arrives escaped as U+DCED.
    // The result -1 means none was found, -2 an error.
    Py_ssize_t at = PyUnicode_FindChar(str.get(), 0xDCED, 0, PyUnicode_GET_LENGTH(str.get()), 1);
    if (at == -2)
        return nullptr;
    if (at == -1)
        return str.release();
    // A surrogate pair in three-byte form arrives as six escaped bytes: join them.
    Py_ssize_t len = PyUnicode_GET_LENGTH(str.get());
    Py_UCS4 *u = PyUnicode_AsUCS4Copy(str.get());
    if (!u)
        return nullptr;
    str.reset();
    // The text before the first U+DCED stays in place. Joining in the same array works because `w`
    // never passes `i`.
    Py_ssize_t w = at;
    for (Py_ssize_t i = at; i < len;) {
        Py_UCS4 *c = u + i;
        // The second byte tells the halves apart: A0..AF marks a high surrogate, B0..BF a low one.
        // Both must be there in that order.
        if (i + 5 < len && c[0] == 0xDCED && c[1] >= 0xDCA0 && c[1] <= 0xDCAF && c[2] >= 0xDC80 &&
            c[2] <= 0xDCBF && c[3] == 0xDCED && c[4] >= 0xDCB0 && c[4] <= 0xDCBF &&
            c[5] >= 0xDC80 && c[5] <= 0xDCBF) {
            // ED A0 BD ED B8 80 gives high D83D and low DE00, hence 0x10000 + 0xF600 = U+1F600,
            // the reverse of put_pair.
            Py_UCS4 high = 0xD000 | ((c[1] & 0x3F) << 6) | (c[2] & 0x3F);
            Py_UCS4 low = 0xD000 | ((c[4] & 0x3F) << 6) | (c[5] & 0x3F);
            u[w++] = 0x10000 + (((high & 0x3FF) << 10) | (low & 0x3FF));
            i += 6;
        } else {
            // Escapes outside a pair are kept, and string_as_obj turns them back into the same raw
            // bytes.
            u[w++] = u[i++];
        }
    }
    PyObject *out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, u, w);
    PyMem_Free(u);
    return out;
}

PyObject *unicode_from_tcl_string(const char *s) noexcept {
    return unicode_from_tcl_string_and_size(s, strlen(s));
}

PyObject *unicode_from_tcl_obj(Tcl_Obj *value) noexcept {
    int len;
    const char *s = Tcl_GetStringFromObj(value, &len);
    return unicode_from_tcl_string_and_size(s, len);
}

PyObject *tkapp_unicode_result(TkappObject *self) noexcept {
    return unicode_from_tcl_obj(Tcl_GetObjResult(self->interp));
}

PyObject *tkapp_object_result(TkappObject *self) noexcept {
    if (!self->wantobjects)
        return tkapp_unicode_result(self);
    Tcl_Obj *value = Tcl_GetObjResult(self->interp);
    // The conversion may reset the interpreter's result, as from_wide_int_obj does, and that would
    // free the value without this reference.
    Tcl_IncrRefCount(value);
    PyObject *r = FromObj(self, value);
    Tcl_DecrRefCount(value);
    return r;
}

// ---- integers ---------------------------------------------------------------------------------

static Tcl_Obj *as_bignum_obj(PyObject *value) noexcept {
    ext::Ref hex = ext::Ref::steal(PyNumber_ToBase(value, 16));
    if (!hex)
        return nullptr;
    const char *text = PyUnicode_AsUTF8(hex.get());
    if (!text)
        return nullptr;
    bool negative = *text == '-';
    // For -2**64 the text is "-0x10000000000000000", so three characters are skipped; a positive
    // number has only the two of the prefix.
    text += negative ? 3 : 2; // the sign and "0x"
    mp_int big;
    // PyErr_NoMemory returns null, so the cast only adapts the type of the error return.
    if (TclBN_mp_init(&big) != MP_OKAY)
        return reinterpret_cast<Tcl_Obj *>(PyErr_NoMemory());
    if (TclBN_mp_read_radix(&big, text, 16) != MP_OKAY) {
        TclBN_mp_clear(&big);
        return reinterpret_cast<Tcl_Obj *>(PyErr_NoMemory());
    }
    // Only the magnitude was parsed, so the sign is set by hand.
    big.sign = negative ? MP_NEG : MP_ZPOS;
    Tcl_Obj *r = Tcl_NewBignumObj(&big); // takes over the digits
    TclBN_mp_clear(&big);
    if (!r)
        PyErr_NoMemory();
    return r;
}

PyObject *from_bignum_obj(TkappObject *tkapp, Tcl_Obj *value) noexcept {
    mp_int big;
    if (Tcl_GetBignumFromObj(tkapp->interp, value, &big) != TCL_OK)
        return tcl_error(tkapp);
    unsigned long n = TclBN_mp_unsigned_bin_size(&big);
    ext::Buffer<unsigned char> bytes;
    // The bytes hold the magnitude alone, most significant first: -256 gives 01 00, read as 256
    // and negated at the end.
    if (!bytes.resize(n) || TclBN_mp_to_unsigned_bin_n(&big, bytes.data(), &n) != MP_OKAY) {
        TclBN_mp_clear(&big);
        // A failed resize has set its exception already, whereas the Tcl function reports only a
        // status.
        return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    }
    // The sign has to be read before the number is cleared, which resets it.
    bool negative = big.sign == MP_NEG;
    TclBN_mp_clear(&big);
    ext::Ref r = ext::Ref::steal(PyLong_FromUnsignedNativeBytes(
        bytes.data(), n, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
    if (!r || !negative)
        return r.release();
    return PyNumber_Negative(r.get());
}

static PyObject *from_wide_int_obj(TkappObject *tkapp, Tcl_Obj *value) noexcept {
    Tcl_WideInt wide;
    if (Tcl_GetWideIntFromObj(tkapp->interp, value, &wide) == TCL_OK)
        return PyLong_FromLongLong(wide);
    if (PyErr_Occurred())
        return nullptr;
    // The failed attempt left its message as the interpreter's result; it is dropped because a
    // value too wide for 64 bits is still converted below.
    Tcl_ResetResult(tkapp->interp);
    return from_bignum_obj(tkapp, value);
}

// ---- Python -> Tcl ----------------------------------------------------------------------------

// A list is copied first: converting an element may run Python code that changes the list.
static Tcl_Obj *sequence_items_as_obj(PyObject *value) noexcept {
    bool is_tuple = PyTuple_Check(value);
    ext::Ref items = ext::Ref::borrow(value);
    // A tuple cannot change, so it is used directly; a list is replaced by its tuple copy.
    if (!is_tuple && !(items = ext::Ref::steal(PyList_AsTuple(value))))
        return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n == 0)
        return Tcl_NewListObj(0, nullptr);
    if (n >= INT_MAX / 2 + 1) {
        PyErr_SetString(PyExc_OverflowError, is_tuple ? "tuple is too long" : "list is too long");
        return nullptr;
    }
    ext::Buffer<Tcl_Obj *> argv;
    if (!argv.resize(n))
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        Tcl_Obj *o = AsObj(PyTuple_GET_ITEM(items.get(), i));
        if (!o) {
            // Releases the elements converted so far: a failure at index 2 drops those at 1 and 0.
            while (i--)
                Tcl_DecrRefCount(argv[i]);
            return nullptr;
        }
        // AsObj may return a new object with count 0 or one that a Tcl_Obj wrapper still holds.
        // Taking a reference lets both be released the same way.
        Tcl_IncrRefCount(o);
        argv[i] = o;
    }
    Tcl_Obj *list = Tcl_NewListObj(static_cast<int>(n), argv.data());
    // The list has taken its own references to the elements, so these are given up.
    for (Py_ssize_t i = 0; i < n; i++)
        Tcl_DecrRefCount(argv[i]);
    return list;
}

// Each level of nesting takes a step of the interpreter's recursion guard, so that a cyclic or
// very deep value raises RecursionError before the stack runs out.
static Tcl_Obj *sequence_as_obj(PyObject *value) noexcept {
    // A failed entry must not be matched by a leave; after a successful one the leave runs even
    // when the conversion failed.
    if (Py_EnterRecursiveCall(" while converting a Python value to Tcl"))
        return nullptr;
    Tcl_Obj *list = sequence_items_as_obj(value);
    Py_LeaveRecursiveCall();
    return list;
}

Tcl_Obj *AsObj(PyObject *value) noexcept {
    // The common arguments first: an exact str or int is no other type of the list below.
    if (PyUnicode_CheckExact(value))
        return string_as_obj(value);
    if (PyBytes_Check(value)) {
        if (PyBytes_GET_SIZE(value) >= INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "bytes object is too long");
            return nullptr;
        }
        return Tcl_NewByteArrayObj(
            reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(value)),
            static_cast<int>(PyBytes_GET_SIZE(value)));
    }
    // A bool is not an exact int, so without this case it would reach the str() fallback and
    // arrive as "True" or "False".
    if (PyBool_Check(value))
        return Tcl_NewIntObj(value == Py_True);
    // An instance of an int subclass fails this test and is passed as its str() text at the end.
    if (PyLong_CheckExact(value)) {
        int overflow;
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        // 2**63 - 1 still fits; 2**63 sets `overflow` and goes through the hexadecimal route.
        if (!overflow)
            return Tcl_NewLongObj(v);
        static_assert(sizeof(long) == sizeof(Tcl_WideInt), "a C long holds 64 bits here");
        return as_bignum_obj(value);
    }
    if (PyFloat_Check(value))
        return Tcl_NewDoubleObj(PyFloat_AS_DOUBLE(value));
    if (PyTuple_Check(value) || PyList_Check(value))
        return sequence_as_obj(value);
    if (PyUnicode_Check(value))
        return string_as_obj(value);
    // The wrapper keeps its reference to this object, so the caller must take one of its own to
    // hold it longer.
    if (is_tclobj(value))
        return tclobj_value(value);
    ext::Ref text = ext::Ref::steal(PyObject_Str(value));
    if (!text)
        return nullptr;
    return string_as_obj(text.get());
}

// ---- Tcl -> Python ----------------------------------------------------------------------------

static PyObject *list_items_from_obj(TkappObject *tkapp, Tcl_Obj *value) noexcept {
    int n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(tkapp->interp, value, &n, &items) != TCL_OK)
        return tcl_error(tkapp);
    ext::Ref tuple = ext::Ref::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (int i = 0; i < n; i++) {
        // On failure the tuple is released with its remaining slots still null, which its
        // deallocator accepts.
        PyObject *item = FromObj(tkapp, items[i]);
        if (!item)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

// A Tcl list may nest as deeply as a Python value: the same guard.
static PyObject *list_from_obj(TkappObject *tkapp, Tcl_Obj *value) noexcept {
    if (Py_EnterRecursiveCall(" while converting a Tcl list to Python"))
        return nullptr;
    PyObject *tuple = list_items_from_obj(tkapp, value);
    Py_LeaveRecursiveCall();
    return tuple;
}

PyObject *FromObj(TkappObject *tkapp, Tcl_Obj *value) noexcept {
    const Tcl_ObjType *type = value->typePtr;
    // This test has to come first: the types cached in `tkapp` may be null too, and a null type
    // would match one of them.
    if (!type)
        return unicode_from_tcl_obj(value);
    if (type == tkapp->BooleanType || type == tkapp->OldBooleanType) {
        int b;
        if (Tcl_GetBooleanFromObj(tkapp->interp, value, &b) != TCL_OK)
            return tcl_error(tkapp);
        return PyBool_FromLong(b);
    }
    if (type == tkapp->ByteArrayType) {
        int size;
        unsigned char *data = Tcl_GetByteArrayFromObj(value, &size);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), size);
    }
    if (type == tkapp->DoubleType)
        return PyFloat_FromDouble(value->internalRep.doubleValue);
    if (type == tkapp->IntType || type == tkapp->WideIntType)
        return from_wide_int_obj(tkapp, value);
    if (type == tkapp->BignumType)
        return from_bignum_obj(tkapp, value);
    if (type == tkapp->ListType)
        return list_from_obj(tkapp, value);
    if (type == tkapp->StringType || type == tkapp->UTF32StringType)
        return unicode_from_tcl_obj(value);
    // Bignum is recognised by name once and its type remembered, so later values match by pointer
    // above.
    if (!tkapp->BignumType && type->name && strcmp(type->name, "bignum") == 0) {
        tkapp->BignumType = type;
        return from_bignum_obj(tkapp, value);
    }
    // Any other type keeps its Tcl object inside a wrapper, and AsObj hands that same object back.
    return tclobj_new(value);
}
