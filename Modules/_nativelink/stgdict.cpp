// Structure and union layout: member placement, formats, libffi element lists (with the
// register classification of small records), anonymous members, and storage-info copies.
#include "_nativelink.h"

#include <cstdio>

// ---- storage-info copies
// ---------------------------------------------------------------------------

int ffi_stginfo_clone(StgInfo *dst, StgInfo *src) noexcept {
    // Drops the buffers and references that dst owns before the struct assignment overwrites them;
    // done afterwards, the old pointers would be lost and leak.
    PyMem_Free(std::exchange(dst->ffi_type_pointer.elements, nullptr));
    PyMem_Free(std::exchange(dst->format, nullptr));
    PyMem_Free(std::exchange(dst->shape, nullptr));
    ext::clear_refs(dst);
    *dst = *src;
    // After the shallow copy these three pointers still alias src's buffers. They are nulled
    // before any step that can fail, so an early return leaves dst owning nothing of src's and a
    // later release can't free the same buffer twice.
    dst->ffi_type_pointer.elements = nullptr;
    dst->format = nullptr;
    dst->shape = nullptr;
    // The assignment copied the object pointers without counting them, so each non-null one gets a
    // reference of its own here.
    std::apply([](auto *...field) { (Py_XINCREF(field), ...); }, dst->refs()); // now shared
    if (src->format) {
        dst->format = ffi_format_string(nullptr, src->format);
        if (!dst->format)
            return -1;
    }
    // shape has ndim entries and gets its own copy, because each record frees its shape
    // separately.
    if (src->shape) {
        dst->shape = static_cast<Py_ssize_t *>(
            PyMem_Malloc(sizeof(Py_ssize_t) * static_cast<size_t>(src->ndim)));
        if (!dst->shape) {
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(dst->shape, src->shape, sizeof(Py_ssize_t) * static_cast<size_t>(src->ndim));
    }
    if (src->ffi_type_pointer.elements) {
        size_t n = static_cast<size_t>(src->length) + 1;
        auto **elements = static_cast<ffi_type **>(PyMem_Malloc(n * sizeof(ffi_type *)));
        if (!elements) {
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(elements, src->ffi_type_pointer.elements, n * sizeof(ffi_type *));
        dst->ffi_type_pointer.elements = elements;
    }
    return 0;
}

// ---- register classification of small records (x86-64 psABI) ----------------------------------

namespace {

// Merge order for one eightbyte: None gives way to either class, and Integer wins over Sse
// whatever the order in which members are met.
enum class Cls { None, Integer, Sse };

// What a scan learns about a record's first 16 bytes. Offsets passed in count from the start of
// the outermost record, so nested members land in the right eightbyte.
struct Scan {
    Cls eightbyte[2] = {Cls::None, Cls::None};
    bool misaligned = false;
    bool long_double = false;
    // Set by mark(), which the long double case bypasses. It thus tells a record holding nothing
    // but long double from one that mixes it with other scalars.
    bool other = false;

    void mark(Py_ssize_t offset, Py_ssize_t size, Cls cls) noexcept {
        // Visits each eightbyte the scalar touches, up to the second. Offset 4 with size 8 covers
        // bytes 4 to 11, so k runs from 0 to 11 / 8 = 1 and both are marked; a range past byte 15
        // marks nothing there.
        for (Py_ssize_t k = offset / 8; k <= (offset + size - 1) / 8 && k < 2; ++k)
            if (eightbyte[k] != Cls::Integer)
                eightbyte[k] = cls;
        other = true;
    }
};

} // namespace

// libffi passes a record holding an element over 32 bytes in memory; its size is set, so libffi
// never lays it out or writes it.
static ffi_type *memory_elements[] = {&ffi_type_sint64, &ffi_type_sint64, &ffi_type_sint64,
                                      &ffi_type_sint64, &ffi_type_sint64, nullptr};
// Five 8-byte elements give the 40 bytes stated here, which is over the 32-byte limit.
static ffi_type memory_class_type = {40, 8, FFI_TYPE_STRUCT, memory_elements};

// Declared ahead because scan_type and scan_record call each other for nested records.
static int scan_type(nativelink_state *st, PyObject *type, Py_ssize_t offset, Scan &scan,
                     int depth) noexcept;

// Scans the members of a complete record type through its field descriptors.
static int scan_record(nativelink_state *st, PyObject *type, Py_ssize_t offset, Scan &scan,
                       int depth) noexcept {
    // The base is scanned first and at the same offset, since a derived record begins with its
    // base's members.
    auto *tp = reinterpret_cast<PyTypeObject *>(type);
    StgInfo *binfo;
    if (tp->tp_base &&
        ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(tp->tp_base), &binfo) > 0 &&
        scan_record(st, reinterpret_cast<PyObject *>(tp->tp_base), offset, scan, depth + 1) < 0)
        return -1;
    // Reads the type's own dict, not the attribute, so that an inherited _fields_ isn't scanned a
    // second time after the base has been handled above. A type without its own _fields_ adds
    // nothing.
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(tp));
    if (!dict)
        return -1;
    PyObject *fields;
    if (PyDict_GetItemStringRef(dict.get(), "_fields_", &fields) < 0)
        return -1;
    if (!fields)
        return 0;
    ext::Ref held = ext::Ref::steal(fields);
    ext::Ref seq = ext::Ref::steal(PySequence_Tuple(fields));
    if (!seq)
        return -1;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(seq.get()); ++k) {
        PyObject *entry = PyTuple_GET_ITEM(seq.get(), k);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1)
            continue;
        // Positions come from the descriptor found under the member's name. If the attribute now
        // holds something other than a field descriptor, the member is skipped without an error.
        ext::Ref descr = ext::Ref::steal(PyObject_GetAttr(type, PyTuple_GET_ITEM(entry, 0)));
        if (!descr)
            return -1;
        if (!ffi_cfield_check(st, descr.get()))
            continue;
        auto *f = reinterpret_cast<CFieldObject *>(descr.get());
        if (f->bitfield) {
            StgInfo *finfo;
            if (ffi_stginfo_from_type(st, f->proto, &finfo) <= 0)
                continue;
            // A bit-field counts as Integer from the start of its unit to the end of its declared
            // type. With offset 4, a 4-byte type and unit_offset 0, the span is 4 + 4 - 0 = 8
            // bytes.
            Py_ssize_t unit = (f->offset + finfo->size) - f->unit_offset;
            scan.mark(offset + f->unit_offset, unit, Cls::Integer);
        } else if (scan_type(st, f->proto, offset + f->offset, scan, depth + 1) < 0) {
            return -1;
        }
    }
    return 0;
}

