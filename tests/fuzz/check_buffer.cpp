// The buffer-format harnesses' check: layouts made from fuzzed bytes, exported through the buffer
// protocol, and the export's format, item size and shape checked against each other and against
// struct.calcsize wherever the struct module accepts the format, through the C-API with the
// objects it needs made once (struct.calcsize called once a format).
//
// setup("viewprobe"): _viewprobe's ndarray from a format string, shape, strides, offset and flags.
// setup("nativelink"): nativelink types (simple types, arrays, structures and unions, packed,
// with bit fields, of either byte order) and the memoryview of an instance.
#include "check.h"

#include "ext/ext.h"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using ext::Ref;
using fuzz::attr;
using fuzz::interned;
using fuzz::require;

// Process-wide: the driver is single-threaded and these live until the process ends.
Ref struct_calcsize, struct_unpack, struct_error;
// Interned once in setup(), so an input's attribute lookups and method calls build no strings.
Ref str_tobytes, str_tolist, str_itemsize, str_shape, str_format;
// True where struct gives a native long 8 bytes. flat_format() then has to write "l" and "L" as
// "q" and "Q".
bool long8;

long as_long(PyObject *o) noexcept {
    long v = PyLong_AsLong(o);
    // -1 is both a valid value and the error mark, so only a set exception tells a failure.
    if (v == -1 && PyErr_Occurred())
        fuzz::python_finding();
    return v;
}

// The exception set is one of `types`.
template <typename Types> bool raised(const Types &types) noexcept {
    // An exception must be set on entry. Subclasses of a listed type match as well.
    for (PyObject *t : types)
        if (PyErr_ExceptionMatches(t))
            return true;
    return false;
}

// Clears an exception of `types`; any other is a finding.
template <typename Types> void expect(const Types &types, const std::string &what) noexcept {
    if (raised(types)) {
        PyErr_Clear();
        return;
    }
    // The context goes out first, because python_finding() prints only the exception and then
    // aborts.
    fprintf(stderr, "%s raises\n", what.c_str());
    fuzz::python_finding();
}

// The input read a byte at a time; zeros once it runs out.
struct Bytes {
    const uint8_t *data;
    size_t size, pos = 0;
    // pos goes on counting past the end, so an exhausted input reads as zeros and every generator
    // loop still finishes.
    int next() noexcept { return pos++ < size ? data[pos - 1] : 0; }
    // the next n bytes (fewer at the end); the position moves by n all the same
    std::string take(size_t n) noexcept {
        // Both ends are clamped to size. With size 10 and pos 8, take(5) gives bytes 8 and 9 and
        // leaves pos at 13; the next take() then has from = to = 10 and gives an empty string.
        size_t from = pos < size ? pos : size, to = pos + n < size ? pos + n : size;
        pos += n;
        return std::string(reinterpret_cast<const char *>(data) + from, to - from);
    }
};

// struct.calcsize(fmt), or nothing where struct refuses the format; once a format.
std::unordered_map<std::string, std::optional<Py_ssize_t>> sizes;

std::optional<Py_ssize_t> calcsize(const std::string &key, PyObject *fmt) noexcept {
    // The lookup uses key alone, so key and fmt must stand for the same format text.
    auto found = sizes.find(key);
    if (found != sizes.end())
        return found->second;
    // Caps the cache: past 65536 formats the whole map is dropped and fills again from later
    // inputs.
    if (sizes.size() > 1 << 16)
        sizes.clear();
    // Stays empty when struct refuses, and is cached that way, so a refused format is not tried
    // again either.
    std::optional<Py_ssize_t> size;
    Ref r = Ref::steal(PyObject_CallOneArg(struct_calcsize.get(), fmt));
    if (r)
        size = PyLong_AsSsize_t(r.get());
    else
        expect(std::initializer_list<PyObject *>{struct_error.get(), PyExc_TypeError,
                                                 PyExc_ValueError, PyExc_OverflowError},
               "struct.calcsize(" + fuzz::repr(fmt) + ")");
    // Catches a result that PyLong_AsSsize_t could not convert; a refusal was already cleared by
    // expect().
    require(!PyErr_Occurred());
    sizes.emplace(key, size);
    return size;
}

