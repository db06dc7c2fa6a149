// Value accessors by format code (the field description table) and the CField descriptor of
// structure and union members.
#include "_nativelink.h"

#include <climits>
#include <cwchar>
#include <type_traits>

// ---- bit-field size words ----------------------------------------------------------------------

// A size argument is a byte count, or for a bit field (bits << 16) | position.
static inline Py_ssize_t nbits_of(Py_ssize_t size) noexcept { return size >> 16; }
// A 3-bit field at position 5 is (3 << 16) | 5, or 0x30005. A plain 4-byte member is just 4, from
// which nbits_of gives 0.
static inline Py_ssize_t bitpos_of(Py_ssize_t size) noexcept { return size & 0xffff; }

// Copies bytewise because ptr may be unaligned, as in a packed structure, where dereferencing a T
// pointer would be undefined behaviour. The same holds for store.
template <typename T> static inline T load(const void *ptr) noexcept {
    T v;
    std::memcpy(&v, ptr, sizeof v);
    return v;
}
template <typename T> static inline void store(void *ptr, T v) noexcept {
    std::memcpy(ptr, &v, sizeof v);
}

// The width is settled at compile time; a single byte has no order to change, and the last branch
// takes the 8-byte types.
template <typename U> static inline U byteswap(U v) noexcept {
    if constexpr (sizeof(U) == 1)
        return v;
    else if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4)
        return static_cast<U>(__builtin_bswap32(v));
    else
        return static_cast<U>(__builtin_bswap64(v));
}

// ---- integers --------------------------------------------------------------------------------

// Integers are stored reduced to the type's width in two's complement, with no range check.
template <typename T>
static int get_masked(PyObject *value, std::make_unsigned_t<T> *out) noexcept {
    if constexpr (sizeof(T) <= sizeof(unsigned long)) {
        unsigned long x = PyLong_AsUnsignedLongMask(value);
        // All ones is both a valid result, for -1, and the error marker, so PyErr_Occurred has to
        // decide. The cast that follows does the wrapping: 300 stored as an unsigned char becomes
        // 44, and -1 becomes 255.
        if (x == static_cast<unsigned long>(-1) && PyErr_Occurred())
            return -1;
        *out = static_cast<std::make_unsigned_t<T>>(x);
    } else {
        unsigned long long x = PyLong_AsUnsignedLongLongMask(value);
        if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            return -1;
        *out = static_cast<std::make_unsigned_t<T>>(x);
    }
    return 0;
}

template <typename T> static PyObject *int_result(T v) noexcept {
    // The long forms where they fit: the interpreter's quickest int constructors.
    if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(long))
        return PyLong_FromLong(v);
    else if constexpr (std::is_signed_v<T>)
        return PyLong_FromLongLong(v);
    else if constexpr (sizeof(T) <= sizeof(unsigned long))
        return PyLong_FromUnsignedLong(v);
    else
        return PyLong_FromUnsignedLongLong(v);
}

template <typename T, bool Swapped> static PyObject *int_get(void *ptr, Py_ssize_t size) noexcept {
    using U = std::make_unsigned_t<T>;
    constexpr Py_ssize_t W = sizeof(T) * 8;
    // The swap comes before any bit is picked out, because bit positions count within the numeric
    // value, not within the bytes in memory.
    U raw = load<U>(ptr);
    if constexpr (Swapped)
        raw = byteswap(raw);
    Py_ssize_t n = nbits_of(size), pos = bitpos_of(size);
    // A plain byte count has no bits in its high half and skips this block. A word whose field
    // would not fit in T also yields the whole value, which keeps the shift counts below in range.
    if (n > 0 && n <= W && pos + n <= W) {
        // The first shift drops the bits above the field, the second those below it. With an 8-bit
        // raw of 0xB4, n = 3 and pos = 2, shifting left by 3 gives 0xA0, and shifting right by 5
        // gives 5 for an unsigned type.
        U shifted = static_cast<U>(raw << (W - pos - n));
        if constexpr (std::is_signed_v<T>) {
            // Casting to T before the right shift makes it an arithmetic one, which copies the
            // field's top bit as the sign: 0xA0 is -96 as a signed char, and shifted right by 5 it
            // gives -3.
            return int_result<T>(static_cast<T>(shifted) >> (W - n));
        } else {
            return int_result<T>(static_cast<T>(shifted >> (W - n)));
        }
    }
    return int_result<T>(static_cast<T>(raw));
}