// Adds one type, placed at an absolute offset, to the scan: records and arrays are broken down
// recursively until scalars remain, and these are classed by their libffi type code. Returns -1
// only when a nested record scan fails with a Python error.
static int scan_type(nativelink_state *st, PyObject *type, Py_ssize_t offset, Scan &scan,
                     int depth) noexcept {
    // Beyond 64 levels the descent ends without an error, and the scan keeps what it has noted so
    // far.
    if (depth > 64)
        return 0;
    StgInfo *info;
    if (ffi_stginfo_from_type(st, type, &info) <= 0 || info->size == 0)
        return 0;
    // Tests the absolute offset against the type's natural alignment. In a record packed to 1 with
    // a char before a 4-byte int, the int sits at offset 1, and 1 % 4 is not 0. The test for zero
    // alignment avoids a division by zero.
    if (info->align && offset % info->align)
        scan.misaligned = true;
    if (PyObject_TypeCheck(type, st->structtype_type) ||
        PyObject_TypeCheck(type, st->uniontype_type))
        return scan_record(st, type, offset, scan, depth);
    // A non-zero length is required before dividing by it. Items are visited one by one and only
    // while they start within 16 bytes of the array's start, because Scan tracks two eightbytes.
    if (PyObject_TypeCheck(type, st->arraytype_type) && info->proto && info->length) {
        Py_ssize_t item = info->size / info->length;
        for (Py_ssize_t k = 0; k < info->length && k * item < 16; ++k)
            if (scan_type(st, info->proto, offset + k * item, scan, depth + 1) < 0)
                return -1;
        return 0;
    }
    switch (info->ffi_type_pointer.type) {
    case FFI_TYPE_FLOAT:
    case FFI_TYPE_DOUBLE:
        scan.mark(offset, info->size, Cls::Sse);
        break;
    case FFI_TYPE_LONGDOUBLE:
        // Fills only eightbytes that are still None and leaves `other` alone, so an Integer mark
        // from an overlapping union member survives in either order.
        scan.long_double = true;
        for (Py_ssize_t k = offset / 8; k <= (offset + info->size - 1) / 8 && k < 2; ++k)
            if (scan.eightbyte[k] == Cls::None)
                scan.eightbyte[k] = Cls::Sse;
        break;
    default:
        scan.mark(offset, info->size, Cls::Integer);
        break;
    }
    return 0;
}

// ---- layout
// --------------------------------------------------------------------------------------

static char *append_padding(char *prefix, Py_ssize_t padding) noexcept {
    char buf[32];
    if (padding == 1)
        std::snprintf(buf, sizeof buf, "x");
    else
        std::snprintf(buf, sizeof buf, "%zdx", padding);
    char *out = ffi_format_string(prefix, buf);
    PyMem_Free(prefix);
    return out;
}

// Has the same ownership rule as append_padding. A null text also frees prefix and yields null.
static char *append_text(char *prefix, const char *text) noexcept {
    char *out = text ? ffi_format_string(prefix, text) : nullptr;
    PyMem_Free(prefix);
    return out;
}

