// _hostprobe: the interpreter's format-string argument parsers driven one format unit at a time.
// The formats are the API under test; each wrapper only turns the C value back into an object.
#include "_hostprobe.h"

// ---- one unit each ------------------------------------------------------------------------

// An integer unit: parses into `T` and converts back with `Back`.
template <typename T, auto Back, typename Wide>
PyObject *hp_one_int(PyObject *args, const char *fmt) noexcept {
    // The parser writes through an untyped variadic pointer, so T must be exactly the C type the
    // unit stores; a wider or narrower one would be misfilled without a diagnostic. Wide is the
    // parameter type of Back, so the widening keeps the sign or lack of it.
    T value{};
    if (!PyArg_ParseTuple(args, fmt, &value))
        return nullptr;
    return Back(static_cast<Wide>(value));
}

static PyObject *hp_getargs_b(PyObject *, PyObject *args) noexcept {
    // This unit checks its range: 255 comes back as 255, while 256 and -1 raise OverflowError.
    return hp_one_int<unsigned char, PyLong_FromUnsignedLong, unsigned long>(args, "b");
}
static PyObject *hp_getargs_B(PyObject *, PyObject *args) noexcept {
    // Same C type as "b" but without the range check: the low eight bits are kept, so 256 gives 0
    // and -1 gives 255.
    return hp_one_int<unsigned char, PyLong_FromUnsignedLong, unsigned long>(args, "B");
}
static PyObject *hp_getargs_h(PyObject *, PyObject *args) noexcept {
    // Range-checked and signed: with a 16-bit short, 32767 passes and 32768 raises OverflowError.
    return hp_one_int<short, PyLong_FromLong, long>(args, "h");
}
static PyObject *hp_getargs_H(PyObject *, PyObject *args) noexcept {
    // Not range-checked: with a 16-bit short, 65537 comes back as 1.
    return hp_one_int<unsigned short, PyLong_FromUnsignedLong, unsigned long>(args, "H");
}
static PyObject *hp_getargs_I(PyObject *, PyObject *args) noexcept {
    // Not range-checked: with a 32-bit int, -1 comes back as 4294967295.
    return hp_one_int<unsigned int, PyLong_FromUnsignedLong, unsigned long>(args, "I");
}
static PyObject *hp_getargs_k(PyObject *, PyObject *args) noexcept {
    return hp_one_int<unsigned long, PyLong_FromUnsignedLong, unsigned long>(args, "k");
}
static PyObject *hp_getargs_i(PyObject *, PyObject *args) noexcept {
    return hp_one_int<int, PyLong_FromLong, long>(args, "i");
}
static PyObject *hp_getargs_l(PyObject *, PyObject *args) noexcept {
    return hp_one_int<long, PyLong_FromLong, long>(args, "l");
}
static PyObject *hp_getargs_n(PyObject *, PyObject *args) noexcept {
    return hp_one_int<Py_ssize_t, PyLong_FromSsize_t, Py_ssize_t>(args, "n");
}
static PyObject *hp_getargs_p(PyObject *, PyObject *args) noexcept {
    // The unit stores the truth value of the argument as an int, so an empty list gives 0 and a
    // non-empty one gives 1.
    return hp_one_int<int, PyLong_FromLong, long>(args, "p");
}
static PyObject *hp_getargs_L(PyObject *, PyObject *args) noexcept {
    return hp_one_int<long long, PyLong_FromLongLong, long long>(args, "L");
}
static PyObject *hp_getargs_K(PyObject *, PyObject *args) noexcept {
    // Masks instead of raising: with 64 bits, -1 comes back as 18446744073709551615. The "L" unit
    // above raises OverflowError for values outside its range.
    return hp_one_int<unsigned long long, PyLong_FromUnsignedLongLong, unsigned long long>(args,
                                                                                           "K");
}
static PyObject *hp_getargs_C(PyObject *, PyObject *args) noexcept {
    // Takes a str of one character and stores its code point in an int, not a char: "A" gives 65.
    return hp_one_int<int, PyLong_FromLong, long>(args, "C");
}
static PyObject *hp_getargs_c(PyObject *, PyObject *args) noexcept {
    char c = 0;
    if (!PyArg_ParseTuple(args, "c", &c))
        return nullptr;
    // char may be signed; without the cast to unsigned char the byte 0xff could come back as -1
    // instead of 255.
    return PyLong_FromLong(static_cast<unsigned char>(c));
}