int64_t product(const Py_ssize_t *shape, int ndim) noexcept {
    // Starting from 1 makes zero dimensions count as one item, while any dimension of 0 makes the
    // total 0.
    int64_t n = 1;
    for (int i = 0; i < ndim; i++)
        n *= shape[i];
    return n;
}

// The view's item size times its shape is its length, and tobytes() gives that many bytes.
void check_view(PyObject *m, const std::string &what) noexcept {
    const Py_buffer *view = PyMemoryView_GET_BUFFER(m);
    // Without a shape the view is taken as a single item, so its length must equal its item size.
    int64_t items = view->shape ? product(view->shape, view->ndim) : 1;
    if (view->itemsize * items != view->len)
        fuzz::finding(
            "%s: item size %zd times shape %s is not %zd bytes", what.c_str(), view->itemsize,
            fuzz::repr(Ref::steal(PyObject_GetAttr(m, str_shape.get())).get()).c_str(), view->len);
    // tobytes() walks the items by shape and strides, so its size tests the layout apart from the
    // arithmetic above.
    Ref bytes = Ref::steal(PyObject_CallMethodNoArgs(m, str_tobytes.get()));
    require(bool(bytes));
    if (PyBytes_GET_SIZE(bytes.get()) != view->len)
        fuzz::finding("%s: tobytes() is not %zd bytes", what.c_str(), view->len);
}

// ---- _viewprobe --------------------------------------------------------------------------

Ref vp_ndarray, vp_getbuf_kw, vp_kwnames, vp_kwnames_strides;
// Index i belongs to bit i of the input's flag byte, and the names in viewprobe_setup() stand in
// the same order.
long vp_flags[4]; // ND_WRITABLE, ND_FORTRAN, ND_PIL, ND_SCALAR
// A copy of vp_flags[2], which viewprobe_case() tests before it re-exports an ndarray.
long vp_pil;
Ref vp_full_ro;
std::unordered_map<std::string, Ref> items; // the item of zeros of each format, once a format

std::vector<PyObject *> viewprobe_errors; // borrowed: the exceptions an ndarray may raise

// Runs after setup() has filled struct_error, which goes into the list of accepted exceptions.
void viewprobe_setup() noexcept {
    Ref v = Ref::steal(PyImport_ImportModule("_viewprobe"));
    require(bool(v));
    vp_ndarray = attr(v.get(), "ndarray");
    const char *names[] = {"ND_WRITABLE", "ND_FORTRAN", "ND_PIL", "ND_SCALAR"};
    for (int i = 0; i < 4; i++)
        vp_flags[i] = as_long(attr(v.get(), names[i]).get());
    vp_pil = vp_flags[2];
    viewprobe_errors = {PyExc_TypeError,   PyExc_ValueError,   PyExc_OverflowError,
                        PyExc_BufferError, struct_error.get(), PyExc_NotImplementedError,
                        PyExc_MemoryError};
    vp_full_ro = attr(v.get(), "PyBUF_FULL_RO");
    // The names must keep the order of args in viewprobe_case(). strides comes last, so one
    // argument array serves both tuples.
    vp_kwnames = Ref::steal(Py_BuildValue("(ssss)", "shape", "offset", "format", "flags"));
    vp_kwnames_strides =
        Ref::steal(Py_BuildValue("(sssss)", "shape", "offset", "format", "flags", "strides"));
    vp_getbuf_kw = Ref::steal(Py_BuildValue("(s)", "getbuf"));
    require(vp_kwnames && vp_kwnames_strides && vp_getbuf_kw);
}