namespace {

// The layout being computed: nothing reaches the type until it has all succeeded.
struct Scratch {
    // The names stay valid because the tuple made from _fields_ is declared before the Scratch and
    // so outlives it.
    ext::Buffer<PyObject *> names;  // borrowed from the fields tuple
    ext::Buffer<PyObject *> descrs; // owned
    // Number of filled slots in both names and descrs. It goes up only once a descriptor has been
    // stored, so the destructor releases exactly the finished ones after an early return.
    size_t count = 0;
    char *format = nullptr;        // owned (PyMem)
    ffi_type **elements = nullptr; // owned (PyMem)

    // Runs on success too. By then the type holds its own references to the descriptors, and
    // format and elements have been exchanged for null, which PyMem_Free accepts.
    ~Scratch() {
        for (size_t k = 0; k < count; ++k)
            Py_XDECREF(descrs[k]);
        PyMem_Free(format);
        PyMem_Free(elements);
    }
};

} // namespace

// Reads an optional integer attribute. A missing one gives dflt; a value of the wrong type, too
// large for an int or negative gives ValueError with the caller's message. Other exceptions, such
// as one raised by a property or by __index__, pass through unchanged.
static int get_nonnegative(PyObject *type, const char *attr, int dflt, const char *message,
                           int *out) noexcept {
    PyObject *ob;
    if (PyObject_GetOptionalAttrString(type, attr, &ob) < 0)
        return -1;
    if (!ob) {
        *out = dflt;
        return 0;
    }
    ext::Ref held = ext::Ref::steal(ob);
    int v = PyLong_AsInt(ob);
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_ValueError, message);
        }
        return -1;
    }
    if (v < 0) {
        PyErr_SetString(PyExc_ValueError, message);
        return -1;
    }
    *out = v;
    return 0;
}

static int ffi_make_anon_fields(nativelink_state *st, PyObject *type) noexcept;

// Decides by libffi type code. A character type can share a signed code with the plain integers,
// so the signed cases up to 32 bits also compare getters and turn down the "c" and "u" rows.
static bool bitfield_allowed(StgInfo *info) noexcept {
    switch (info->ffi_type_pointer.type) {
    case FFI_TYPE_UINT8:
    case FFI_TYPE_UINT16:
    case FFI_TYPE_UINT32:
    case FFI_TYPE_UINT64:
    case FFI_TYPE_SINT64:
        return true;
    case FFI_TYPE_SINT8:
    case FFI_TYPE_SINT16:
    case FFI_TYPE_SINT32:
        return info->getfunc != ffi_get_fielddesc("c")->getfunc &&
               info->getfunc != ffi_get_fielddesc("u")->getfunc;
    default:
        return false;
    }
}