static PyObject *hp_getargs_f(PyObject *, PyObject *args) noexcept {
    float f = 0;
    if (!PyArg_ParseTuple(args, "f", &f))
        return nullptr;
    // The value has been narrowed to single precision and widened again, so 0.5 returns unchanged
    // while 0.1 comes back slightly different.
    return PyFloat_FromDouble(static_cast<double>(f));
}
static PyObject *hp_getargs_d(PyObject *, PyObject *args) noexcept {
    double d = 0;
    if (!PyArg_ParseTuple(args, "d", &d))
        return nullptr;
    return PyFloat_FromDouble(d);
}
static PyObject *hp_getargs_D(PyObject *, PyObject *args) noexcept {
    Py_complex c{};
    if (!PyArg_ParseTuple(args, "D", &c))
        return nullptr;
    return PyComplex_FromCComplex(c);
}

// An object unit ("S", "U", "Y"): the argument itself.
static PyObject *hp_one_object(PyObject *args, const char *fmt) noexcept {
    PyObject *obj = nullptr;
    if (!PyArg_ParseTuple(args, fmt, &obj))
        return nullptr;
    // The parser hands out a borrowed reference after checking the type the unit asks for; the
    // caller needs one of its own.
    return Py_NewRef(obj);
}
static PyObject *hp_getargs_S(PyObject *, PyObject *args) noexcept {
    return hp_one_object(args, "S");
}
static PyObject *hp_getargs_U(PyObject *, PyObject *args) noexcept {
    return hp_one_object(args, "U");
}
static PyObject *hp_getargs_Y(PyObject *, PyObject *args) noexcept {
    return hp_one_object(args, "Y");
}

bool StableExport::hold(PyObject *arg) noexcept {
    // True means that parsing may go on, not that the argument is a buffer. Skipped here are
    // bytes, objects without a buffer interface such as str, and exporters with a release hook,
    // which the parser refuses for pointer units.
    PyBufferProcs *procs = Py_TYPE(arg)->tp_as_buffer;
    if (PyBytes_Check(arg) || !procs || !procs->bf_getbuffer || procs->bf_releasebuffer)
        return true;
    // Held in the member, not a local, so this export outlives the call and is still open when the
    // second one is taken and when the parser makes its own.
    if (held_.acquire(arg, PyBUF_SIMPLE) < 0) {
        PyErr_Clear(); // the parser reports the refusal in its own words
        return true;
    }
    ext::BufferView again(arg, PyBUF_SIMPLE);
    if (!again) {
        PyErr_Clear();
        return true;
    }
    // Two exports open at once must show the same address and size. An exporter that builds a new
    // block for each request fails here, since the parser's pointer could then refer to memory
    // that is already gone. This is the only false result, and BufferError is set with it.
    if (again.data() != held_.data() || again.size() != held_.size()) {
        PyErr_SetString(PyExc_BufferError, "the exporter does not keep its memory between exports");
        return false;
    }
    return true;
}

// The one argument of a single-unit wrapper, or nullptr when the count is wrong (the parser
// then reports it).
static PyObject *hp_single_arg(PyObject *args) noexcept {
    // The item is borrowed from args, which outlives the wrapper's use of it.
    return PyTuple_GET_SIZE(args) == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
}