// The item an ndarray of `fmt` is filled with: what struct makes of an item of zero bytes (one
// value alone, several as a tuple).
Ref item_of(const std::string &key, PyObject *fmt, Py_ssize_t size) noexcept {
    auto found = items.find(key);
    if (found != items.end())
        return found->second.clone();
    if (items.size() > 1 << 16)
        items.clear();
    // With a null source the bytes object is uninitialised, so it is zeroed here while nothing
    // else refers to it.
    Ref zeros = Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    require(bool(zeros));
    memset(PyBytes_AS_STRING(zeros.get()), 0, size_t(size));
    PyObject *args[] = {fmt, zeros.get()};
    Ref values = Ref::steal(PyObject_Vectorcall(struct_unpack.get(), args, 2, nullptr));
    // The format has already passed calcsize() and the buffer has just that size, so a failing
    // unpack is a finding.
    require(values && PyTuple_Check(values.get()));
    // "i" gives (0,) and the item is the plain 0; "ii" gives (0, 0) and stays a tuple. "3x"
    // unpacks to no values and stays an empty tuple.
    Ref item = PyTuple_GET_SIZE(values.get()) == 1 ? Ref::borrow(PyTuple_GET_ITEM(values.get(), 0))
                                                   : std::move(values);
    items.emplace(key, item.clone());
    return item;
}

Ref list_of(const std::vector<long> &values) noexcept {
    Ref list = Ref::steal(PyList_New(Py_ssize_t(values.size())));
    require(bool(list));
    for (size_t i = 0; i < values.size(); i++) {
        PyObject *v = PyLong_FromLong(values[i]);
        require(v != nullptr);
        // PyList_SET_ITEM takes over the reference to v, so v is not released here.
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), v);
    }
    return list;
}