// Computes the layout of a structure or union from _fields_ and installs it on the type.
// Everything is built in a Scratch first, so an error during the computation leaves the type's own
// size, format and element list as they were. Null fields is a no-op.
int ffi_record_update_stginfo(PyObject *type, PyObject *fields, int isStruct) noexcept {
    if (!fields)
        return 0;
    nativelink_state *st = ffi_type_state(Py_TYPE(type));
    int big_endian = PyObject_HasAttrStringWithError(type, "_swappedbytes_");
    if (big_endian < 0)
        return -1;
    int pack, forced_alignment;
    if (get_nonnegative(type, "_pack_", 0, "_pack_ must be a non-negative integer", &pack) < 0)
        return -1;
    if (get_nonnegative(type, "_align_", 1, "_align_ must be a non-negative integer",
                        &forced_alignment) < 0)
        return -1;
    if (forced_alignment > 65535) { // libffi's alignment field has 16 bits
        PyErr_SetString(PyExc_ValueError, "_align_ too large");
        return -1;
    }
    // Asked first so that a non-sequence gets the specific TypeError. Errors of other kinds raised
    // by the object's own length method are kept.
    Py_ssize_t len = PySequence_Size(fields);
    if (len < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError))
            PyErr_SetString(PyExc_TypeError, "'_fields_' must be a sequence of pairs");
        return -1;
    }
    StgInfo *info;
    if (ffi_stginfo_from_type(st, type, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "nativelink state is not initialized");
        return -1;
    }
    // A layout can be set once. The flag is also set on a type when another record uses it as a
    // member, because that record has built the size and offsets into its own layout.
    if (info->flags & STGFLAG_FINAL) {
        PyErr_SetString(PyExc_AttributeError, "_fields_ is final");
        return -1;
    }
    ext::Ref seq = ext::Ref::steal(PySequence_Tuple(fields));
    if (!seq)
        return -1;
    // The tuple's length replaces the earlier answer, since a user-defined sequence may report one
    // length and yield another. All later indexing relies on this value.
    len = PyTuple_GET_SIZE(seq.get());

    // Collected in a local and written back only at the end; the self-containment test further
    // down depends on info->flags staying untouched by this function's own bookkeeping.
    int flags = info->flags;
    StgInfo *baseinfo = nullptr;
    PyObject *base = reinterpret_cast<PyObject *>(reinterpret_cast<PyTypeObject *>(type)->tp_base);
    if (ffi_stginfo_from_type(st, base, &baseinfo) <= 0)
        baseinfo = nullptr;
    if (baseinfo)
        flags |= baseinfo->flags & (STGFLAG_HAS_UNION | STGFLAG_HAS_BITFIELD);
    if (!isStruct)
        flags |= STGFLAG_HAS_UNION;

    Py_ssize_t size, offset, align, total_align, union_size = 0, ffi_ofs;
    // Members of a derived structure start after the base's full size, trailing padding included,
    // and their libffi elements follow the base's. total_align starts as the largest of _align_,
    // the base's alignment and 1, so it is never zero when it is later used as a divisor.
    if (baseinfo) {
        size = offset = baseinfo->size;
        align = baseinfo->align;
        total_align =
            forced_alignment > (align ? align : 1) ? forced_alignment : (align ? align : 1);
        ffi_ofs = baseinfo->length;
    } else {
        size = offset = align = 0;
        total_align = forced_alignment ? forced_alignment : 1;
        ffi_ofs = 0;
    }
    Scratch scratch;
    // Room for the base's elements, one per member and the null that ends a libffi element list;
    // the zeroed allocation supplies that null.
    size_t nelements = static_cast<size_t>(ffi_ofs + len + 1);
    scratch.elements = static_cast<ffi_type **>(PyMem_Calloc(nelements, sizeof(ffi_type *)));
    if (!scratch.elements || !scratch.names.resize(static_cast<size_t>(len) + 1) ||
        !scratch.descrs.resize(static_cast<size_t>(len) + 1)) {
        PyErr_NoMemory();
        return -1;
    }
    if (baseinfo && baseinfo->ffi_type_pointer.elements)
        std::memcpy(scratch.elements, baseinfo->ffi_type_pointer.elements,
                    sizeof(ffi_type *) * static_cast<size_t>(ffi_ofs));
    // A structure's format opens here and grows with each member until the closing brace. A union
    // keeps plain "B", with no description of its members.
    scratch.format = ffi_format_string(nullptr, isStruct ? "T{" : "B");
    if (!scratch.format)
        return -1;

    // Carry the state of the open bit-field unit from one member to the next through
    // ffi_cfield_from_desc.
    Py_ssize_t field_size = 0, bitofs = 0;
    bool arrays_seen = false;
    for (Py_ssize_t i = 0; i < len; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(seq.get(), i);
        // Anything that isn't a tuple counts as length 0, which leaves name and desc null and is
        // turned down by the check below before either is used.
        Py_ssize_t n = PyTuple_Check(pair) ? PyTuple_GET_SIZE(pair) : 0;
        PyObject *name = n >= 2 ? PyTuple_GET_ITEM(pair, 0) : nullptr;
        PyObject *desc = n >= 2 ? PyTuple_GET_ITEM(pair, 1) : nullptr;
        int bits = 0;
        if (n == 3) {
            // A width that doesn't fit an int, such as 1 << 40, comes back as -1 with an
            // OverflowError. The error is cleared and the -1 kept, so it ends in the same
            // ValueError as any other width out of range.
            bits = PyLong_Check(PyTuple_GET_ITEM(pair, 2)) ? PyLong_AsInt(PyTuple_GET_ITEM(pair, 2))
                                                           : -1;
            if (bits == -1 && PyErr_Occurred())
                PyErr_Clear();
        }
        if (n < 2 || n > 3 || !PyUnicode_Check(name) ||
            (n == 3 && !PyLong_Check(PyTuple_GET_ITEM(pair, 2)))) {
            PyErr_SetString(PyExc_TypeError,
                            "'_fields_' must be a sequence of (name, C type) pairs");
            return -1;
        }
        if (PyObject_TypeCheck(desc, st->arraytype_type))
            arrays_seen = true;
        StgInfo *minfo;
        if (ffi_stginfo_from_type(st, desc, &minfo) <= 0) {
            PyErr_Format(PyExc_TypeError,
                         "second item in _fields_ tuple (index %zd) must be a C type", i);
            return -1;
        }
        // Points into the member type's own storage record, not at a copy, so that record has to
        // stay in place as long as this element list is used.
        scratch.elements[ffi_ofs + i] = &minfo->ffi_type_pointer;
        if (minfo->flags & (STGFLAG_IS_POINTER | STGFLAG_HAS_POINTER))
            flags |= STGFLAG_HAS_POINTER;
        // These flags are handed up through every level of nesting, so a union or bit-field deep
        // inside a member still selects the eightbyte description for small records below.
        flags |= minfo->flags & (STGFLAG_HAS_UNION | STGFLAG_HAS_BITFIELD);
        // Freezes the member type's layout. If the member is the type being defined, this sets the
        // flag on `info` itself, which is how self-containment is detected after the loop.
        minfo->flags |= STGFLAG_FINAL;
        if (n == 3) {
            flags |= STGFLAG_HAS_BITFIELD;
            if (!bitfield_allowed(minfo)) {
                PyErr_Format(PyExc_TypeError, "bit fields not allowed for type %s",
                             reinterpret_cast<PyTypeObject *>(desc)->tp_name);
                return -1;
            }
            // A 4-byte type allows 1 to 32 bits. Two-item entries skip this block and pass bits as
            // 0, meaning an ordinary member.
            if (bits <= 0 || bits > 8 * minfo->size) {
                PyErr_SetString(PyExc_ValueError, "number of bits invalid for bit field");
                return -1;
            }
        }
        // Sizes stay far below the limit: each step adds at most a member and its alignment.
        if (size > PY_SSIZE_T_MAX - minfo->size - minfo->align ||
            offset > PY_SSIZE_T_MAX - minfo->size - minfo->align) {
            PyErr_SetString(PyExc_OverflowError, "structure too large");
            return -1;
        }
        CFieldObject *field;
        if (isStruct) {
            // The end of the previous member, saved because the next call advances size. After a
            // 1-byte member, a 4-byte one at offset 4 leaves a gap of 4 - 1 = 3, written as "3x".
            Py_ssize_t last_size = size;
            field = ffi_cfield_from_desc(st, desc, i, &field_size, bits, &bitofs, &size, &offset,
                                         &align, pack, big_endian);
            if (!field)
                return -1;
            // Handed to scratch at once, so that each later failure in this iteration releases the
            // descriptor.
            scratch.descrs[scratch.count] = reinterpret_cast<PyObject *>(field);
            scratch.names[scratch.count++] = name;
            if (field->offset > last_size)
                scratch.format = append_padding(scratch.format, field->offset - last_size);
            if (!scratch.format)
                return -1;
            const char *fieldfmt = minfo->format ? minfo->format : "B";
            const char *fname = PyUnicode_AsUTF8(name);
            if (!fname)
                return -1;
            // The 3 covers two colons and the terminating null: "<i" and "x" become "<i:x:", which
            // is 1 + 2 + 3 = 6 bytes.
            size_t buflen = std::strlen(fname) + std::strlen(fieldfmt) + 3;
            ext::Buffer<char> buf;
            if (!buf.resize(buflen))
                return -1;
            std::snprintf(buf.data(), buflen, "%s:%s:", fieldfmt, fname);
            // An array member gets its dimensions in front of the item format, for example
            // "(2,3)<i:m:" for shape {2, 3}.
            char *piece = minfo->shape ? ffi_format_string_with_shape(minfo->ndim, minfo->shape,
                                                                      nullptr, buf.data())
                                       : ffi_format_string(nullptr, buf.data());
            if (!piece)
                return -1;
            scratch.format = append_text(scratch.format, piece);
            PyMem_Free(piece);
            if (!scratch.format)
                return -1;
        } else {
            // Each union member starts from nothing: offset 0, no open bit-field and its own
            // alignment. The largest size and alignment are gathered separately in union_size and
            // total_align.
            size = offset = align = 0;
            field_size = bitofs = 0;
            field = ffi_cfield_from_desc(st, desc, i, &field_size, bits, &bitofs, &size, &offset,
                                         &align, pack, big_endian);
            if (!field)
                return -1;
            scratch.descrs[scratch.count] = reinterpret_cast<PyObject *>(field);
            scratch.names[scratch.count++] = name;
            if (size > union_size)
                union_size = size;
        }
        if (align > total_align)
            total_align = align;
    }
    if (!isStruct)
        size = union_size;
    // Checked before rounding up, because size + total_align - 1 could otherwise overflow.
    if (size > PY_SSIZE_T_MAX - total_align) {
        PyErr_SetString(PyExc_OverflowError, "structure too large");
        return -1;
    }
    // Rounds up to a multiple of the alignment, so that items of an array of this type stay
    // aligned. Size 5 with alignment 4 gives (5 + 3) / 4 * 4 = 8, and the 3 extra bytes go into
    // the format as "3x".
    Py_ssize_t aligned_size = (size + total_align - 1) / total_align * total_align;
    if (isStruct) {
        if (aligned_size > size)
            scratch.format = append_padding(scratch.format, aligned_size - size);
        scratch.format = append_text(scratch.format, "}");
        if (!scratch.format)
            return -1;
    }

    // Small records travel in registers, classified by libffi from the element list.
    if (size <= 16) {
        Scan scan;
        // The type's own members are read from scratch because their descriptors aren't on the
        // type yet. The base already has its descriptors, so scan_record can look those up at
        // offset 0.
        for (size_t k = 0; k < scratch.count; ++k) {
            auto *f = reinterpret_cast<CFieldObject *>(scratch.descrs[k]);
            StgInfo *finfo;
            ffi_stginfo_from_type(st, f->proto, &finfo);
            if (f->bitfield)
                scan.mark(f->unit_offset, f->offset + finfo->size - f->unit_offset, Cls::Integer);
            else if (scan_type(st, f->proto, f->offset, scan, 0) < 0)
                return -1;
        }
        if (baseinfo && scan_record(st, base, 0, scan, 1) < 0)
            return -1;
        // A flat list of member types can't express overlapping, bit-packed or misaligned members,
        // so in these cases the list is replaced by one that yields the wanted register classes.
        // Other small records keep their member list.
        if ((flags & (STGFLAG_HAS_UNION | STGFLAG_HAS_BITFIELD)) || scan.misaligned) {
            // One element per eightbyte, from every scalar at its absolute offset.
            auto **elements = static_cast<ffi_type **>(PyMem_Calloc(3, sizeof(ffi_type *)));
            if (!elements) {
                PyErr_NoMemory();
                return -1;
            }
            // Misaligned members, or long double together with any other scalar, send the whole
            // record to memory. A long double alone keeps its own libffi type.
            if (scan.misaligned || (scan.long_double && scan.other)) {
                elements[0] = &memory_class_type;
            } else if (scan.long_double) {
                elements[0] = &ffi_type_longdouble;
            } else {
                Py_ssize_t words = (aligned_size + 7) / 8;
                for (Py_ssize_t k = 0; k < words; ++k) {
                    // The last word of an Sse record may be half full. With aligned_size 12, word
                    // 0 has 12 bytes left and becomes a double, while word 1 has 12 - 8 = 4 and
                    // becomes a float. Words that aren't Sse are described as 64-bit integers.
                    bool tail4 = aligned_size - 8 * k <= 4;
                    elements[k] = scan.eightbyte[k] == Cls::Sse
                                      ? (tail4 ? &ffi_type_float : &ffi_type_double)
                                      : &ffi_type_sint64;
                }
            }
            PyMem_Free(scratch.elements);
            scratch.elements = elements;
        } else if (arrays_seen) {
            // Array members expand to one element per item.
            size_t num_structs = 0, num_ptrs = 0;
            // First of two passes over the members: this one counts what the array members need,
            // so that everything fits in one allocation. An array takes one pointer per item plus
            // a null.
            for (Py_ssize_t i = 0; i < len; ++i) {
                PyObject *desc = PyTuple_GET_ITEM(PyTuple_GET_ITEM(seq.get(), i), 1);
                StgInfo *minfo;
                ffi_stginfo_from_type(st, desc, &minfo);
                if (PyObject_TypeCheck(desc, st->arraytype_type)) {
                    ++num_structs;
                    num_ptrs += static_cast<size_t>(minfo->length) + 1;
                } else {
                    num_ptrs += 1;
                }
            }
            // The block holds the element list, then the arrays' item lists, then one ffi_type per
            // array. For {int a[2]; int b;} with no base and 8-byte pointers that is 3 * 8 = 24
            // bytes, 4 * 8 = 32 bytes and one ffi_type. Since the element list comes first,
            // freeing `elements` later releases all three parts.
            size_t head = nelements * sizeof(ffi_type *);
            size_t total = head + num_ptrs * sizeof(ffi_type *) + num_structs * sizeof(ffi_type);
            auto *block = static_cast<char *>(PyMem_Calloc(1, total));
            if (!block) {
                PyErr_NoMemory();
                return -1;
            }
            auto **element_types = reinterpret_cast<ffi_type **>(block);
            auto **dummy = reinterpret_cast<ffi_type **>(block + head);
            auto *structs =
                reinterpret_cast<ffi_type *>(block + head + num_ptrs * sizeof(ffi_type *));
            std::memcpy(element_types, scratch.elements,
                        sizeof(ffi_type *) * static_cast<size_t>(ffi_ofs));
            for (Py_ssize_t i = 0; i < len; ++i) {
                PyObject *desc = PyTuple_GET_ITEM(PyTuple_GET_ITEM(seq.get(), i), 1);
                StgInfo *minfo, *iteminfo;
                ffi_stginfo_from_type(st, desc, &minfo);
                if (!PyObject_TypeCheck(desc, st->arraytype_type)) {
                    element_types[ffi_ofs + i] = &minfo->ffi_type_pointer;
                    continue;
                }
                if (ffi_stginfo_from_type(st, minfo->proto, &iteminfo) <= 0) {
                    // The block doesn't belong to scratch yet, so it has to be freed by hand on
                    // this path.
                    PyMem_Free(block);
                    PyErr_Format(PyExc_TypeError,
                                 "second item in _fields_ tuple (index %zd) must be a C type", i);
                    return -1;
                }
                // The array is presented to libffi as a structure with `length` equal elements.
                // Its list begins at the current position of dummy, which the loop below then
                // moves past the items and their null, ready for the next array.
                ffi_type *s = structs++;
                s->size = static_cast<size_t>(minfo->length * iteminfo->size);
                s->alignment = static_cast<unsigned short>(iteminfo->align);
                s->type = FFI_TYPE_STRUCT;
                s->elements = dummy;
                for (Py_ssize_t k = 0; k < minfo->length; ++k)
                    *dummy++ = &iteminfo->ffi_type_pointer;
                *dummy++ = nullptr;
                element_types[ffi_ofs + i] = s;
            }
            element_types[ffi_ofs + len] = nullptr;
            PyMem_Free(scratch.elements);
            scratch.elements = element_types;
        }
    }
    // The flag was clear on entry and this function writes its own flags elsewhere, so finding it
    // set now means the type became final meanwhile, as happens when it is listed among its own
    // members.
    if (info->flags & STGFLAG_FINAL) {
        PyErr_SetString(PyExc_AttributeError, "Structure or union cannot contain itself");
        return -1;
    }
    // Success: publish the descriptors, then the layout.
    for (size_t k = 0; k < scratch.count; ++k)
        if (PyObject_SetAttr(type, scratch.names[k], scratch.descrs[k]) < 0)
            return -1;
    // Each exchange moves the new buffer into info, leaves null in scratch and hands back the old
    // buffer to be freed, so every buffer keeps exactly one owner.
    PyMem_Free(std::exchange(info->format, std::exchange(scratch.format, nullptr)));
    PyMem_Free(
        std::exchange(info->ffi_type_pointer.elements, std::exchange(scratch.elements, nullptr)));
    info->ffi_type_pointer.type = FFI_TYPE_STRUCT;
    info->ffi_type_pointer.size = static_cast<size_t>(aligned_size);
    info->ffi_type_pointer.alignment = static_cast<unsigned short>(total_align);
    info->size = aligned_size;
    info->align = total_align;
    // Includes the base's elements, because a type derived from this one uses the value as the
    // index of its own first element.
    info->length = ffi_ofs + len;
    info->flags = flags | STGFLAG_FINAL;
    // Comes last because it looks up the descriptors just set on the type and reads their final
    // offsets.
    return ffi_make_anon_fields(st, type);
}