template <typename T, bool Swapped>
static PyObject *int_set(void *ptr, PyObject *value, Py_ssize_t size) noexcept {
    using U = std::make_unsigned_t<T>;
    constexpr Py_ssize_t W = sizeof(T) * 8;
    U v;
    // The conversion may run Python code through __index__, so it comes before the unit is read.
    // Otherwise a change made there to neighbouring bits would be undone by the write below.
    if (get_masked<T>(value, &v) < 0)
        return nullptr;
    Py_ssize_t n = nbits_of(size), pos = bitpos_of(size);
    if (n > 0 && n <= W && pos + n <= W) {
        // A bit field is merged into its unit so that the neighbouring fields keep their values.
        // With old = 0xFF, n = 3, pos = 2 and a value of 2, the mask 7 << 2 clears the field to
        // give 0xE3, and 2 << 2 makes it 0xEB.
        U old = load<U>(ptr);
        if constexpr (Swapped)
            old = byteswap(old);
        // Built in two steps because U(1) << n is undefined when n is the full width of a 64-bit
        // type. For n = 3 this is (3 << 1) | 1 = 7; for n = 64 it comes out as all ones.
        U mask = static_cast<U>((((U(1) << (n - 1)) - 1) << 1) | 1);
        v = static_cast<U>((old & ~static_cast<U>(mask << pos)) | ((v & mask) << pos));
    }
    // Undoes the swap made on reading, or puts a plain value into the stored byte order.
    if constexpr (Swapped)
        v = byteswap(v);
    store<U>(ptr, v);
    Py_RETURN_NONE;
}

// ---- floating point ------------------------------------------------------------------------

template <typename T> static PyObject *float_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    double x = PyFloat_AsDouble(value);
    // -1.0 is a valid value as well as the error marker, so the pending exception has to decide.
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    store<T>(ptr, static_cast<T>(x));
    Py_RETURN_NONE;
}
template <typename T> static PyObject *float_get(void *ptr, Py_ssize_t) noexcept {
    // Values of each instantiated type pass through double, long double included, since that is
    // what a Python float holds.
    return PyFloat_FromDouble(static_cast<double>(load<T>(ptr)));
}

static PyObject *f_set_sw(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    // The final 0 asks for big-endian bytes, which is the swapped order on the x86_64 target that
    // the assertion below the table names. The function writes single bytes, so ptr needs no
    // alignment, and it raises OverflowError for a finite number too large for a float.
    if (PyFloat_Pack4(x, static_cast<char *>(ptr), 0) < 0)
        return nullptr;
    Py_RETURN_NONE;
}
static PyObject *f_get_sw(void *ptr, Py_ssize_t) noexcept {
    // Unpacking reports failure as -1.0, so this too needs the check for a pending exception.
    double x = PyFloat_Unpack4(static_cast<const char *>(ptr), 0);
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(x);
}
static PyObject *d_set_sw(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    if (PyFloat_Pack8(x, static_cast<char *>(ptr), 0) < 0)
        return nullptr;
    Py_RETURN_NONE;
}
static PyObject *d_get_sw(void *ptr, Py_ssize_t) noexcept {
    double x = PyFloat_Unpack8(static_cast<const char *>(ptr), 0);
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(x);
}

// ---- characters and text ---------------------------------------------------------------------

static PyObject *c_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    // Takes a bytes or bytearray of length one, or an int from 0 to 255. Wrong lengths and
    // out-of-range ints drop through to the shared TypeError at the end.
    if (PyBytes_Check(value) && PyBytes_GET_SIZE(value) == 1) {
        *static_cast<char *>(ptr) = PyBytes_AS_STRING(value)[0];
        Py_RETURN_NONE;
    }
    if (PyByteArray_Check(value) && PyByteArray_GET_SIZE(value) == 1) {
        *static_cast<char *>(ptr) = PyByteArray_AS_STRING(value)[0];
        Py_RETURN_NONE;
    }
    if (PyLong_Check(value)) {
        int overflow = 0;
        // An int too large for a long sets overflow and returns -1 without an exception, so 2**70
        // ends in the TypeError below and not in an OverflowError.
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred())
            return nullptr;
        if (!overflow && v >= 0 && v < 256) {
            *static_cast<char *>(ptr) = static_cast<char>(v);
            Py_RETURN_NONE;
        }
    }
    PyErr_SetString(PyExc_TypeError, "one character bytes, bytearray or integer expected");
    return nullptr;
}
static PyObject *c_get(void *ptr, Py_ssize_t) noexcept {
    return PyBytes_FromStringAndSize(static_cast<const char *>(ptr), 1);
}

static PyObject *u_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "unicode string expected instead of %s instance",
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    // Room for two characters is enough to tell one from more: the count returned leaves out the
    // NUL, so an empty string gives 0, "a" gives 1, and "ab" or longer gives 2.
    wchar_t chars[2];
    Py_ssize_t len = PyUnicode_AsWideChar(value, chars, 2);
    if (len < 0)
        return nullptr;
    if (len != 1) {
        PyErr_SetString(PyExc_TypeError, "one character unicode string expected");
        return nullptr;
    }
    store<wchar_t>(ptr, chars[0]);
    Py_RETURN_NONE;
}
static PyObject *u_get(void *ptr, Py_ssize_t) noexcept {
    wchar_t c = load<wchar_t>(ptr);
    // With the explicit length of 1, a stored NUL reads as a one-character string rather than an
    // empty one.
    return PyUnicode_FromWideChar(&c, 1);
}