void viewprobe_case(const uint8_t *data, size_t size) noexcept {
    Bytes b{data, size};
    // Takes a length of 0 to 11, then that many bytes. Latin-1 maps each byte to one character, so
    // decoding accepts any input and key matches fmt one to one.
    std::string key = b.take(size_t(b.next() % 12));
    Ref fmt = Ref::steal(PyUnicode_DecodeLatin1(key.data(), Py_ssize_t(key.size()), nullptr));
    require(bool(fmt));
    // Up to 4 dimensions of 0 to 4 each, so a shape holds at most 256 items and zero-length
    // dimensions come up often.
    int ndim = b.next() % 5;
    std::vector<long> shape;
    for (int i = 0; i < ndim; i++)
        shape.push_back(b.next() % 5);
    // One byte steers the rest: bit 7 asks for strides, bit 6 for an offset, and bits 0 to 3
    // choose the ndarray flags.
    int flags = b.next();
    std::vector<long> strides;
    if (flags & 0x80) {
        for (int i = 0; i < ndim; i++) {
            // The step runs from -128 to 127 and is scaled by 1 to 8, which favours aligned
            // strides. Bytes 130 and 3 give (130 - 128) * (1 + 3) = 8.
            long step = b.next() - 128;
            strides.push_back(step * (1 + b.next() % 8));
        }
    }
    long offset = flags & 0x40 ? b.next() : 0;
    long nd_flags = 0;
    for (int bit = 0; bit < 4; bit++)
        if (flags & (1 << bit))
            nd_flags |= vp_flags[bit];
    std::optional<Py_ssize_t> itemsize = calcsize(key, fmt.get());
    if (itemsize && *itemsize > 4096)
        return; // items of megabytes ("57575757q"): memory, not the parser, is what runs out
    // The product of the shape; it is 1 without dimensions and 0 if any dimension is 0.
    int64_t items_wanted = 1;
    for (long d : shape)
        items_wanted *= d;
    // Enough items for the shape, at least one, plus those the offset skips and 8 spare. Shape [2,
    // 3] with item size 4 and offset 10 gives 6 + 2 + 8 = 16. The test of *itemsize also avoids
    // dividing by zero.
    Py_ssize_t n = Py_ssize_t(items_wanted > 1 ? items_wanted : 1) +
                   (itemsize && *itemsize ? offset / *itemsize : 0) + 8;
    // A refused format still goes to ndarray, with a plain 0 as its item, to see that ndarray
    // refuses it too.
    Ref item = !itemsize   ? Ref::steal(PyLong_FromLong(0))
               : *itemsize ? item_of(key, fmt.get(), *itemsize)
                           : Ref::steal(PyTuple_New(0)); // no bytes: no values
    require(bool(item));
    Ref values = Ref::steal(PyList_New(n));
    require(bool(values));
    // Every slot shares the one item, and each takes over a reference of its own.
    for (Py_ssize_t i = 0; i < n; i++)
        PyList_SET_ITEM(values.get(), i, Py_NewRef(item.get()));

    Ref shape_list = list_of(shape), offset_obj = Ref::steal(PyLong_FromLong(offset));
    Ref flags_obj = Ref::steal(PyLong_FromLong(nd_flags));
    require(offset_obj && flags_obj);
    Ref strides_list = flags & 0x80 ? list_of(strides) : Ref();
    // values is the one positional argument; the others are matched to kwnames in order. Without
    // strides the last entry is null, and the shorter kwnames keeps it from being read.
    PyObject *args[] = {values.get(), shape_list.get(), offset_obj.get(),
                        fmt.get(),    flags_obj.get(),  strides_list.get()};
    PyObject *kwnames = strides_list ? vp_kwnames_strides.get() : vp_kwnames.get();
    Ref nd = Ref::steal(PyObject_Vectorcall(vp_ndarray.get(), args, 1, kwnames));
    auto what = [&] {
        return "ndarray(format=" + fuzz::repr(fmt.get()) +
               ", shape=" + fuzz::repr(shape_list.get()) +
               ", strides=" + (strides_list ? fuzz::repr(strides_list.get()) : "None") +
               ", offset=" + std::to_string(offset) + ", flags=" + std::to_string(nd_flags) + ")";
    };
    // Refusing is allowed even where struct accepts the format, since shape, strides, offset or
    // flags may not fit, but only with a listed exception.
    if (!nd) {
        expect(viewprobe_errors, what());
        return;
    }
    // finding() does not return, so past this point itemsize holds a value and can be
    // dereferenced.
    if (!itemsize)
        fuzz::finding("%s: made with a format struct refuses", what().c_str());
    Ref m = Ref::steal(PyMemoryView_FromObject(nd.get()));
    if (!m) { // a layout the full request refuses (not contiguous as flagged)
        expect(std::initializer_list<PyObject *>{PyExc_BufferError}, "memoryview(" + what() + ")");
        return;
    }
    const Py_buffer *view = PyMemoryView_GET_BUFFER(m.get());
    // Three sources must agree on the item size: the memoryview, the ndarray's own attribute and
    // struct.
    Ref nd_itemsize = Ref::steal(PyObject_GetAttr(nd.get(), str_itemsize.get()));
    require(bool(nd_itemsize));
    Py_ssize_t nd_size = PyLong_AsSsize_t(nd_itemsize.get());
    require(!PyErr_Occurred());
    if (view->itemsize != *itemsize || nd_size != *itemsize)
        fuzz::finding("%s: item size %zd / %zd, struct says %zd", what().c_str(), view->itemsize,
                      nd_size, *itemsize);
    Ref m_shape = Ref::steal(PyObject_GetAttr(m.get(), str_shape.get()));
    Ref nd_shape = Ref::steal(PyObject_GetAttr(nd.get(), str_shape.get()));
    Ref m_format = Ref::steal(PyObject_GetAttr(m.get(), str_format.get()));
    Ref nd_format = Ref::steal(PyObject_GetAttr(nd.get(), str_format.get()));
    require(m_shape && nd_shape && m_format && nd_format);
    // Both shapes are turned into lists, so the comparison is of their values and not of the
    // sequence types.
    Ref m_list = Ref::steal(PySequence_List(m_shape.get()));
    Ref nd_list = Ref::steal(PySequence_List(nd_shape.get()));
    require(m_list && nd_list);
    int same_shape = PyObject_RichCompareBool(m_list.get(), nd_list.get(), Py_EQ);
    int same_format = PyObject_RichCompareBool(m_format.get(), nd_format.get(), Py_EQ);
    require(same_shape >= 0 && same_format >= 0);
    if (!same_shape || !same_format)
        fuzz::finding("%s: the view's shape or format differs from the exporter's", what().c_str());
    check_view(m.get(), what());

    // A chain in which r stays set only while each step succeeds. The first failure leaves its
    // exception for expect() at the end; the values returned are not compared.
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(nd.get(), str_tolist.get()));
    if (r)
        r = Ref::steal(PyObject_CallMethodNoArgs(nd.get(), str_tobytes.get()));
    // Unless ND_PIL was asked for, a second ndarray is built over the first one's buffer with
    // getbuf=PyBUF_FULL_RO and read back through tobytes().
    if (r && !(nd_flags & vp_pil)) {
        PyObject *again_args[] = {nd.get(), vp_full_ro.get()};
        Ref again =
            Ref::steal(PyObject_Vectorcall(vp_ndarray.get(), again_args, 1, vp_getbuf_kw.get()));
        r = again ? Ref::steal(PyObject_CallMethodNoArgs(again.get(), str_tobytes.get())) : Ref();
    }
    if (!r)
        expect(viewprobe_errors, what() + ": tolist(), tobytes() or a re-export");
}