// A pointer unit: NUL-terminated ("s", "y", "z") or with its length ("s#", "y#", "z#"); None
// for NULL.
static PyObject *hp_one_pointer(PyObject *args, const char *fmt, bool sized) noexcept {
    // Declared first so that it lasts until the bytes have been copied out at the end; the copy
    // reads through the pointer the parser stored.
    StableExport stable;
    PyObject *arg = hp_single_arg(args);
    if (arg && !stable.hold(arg))
        return nullptr;
    const char *s = nullptr;
    Py_ssize_t size = 0;
    // sized must agree with the "#" in fmt, because a sized unit writes its length through a
    // second pointer.
    if (!(sized ? PyArg_ParseTuple(args, fmt, &s, &size) : PyArg_ParseTuple(args, fmt, &s)))
        return nullptr;
    if (!s)
        Py_RETURN_NONE;
    // With a length, embedded NULs survive: b"a\0b" under "y#" gives all three bytes. Without one
    // the parser has already refused such a value, so the copy up to the first NUL is complete.
    return sized ? PyBytes_FromStringAndSize(s, size) : PyBytes_FromString(s);
}
static PyObject *hp_getargs_s(PyObject *, PyObject *args) noexcept {
    return hp_one_pointer(args, "s", false);
}
static PyObject *hp_getargs_y(PyObject *, PyObject *args) noexcept {
    return hp_one_pointer(args, "y", false);
}
static PyObject *hp_getargs_z(PyObject *, PyObject *args) noexcept {
    return hp_one_pointer(args, "z", false);
}
static PyObject *hp_getargs_s_hash(PyObject *, PyObject *args) noexcept {
    return hp_one_pointer(args, "s#", true);
}
static PyObject *hp_getargs_y_hash(PyObject *, PyObject *args) noexcept {
    return hp_one_pointer(args, "y#", true);
}
static PyObject *hp_getargs_z_hash(PyObject *, PyObject *args) noexcept {
    return hp_one_pointer(args, "z#", true);
}

// A buffer unit ("s*", "y*", "z*"): its bytes, None for a NULL data pointer.  The parser fills
// the view only on success; it is released on both results.
static PyObject *hp_one_buffer(PyObject *args, const char *fmt) noexcept {
    // Can stay uninitialised, since it is read only after a successful parse.
    Py_buffer view;
    if (!PyArg_ParseTuple(args, fmt, &view))
        return nullptr;
    // The bytes are copied while the view is still held; the result does not depend on the
    // exporter after the release.
    PyObject *result =
        view.buf ? PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len)
                 : Py_NewRef(Py_None);
    PyBuffer_Release(&view);
    return result;
}
static PyObject *hp_getargs_s_star(PyObject *, PyObject *args) noexcept {
    return hp_one_buffer(args, "s*");
}
static PyObject *hp_getargs_y_star(PyObject *, PyObject *args) noexcept {
    return hp_one_buffer(args, "y*");
}
static PyObject *hp_getargs_z_star(PyObject *, PyObject *args) noexcept {
    return hp_one_buffer(args, "z*");
}

// Marks the ends of a writable buffer of two bytes or more, then copies it out.
static PyObject *hp_mark_buffer(Py_buffer *view) noexcept {
    // The marks go into the exporter's own memory, so the caller sees them in its object as well
    // as in the result: bytearray(b"abcd") becomes b"[bc]". With fewer than two bytes the ends
    // would coincide or not exist, and the buffer is left unchanged.
    if (view->len >= 2) {
        char *p = static_cast<char *>(view->buf);
        p[0] = '[';
        p[view->len - 1] = ']';
    }
    return PyBytes_FromStringAndSize(static_cast<const char *>(view->buf), view->len);
}

static PyObject *hp_getargs_w_star(PyObject *, PyObject *args) noexcept {
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "w*:getargs_w_star", &view))
        return nullptr;
    // The copy has to be made before the release, after which view.buf must not be read.
    PyObject *result = hp_mark_buffer(&view);
    PyBuffer_Release(&view);
    return result;
}

static PyObject *hp_getargs_w_star_opt(PyObject *, PyObject *args) noexcept {
    Py_buffer first, second;
    // The parser does not touch the output of an omitted optional argument. This null is what
    // later tells that second was never filled and must not be released.
    second.obj = nullptr;
    int number = 1;
    if (!PyArg_ParseTuple(args, "w*|w*i:getargs_w_star", &first, &second, &number))
        return nullptr;
    PyObject *result = hp_mark_buffer(&first);
    PyBuffer_Release(&first);
    if (second.obj)
        PyBuffer_Release(&second);
    return result;
}

// ---- several units, keywords ----------------------------------------------------------------

static PyObject *hp_get_args(PyObject *, PyObject *args) noexcept {
    // Gives back the very tuple the call received, not a copy, so a test can inspect how arguments
    // arrive.
    return Py_NewRef(args ? args : Py_None);
}