// ---- anonymous members
// ---------------------------------------------------------------------------

static int ffi_make_fields(nativelink_state *st, PyObject *type, CFieldObject *descr,
                           Py_ssize_t index, Py_ssize_t offset, int depth) noexcept {
    // Copies the members of an anonymous member's type onto the outer type, adding the given index
    // and offset to each. The depth limit turns runaway nesting into a RecursionError instead of
    // exhausting the C stack.
    if (depth > 64) {
        PyErr_SetString(PyExc_RecursionError, "anonymous members nested too deeply");
        return -1;
    }
    ext::Ref fields = ext::Ref::steal(PyObject_GetAttrString(descr->proto, "_fields_"));
    if (!fields)
        return -1;
    ext::Ref seq = ext::Ref::steal(PySequence_Tuple(fields.get()));
    if (!seq) {
        PyErr_SetString(PyExc_TypeError, "_fields_ must be a sequence");
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
        PyObject *pair = PyTuple_GET_ITEM(seq.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) < 2 || PyTuple_GET_SIZE(pair) > 3) {
            PyErr_SetString(PyExc_TypeError,
                            "'_fields_' must be a sequence of (name, C type) pairs");
            return -1;
        }
        PyObject *fname = PyTuple_GET_ITEM(pair, 0);
        ext::Ref inner = ext::Ref::steal(PyObject_GetAttr(descr->proto, fname));
        if (!inner)
            return -1;
        if (!ffi_cfield_check(st, inner.get())) {
            PyErr_SetString(PyExc_TypeError, "unexpected type");
            return -1;
        }
        auto *fdescr = reinterpret_cast<CFieldObject *>(inner.get());
        // A nested anonymous member isn't copied itself; its members are brought up in its place
        // with the offsets summed. Anonymous at 8, nested anonymous at 4 and a member at 2 give 8
        // + 4 + 2 = 14.
        if (fdescr->anonymous) {
            if (ffi_make_fields(st, type, fdescr, index + fdescr->index, offset + fdescr->offset,
                                depth + 1) < 0)
                return -1;
            continue;
        }
        // The allocator leaves the object's own fields unset, so they are filled in before the
        // collector is told about the object.
        auto *nf = PyObject_GC_New(CFieldObject, st->cfield_type);
        if (!nf)
            return -1;
        nf->size = fdescr->size;
        nf->proto = fdescr->proto;
        nf->getfunc = fdescr->getfunc;
        nf->setfunc = fdescr->setfunc;
        nf->bitfield = fdescr->bitfield;
        nf->boolkind = fdescr->boolkind;
        nf->unit_getfunc = fdescr->unit_getfunc;
        nf->unit_setfunc = fdescr->unit_setfunc;
        // The copy holds its own reference to the type, independent of the descriptor it was
        // copied from.
        Py_INCREF(nf->proto);
        // offset and unit_offset move by the same amount, which keeps the distance between a
        // bit-field and the start of its unit.
        nf->offset = offset + fdescr->offset;
        nf->unit_offset = offset + fdescr->unit_offset;
        nf->index = index + fdescr->index;
        nf->anonymous = 0;
        // Tracking waits until proto is valid and counted, as the collector may visit the object
        // from here on.
        PyObject_GC_Track(nf);
        ext::Ref held = ext::Ref::steal(reinterpret_cast<PyObject *>(nf));
        if (PyObject_SetAttr(type, fname, held.get()) < 0)
            return -1;
    }
    return 0;
}