// ---- nativelink --------------------------------------------------------------------------

Ref nl_sizeof, nl_fields_key, nl_pack_key;
std::vector<Ref> nl_simple, nl_integers, nl_bases, nl_ubases;

void nativelink_setup() noexcept {
    Ref n = Ref::steal(PyImport_ImportModule("nativelink"));
    require(bool(n));
    // The order matters: the loop below picks the integer types by position, so a new name has to
    // keep those positions right.
    const char *simple[] = {"c_char",      "c_byte",   "c_ubyte",  "c_short",      "c_ushort",
                            "c_int",       "c_uint",   "c_long",   "c_ulong",      "c_longlong",
                            "c_ulonglong", "c_float",  "c_double", "c_longdouble", "c_bool",
                            "c_wchar",     "c_void_p", "c_char_p", "c_int8",       "c_uint16",
                            "c_int32",     "c_uint64"};
    for (const char *name : simple)
        nl_simple.push_back(attr(n.get(), name));
    // Entries 0 to 10 (c_char to c_ulonglong) and the last four (c_int8 to c_uint64) are the types
    // make() may give a bit width.
    for (size_t i = 0; i < nl_simple.size(); i++)
        if (i < 11 || i >= nl_simple.size() - 4)
            nl_integers.push_back(nl_simple[i].clone());
    // Native, big-endian and little-endian, in the same order for structures and unions, so make()
    // can index either list with 0 to 2.
    for (const char *name : {"Structure", "BigEndianStructure", "LittleEndianStructure"})
        nl_bases.push_back(attr(n.get(), name));
    for (const char *name : {"Union", "BigEndianUnion", "LittleEndianUnion"})
        nl_ubases.push_back(attr(n.get(), name));
    nl_sizeof = attr(n.get(), "sizeof");
    nl_fields_key = interned("_fields_");
    nl_pack_key = interned("_pack_");
}

// The type must be a complete nativelink type; a failure here is a finding, not a refused input.
Py_ssize_t sizeof_of(PyObject *t) noexcept {
    Ref r = Ref::steal(PyObject_CallOneArg(nl_sizeof.get(), t));
    require(bool(r));
    Py_ssize_t n = PyLong_AsSsize_t(r.get());
    require(!PyErr_Occurred());
    return n;
}