static PyObject *hp_get_kwargs(PyObject *, PyObject *, PyObject *kwargs) noexcept {
    // The interpreter passes null when the call has no keywords; that shows up as None.
    return Py_NewRef(kwargs ? kwargs : Py_None);
}

static PyObject *hp_getargs_tuple(PyObject *, PyObject *args) noexcept {
    int a = 0, b = 0, c = 0;
    // The parentheses demand a nested sequence of two items: the arguments 1, (2, 3) give (1, 2,
    // 3).
    if (!PyArg_ParseTuple(args, "i(ii)", &a, &b, &c))
        return nullptr;
    return Py_BuildValue("iii", a, b, c);
}

static PyObject *hp_getargs_keywords(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"arg1", "arg2", "arg3", "arg4", "arg5", nullptr};
    // The five names cover ten integers, since a parenthesised group counts as one argument: arg1
    // fills v[0] and v[1], arg2 v[2], arg3 v[3] to v[5], arg4 v[6] to v[8], arg5 v[9]. -1 marks
    // what was not passed, so (1, 2), 3 gives 1, 2, 3 and seven times -1.
    int v[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "(ii)i|(i(ii))(iii)i",
                                     const_cast<char **>(keywords), &v[0], &v[1], &v[2], &v[3],
                                     &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]))
        return nullptr;
    return Py_BuildValue("iiiiiiiiii", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
}

static PyObject *hp_getargs_keyword_only(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"required", "optional", "keyword_only", nullptr};
    int required = -1, optional = -1, keyword_only = -1;
    // Units after "$" can be given by name only. A call with 1 and keyword_only=3 gives (1, -1,
    // 3); three positional arguments are refused.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|i$i", const_cast<char **>(keywords),
                                     &required, &optional, &keyword_only))
        return nullptr;
    return Py_BuildValue("iii", required, optional, keyword_only);
}

static PyObject *hp_getargs_positional_only_and_keywords(PyObject *, PyObject *args,
                                                         PyObject *kwargs) noexcept {
    static const char *keywords[] = {"", "", "keyword", nullptr};
    int required = -1, optional = -1, keyword = -1;
    // A call with 1 and keyword=3 gives (1, -1, 3): the second unit is skipped and keeps its -1.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|ii", const_cast<char **>(keywords), &required,
                                     &optional, &keyword))
        return nullptr;
    return Py_BuildValue("iii", required, optional, keyword);
}

static PyObject *hp_getargs_empty(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {nullptr};
    // Calls without keywords go through the plain tuple parser, calls with some through the
    // keyword parser. The format has no units, so an argument of either kind is an error and only
    // an empty call returns 1.
    int ok = kwargs && PyDict_GET_SIZE(kwargs) > 0
                 ? PyArg_ParseTupleAndKeywords(args, kwargs, "|:getargs_empty",
                                               const_cast<char **>(keywords))
                 : PyArg_ParseTuple(args, "|:getargs_empty");
    if (!ok)
        return nullptr;
    return PyLong_FromLong(1);
}

// ---- encoded strings ------------------------------------------------------------------------

// "es"/"et": the parser allocates the encoded copy; freed here.
static PyObject *hp_encoded(PyObject *args, const char *unit) noexcept {
    PyObject *arg = nullptr;
    const char *encoding = nullptr;
    if (!PyArg_ParseTuple(args, "O|s", &arg, &encoding))
        return nullptr;
    char *str = nullptr;
    // The encoding goes in as a value and the string comes out through a pointer, in that order. A
    // null encoding, left when the second argument is omitted, selects UTF-8.
    if (!PyArg_Parse(arg, unit, encoding, &str))
        return nullptr;
    // The result is a copy, so the parser's block can be freed at once, even if creating the
    // result failed. PyMem_Free matches the allocator the parser uses.
    PyObject *result = PyBytes_FromString(str);
    PyMem_Free(str);
    return result;
}
static PyObject *hp_getargs_es(PyObject *, PyObject *args) noexcept {
    return hp_encoded(args, "es");
}
static PyObject *hp_getargs_et(PyObject *, PyObject *args) noexcept {
    return hp_encoded(args, "et");
}