static PyObject *s_set(void *ptr, PyObject *value, Py_ssize_t size) noexcept {
    if (!PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %s found", Py_TYPE(value)->tp_name);
        return nullptr;
    }
    const char *data = PyBytes_AS_STRING(value);
    // The value ends at its first NUL, so b"ab\0cd" counts as 2 bytes and is stored as b"ab".
    Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(data));
    // The terminator is copied when there is room for it. With a size of 4, b"ab" writes 3 bytes
    // and leaves the fourth as it was, while b"abcd" fills the storage with no NUL at all.
    if (len < size) {
        std::memcpy(ptr, data, len + 1);
    } else if (len == size) {
        std::memcpy(ptr, data, len);
    } else {
        PyErr_Format(PyExc_ValueError, "bytes too long (%zd, maximum length %zd)", len, size);
        return nullptr;
    }
    Py_RETURN_NONE;
}
static PyObject *s_get(void *ptr, Py_ssize_t size) noexcept {
    const char *p = static_cast<const char *>(ptr);
    // The search is bounded by size, because s_set can fill the storage to its end without a
    // terminator; such a value reads back in full.
    const void *nul = std::memchr(p, 0, size);
    Py_ssize_t len = nul ? static_cast<const char *>(nul) - p : size;
    return PyBytes_FromStringAndSize(p, len);
}

static PyObject *U_set(void *ptr, PyObject *value, Py_ssize_t size) noexcept {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "unicode string expected instead of %s instance",
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    // Called without a buffer, PyUnicode_AsWideChar returns the room needed in wchar_t units, the
    // NUL included; hence the - 1 below.
    Py_ssize_t needed = PyUnicode_AsWideChar(value, nullptr, 0);
    if (needed < 0)
        return nullptr;
    Py_ssize_t len = needed - 1;
    // size counts bytes: 16 bytes hold 4 characters of 4 bytes each.
    Py_ssize_t capacity = size / static_cast<Py_ssize_t>(sizeof(wchar_t));
    if (len > capacity) {
        PyErr_Format(PyExc_ValueError, "string too long (%zd, maximum length %zd)", len, capacity);
        return nullptr;
    }
    // Copy through an aligned buffer: the storage may be unaligned.  The NUL goes in only
    // when there is room for it.
    ext::Buffer<wchar_t> tmp;
    if (!tmp.resize(static_cast<size_t>(capacity) + 1))
        return nullptr;
    if (PyUnicode_AsWideChar(value, tmp.data(), capacity) < 0)
        return nullptr;
    // With a capacity of 4, "abc" copies 4 units, the last being the NUL, and "abcd" copies 4 with
    // no NUL. Units beyond count keep their old contents.
    Py_ssize_t count = len < capacity ? len + 1 : len;
    std::memcpy(ptr, tmp.data(), static_cast<size_t>(count) * sizeof(wchar_t));
    return Py_NewRef(value);
}
static PyObject *U_get(void *ptr, Py_ssize_t size) noexcept {
    Py_ssize_t capacity = size / static_cast<Py_ssize_t>(sizeof(wchar_t));
    ext::Buffer<wchar_t> tmp;
    if (!tmp.resize(static_cast<size_t>(capacity) + 1))
        return nullptr;
    // Copied out first so that the scan below reads aligned wchar_t values. It stops at the first
    // NUL or at capacity, as text that fills the storage has no terminator.
    std::memcpy(tmp.data(), ptr, static_cast<size_t>(capacity) * sizeof(wchar_t));
    Py_ssize_t len = 0;
    while (len < capacity && tmp[static_cast<size_t>(len)] != 0)
        ++len;
    return PyUnicode_FromWideChar(tmp.data(), len);
}

// ---- pointers ----------------------------------------------------------------------------------

static PyObject *P_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    void *v;
    if (value == Py_None) {
        v = nullptr;
    } else if (PyLong_Check(value)) {
        // Ints are reduced modulo 2**64, so -1 is stored as the address with all bits set.
        // unsigned long is as wide as a pointer under the assertion that follows the table.
        unsigned long x = PyLong_AsUnsignedLongMask(value);
        if (x == static_cast<unsigned long>(-1) && PyErr_Occurred())
            return nullptr;
        v = (void *)x;
    } else {
        PyErr_SetString(PyExc_TypeError, "cannot be converted to pointer");
        return nullptr;
    }
    store<void *>(ptr, v);
    Py_RETURN_NONE;
}
static PyObject *P_get(void *ptr, Py_ssize_t) noexcept {
    void *v = load<void *>(ptr);
    // A null pointer reads as None, so the int 0 isn't returned from here.
    if (!v)
        Py_RETURN_NONE;
    return PyLong_FromVoidPtr(v);
}