// A type made of the input; null with the exception set when making it fails.
Ref make(Bytes &b, int depth, bool &bits) noexcept {
    // Kinds 0 to 3 are a simple type, 4 an array, 5 and 6 a structure, 7 a union. Below depth 2
    // only simple types are made, which bounds the recursion, and spent input reads as kind 0.
    int kind = b.next() % 8;
    if (depth > 2 || kind < 4)
        return nl_simple[size_t(b.next()) % nl_simple.size()].clone();
    if (kind == 4) {
        Ref inner = make(b, depth + 1, bits);
        if (!inner)
            return inner;
        // Array lengths run from 0 to 4, so empty arrays are covered.
        Ref count = Ref::steal(PyLong_FromLong(b.next() % 5));
        require(bool(count));
        return Ref::steal(PyNumber_Multiply(inner.get(), count.get()));
    }
    int nfields = b.next() % 5;
    Ref fields = Ref::steal(PyList_New(0));
    require(bool(fields));
    for (int i = 0; i < nfields; i++) {
        Ref t = make(b, depth + 1, bits);
        if (!t)
            return t;
        // Read for every field, even one that cannot have bits, so the field's type does not
        // change how many bytes follow it.
        int width = b.next();
        bool integer = false;
        // Compared by identity, so an array or structure of integers does not count as an integer.
        for (const Ref &k : nl_integers)
            integer = integer || k.get() == t.get();
        Ref name = Ref::steal(PyUnicode_FromFormat("f%d", i));
        require(bool(name));
        Ref field;
        if (integer && (width & 0x80)) {
            // Keeps the width between 1 and the type's own bits: for a 4-byte type, 255 % 32 + 1 =
            // 32 and 128 % 32 + 1 = 1.
            long bitw = width % (8 * long(sizeof_of(t.get()))) + 1;
            field = Ref::steal(Py_BuildValue("(OOl)", name.get(), t.get(), bitw));
            // Never reset, so one bit field at any depth marks the whole type for
            // nativelink_case().
            bits = true;
        } else {
            field = Ref::steal(PyTuple_Pack(2, name.get(), t.get()));
        }
        require(field && PyList_Append(fields.get(), field.get()) == 0);
    }
    Ref attrs = Ref::steal(PyDict_New());
    require(attrs && PyDict_SetItem(attrs.get(), nl_fields_key.get(), fields.get()) == 0);
    // 0 leaves _pack_ out; 1 to 4 become a packing of 1, 2, 4 or 8.
    int pack = b.next() % 5;
    if (pack) {
        Ref p = Ref::steal(PyLong_FromLong(1L << (pack - 1)));
        require(p && PyDict_SetItem(attrs.get(), nl_pack_key.get(), p.get()) == 0);
    }
    PyObject *base = (kind < 7 ? nl_bases : nl_ubases)[size_t(b.next() % 3)].get();
    Ref name = Ref::steal(PyUnicode_FromFormat("T%d", depth));
    Ref bases = Ref::steal(PyTuple_Pack(1, base));
    require(name && bases);
    // Calls the base's metaclass with name, bases and namespace, as a class statement does. A
    // layout it refuses comes back as null with the exception set.
    PyObject *args[] = {name.get(), bases.get(), attrs.get()};
    return Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(Py_TYPE(base)), args, 3, nullptr));
}