// "es#"/"et#": into the caller's bytearray when one is given (the parser fails when the value
// and its NUL do not fit), else into a copy the parser allocates and this function frees.
static PyObject *hp_encoded_sized(PyObject *args, const char *unit) noexcept {
    PyObject *arg = nullptr, *buffer = nullptr;
    const char *encoding = nullptr;
    if (!PyArg_ParseTuple(args, "O|sY", &arg, &encoding, &buffer))
        return nullptr;
    char *str = nullptr;
    Py_ssize_t size = 0;
    // A non-null str tells the parser to write there, with size as the capacity on entry. A null
    // one asks it to allocate.
    if (buffer) {
        str = PyByteArray_AS_STRING(buffer);
        size = PyByteArray_GET_SIZE(buffer);
    }
    if (!PyArg_Parse(arg, unit, encoding, &str, &size))
        return nullptr;
    // size now holds the encoded length without the NUL. With a bytearray of four bytes, "abc"
    // fits with its NUL and gives size 3, while "abcd" would need five and fails.
    PyObject *result = PyBytes_FromStringAndSize(str, size);
    // Memory of a given bytearray belongs to that object and must not be freed here.
    if (!buffer)
        PyMem_Free(str);
    return result;
}
static PyObject *hp_getargs_es_hash(PyObject *, PyObject *args) noexcept {
    return hp_encoded_sized(args, "es#");
}
static PyObject *hp_getargs_et_hash(PyObject *, PyObject *args) noexcept {
    return hp_encoded_sized(args, "et#");
}

static PyObject *hp_zq_99240_clear_args(PyObject *, PyObject *args) noexcept {
    char *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTuple(args, "eses", "idna", &a, "idna", &b)) {
        // When the second string fails after the first was encoded, the parser must free the first
        // copy and reset its pointer. A pointer still set means it did not, and the parser's error
        // is replaced by AssertionError; otherwise that error is passed on.
        if (a || b) {
            PyErr_Clear();
            PyErr_SetString(PyExc_AssertionError, "Arguments are not cleared.");
        }
        return nullptr;
    }
    PyMem_Free(a);
    PyMem_Free(b);
    Py_RETURN_NONE;
}

// ---- any format -----------------------------------------------------------------------------

enum { HP_MAX_UNITS = 8 };

// The units whose output fits one of the generic parser's slots: one pointer or scalar each.
static bool hp_single_output_unit(char c) noexcept {
    // strchr also finds the terminating NUL of the list, so that character has to be excluded
    // first.
    return c != '\0' && std::strchr("OSUYbBhHiIlkLKnfdDcCpszy", c) != nullptr;
}

// Counts the units of `fmt` up to its ':' or ';' name part; -1 with ValueError set for a unit
// that needs more than one slot (or a converter, a type, a buffer view) or for too many units.
static int hp_count_units(const char *fmt) noexcept {
    int units = 0;
    for (const char *p = fmt; *p && *p != ':' && *p != ';'; ++p) {
        char c = *p;
        // Grouping, optional and keyword-only marks consume no output slot. "O|(ii)" therefore
        // counts three units.
        if (c == '(' || c == ')' || c == '|' || c == '$')
            continue;
        // A suffix is looked at as a character of its own, so "s#", "y*", "O!" and "O&" are all
        // rejected at their second character, before the parser could ask for more pointers than
        // planned.
        if (!hp_single_output_unit(c)) {
            PyErr_Format(PyExc_ValueError, "parse_tuple_and_keywords: unsupported format unit '%c'",
                         c);
            return -1;
        }
        // Eight units pass and the ninth fails, matching the eight slots the caller hands over.
        if (++units > HP_MAX_UNITS) {
            PyErr_SetString(PyExc_ValueError, "parse_tuple_and_keywords: too many format units");
            return -1;
        }
    }
    return units;
}