static PyObject *z_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    if (value == Py_None) {
        store<void *>(ptr, nullptr);
        Py_RETURN_NONE;
    }
    if (PyBytes_Check(value)) {
        // Stores the address of the bytes object's own data, not a copy. It is valid as long as
        // the object lives, so the object is returned for the caller to keep.
        store<void *>(ptr, PyBytes_AS_STRING(value));
        return Py_NewRef(value);
    }
    if (PyLong_Check(value)) {
        unsigned long x = PyLong_AsUnsignedLongMask(value);
        if (x == static_cast<unsigned long>(-1) && PyErr_Occurred())
            return nullptr;
        // An address given as an int belongs to no known object, so None is returned and nothing
        // is kept for it.
        store<void *>(ptr, (void *)x);
        Py_RETURN_NONE;
    }
    PyErr_Format(PyExc_TypeError, "bytes or integer address expected instead of %s instance",
                 Py_TYPE(value)->tp_name);
    return nullptr;
}
static PyObject *z_get(void *ptr, Py_ssize_t) noexcept {
    const char *p = load<const char *>(ptr);
    if (!p)
        Py_RETURN_NONE;
    // Copies up to the first NUL, so a non-null pointer must lead to readable, NUL-terminated
    // memory.
    return PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(std::strlen(p)));
}

// The name must match the one that Z_set gives to PyCapsule_New. With a different one
// PyCapsule_GetPointer returns null, and the buffer would not be freed.
static void pymem_destructor(PyObject *capsule) noexcept {
    PyMem_Free(PyCapsule_GetPointer(capsule, "_nativelink/cfield.c pymem"));
}

static PyObject *Z_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    if (value == Py_None) {
        store<void *>(ptr, nullptr);
        Py_RETURN_NONE;
    }
    if (PyLong_Check(value)) {
        unsigned long x = PyLong_AsUnsignedLongMask(value);
        if (x == static_cast<unsigned long>(-1) && PyErr_Occurred())
            return nullptr;
        store<void *>(ptr, (void *)x);
        Py_RETURN_NONE;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError,
                     "unicode string or integer address expected instead of %s instance",
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    // A str has no wchar_t data to point into, unlike the bytes in z_set, so a terminated copy is
    // made. Because no size is asked for, a string with an embedded NUL raises ValueError here
    // instead of being cut short.
    wchar_t *buffer = PyUnicode_AsWideCharString(value, nullptr);
    if (!buffer)
        return nullptr;
    // The capsule becomes the owner of the buffer and frees it when the keep-alive tree drops it.
    // Until the capsule exists the buffer has to be freed by hand, as below. ptr is written last,
    // so a failure leaves the old pointer in place.
    PyObject *keep = PyCapsule_New(buffer, "_nativelink/cfield.c pymem", pymem_destructor);
    if (!keep) {
        PyMem_Free(buffer);
        return nullptr;
    }
    store<void *>(ptr, buffer);
    return keep;
}
static PyObject *Z_get(void *ptr, Py_ssize_t) noexcept {
    const wchar_t *p = load<const wchar_t *>(ptr);
    if (!p)
        Py_RETURN_NONE;
    return PyUnicode_FromWideChar(p, static_cast<Py_ssize_t>(std::wcslen(p)));
}

// ---- booleans and objects ------------------------------------------------------------------

static PyObject *bool_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    // Takes the truth value of any object, so an empty list stores 0. A negative result means that
    // the truth test itself raised.
    int t = PyObject_IsTrue(value);
    if (t < 0)
        return nullptr;
    *static_cast<unsigned char *>(ptr) = t ? 1 : 0;
    Py_RETURN_NONE;
}
static PyObject *bool_get(void *ptr, Py_ssize_t) noexcept {
    return PyBool_FromLong(*static_cast<unsigned char *>(ptr) != 0);
}

static PyObject *vBOOL_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    int t = PyObject_IsTrue(value);
    if (t < 0)
        return nullptr;
    // True is stored as -1, which sets all 16 bits; on reading, any nonzero value counts as true.
    store<short>(ptr, t ? -1 : 0);
    Py_RETURN_NONE;
}
static PyObject *vBOOL_get(void *ptr, Py_ssize_t) noexcept {
    return PyBool_FromLong(load<short>(ptr) != 0);
}