// A structure's format ("T{<i:a:(3)<c:b:x<d:c:}") as one struct format of standard sizes and no
// alignment ("<i3cxd"): padding is explicit in it.  Nothing where that cannot be said: mixed
// byte orders, pointers, unions inside, codes the struct module lacks.
std::optional<std::string> flat_format(const std::string &fmt) noexcept {
    // each level: its pieces, and the repeat count of the structure that opened it
    struct Level {
        std::string text;
        int64_t repeat;
    };
    // The bottom level collects the final text and is never popped, so a "}" with nothing open is
    // caught by the size test.
    std::vector<Level> stack{{"", 1}};
    // The distinct byte-order marks seen, each once; the result needs exactly one.
    std::string orders;
    // The count from a "(...)" shape, kept until the next code or "T{" uses it and sets it back to
    // 1.
    int64_t repeat = 1;
    // True between a byte-order mark and the code it applies to. Each code except the pad "x"
    // needs its own mark.
    bool ordered = false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '?' || c == '&';
    };
    size_t pos = 0, n = fmt.size();
    while (pos < n) {
        char c = fmt[pos];
        if (c == 'T' && pos + 1 < n && fmt[pos + 1] == '{') {
            stack.push_back({"", repeat});
            repeat = 1;
            pos += 2;
        } else if (c == '}') {
            if (stack.size() < 2)
                return std::nullopt;
            // The finished structure is written out once per repeat: "(2)T{<b:a:}" adds "1b"
            // twice, and a repeat of 0 adds nothing.
            Level inner = std::move(stack.back());
            stack.pop_back();
            for (int64_t i = 0; i < inner.repeat; i++)
                stack.back().text += inner.text;
            pos++;
        } else if (c == ':') {
            // Skips a field name between two colons, so characters inside it are not read as
            // codes.
            size_t end = fmt.find(':', pos + 1);
            if (end == std::string::npos)
                return std::nullopt;
            pos = end + 1;
        } else if (c == '(') {
            // Multiplies the dimensions into one count: "(2,3)" gives 6. An empty dimension gives
            // up on the format.
            size_t p = pos + 1;
            int64_t r = 1;
            for (;;) {
                size_t start = p;
                int64_t v = 0;
                while (p < n && digit(fmt[p]))
                    v = v * 10 + (fmt[p++] - '0');
                if (p == start)
                    return std::nullopt;
                r *= v;
                if (p < n && fmt[p] == ',') {
                    p++;
                    continue;
                }
                break;
            }
            if (p >= n || fmt[p] != ')')
                return std::nullopt;
            repeat = r;
            pos = p + 1;
        } else if (strchr("<>=!@", c) && c) {
            // strchr also finds the terminating zero of its string, hence the extra test that c is
            // not zero.
            if (orders.find(c) == std::string::npos)
                orders += c;
            ordered = true;
            pos++;
        } else {
            size_t p = pos;
            // A count written before the code itself, as in "3x"; without digits it is taken as 1
            // below.
            int64_t count = 0;
            while (p < n && digit(fmt[p]))
                count = count * 10 + (fmt[p++] - '0');
            if (p >= n || !letter(fmt[p]))
                return std::nullopt;
            char code = fmt[p];
            if (!ordered && code != 'x')
                return std::nullopt; // a union inside, exported as "B" for the whole of it
            ordered = false;
            // An own count and a pending shape multiply: "(3)<c" gives 1 * 3 and is written "3c".
            count = (p > pos ? count : 1) * repeat;
            repeat = 1;
            if (strchr("&gzuwOP", code))
                return std::nullopt;
            // the long types are exported as "l" and "L" at their native size, as they always
            // have been, where struct's standard sizes give them 4 bytes
            if (long8 && code == 'l')
                code = 'q';
            else if (long8 && code == 'L')
                code = 'Q';
            // The count is always written out. "T{<i:a:(3)<c:b:x<d:c:}" ends as "<1i3c1x1d", which
            // is 4 + 3 + 1 + 8 = 16 bytes.
            stack.back().text += std::to_string(count) + code;
            pos = p + 1;
        }
    }
    // Gives up on an unclosed structure, on mixed byte orders, and on a format without any mark,
    // such as one of padding alone.
    if (stack.size() != 1 || orders.size() != 1)
        return std::nullopt; // (a union's "B" stands for the whole of it)
    return orders + stack[0].text;
}