static PyObject *hp_parse_tuple_and_keywords(PyObject *, PyObject *args) noexcept {
    PyObject *sub_args = nullptr, *sub_kwargs = nullptr, *sub_keywords = nullptr;
    const char *sub_format = nullptr;
    if (!PyArg_ParseTuple(args, "OOsO:parse_tuple_and_keywords", &sub_args, &sub_kwargs,
                          &sub_format, &sub_keywords))
        return nullptr;
    if (!PyList_CheckExact(sub_keywords) && !PyTuple_CheckExact(sub_keywords)) {
        PyErr_SetString(PyExc_ValueError,
                        "parse_tuple_and_keywords: sub_keywords must be either list or tuple");
        return nullptr;
    }
    // The sequence holds its items: the names borrowed below live as long as this reference.
    ext::Ref names = ext::Ref::steal(PySequence_Tuple(sub_keywords));
    if (!names)
        return nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(names.get());
    if (count > HP_MAX_UNITS) {
        PyErr_SetString(PyExc_ValueError,
                        "parse_tuple_and_keywords: too many keywords in sub_keywords");
        return nullptr;
    }
    // One element more than the limit, all zeroed, so the list ends in a null for each permitted
    // count, eight included.
    const char *keywords[HP_MAX_UNITS + 1] = {};
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = PyTuple_GET_ITEM(names.get(), i);
        if (PyUnicode_Check(name)) {
            // The UTF-8 text is cached in the str object and borrowed here, which is why names
            // must outlive the parse. Failure, for example on a lone surrogate, leaves an
            // exception set.
            keywords[i] = PyUnicode_AsUTF8(name);
            if (!keywords[i])
                return nullptr;
        } else if (PyBytes_Check(name)) {
            keywords[i] = PyBytes_AS_STRING(name);
        } else {
            PyErr_SetString(PyExc_ValueError,
                            "parse_tuple_and_keywords: keywords must be str or bytes");
            return nullptr;
        }
    }
    // Must come before the parse: the parser trusts the format to match its pointers, and an
    // unchecked one could make it read arguments that were never passed.
    int units = hp_count_units(sub_format);
    if (units < 0)
        return nullptr;
    // Each row is aligned for doubles and pointers and is large enough for each unit accepted
    // above. Zeroing matters too: an omitted optional object then reads back as null.
    alignas(double) alignas(void *) char buffers[HP_MAX_UNITS][32] = {};
    // All eight rows are passed whatever the format; the parser uses one per unit and ignores the
    // rest.
    if (!PyArg_ParseTupleAndKeywords(
            sub_args, sub_kwargs, sub_format, const_cast<char **>(keywords), buffers[0], buffers[1],
            buffers[2], buffers[3], buffers[4], buffers[5], buffers[6], buffers[7]))
        return nullptr;
    // Only object units come back as a tuple; any other unit makes the result None.
    for (const char *p = sub_format; *p && *p != ':' && *p != ';'; ++p)
        if (hp_single_output_unit(*p) && !std::strchr("OSUY", *p))
            Py_RETURN_NONE;
    ext::Ref result = ext::Ref::steal(PyTuple_New(units));
    if (!result)
        return nullptr;
    for (int i = 0; i < units; i++) {
        PyObject *item;
        // Copies the pointer out of the raw bytes instead of reading the char array through
        // another type. Unit i wrote row i, so "O|O" with the single argument 1 gives (1, None).
        std::memcpy(&item, buffers[i], sizeof item);
        PyTuple_SET_ITEM(result.get(), i, Py_NewRef(item ? item : Py_None));
    }
    return result.release();
}