static PyObject *O_set(void *ptr, PyObject *value, Py_ssize_t) noexcept {
    store<PyObject *>(ptr, value); // no reference of its own: the caller keeps the result
    return Py_NewRef(value);
}
static PyObject *O_get(void *ptr, Py_ssize_t) noexcept {
    PyObject *obj = load<PyObject *>(ptr);
    // Unlike the pointer getters, which return None, a null slot is an error here. An exception
    // that is already pending is kept, not replaced.
    if (!obj) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "PyObject is NULL");
        return nullptr;
    }
    return Py_NewRef(obj);
}

// ---- the table ---------------------------------------------------------------------------------

// Process-wide and immutable: the libffi column refers to libffi's exported type records, so
// no interpreter ever writes it.
static const fielddesc formattable[] = {
    {'s', s_set, s_get, &ffi_type_pointer, nullptr, nullptr},
    {'b', int_set<signed char, false>, int_get<signed char, false>, &ffi_type_sint8, nullptr,
     nullptr},
    {'B', int_set<unsigned char, false>, int_get<unsigned char, false>, &ffi_type_uint8, nullptr,
     nullptr},
    {'c', c_set, c_get, &ffi_type_sint8, nullptr, nullptr},
    {'d', float_set<double>, float_get<double>, &ffi_type_double, d_set_sw, d_get_sw},
    {'g', float_set<long double>, float_get<long double>, &ffi_type_longdouble, nullptr, nullptr},
    {'f', float_set<float>, float_get<float>, &ffi_type_float, f_set_sw, f_get_sw},
    {'h', int_set<short, false>, int_get<short, false>, &ffi_type_sint16, int_set<short, true>,
     int_get<short, true>},
    {'H', int_set<unsigned short, false>, int_get<unsigned short, false>, &ffi_type_uint16,
     int_set<unsigned short, true>, int_get<unsigned short, true>},
    {'i', int_set<int, false>, int_get<int, false>, &ffi_type_sint32, int_set<int, true>,
     int_get<int, true>},
    {'I', int_set<unsigned, false>, int_get<unsigned, false>, &ffi_type_uint32,
     int_set<unsigned, true>, int_get<unsigned, true>},
    {'l', int_set<long, false>, int_get<long, false>, &ffi_type_sint64, int_set<long, true>,
     int_get<long, true>},
    {'L', int_set<unsigned long, false>, int_get<unsigned long, false>, &ffi_type_uint64,
     int_set<unsigned long, true>, int_get<unsigned long, true>},
    {'q', int_set<long long, false>, int_get<long long, false>, &ffi_type_sint64,
     int_set<long long, true>, int_get<long long, true>},
    {'Q', int_set<unsigned long long, false>, int_get<unsigned long long, false>, &ffi_type_uint64,
     int_set<unsigned long long, true>, int_get<unsigned long long, true>},
    {'P', P_set, P_get, &ffi_type_pointer, nullptr, nullptr},
    {'z', z_set, z_get, &ffi_type_pointer, nullptr, nullptr},
    {'u', u_set, u_get, &ffi_type_sint32, nullptr, nullptr},
    {'U', U_set, U_get, &ffi_type_pointer, nullptr, nullptr},
    {'Z', Z_set, Z_get, &ffi_type_pointer, nullptr, nullptr},
    {'v', vBOOL_set, vBOOL_get, &ffi_type_sint16, nullptr, nullptr},
    {'?', bool_set, bool_get, &ffi_type_uint8, nullptr, nullptr},
    {'O', O_set, O_get, &ffi_type_pointer, nullptr, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The 'l' and 'L' rows name 64-bit libffi types and the 'u' row a 32-bit one, and P_set turns an
// unsigned long into a pointer. Where the C types have other widths, the build stops here instead
// of passing arguments wrongly.
static_assert(sizeof(long) == 8 && sizeof(void *) == 8 && sizeof(wchar_t) == 4,
              "the table's libffi column is written for x86_64");

// Looks at the first character of fmt alone, and the row with code 0 ends the scan. Rows are
// static, so a result needs no release, and their function pointers can be compared to recognise a
// type, as ffi_cfield_from_desc does.
const fielddesc *ffi_get_fielddesc(const char *fmt) noexcept {
    for (const fielddesc *row = formattable; row->code; ++row)
        if (row->code == fmt[0])
            return row;
    return nullptr;
}

// ---- member placement -------------------------------------------------------------------------

// The integer row of a storage unit of `bytes` bytes.
static const fielddesc *unit_row(Py_ssize_t bytes, bool is_signed) noexcept {
    // The choice goes by width alone; anything other than 1, 2 or 4 bytes is treated as an 8-byte
    // unit.
    switch (bytes) {
    case 1:
        return ffi_get_fielddesc(is_signed ? "b" : "B");
    case 2:
        return ffi_get_fielddesc(is_signed ? "h" : "H");
    case 4:
        return ffi_get_fielddesc(is_signed ? "i" : "I");
    default:
        return ffi_get_fielddesc(is_signed ? "q" : "Q");
    }
}

// Places one member and builds its descriptor. The pointer arguments carry the layout from member
// to member: the width in bits of the open bit-field unit, the bits used in it, the total size,
// and the offset just past the storage laid out so far. Members must therefore come in declaration
// order. Returns a new reference, or null with an error set.
CFieldObject *ffi_cfield_from_desc(nativelink_state *st, PyObject *desc, Py_ssize_t index,
                                   Py_ssize_t *pfield_size, Py_ssize_t bitsize, Py_ssize_t *pbitofs,
                                   Py_ssize_t *psize, Py_ssize_t *poffset, Py_ssize_t *palign,
                                   int pack, int big_endian) noexcept {
    auto *self = PyObject_GC_New(CFieldObject, st->cfield_type);
    if (!self)
        return nullptr;
    // The allocation isn't zeroed, so the fields are set before the collector may see the object.
    // From then on held owns it, and an early return releases it.
    self->offset = self->size = self->index = 0;
    self->proto = nullptr;
    self->getfunc = nullptr;
    self->setfunc = nullptr;
    self->anonymous = self->bitfield = self->boolkind = 0;
    self->unit_offset = 0;
    self->unit_getfunc = nullptr;
    self->unit_setfunc = nullptr;
    PyObject_GC_Track(self);
    ext::Ref held = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    StgInfo *info;
    if (ffi_stginfo_from_type(st, desc, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "has no _stginfo_");
        return nullptr;
    }
    // The width in bits; huge plain members never take part in bit-field placement.
    Py_ssize_t T = info->size <= PY_SSIZE_T_MAX / 8 ? 8 * info->size : PY_SSIZE_T_MAX;
    Py_ssize_t fs = *pfield_size, bo = *pbitofs, n = bitsize;
    enum class Kind { Continued, Expanded, New, Plain } kind;
    // The open unit is used as it is when it is at least as wide as the member's type and has bits
    // left. After an int of 3 bits, a char of 4 bits takes bits 3 to 6 of the 32-bit unit.
    if (n > 0 && fs > 0 && fs >= T && bo + n <= fs) {
        kind = Kind::Continued;
    } else if (n > 0 && fs > 0 && T >= fs && bo + n <= T) {
        // The member's type is wider than the open unit and has room for the bits used so far plus
        // its own, so the unit grows. After a char of 3 bits, an int of 5 bits turns the 8-bit
        // unit into one of 32.
        kind = Kind::Expanded;
    } else if (n > 0) {
        // No open unit can take the field, so one of the type's own width starts with none of its
        // bits used.
        kind = Kind::New;
        bo = 0;
        fs = T;
    } else {
        // A member that is not a bit field closes the unit: with fs at 0, a bit field that follows
        // has to start a new one.
        kind = Kind::Plain;
        bo = 0;
        fs = 0;
    }
    if (PyObject_TypeCheck(desc, st->arraytype_type) && info->proto) {
        StgInfo *iteminfo;
        if (ffi_stginfo_from_type(st, info->proto, &iteminfo) <= 0) {
            PyErr_SetString(PyExc_TypeError, "has no _stginfo_");
            return nullptr;
        }
        // Arrays of characters read and write as a whole, as bytes for 'c' items and as str for
        // 'u' items. For other members the accessors stay null, and ffi_cdata_get and
        // ffi_cdata_set work from the type instead.
        if (iteminfo->getfunc == ffi_get_fielddesc("c")->getfunc) {
            self->getfunc = ffi_get_fielddesc("s")->getfunc;
            self->setfunc = ffi_get_fielddesc("s")->setfunc;
        } else if (iteminfo->getfunc == ffi_get_fielddesc("u")->getfunc) {
            self->getfunc = ffi_get_fielddesc("U")->getfunc;
            self->setfunc = ffi_get_fielddesc("U")->setfunc;
        }
    }
    self->index = index;
    self->proto = Py_NewRef(desc);
    // fs and bo are captured by reference, so the word reflects their values at the call: it must
    // be taken before bo moves past the field, and after fs has been widened. Big-endian units
    // number the bits from the other end, so the first 3 bits of a 32-bit unit are at position 29,
    // not 0.
    auto size_word = [&]() { return (n << 16) | (big_endian ? fs - bo - n : bo); };
    switch (kind) {
    case Kind::New:
        self->size = size_word();
        bo = n;
        [[fallthrough]];
    case Kind::Plain: {
        // pack puts an upper limit on the alignment: 2 with a natural alignment of 4 gives 2,
        // while 8 changes nothing. Zero means no limit.
        Py_ssize_t a = pack ? (pack < info->align ? pack : info->align) : info->align;
        if (a && *poffset % a) {
            // At offset 5 with an alignment of 4, delta is 3 and the member starts at 8. The total
            // size grows by the same padding.
            Py_ssize_t delta = a - *poffset % a;
            *psize += delta;
            *poffset += delta;
        }
        // A bit field arriving through the fallthrough keeps the size word set above.
        if (kind == Kind::Plain)
            self->size = info->size;
        *psize += info->size;
        self->offset = *poffset;
        *poffset += info->size;
        *palign = a;
        break;
    }
    // The old unit has already been counted, so just the difference is added: growing from 8 to 32
    // bits adds 3 bytes. The start of the unit stays put, which is why the offset is the new end
    // less info->size.
    case Kind::Expanded:
        *poffset += info->size - fs / 8;
        *psize += info->size - fs / 8;
        fs = T;
        self->size = size_word();
        self->offset = *poffset - info->size;
        bo += n;
        break;
    case Kind::Continued:
        self->size = size_word();
        // *poffset lies just past the unit, so the offset is counted back from there by the size
        // of the member's own type. For the 4-bit char after the 3-bit int this gives 4 - 1 = 3.
        self->offset = *poffset - info->size;
        bo += n;
        break;
    }
    *pfield_size = fs;
    *pbitofs = bo;
    if (n > 0) {
        // The unit's accessors: the member type's own when the unit has the member's width,
        // else an integer accessor of the unit's width (booleans always take one).
        self->bitfield = 1;
        // proto may be a format code string or, as for arrays, a type object, so it is checked
        // before being read as text.
        const char *code =
            info->proto && PyUnicode_Check(info->proto) ? PyUnicode_AsUTF8(info->proto) : "";
        if (!code)
            return nullptr;
        if (code[0] == '?' || code[0] == 'v')
            self->boolkind = code[0];
        Py_ssize_t unit = fs / 8;
        // Finds the start of the unit by going to its end and back by its full width. For the char
        // at offset 3 in a 4-byte unit this is 3 + 1 - 4 = 0.
        self->unit_offset = self->offset + info->size - unit;
        // The boolean accessors ignore the size word and treat the whole value as one flag, so
        // even at equal width they cannot be used on a few bits.
        if (unit == info->size && !self->boolkind) {
            self->unit_getfunc = info->getfunc;
            self->unit_setfunc = info->setfunc;
        } else {
            // Keeps the signedness of the member's type when the unit is wider, so a negative
            // value still reads back as negative. Booleans take the unsigned row.
            bool is_signed = !self->boolkind && std::strchr("bhilq", code[0]) != nullptr;
            const fielddesc *row = unit_row(unit, is_signed);
            self->unit_getfunc = big_endian ? row->getfunc_swapped : row->getfunc;
            self->unit_setfunc = big_endian ? row->setfunc_swapped : row->setfunc;
            if (!self->unit_getfunc) { // one-byte units have no byte order
                self->unit_getfunc = row->getfunc;
                self->unit_setfunc = row->setfunc;
            }
        }
    }
    return reinterpret_cast<CFieldObject *>(held.release());
}

static PyObject *bitfield_get(CFieldObject *self, CDataObject *inst) noexcept {
    char *unit = inst->b_ptr + self->unit_offset;
    // The unit getter receives the size word rather than a byte count, and picks the field's bits
    // out of the unit with it.
    ext::Ref raw = ext::Ref::steal(self->unit_getfunc(unit, self->size));
    if (!raw || !self->boolkind)
        return raw.release();
    int t = PyObject_IsTrue(raw.get());
    if (t < 0)
        return nullptr;
    return PyBool_FromLong(t);
}

static int bitfield_set(nativelink_state *st, CFieldObject *self, CDataObject *inst,
                        PyObject *value) noexcept {
    // Owns the replacement value that either block below may create. value merely borrows from it,
    // so converted has to live until the setter has run.
    ext::Ref converted;
    if (ffi_cdata_check(st, value)) {
        // A C value is stored by value through the unit's setter, never copied bytewise: the
        // size word is not a byte count.
        StgInfo *vinfo;
        if (ffi_stginfo_from_object(st, value, &vinfo) <= 0 || !vinfo->getfunc) {
            PyErr_Format(PyExc_TypeError, "incompatible types, %s instance instead of %s instance",
                         Py_TYPE(value)->tp_name,
                         reinterpret_cast<PyTypeObject *>(self->proto)->tp_name);
            return -1;
        }
        converted = ext::Ref::steal(
            vinfo->getfunc(reinterpret_cast<CDataObject *>(value)->b_ptr, vinfo->size));
        if (!converted)
            return -1;
        value = converted.get();
    }
    if (self->boolkind) {
        int t = PyObject_IsTrue(value);
        if (t < 0)
            return -1;
        // For kind 'v' the -1 sets all bits of the field, otherwise 1 sets the lowest: in a 3-bit
        // field, true is stored as 0b111 or 0b001.
        converted = ext::Ref::steal(PyLong_FromLong(t ? (self->boolkind == 'v' ? -1 : 1) : 0));
        if (!converted)
            return -1;
        value = converted.get();
    }
    // The result serves as a success signal and is then dropped; a bit field adds nothing to the
    // keep-alive tree.
    ext::Ref kept =
        ext::Ref::steal(self->unit_setfunc(inst->b_ptr + self->unit_offset, value, self->size));
    return kept ? 0 : -1;
}

static int ffi_cfield_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<CFieldObject *>(op), visit, arg);
}
static int ffi_cfield_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<CFieldObject *>(op));
    return 0;
}