void nativelink_case(const uint8_t *data, size_t size) noexcept {
    Bytes b{data, size};
    bool bits = false; // bit fields made: a format names their types, not their bits
    Ref t = make(b, 0, bits);
    // When no type was made, its exception is still set and is judged together with one raised by
    // creating the instance.
    Ref x = t ? Ref::steal(PyObject_CallNoArgs(t.get())) : Ref();
    if (!x) {
        expect(std::initializer_list<PyObject *>{PyExc_TypeError, PyExc_ValueError,
                                                 PyExc_OverflowError, PyExc_AttributeError},
               "making a type of " + fuzz::bytes_repr(data, size));
        return;
    }
    // Once an instance exists its export has to work, so a failure here is a finding and not a
    // refusal.
    Ref m = Ref::steal(PyMemoryView_FromObject(x.get()));
    require(bool(m));
    const Py_buffer *view = PyMemoryView_GET_BUFFER(m.get());
    // By the buffer protocol, a null format means unsigned bytes.
    std::string format = view->format ? view->format : "B";
    std::string what = fuzz::repr(t.get()) + " (format '" + format + "')";
    Py_ssize_t tsize = sizeof_of(t.get());
    if (view->len != tsize)
        fuzz::finding("%s: the view has %zd bytes, sizeof says %zd", what.c_str(), view->len,
                      tsize);
    check_view(m.get(), what);
    // Reads the object's bytes through a second export, apart from m, so the two copies check each
    // other.
    Ref whole = Ref::steal(PyObject_Bytes(x.get()));
    Ref copy = Ref::steal(PyObject_CallMethodNoArgs(m.get(), str_tobytes.get()));
    require(whole && copy);
    int same = PyObject_RichCompareBool(whole.get(), copy.get(), Py_EQ);
    require(same >= 0);
    if (!same)
        fuzz::finding("%s: bytes() and the view differ", what.c_str());
    // A bit field's format gives its whole type, so the sizes in the format would not add up to
    // the structure's.
    if (bits)
        return;
    std::optional<std::string> flat = flat_format(format);
    if (!flat)
        return;
    Ref flat_obj = Ref::steal(PyUnicode_FromStringAndSize(flat->data(), Py_ssize_t(flat->size())));
    require(bool(flat_obj));
    std::optional<Py_ssize_t> fsize = calcsize(*flat, flat_obj.get());
    // Compared with the item size, not the length, because an array's dimensions are in the view's
    // shape and not in its format. A flat format that struct refuses is passed over.
    if (fsize && *fsize != view->itemsize)
        fuzz::finding("%s: item size %zd, struct.calcsize('%s') = %zd", what.c_str(),
                      view->itemsize, flat->c_str(), *fsize);
}

// Set once by setup() and read for each input, so a process runs one harness only.
bool viewprobe_mode;

} // namespace

namespace fuzz {

void setup(const char *arg) noexcept {
    // The struct objects come first: calcsize() below and viewprobe_setup() both use them.
    Ref st = Ref::steal(PyImport_ImportModule("struct"));
    require(bool(st));
    struct_calcsize = attr(st.get(), "calcsize");
    struct_unpack = attr(st.get(), "unpack");
    struct_error = attr(st.get(), "error");
    str_tobytes = interned("tobytes");
    str_tolist = interned("tolist");
    str_itemsize = interned("itemsize");
    str_shape = interned("shape");
    str_format = interned("format");
    Ref l = Ref::steal(PyUnicode_FromString("@l"));
    require(bool(l));
    // "@" asks struct for native sizes, so this is 8 where a C long has 8 bytes and false where it
    // has 4.
    long8 = calcsize("@l", l.get()) == 8;
    // Any other argument selects nativelink.
    viewprobe_mode = strcmp(arg, "viewprobe") == 0;
    if (viewprobe_mode)
        viewprobe_setup();
    else
        nativelink_setup();
}

// Each case clears the refusals it expects and aborts on the rest, so one input leaves no
// exception set for the next. Only the format caches carry over.
void check(const uint8_t *data, size_t size) noexcept {
    if (viewprobe_mode)
        viewprobe_case(data, size);
    else
        nativelink_case(data, size);
}

} // namespace fuzz