// "w" without "*" is not a unit: every format holding one must fail with SystemError.
static PyObject *hp_test_w_code_invalid(PyObject *, PyObject *) noexcept {
    static const char *keywords[] = {"a", "b", "c", "d", nullptr};
    static const char *const three[] = {"O|w#$O", "O|w$O", "O|w#O", "O|wO"};
    static const char *const four[] = {"O|w#O$O", "O|wO$O", "O|Ow#O", "O|OwO", "O|Ow#$O", "O|Ow$O"};
    ext::Ref args = ext::Ref::steal(Py_BuildValue("(O)", Py_None));
    ext::Ref kwargs = ext::Ref::steal(PyDict_New());
    // The second argument is left out while a later one is given by name, so the parser has to
    // step over the "w" unit without a value for it.
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "c", Py_None) < 0)
        return nullptr;
    // Each format is expected to fail before it writes an output.
    auto fails = [&](const char *fmt, bool four_outputs) noexcept {
        // The number of pointers passed must follow the number of arguments in the format, hence
        // the separate lists for three and four.
        void *out[4] = {};
        int ok = four_outputs ? PyArg_ParseTupleAndKeywords(args.get(), kwargs.get(), fmt,
                                                            const_cast<char **>(keywords), &out[0],
                                                            &out[1], &out[2], &out[3])
                              : PyArg_ParseTupleAndKeywords(args.get(), kwargs.get(), fmt,
                                                            const_cast<char **>(keywords), &out[0],
                                                            &out[1], &out[2]);
        if (ok) {
            PyErr_Format(PyExc_AssertionError, "test_w_code_invalid_suffix: %s", fmt);
            return false;
        }
        // Another kind of exception stays set and becomes the result of the test.
        if (!PyErr_ExceptionMatches(PyExc_SystemError))
            return false;
        // The next format must start without a pending exception.
        PyErr_Clear();
        return true;
    };
    for (const char *fmt : three)
        if (!fails(fmt, false))
            return nullptr;
    // The formats of the second list have a fourth argument, so the name given moves from "c" to
    // "d".
    if (PyDict_DelItemString(kwargs.get(), "c") < 0 ||
        PyDict_SetItemString(kwargs.get(), "d", Py_None) < 0)
        return nullptr;
    for (const char *fmt : four)
        if (!fails(fmt, true))
            return nullptr;
    Py_RETURN_NONE;
}

// One name yields both the Python name and the function: get_args gives "get_args" and
// hp_get_args, so renaming a handler also renames what Python sees.
#define HP_VARARGS(name)                                                                           \
    { #name, hp_##name, METH_VARARGS, nullptr }
// Keyword handlers take a third parameter, so hp_cfunc adapts their type to the table's field;
// METH_KEYWORDS tells the interpreter to pass it.
#define HP_KEYWORDS(name)                                                                          \
    { #name, hp_cfunc(hp_##name), METH_VARARGS | METH_KEYWORDS, nullptr }

static PyMethodDef getargs_functions[] = {
    HP_VARARGS(get_args),
    HP_KEYWORDS(get_kwargs),
    HP_VARARGS(getargs_B),
    HP_VARARGS(getargs_C),
    HP_VARARGS(getargs_D),
    HP_VARARGS(getargs_H),
    HP_VARARGS(getargs_I),
    HP_VARARGS(getargs_K),
    HP_VARARGS(getargs_L),
    HP_VARARGS(getargs_S),
    HP_VARARGS(getargs_U),
    HP_VARARGS(getargs_Y),
    HP_VARARGS(getargs_b),
    HP_VARARGS(getargs_c),
    HP_VARARGS(getargs_d),
    HP_VARARGS(getargs_es),
    HP_VARARGS(getargs_es_hash),
    HP_VARARGS(getargs_et),
    HP_VARARGS(getargs_et_hash),
    HP_VARARGS(getargs_f),
    HP_VARARGS(getargs_h),
    HP_VARARGS(getargs_i),
    HP_VARARGS(getargs_k),
    HP_KEYWORDS(getargs_keyword_only),
    HP_KEYWORDS(getargs_keywords),
    HP_VARARGS(getargs_l),
    HP_VARARGS(getargs_n),
    HP_VARARGS(getargs_p),
    HP_KEYWORDS(getargs_positional_only_and_keywords),
    HP_VARARGS(getargs_s),
    HP_VARARGS(getargs_s_hash),
    HP_VARARGS(getargs_s_star),
    HP_VARARGS(getargs_tuple),
    HP_VARARGS(getargs_w_star),
    HP_VARARGS(getargs_w_star_opt),
    HP_KEYWORDS(getargs_empty),
    HP_VARARGS(getargs_y),
    HP_VARARGS(getargs_y_hash),
    HP_VARARGS(getargs_y_star),
    HP_VARARGS(getargs_z),
    HP_VARARGS(getargs_z_hash),
    HP_VARARGS(getargs_z_star),
    HP_VARARGS(parse_tuple_and_keywords),
    HP_VARARGS(zq_99240_clear_args),
    {"test_w_code_invalid", hp_test_w_code_invalid, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A failure leaves an exception set and returns -1, which the caller has to pass on.
int hp_init_getargs(PyObject *m) noexcept { return PyModule_AddFunctions(m, getargs_functions); }