static PyObject *ffi_cfield_get(PyObject *op, PyObject *inst, PyObject *) noexcept {
    auto *self = reinterpret_cast<CFieldObject *>(op);
    // A null instance means access through the class, which yields the descriptor itself so that
    // its offset and size can be inspected.
    if (!inst)
        return Py_NewRef(op);
    nativelink_state *st = ffi_type_state(Py_TYPE(op));
    if (!ffi_cdata_check(st, inst)) {
        PyErr_SetString(PyExc_TypeError, "not a ctype instance");
        return nullptr;
    }
    auto *cd = reinterpret_cast<CDataObject *>(inst);
    if (self->bitfield)
        return bitfield_get(self, cd);
    // The index becomes the b_index of a view created here, so objects kept by later writes
    // through that view are filed under this member's key.
    return ffi_cdata_get(st, self->proto, self->getfunc, inst, self->index, self->size,
                         cd->b_ptr + self->offset);
}

static int ffi_cfield_set(PyObject *op, PyObject *inst, PyObject *value) noexcept {
    auto *self = reinterpret_cast<CFieldObject *>(op);
    nativelink_state *st = ffi_type_state(Py_TYPE(op));
    if (!ffi_cdata_check(st, inst)) {
        PyErr_SetString(PyExc_TypeError, "not a ctype instance");
        return -1;
    }
    // Python uses this same slot for del, with a null value.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    auto *cd = reinterpret_cast<CDataObject *>(inst);
    if (self->bitfield)
        return bitfield_set(st, self, cd, value);
    // The setter may be null, in which case cdata_store works from proto. The index is the key
    // under which an object that the write depends on is kept.
    return ffi_cdata_set(st, inst, self->proto, self->setfunc, value, self->index, self->size,
                         cd->b_ptr + self->offset);
}