// Brings the members of each entry in _anonymous_ up to the type itself. A type without that
// attribute needs nothing.
static int ffi_make_anon_fields(nativelink_state *st, PyObject *type) noexcept {
    PyObject *anon;
    if (PyObject_GetOptionalAttrString(type, "_anonymous_", &anon) < 0)
        return -1;
    if (!anon)
        return 0;
    ext::Ref held = ext::Ref::steal(anon);
    ext::Ref seq = ext::Ref::steal(PySequence_Tuple(anon));
    if (!seq) {
        PyErr_SetString(PyExc_TypeError, "_anonymous_ must be a sequence");
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
        PyObject *fname = PyTuple_GET_ITEM(seq.get(), i);
        PyObject *found;
        if (PyObject_GetOptionalAttr(type, fname, &found) < 0)
            return -1;
        ext::Ref descr = ext::Ref::steal(found);
        // A missing attribute leaves found null without an exception, so a misspelt name and a
        // name bound to something other than a field both end in this AttributeError.
        if (!found || !ffi_cfield_check(st, found)) {
            PyErr_Format(PyExc_AttributeError,
                         "'%U' is specified in _anonymous_ but not in _fields_", fname);
            return -1;
        }
        auto *f = reinterpret_cast<CFieldObject *>(descr.get());
        // Left on the descriptor for good: when this type is itself an anonymous member of another
        // record, ffi_make_fields reads the flag to know that it must descend here.
        f->anonymous = 1;
        if (ffi_make_fields(st, type, f, f->index, f->offset, 0) < 0)
            return -1;
    }
    return 0;
}