static PyObject *ffi_cfield_get_offset(PyObject *op, void *) noexcept {
    return PyLong_FromSsize_t(reinterpret_cast<CFieldObject *>(op)->offset);
}
static PyObject *ffi_cfield_get_size(PyObject *op, void *) noexcept {
    return PyLong_FromSsize_t(reinterpret_cast<CFieldObject *>(op)->size);
}

static PyObject *ffi_cfield_repr(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CFieldObject *>(op);
    Py_ssize_t bits = self->size >> 16, low = self->size & 0xffff;
    const char *name = reinterpret_cast<PyTypeObject *>(self->proto)->tp_name;
    // Nonzero high bits select the bit-field form: the word (3 << 16) | 5 prints as bits=3, with 5
    // after the colon of ofs.
    if (bits)
        return PyUnicode_FromFormat("<Field type=%s, ofs=%zd:%zd, bits=%zd>", name, self->offset,
                                    low, bits);
    return PyUnicode_FromFormat("<Field type=%s, ofs=%zd, size=%zd>", name, self->offset, low);
}

static PyGetSetDef cfield_getset[] = {
    {"offset", ffi_cfield_get_offset, nullptr, PyDoc_STR("offset in bytes of this field"), nullptr},
    {"size", ffi_cfield_get_size, nullptr, PyDoc_STR("size in bytes of this field"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Defining both descr_get and descr_set makes this a data descriptor, so an entry of the same name
// in an instance's __dict__ cannot hide the member.
static PyType_Slot cfield_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<ffi_cfield_clear>},
                                     {Py_tp_repr, (void *)ffi_cfield_repr},
                                     {Py_tp_traverse, (void *)ffi_cfield_traverse},
                                     {Py_tp_clear, (void *)ffi_cfield_clear},
                                     {Py_tp_descr_get, (void *)ffi_cfield_get},
                                     {Py_tp_descr_set, (void *)ffi_cfield_set},
                                     {Py_tp_getset, cfield_getset},
                                     {Py_tp_doc, (void *)"Structure/Union member"},
                                     {0, nullptr}};

// Python code cannot create descriptors by calling the type; ffi_cfield_from_desc allocates them
// directly, and the GC flag here is what its use of PyObject_GC_New requires.
PyType_Spec cfield_spec = {
    .name = "_nativelink.CField",
    .basicsize = sizeof(CFieldObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = cfield_slots,
};