// ---- PEP 3118 formats ------------------------------------------------------------------------

char *ffi_format_string(const char *prefix, const char *suffix) noexcept {
    // A null suffix is taken as the failure of an earlier formatting step. An exception already
    // set is kept, and MemoryError is raised only if there is none.
    if (!suffix) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    size_t plen = prefix ? std::strlen(prefix) : 0, slen = std::strlen(suffix);
    auto *out = static_cast<char *>(PyMem_Malloc(plen + slen + 1));
    if (!out) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (plen)
        std::memcpy(out, prefix, plen);
    // Copies slen + 1 bytes to include the terminating null. The result is a new PyMem buffer that
    // the caller must free; neither input is consumed.
    std::memcpy(out + plen, suffix, slen + 1);
    return out;
}

// Builds a byte-order mark plus the code in a new PyMem buffer: 'i' with big_endian 0 gives "<i".
char *ffi_format_string_for_type(char code, int big_endian) noexcept {
    auto *out = static_cast<char *>(PyMem_Malloc(3));
    if (!out) {
        PyErr_NoMemory();
        return nullptr;
    }
    out[0] = big_endian ? '>' : '<';
    out[1] = code;
    out[2] = 0;
    return out;
}

char *ffi_format_string_with_shape(int ndim, const Py_ssize_t *shape, const char *prefix,
                                   const char *suffix) noexcept {
    size_t plen = prefix ? std::strlen(prefix) : 0;
    ext::Buffer<char> work;
    // 32 bytes per dimension hold the longest 64-bit decimal, 20 characters, with its separator
    // and null. The extra 3 leave room for the opening parenthesis and the final null.
    if (!work.resize(plen + 32 * static_cast<size_t>(ndim > 0 ? ndim : 0) + 3))
        return nullptr;
    size_t at = 0;
    if (plen)
        std::memcpy(work.data(), prefix, plen);
    at = plen;
    if (ndim > 0) {
        work[at++] = '(';
        // snprintf returns the length without the null, so each dimension overwrites the previous
        // null. Shape {2, 3} gives "(2," and then "3)"; with ndim 0 no parentheses are written.
        for (int k = 0; k < ndim; ++k)
            at += static_cast<size_t>(
                std::snprintf(work.data() + at, 32, k + 1 < ndim ? "%zd," : "%zd)", shape[k]));
    }
    work[at] = 0;
    // Joins the text with suffix in a fresh PyMem buffer, since `work` is released on return.
    return ffi_format_string(work.data(), suffix);
}
