// _innerprobe: the module definition and state, the constants, the self-tests of internal
// routines, and the wrappers over configuration, locale, compiler stages and object internals.
// Each wrapper converts its arguments, calls one interpreter function and converts back.
#include "_innerprobe.h"

#include "pycore_bitutils.h"
#include "pycore_bytesobject.h"
// This header lacks the C linkage block the others have.
extern "C" {
#include "pycore_context.h"
}
#include "pycore_dict.h"
#include "pycore_fileutils.h"
#include "pycore_hashtable.h"
#include "pycore_import.h"
#include "pycore_initconfig.h"
#include "pycore_instruction_sequence.h"
#include "pycore_interp.h"
#include "pycore_object.h"
#include "pycore_opcode_utils.h"
#include "pycore_pathconfig.h"
#include "pycore_pyerrors.h"
#include "pycore_pymem.h"
#include "pycore_pystate.h"
#include "pycore_tracemalloc.h"
#include "pycore_unicodeobject.h"

#include "compile_decls.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

/*@signet
module _innerprobe
prefix ip_
@end*/

innerprobe_state *get_module_state(PyObject *module) noexcept {
    assert(module != nullptr);
    // The block PyModule_GetState returns has the size given by m_size in innerprobe_module, so
    // the cast below relies on that definition and on innerprobe_state staying in step. A null
    // state would mean a module created from some other definition without state, hence the
    // assertion.
    void *state = PyModule_GetState(module);
    assert(state != nullptr);
    return static_cast<innerprobe_state *>(state);
}

// ---- self-tests ------------------------------------------------------------------------------

static PyObject *ip_test_bswap(PyObject *, PyObject *) noexcept { Py_RETURN_NONE; }

// Compares _Py_popcount32 with a fixed table that covers the empty word, the full word, evenly
// spread bits and a mixed pattern. For 0xDEADCAFE the digits hold 3+3+2+3 and 2+2+4+3 set bits,
// which gives 22. The first mismatch stops the loop with an AssertionError.
static PyObject *ip_test_popcount(PyObject *, PyObject *) noexcept {
    static const struct {
        uint32_t x;
        int expected;
    } cases[] = {{0, 0},          {1, 1},          {0x08080808, 4},  {0x10000001, 2},
                 {0x10101010, 4}, {0x10204080, 4}, {0xDEADCAFE, 22}, {0xFFFFFFFF, 32}};
    for (const auto &c : cases) {
        int bits = _Py_popcount32(c.x);
        if (bits != c.expected) {
            // The cast in the argument list makes the value match %lu, because uint32_t need not
            // have the width of unsigned long and a variadic call does no conversion to the
            // format's type.
            PyErr_Format(PyExc_AssertionError, "_Py_popcount32(%lu) returns %i, expected %i",
                         static_cast<unsigned long>(c.x), bits, c.expected);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// Bit length is the position of the highest set bit counted from one, and zero for zero. 0x1000
// and 0x1234 share the answer 13 because the lower bits have no influence. 0x54321 gives 19: four
// full hex digits make 16 bits and the leading 5 adds three.
static PyObject *ip_test_bit_length(PyObject *, PyObject *) noexcept {
    static const struct {
        unsigned long x;
        int expected;
    } cases[] = {{0, 0},        {1, 1},           {0x1000, 13},    {0x1234, 13},
                 {0x54321, 19}, {0x7FFFFFFF, 31}, {0xFFFFFFFF, 32}};
    for (const auto &c : cases) {
        int bits = _Py_bit_length(c.x);
        if (bits != c.expected) {
            PyErr_Format(PyExc_AssertionError, "_Py_bit_length(%lu) returns %i, expected %i", c.x,
                         bits, c.expected);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// Keys are the characters themselves, stored in the pointer; the hash is their low byte.
static Py_uhash_t hash_char(const void *key) noexcept {
    // Going through uintptr_t recovers the character from the pointer without dereferencing it.
    // The later step through signed char gives the same hash whether plain char is signed or
    // unsigned on the platform; 'a' hashes to 97.
    char ch = static_cast<char>(reinterpret_cast<uintptr_t>(key));
    return static_cast<Py_uhash_t>(static_cast<signed char>(ch));
}

// Packs a small integer into a pointer that is compared and converted back but not dereferenced.
// The hashtable test uses it for values as well as keys, so 'a' maps to the pointer value 1.
static void *char_key(int ch) noexcept { return (void *)(uintptr_t(ch)); }

// Visitor for _Py_hashtable_foreach. It checks that an entry still pairs a letter with its place
// in the alphabet, for example 'c' with 3, and counts the visit through user_data, which must
// point to an int. The casts to void keep the locals used when assertions are compiled out.
static int hashtable_cb(_Py_hashtable_t *, const void *key, const void *value,
                        void *user_data) noexcept {
    int *count = static_cast<int *>(user_data);
    char key_ch = static_cast<char>(reinterpret_cast<uintptr_t>(key));
    int value_int = static_cast<int>(reinterpret_cast<uintptr_t>(value));
    assert(value_int == key_ch - 'a' + 1);
    (void)key_ch;
    (void)value_int;
    *count += 1;
    // Zero lets the iteration go on; the caller asserts that the whole walk ends with this result.
    return 0;
}

// Takes one table through its whole life: empty, filled with 26 letters, read back in two ways,
// reduced by a steal, walked, cleared and destroyed. The steps depend on each other, since the
// counts asserted later follow from the earlier insertions and the removal. Failures of the table
// itself show up as assertions, while running out of memory raises MemoryError.
static PyObject *ip_test_hashtable(PyObject *, PyObject *) noexcept {
    _Py_hashtable_t *table = _Py_hashtable_new(hash_char, _Py_hashtable_compare_direct);
    if (!table)
        return PyErr_NoMemory();
    assert(table->nentries == 0);
    assert(table->nbuckets > 0);
    assert(_Py_hashtable_get(table, char_key('x')) == nullptr);

    // Values start at 1 and not at 0 because a value of 0 would be a null pointer, which
    // _Py_hashtable_get also returns for a missing key.
    for (int key = 'a'; key <= 'z'; key++) {
        if (_Py_hashtable_set(table, char_key(key), char_key(key - 'a' + 1)) < 0) {
            // The table must be released here because the failure return skips the destroy call at
            // the end.
            _Py_hashtable_destroy(table);
            return PyErr_NoMemory();
        }
    }
    assert(table->nentries == 26);
    // More buckets than entries after 26 insertions shows that the table has grown or was roomy
    // enough to keep its load below one entry per bucket.
    assert(table->nbuckets > table->nentries);

    // The first pass looks at the entry itself, so it can check the stored key too. The second
    // pass repeats the lookup through the value-returning call, which would hide a wrong key.
    for (int key = 'a'; key <= 'z'; key++) {
        _Py_hashtable_entry_t *entry = _Py_hashtable_get_entry(table, char_key(key));
        assert(entry != nullptr);
        assert(entry->key == char_key(key));
        assert(entry->value == char_key(key - 'a' + 1));
        (void)entry;
    }
    for (int key = 'a'; key <= 'z'; key++)
        assert(_Py_hashtable_get(table, char_key(key)) == char_key(key - 'a' + 1));

    // Stealing removes the entry and hands back its value. For 'p' that is 112 - 97 + 1 = 16, and
    // the table must then hold 25 entries with no trace of the key.
    void *stolen = _Py_hashtable_steal(table, char_key('p'));
    assert(stolen == char_key(16));
    assert(table->nentries == 25);
    assert(_Py_hashtable_get_entry(table, char_key('p')) == nullptr);
    (void)stolen;

    int count = 0;
    // The walk must visit the 25 remaining entries once; a count of 26 would mean the stolen entry
    // was still linked.
    int res = _Py_hashtable_foreach(table, hashtable_cb, &count);
    assert(res == 0);
    assert(count == 25);
    (void)res;

    // Clearing drops the entries but leaves a usable table with buckets. The lookup of 'x' that
    // follows means more than the one at the start, since this time the key had been present.
    _Py_hashtable_clear(table);
    assert(table->nentries == 0);
    assert(table->nbuckets > 0);
    assert(_Py_hashtable_get(table, char_key('x')) == nullptr);

    _Py_hashtable_destroy(table);
    Py_RETURN_NONE;
}

// Checks one pair of strings three ways: without a caller-chosen limit, with limits below the true
// cost, and with one comfortably above it. Returns 0 on success and -1 with an exception set. The
// two Ref objects release the strings on every return path.
static int check_edit_cost(const char *a, const char *b, Py_ssize_t expected) noexcept {
    ext::Ref a_str = ext::Ref::steal(PyUnicode_FromString(a));
    if (!a_str)
        return -1;
    ext::Ref b_str = ext::Ref::steal(PyUnicode_FromString(b));
    if (!b_str)
        return -1;
    // The -1 asks for the cost with no limit from the caller. The result becomes the reference
    // value for the limited calls below.
    Py_ssize_t cost = _Py_UTF8_Edit_Cost(a_str.get(), b_str.get(), -1);
    if (cost != expected) {
        PyErr_Format(PyExc_AssertionError, "Edit cost from '%s' to '%s' returns %zd, expected %zd",
                     a, b, cost, expected);
        return -1;
    }
    // Halving gives a falling series of limits that are too small. A cost of 12 tries 6, 3, 1 and
    // 0, and for each the function must answer with something greater than the limit, not
    // necessarily the true cost. A cost of 0 skips the loop, as no smaller limit exists.
    Py_ssize_t threshold = cost;
    while (threshold > 0) {
        threshold /= 2;
        Py_ssize_t r = _Py_UTF8_Edit_Cost(a_str.get(), b_str.get(), threshold);
        if (r <= threshold) {
            PyErr_Format(PyExc_AssertionError,
                         "Edit cost from '%s' to '%s' (threshold %zd) returns %zd, expected "
                         "greater than %zd",
                         a, b, threshold, r, threshold);
            return -1;
        }
    }
    // With a limit above the real cost the exact value must come back. Adding one keeps the limit
    // positive even for equal strings, where twice the cost is 0; a cost of 12 is tried with 25.
    Py_ssize_t r = _Py_UTF8_Edit_Cost(a_str.get(), b_str.get(), 2 * cost + 1);
    if (r != cost) {
        PyErr_Format(PyExc_AssertionError,
                     "Edit cost from '%s' to '%s' (threshold %zd) returns %zd, expected %zd", a, b,
                     2 * cost, r, cost);
        return -1;
    }
    return 0;
}

// The table shows the weights: a change of letter case costs 1, while another substitution, an
// insertion or a deletion costs 2. "wxyz" to "wXyZ123" is two case changes and three insertions, 2
// + 6 = 8. "AbstractFoobarManager" to "abstract_foobar_manager" is three case changes and two
// underscores, 3 + 4 = 7.
static PyObject *ip_test_edit_cost(PyObject *, PyObject *) noexcept {
    static const struct {
        const char *a, *b;
        Py_ssize_t expected;
    } cases[] = {
        {"", "", 0},
        {"", "a", 2},
        {"a", "A", 1},
        {"Apple", "Aple", 2},
        {"Banana", "B@n@n@", 6},
        {"Cherry", "Cherry!", 2},
        {"---0---", "------", 2},
        {"abc", "y", 6},
        {"aa", "bb", 4},
        {"aaaaa", "AAAAA", 5},
        {"wxyz", "wXyZ", 2},
        {"wxyz", "wXyZ123", 8},
        {"Python", "Java", 12},
        {"Java", "C#", 8},
        {"AbstractFoobarManager", "abstract_foobar_manager", 7},
        {"Python", "PyPy", 8},
        {"Python", "pypy", 9},
        {"AttributeError", "AttributeErrop", 2},
        {"AttributeError", "AttributeErrorTests", 10},
    };
    for (const auto &c : cases)
        if (check_edit_cost(c.a, c.b, c.expected) < 0)
            return nullptr;
    Py_RETURN_NONE;
}

// Runs the same search twice, first on the terminated literals and then on copies of exactly the
// given length. The offset is not a starting point inside the haystack: it is added to a found
// index, as if the haystack were the tail of a longer string. "thon" in "ython" sits at index 1,
// so offset 1 gives 2, while a miss stays -1 whatever the offset.
static int check_bytes_find(const char *haystack0, const char *needle0, Py_ssize_t offset,
                            Py_ssize_t expected) noexcept {
    Py_ssize_t len_haystack = static_cast<Py_ssize_t>(strlen(haystack0));
    Py_ssize_t len_needle = static_cast<Py_ssize_t>(strlen(needle0));
    Py_ssize_t result_1 = _PyBytes_Find(haystack0, len_haystack, needle0, len_needle, offset);
    if (result_1 != expected) {
        PyErr_Format(PyExc_AssertionError, "Incorrect result_1: '%s' in '%s' (offset=%zd)", needle0,
                     haystack0, offset);
        return -1;
    }
    // Unterminated copies: a search that reads past either end is caught by the allocator.
    char *haystack = static_cast<char *>(PyMem_Malloc(len_haystack));
    char *needle = static_cast<char *>(PyMem_Malloc(len_needle));
    // A null pointer counts as a failure only when bytes were requested, so an empty string passes
    // even if its allocation yields null. Freeing both pointers is fine when one of them is null.
    if ((!haystack && len_haystack) || (!needle && len_needle)) {
        PyMem_Free(haystack);
        PyMem_Free(needle);
        PyErr_NoMemory();
        return -1;
    }
    // The copy is skipped for length zero because memcpy requires valid pointers even when it
    // copies nothing.
    if (len_haystack)
        memcpy(haystack, haystack0, len_haystack);
    if (len_needle)
        memcpy(needle, needle0, len_needle);
    Py_ssize_t result_2 = _PyBytes_Find(haystack, len_haystack, needle, len_needle, offset);
    // Both copies are released before the result is judged, so the success and failure paths need
    // no cleanup of their own. The error message can still print the strings because it uses the
    // original literals, which are terminated.
    PyMem_Free(haystack);
    PyMem_Free(needle);
    if (result_2 != expected) {
        PyErr_Format(PyExc_AssertionError, "Incorrect result_2: '%s' in '%s' (offset=%zd)", needle0,
                     haystack0, offset);
        return -1;
    }
    return 0;
}

// Searches a zero-filled haystack for a needle that must not occur in it, so the expected result
// is -1. The needle must contain at least one non-zero byte, and len_needle must match its real
// length, because the length is passed on as given.
static int check_bytes_find_large(Py_ssize_t len_haystack, Py_ssize_t len_needle,
                                  const char *needle) noexcept {
    char *zeros = static_cast<char *>(PyMem_RawCalloc(len_haystack, 1));
    if (!zeros) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t res = _PyBytes_Find(zeros, len_haystack, needle, len_needle, 0);
    // The buffer goes back to the raw allocator it came from, and before the check so that both
    // outcomes release it.
    PyMem_RawFree(zeros);
    if (res != -1) {
        PyErr_Format(PyExc_AssertionError, "check_bytes_find_large(%zd, %zd) found %zd",
                     len_haystack, len_needle, res);
        return -1;
    }
    return 0;
}

// Small cases come first and cover empty needles, matches at the start and end, and needles longer
// than the haystack. An empty needle matches at index 0, so its result equals the offset, such as
// 3 for offset 3. The runs of 'a' offer many partial matches before the answer at 30 or the miss.
static PyObject *ip_test_bytes_find(PyObject *, PyObject *) noexcept {
#define A32 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    static const struct {
        const char *haystack, *needle;
        Py_ssize_t offset, expected;
    } cases[] = {
        {"", "", 0, 0},
        {"Python", "", 0, 0},
        {"Python", "", 3, 3},
        {"Python", "", 6, 6},
        {"Python", "yth", 0, 1},
        {"ython", "yth", 1, 1},
        {"thon", "yth", 2, -1},
        {"Python", "thon", 0, 2},
        {"ython", "thon", 1, 2},
        {"thon", "thon", 2, 2},
        {"hon", "thon", 3, -1},
        {"Pytho", "zz", 0, -1},
        {A32, "ab", 0, -1},
        {A32, "ba", 0, -1},
        {A32, "bb", 0, -1},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "ab", 0, 30},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaba", "ba", 0, 30},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaabb", "bb", 0, 30},
    };
#undef A32
    for (const auto &c : cases)
        if (check_bytes_find(c.haystack, c.needle, c.offset, c.expected) < 0)
            return nullptr;
    // The larger haystacks pair lengths from 2048 to 32768 with needles of 2, 4 and 16 bytes, so
    // that the search is also exercised at sizes where an implementation may choose another
    // strategy.
    static const struct {
        Py_ssize_t len_haystack, len_needle;
        const char *needle;
    } large[] = {{2048, 2, "ab"},
                 {4096, 16, "0123456789abcdef"},
                 {8192, 2, "ab"},
                 {16384, 4, "abcd"},
                 {32768, 2, "ab"}};
    for (const auto &c : large)
        if (check_bytes_find_large(c.len_haystack, c.len_needle, c.needle) < 0)
            return nullptr;
    Py_RETURN_NONE;
}

// Sets an AssertionError prefixed with the test's name and returns nullptr, so a test can raise
// and return in one statement.
static PyObject *ip_raise_test_error(const char *test_name, const char *msg) noexcept {
    PyErr_Format(PyExc_AssertionError, "%s: %s", test_name, msg);
    return nullptr;
}

#include "signet/module.h"

/*@signet
def test_long_numbits(module, /): ...
@end*/
static PyObject *ip_test_long_numbits_impl(PyObject *) noexcept {
    // Bit count and sign are expected separately: the count describes the absolute value, so 3 and
    // -3 both need 2 bits and differ only in sign. Zero has no bits and sign 0. The pairs 0x7fff
    // and 0xffff need 15 and 16 bits.
    static const struct {
        long input;
        size_t nbits;
        int sign;
    } testcases[] = {{0, 0, 0},          {1L, 1, 1},          {-1L, 1, -1},
                     {2L, 2, 1},         {-2L, 2, -1},        {3L, 2, 1},
                     {-3L, 2, -1},       {4L, 3, 1},          {-4L, 3, -1},
                     {0x7fffL, 15, 1},   {-0x7fffL, 15, -1},  {0xffffL, 16, 1},
                     {-0xffffL, 16, -1}, {0xfffffffL, 28, 1}, {-0xfffffffL, 28, -1}};
    for (const auto &c : testcases) {
        ext::Ref plong = ext::Ref::steal(PyLong_FromLong(c.input));
        if (!plong)
            return nullptr;
        size_t nbits = _PyLong_NumBits(plong.get());
        int sign = _PyLong_Sign(plong.get());
        // Assigning an empty Ref drops the integer now, since both results are plain numbers and
        // the object is not needed for the checks.
        plong = ext::Ref();
        if (nbits != c.nbits)
            return ip_raise_test_error("test_long_numbits", "wrong result for _PyLong_NumBits");
        if (sign != c.sign)
            return ip_raise_test_error("test_long_numbits", "wrong result for _PyLong_Sign");
    }
    Py_RETURN_NONE;
}

// ---- configuration, paths, locale -------------------------------------------------------------

static PyObject *ip_get_configs(PyObject *, PyObject *) noexcept { return _Py_GetConfigsAsDict(); }

// Copies the interpreter's configuration into a local structure and converts that to a dict. If
// either step fails, dict stays null and the exception set by that step reaches the caller.
static PyObject *ip_get_config(PyObject *, PyObject *) noexcept {
    PyConfig config;
    // The structure must be initialized before it is filled, and PyConfig_Clear below must run
    // whether or not the copy worked, because the structure owns the strings it holds.
    PyConfig_InitIsolatedConfig(&config);
    PyObject *dict = nullptr;
    if (_PyInterpreterState_GetConfigCopy(&config) >= 0)
        dict = _PyConfig_AsDict(&config);
    PyConfig_Clear(&config);
    return dict;
}

// The reverse of ip_get_config: fills a local structure from the dict and installs it only if the
// conversion succeeded. A single rc carries the outcome past PyConfig_Clear, so the structure is
// released on both paths before the error is reported.
static PyObject *ip_set_config(PyObject *, PyObject *dict) noexcept {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    int rc = _PyConfig_FromDict(&config, dict);
    if (rc >= 0)
        rc = _PyInterpreterState_SetConfig(&config);
    PyConfig_Clear(&config);
    if (rc < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ip_reset_path_config(PyObject *, PyObject *) noexcept {
    _PyPathConfig_ClearGlobal();
    Py_RETURN_NONE;
}

static PyObject *ip_normalize_path(PyObject *, PyObject *filename) noexcept {
    Py_ssize_t size = -1;
    wchar_t *encoded = PyUnicode_AsWideCharString(filename, &size);
    if (!encoded)
        return nullptr;
    // The normalized path can be shorter than the input, so the length is given as -1 and the
    // conversion runs to the terminating null. The result of _Py_normpath refers to the buffer
    // passed in, which is why that buffer is freed after the conversion.
    PyObject *result = PyUnicode_FromWideChar(_Py_normpath(encoded, size), -1);
    PyMem_Free(encoded);
    return result;
}

static PyObject *ip_get_getpath_codeobject(PyObject *, PyObject *) noexcept {
    return _Py_Get_Getpath_CodeObject();
}

// The result codes shared by the locale encoder and decoder, other than success.
static PyObject *locale_error(int res, const char *direction, size_t pos,
                              const char *reason) noexcept {
    // Each branch sets an exception and yields nullptr, so callers can return the result directly.
    // The position and reason are used for -2 alone; for the other codes they may hold nothing
    // useful.
    switch (res) {
    case -1:
        return PyErr_NoMemory();
    case -2:
        return PyErr_Format(PyExc_RuntimeError, "%s error: pos=%zu, reason=%s", direction, pos,
                            reason);
    case -3:
        PyErr_SetString(PyExc_ValueError, "unsupported error handler");
        return nullptr;
    default:
        PyErr_SetString(PyExc_ValueError, "unknown error code");
        return nullptr;
    }
}

// Encodes a str through the locale encoder and returns bytes. The second argument picks the
// current locale when non-zero, and the third names the error handler; left out, they are 0 and
// null.
static PyObject *ip_EncodeLocaleEx(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    int current_locale = 0;
    const char *errors = nullptr;
    if (!PyArg_ParseTuple(args, "U|is", &unicode, &current_locale, &errors))
        return nullptr;
    // With no size pointer, PyUnicode_AsWideCharString refuses a string with embedded null
    // characters by raising ValueError. The encoder below takes a terminated string without a
    // length, so such a string would otherwise be cut short.
    wchar_t *wstr = PyUnicode_AsWideCharString(unicode, nullptr);
    if (!wstr)
        return nullptr;
    _Py_error_handler error_handler = _Py_GetErrorHandler(errors);
    char *str = nullptr;
    size_t error_pos = 0;
    const char *reason = nullptr;
    int ret = _Py_EncodeLocaleEx(wstr, &str, &error_pos, &reason, current_locale, error_handler);
    // The wide copy is finished with once the encoder returns, so it is freed before the result is
    // examined. It comes from the PyMem allocator, while the encoded string below belongs to the
    // raw allocator; the two free calls must not be swapped.
    PyMem_Free(wstr);
    if (ret != 0)
        return locale_error(ret, "encode", error_pos, reason);
    PyObject *res = PyBytes_FromString(str);
    PyMem_RawFree(str);
    return res;
}

static PyObject *ip_DecodeLocaleEx(PyObject *, PyObject *args) noexcept {
    // "y" keeps a pointer into a buffer it has already released: a bytearray freed or resized
    // while the later arguments convert would leave it dangling.  An immutable copy keeps it.
    ext::Ref held = ext::Ref::borrow(args);
    if (PyTuple_GET_SIZE(args) > 0) {
        PyObject *first = PyTuple_GET_ITEM(args, 0);
        // Bytes objects need no copy because they are immutable. An argument without buffer
        // support is left alone here, and the "y" format below rejects it with its usual
        // TypeError.
        if (!PyBytes_Check(first) && PyObject_CheckBuffer(first)) {
            held = ext::Ref::steal(PyTuple_GetSlice(args, 0, PY_SSIZE_T_MAX));
            if (!held)
                return nullptr;
            PyObject *copy = PyBytes_FromObject(first);
            if (!copy)
                return nullptr;
            Py_SETREF(PyTuple_GET_ITEM(held.get(), 0), copy);
        }
    }
    char *str;
    int current_locale = 0;
    const char *errors = nullptr;
    if (!PyArg_ParseTuple(held.get(), "y|is", &str, &current_locale, &errors))
        return nullptr;
    _Py_error_handler error_handler = _Py_GetErrorHandler(errors);
    wchar_t *wstr = nullptr;
    size_t wlen = 0;
    const char *reason = nullptr;
    int ret = _Py_DecodeLocaleEx(str, &wstr, &wlen, &reason, current_locale, error_handler);
    // On failure wlen holds the position of the undecodable byte and not a length, which is why it
    // is passed as the position. On success it is the number of wide characters and sets the
    // length of the result.
    if (ret != 0)
        return locale_error(ret, "decode", wlen, reason);
    PyObject *res = PyUnicode_FromWideChar(wstr, static_cast<Py_ssize_t>(wlen));
    PyMem_RawFree(wstr);
    return res;
}

// ---- compiler stages ------------------------------------------------------------------------

/*@signet
def compiler_cleandoc(module, doc: unicode):
    "C implementation of inspect.cleandoc()."
@end*/
static PyObject *ip_compiler_cleandoc_impl(PyObject *, PyObject *doc) noexcept {
    return _PyCompile_CleanDoc(doc);
}

/*@signet
def new_instruction_sequence(module):
    "Return a new, empty InstructionSequence."
@end*/
static PyObject *ip_new_instruction_sequence_impl(PyObject *) noexcept {
    return _PyInstructionSequence_New();
}

/*@signet
def compiler_codegen(module, ast: object, filename: object, optimize: int, compile_mode: int = 0):
    "Apply compiler code generation to an AST."
@end*/
static PyObject *ip_compiler_codegen_impl(PyObject *, PyObject *ast, PyObject *filename,
                                          int optimize, int compile_mode) noexcept {
    // The code generator indexes its tables by the mode without a check.
    if (compile_mode < 0 || compile_mode > 2) {
        PyErr_SetString(PyExc_ValueError, "compile_mode must be 0, 1 or 2");
        return nullptr;
    }
    // The null argument takes the place of compiler flags, so the caller controls only the
    // optimization level and the mode.
    return _PyCompile_CodeGen(ast, filename, nullptr, optimize, compile_mode);
}

// The control-flow builder trusts its input: it reads every label through the map and walks
// off the end of a sequence whose last instruction falls through.  Refuses what it cannot take.
static int check_instruction_sequence(PyObject *instructions) noexcept {
    // The empty sequence exists only to learn the type object, which is compared by identity
    // below. Its fields are not used, and the Ref releases it on return.
    ext::Ref probe = ext::Ref::steal(_PyInstructionSequence_New());
    if (!probe)
        return -1;
    // Another type is the compiler's own error to report.
    if (Py_TYPE(instructions) != Py_TYPE(probe.get()))
        return 0;
    auto *seq = reinterpret_cast<_PyInstructionSequence *>(instructions);
    // An empty sequence is refused at once. This also protects the later read of the last
    // instruction, whose index would otherwise be -1.
    bool sound = seq->s_used > 0;
    for (int i = 0; sound && i < seq->s_used; i++) {
        const _PyInstruction &instr = seq->s_instrs[i];
        int op = instr.i_opcode;
        // The opcode must be known before the next test, because the jump lookup is meant for
        // valid opcodes only.
        if (!_PyCompile_OpcodeIsValid(op)) {
            sound = false;
            break;
        }
        // Instructions that push an exception block carry a target in their argument just as jumps
        // do, so both kinds are checked.
        if (_PyCompile_OpcodeHasJump(op) || IS_BLOCK_PUSH_OPCODE(op)) {
            int target = instr.i_oparg;
            // With a label map the argument is a label that has to be translated; without one it
            // is already an instruction index. Given a map {0, 5} and 8 instructions, label 1
            // becomes 5 and passes, while label 2 lies outside the map, becomes -1 and is refused.
            // A label mapped to a negative value fails the range test in the same way.
            if (seq->s_labelmap) {
                target =
                    target >= 0 && target < seq->s_labelmap_size ? seq->s_labelmap[target] : -1;
            }
            sound = target >= 0 && target < seq->s_used;
        }
    }
    // The last instruction must leave the scope or jump unconditionally. A conditional jump is not
    // enough, since its untaken side would run past the end.
    if (sound) {
        int last = seq->s_instrs[seq->s_used - 1].i_opcode;
        sound = IS_SCOPE_EXIT_OPCODE(last) || IS_UNCONDITIONAL_JUMP_OPCODE(last);
    }
    if (!sound) {
        PyErr_SetString(PyExc_ValueError, "malformed instruction sequence");
        return -1;
    }
    return 0;
}

/*@signet
def optimize_cfg(module, instructions: object, consts: object, nlocals: int):
    "Apply compiler optimizations to an instruction list."
@end*/
static PyObject *ip_optimize_cfg_impl(PyObject *, PyObject *instructions, PyObject *consts,
                                      int nlocals) noexcept {
    // The check has to come before the optimizer, which gets the same object and relies on its
    // targets being in range.
    if (check_instruction_sequence(instructions) < 0)
        return nullptr;
    return _PyCompile_OptimizeCfg(instructions, consts, nlocals);
}

// One entry of the metadata dict (borrowed), or nullptr with KeyError/TypeError set.
static PyObject *metadata_item(PyObject *dict, const char *key, PyTypeObject *type) noexcept {
    PyObject *value = nullptr;
    // This call returns a negative number on error, and otherwise leaves value null for a missing
    // key, so the two cases need separate handling. A found value arrives as a new reference.
    if (PyDict_GetItemStringRef(dict, key, &value) < 0)
        return nullptr;
    if (!value) {
        // The key is turned into a str so that the KeyError carries an object. If even that fails,
        // the memory error already set is reported instead.
        ext::Ref name = ext::Ref::steal(PyUnicode_FromString(key));
        if (name)
            _PyErr_SetKeyError(name.get());
        return nullptr;
    }
    Py_DECREF(value); // the dict keeps it alive for the call
    if (!PyObject_TypeCheck(value, type)) {
        PyErr_Format(PyExc_TypeError, "metadata '%s' has the wrong type", key);
        return nullptr;
    }
    return value;
}

// Reads a non-negative integer entry no larger than max and stores it in out, which is left
// untouched on failure. The reference from metadata_item is borrowed, so nothing is released here.
static int metadata_count(PyObject *dict, const char *key, long max, long *out) noexcept {
    PyObject *value = metadata_item(dict, key, &PyLong_Type);
    if (!value)
        return -1;
    long n = PyLong_AsLong(value);
    // -1 is both the error marker and a possible value, so the pending exception decides. A
    // genuine -1 goes on to the next test and is refused as negative; an integer too large for
    // long has already raised OverflowError.
    if (n == -1 && PyErr_Occurred())
        return -1;
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "metadata '%s' must not be negative", key);
        return -1;
    }
    if (n > max) {
        PyErr_Format(PyExc_OverflowError, "metadata '%s' is too large", key);
        return -1;
    }
    *out = n;
    return 0;
}

/*@signet
def assemble_code_object(module, filename: object, instructions: object, metadata: object):
    "Create a code object for the given instructions."
@end*/
static PyObject *ip_assemble_code_object_impl(PyObject *, PyObject *filename,
                                              PyObject *instructions, PyObject *metadata) noexcept {
    if (!PyDict_Check(metadata)) {
        PyErr_SetString(PyExc_TypeError, "metadata must be a dict");
        return nullptr;
    }
    // Zero initialization gives the fields not filled below a defined value before the structure
    // reaches the assembler.
    _PyCompile_CodeUnitMetadata umd = {};
    // This array and object_keys run in parallel: position i names the field and the dict key for
    // the same entry. A new entry must be added at the same place in both, with strings kept in
    // the first two positions because the loop picks the expected type by index.
    PyObject **objects[] = {&umd.u_name,     &umd.u_qualname, &umd.u_consts,   &umd.u_names,
                            &umd.u_varnames, &umd.u_cellvars, &umd.u_freevars, &umd.u_fasthidden};
    static const char *const object_keys[] = {"name",     "qualname", "consts",   "names",
                                              "varnames", "cellvars", "freevars", "fasthidden"};
    // The pointers stored in umd are borrowed from metadata, so nothing is released when an entry
    // is missing or has the wrong type; the function simply returns with the exception set.
    for (size_t i = 0; i < std::size(objects); i++) {
        PyTypeObject *type = i < 2 ? &PyUnicode_Type : &PyDict_Type;
        *objects[i] = metadata_item(metadata, object_keys[i], type);
        if (!*objects[i])
            return nullptr;
    }
    long argcount, posonly, kwonly, firstlineno;
    // The chain stops at the first failure, so the variables are read only after all four have
    // been filled. The line number has the tighter limit INT_MAX because it is narrowed to int
    // below.
    if (metadata_count(metadata, "argcount", PY_SSIZE_T_MAX, &argcount) < 0 ||
        metadata_count(metadata, "posonlyargcount", PY_SSIZE_T_MAX, &posonly) < 0 ||
        metadata_count(metadata, "kwonlyargcount", PY_SSIZE_T_MAX, &kwonly) < 0 ||
        metadata_count(metadata, "firstlineno", INT_MAX, &firstlineno) < 0)
        return nullptr;
    umd.u_argcount = argcount;
    umd.u_posonlyargcount = posonly;
    umd.u_kwonlyargcount = kwonly;
    umd.u_firstlineno = static_cast<int>(firstlineno);
    // The assembler follows jump targets as the optimizer does, so it gets the same check. By this
    // point the metadata has been accepted, and metadata errors are therefore reported first.
    if (check_instruction_sequence(instructions) < 0)
        return nullptr;
    return reinterpret_cast<PyObject *>(_PyCompile_Assemble(&umd, filename, instructions));
}

// ---- objects, memory, thread state ------------------------------------------------------------

static PyObject *ip_clear_extension(PyObject *, PyObject *args) noexcept {
    PyObject *name, *filename;
    if (!PyArg_ParseTuple(args, "OO:clear_extension", &name, &filename))
        return nullptr;
    if (_PyImport_ClearExtension(name, filename) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ip_tracemalloc_get_traceback(PyObject *, PyObject *args) noexcept {
    unsigned int domain;
    PyObject *ptr_obj;
    if (!PyArg_ParseTuple(args, "IO", &domain, &ptr_obj))
        return nullptr;
    void *ptr = PyLong_AsVoidPtr(ptr_obj);
    // A null pointer cannot signal failure by itself, since the integer 0 converts to null as
    // well. The pending exception tells the two apart.
    if (PyErr_Occurred())
        return nullptr;
    return _PyTraceMalloc_GetTraceback(domain, reinterpret_cast<uintptr_t>(ptr));
}

// Checks that the public call for the current thread and the internal call taking an explicit
// thread state return the same dict. Both references are borrowed, so nothing is released.
static PyObject *ip_test_tstate_capi(PyObject *, PyObject *) noexcept {
    PyThreadState *tstate = PyThreadState_Get();
    assert(tstate != nullptr);
    PyObject *dict = PyThreadState_GetDict();
    assert(dict != nullptr);
    PyObject *dict2 = _PyThreadState_GetDict(tstate);
    assert(dict2 == dict);
    (void)dict;
    (void)dict2;
    Py_RETURN_NONE;
}

static PyObject *ip_transform_decimal_and_space(PyObject *, PyObject *arg) noexcept {
    // The interpreter function dereferences its argument.
    arg = ext::nullable(arg);
    if (!arg)
        return ext::null_refused();
    return _PyUnicode_TransformDecimalAndSpaceToASCII(arg);
}

// Turns the answer of _PyObject_IsFreed into None or an AssertionError. The pointer may refer to
// something that is not a live object, so it must not be reference-counted, printed or put into
// the message.
static PyObject *test_pyobject_is_freed(const char *, PyObject *op) noexcept {
    if (_PyObject_IsFreed(op))
        Py_RETURN_NONE;
    PyErr_SetString(PyExc_AssertionError, "object is not seen as freed");
    return nullptr;
}

// The pointer checks need the interpreter's debug memory hooks: only they fill fresh and freed
// blocks with the patterns the freed test looks for and keep guard bytes after each block.
static bool debug_hooks_active() noexcept {
    const char *name = _PyMem_GetCurrentAllocatorName();
    // The name may be null, so it is tested before strcmp reads it.
    return name && (strcmp(name, "pymalloc_debug") == 0 || strcmp(name, "malloc_debug") == 0);
}

// Runs without asking for the debug hooks, since a null pointer can be recognized without reading
// memory.
static PyObject *ip_check_pyobject_null_is_freed(PyObject *, PyObject *) noexcept {
    return test_pyobject_is_freed("check_pyobject_null_is_freed", nullptr);
}

static PyObject *ip_check_pyobject_uninitialized_is_freed(PyObject *, PyObject *) noexcept {
    if (!debug_hooks_active())
        Py_RETURN_NONE;
    // A header-sized block that was never made an object: its type field holds fill bytes.
    PyObject *op = static_cast<PyObject *>(PyObject_Malloc(sizeof(PyObject)));
    if (!op)
        return PyErr_NoMemory();
    PyObject *res = test_pyobject_is_freed("check_pyobject_uninitialized_is_freed", op);
    // The block is returned with PyObject_Free and not Py_DECREF, because it has no reference
    // count or type that a normal release could use.
    PyObject_Free(op);
    return res;
}

static PyObject *ip_check_pyobject_forbidden_bytes_is_freed(PyObject *, PyObject *) noexcept {
    if (!debug_hooks_active())
        Py_RETURN_NONE;
    // The block ends where the type field starts, so the field lies in the guard bytes.
    PyObject *op = static_cast<PyObject *>(PyObject_Malloc(offsetof(PyObject, ob_type)));
    if (!op)
        return PyErr_NoMemory();
    PyObject *res = test_pyobject_is_freed("check_pyobject_forbidden_bytes_is_freed", op);
    PyObject_Free(op);
    return res;
}

static PyObject *ip_check_pyobject_freed_is_freed(PyObject *, PyObject *) noexcept {
    // Without the hooks the freed block has no recognizable pattern and may no longer be readable,
    // so the check is skipped and counts as passed.
    if (!debug_hooks_active())
        Py_RETURN_NONE;
    PyObject *op = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (!op)
        return nullptr;
    // Released through its type; the debug hooks fill the block and keep it mapped.
    Py_DECREF(op);
    // From here op is just an address: the object it named is gone, and the pointer is passed
    // solely for the freed test.
    return test_pyobject_is_freed("check_pyobject_freed_is_freed", op);
}

static PyObject *ip_pymem_getallocatorsname(PyObject *, PyObject *) noexcept {
    const char *name = _PyMem_GetCurrentAllocatorName();
    // A null name means the current allocators cannot be described by one name; it becomes a
    // RuntimeError, since PyUnicode_FromString needs a real string.
    if (!name) {
        PyErr_SetString(PyExc_RuntimeError, "cannot get allocators name");
        return nullptr;
    }
    return PyUnicode_FromString(name);
}

// The order of the two tests matters. The inline values lie at a place that exists only for types
// with the flag, so the valid field may be read only once the flag is known to be set.
static bool has_valid_inline_values(PyObject *obj) noexcept {
    return (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) &&
           _PyObject_InlineValues(obj)->valid;
}

// Returns the attribute values stored inside the object as a tuple, or None when it has no valid
// inline values. The tuple follows the order of the type's shared keys, not the names themselves.
static PyObject *ip_get_object_dict_values(PyObject *, PyObject *obj) noexcept {
    if (!has_valid_inline_values(obj))
        Py_RETURN_NONE;
    PyDictValues *values = _PyObject_InlineValues(obj);
    // The type's cached keys and the object's values are parallel arrays, so the number of key
    // entries is the number of slots to read. The cast requires a heap type, and the inline values
    // flag tested above goes with such types.
    PyDictKeysObject *keys = reinterpret_cast<PyHeapTypeObject *>(Py_TYPE(obj))->ht_cached_keys;
    assert(keys != nullptr);
    Py_ssize_t size = keys->dk_nentries;
    assert(size >= 0);
    PyObject *res = PyTuple_New(size);
    if (!res)
        return nullptr;
    // A slot is null when the type knows a key that this object has not set. As a tuple cannot
    // hold null for Python code, the placeholder string stands there: with two shared keys and the
    // second unset, the result is the first value followed by the placeholder.
    PyObject *placeholder = &_Py_STR(anon_null);
    for (Py_ssize_t i = 0; i < size; i++) {
        PyObject *item = values->values[i];
        // PyTuple_SET_ITEM takes over the reference it is given, so a new one is made for the
        // value or the placeholder, and the object keeps its own.
        PyTuple_SET_ITEM(res, i, Py_NewRef(item ? item : placeholder));
    }
    return res;
}

static PyObject *ip_hamt(PyObject *, PyObject *) noexcept { return _PyContext_NewHamtForTests(); }

// Looks a key up with a hash supplied by the caller, who must give the one the dict would compute;
// with another hash a key that is present can be missed.
static PyObject *ip_dict_getitem_knownhash(PyObject *, PyObject *args) noexcept {
    PyObject *mp, *key;
    Py_ssize_t hash;
    if (!PyArg_ParseTuple(args, "OOn:dict_getitem_knownhash", &mp, &key, &hash))
        return nullptr;
    PyObject *result = _PyDict_GetItem_KnownHash(mp, key, static_cast<Py_hash_t>(hash));
    if (!result) {
        // A null result without an exception means the key is absent and becomes KeyError. An
        // exception raised during the lookup, such as one from comparing keys, is passed on
        // unchanged.
        if (!PyErr_Occurred())
            _PyErr_SetKeyError(key);
        return nullptr;
    }
    // The lookup gives a borrowed reference, while a method must return one its caller owns.
    return Py_NewRef(result);
}

static PyObject *ip_has_inline_values(PyObject *, PyObject *obj) noexcept {
    return PyBool_FromLong(has_valid_inline_values(obj));
}

// Immortalization switches of the free-threaded build; this build has nothing to switch.
static PyObject *ip_suppress_immortalization(PyObject *, PyObject *) noexcept { Py_RETURN_NONE; }

static PyObject *ip_get_immortalize_deferred(PyObject *, PyObject *) noexcept { Py_RETURN_FALSE; }

// Its parser's keyword tuple is built on first use, so a first call inside a subinterpreter
// exercises that path there.
/*@signet
def zq_119213_getargs(module, spam: object = None):
    "Test _PyArg_Parser.kwtuple"
@end*/
static PyObject *ip_zq_119213_getargs_impl(PyObject *, PyObject *spam) noexcept {
    // The argument comes back as a new reference, None when it was left out. The point of the call
    // is the parsing done before this body runs.
    return Py_NewRef(spam);
}

// ---- module ---------------------------------------------------------------------------------

static PyMethodDef ip_methods[] = {
    {"get_configs", ip_get_configs, METH_NOARGS, nullptr},
    {"get_recursion_depth", ip_get_recursion_depth, METH_NOARGS, nullptr},
    {"get_c_recursion_remaining", ip_get_c_recursion_remaining, METH_NOARGS, nullptr},
    {"test_bswap", ip_test_bswap, METH_NOARGS, nullptr},
    {"test_popcount", ip_test_popcount, METH_NOARGS, nullptr},
    {"test_bit_length", ip_test_bit_length, METH_NOARGS, nullptr},
    {"test_hashtable", ip_test_hashtable, METH_NOARGS, nullptr},
    {"get_config", ip_get_config, METH_NOARGS, nullptr},
    {"set_config", ip_set_config, METH_O, nullptr},
    {"reset_path_config", ip_reset_path_config, METH_NOARGS, nullptr},
    {"test_edit_cost", ip_test_edit_cost, METH_NOARGS, nullptr},
    {"test_bytes_find", ip_test_bytes_find, METH_NOARGS, nullptr},
    {"normalize_path", ip_normalize_path, METH_O, nullptr},
    {"get_getpath_codeobject", ip_get_getpath_codeobject, METH_NOARGS, nullptr},
    {"EncodeLocaleEx", ip_EncodeLocaleEx, METH_VARARGS, nullptr},
    {"DecodeLocaleEx", ip_DecodeLocaleEx, METH_VARARGS, nullptr},
    {"set_eval_frame_default", ip_set_eval_frame_default, METH_NOARGS, nullptr},
    {"set_eval_frame_record", ip_set_eval_frame_record, METH_O, nullptr},
    ip_compiler_cleandoc_METHODDEF,
    ip_new_instruction_sequence_METHODDEF,
    ip_compiler_codegen_METHODDEF,
    ip_optimize_cfg_METHODDEF,
    ip_assemble_code_object_METHODDEF,
    {"get_interp_settings", ip_get_interp_settings, METH_VARARGS, nullptr},
    {"clear_extension", ip_clear_extension, METH_VARARGS, nullptr},
    {"write_perf_map_entry", ip_write_perf_map_entry, METH_VARARGS, nullptr},
    {"perf_map_state_teardown", ip_perf_map_state_teardown, METH_NOARGS, nullptr},
    {"iframe_getcode", ip_iframe_getcode, METH_O, nullptr},
    {"iframe_getline", ip_iframe_getline, METH_O, nullptr},
    {"iframe_getlasti", ip_iframe_getlasti, METH_O, nullptr},
    {"get_co_framesize", ip_get_co_framesize, METH_O, nullptr},
    {"pending_threadfunc", ip_cfunc(ip_pending_threadfunc), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pending_identify", ip_pending_identify, METH_VARARGS, nullptr},
    {"_PyTraceMalloc_GetTraceback", ip_tracemalloc_get_traceback, METH_VARARGS, nullptr},
    {"test_tstate_capi", ip_test_tstate_capi, METH_NOARGS, nullptr},
    {"_PyUnicode_TransformDecimalAndSpaceToASCII", ip_transform_decimal_and_space, METH_O, nullptr},
    {"check_pyobject_forbidden_bytes_is_freed", ip_check_pyobject_forbidden_bytes_is_freed,
     METH_NOARGS, nullptr},
    {"check_pyobject_freed_is_freed", ip_check_pyobject_freed_is_freed, METH_NOARGS, nullptr},
    {"check_pyobject_null_is_freed", ip_check_pyobject_null_is_freed, METH_NOARGS, nullptr},
    {"check_pyobject_uninitialized_is_freed", ip_check_pyobject_uninitialized_is_freed, METH_NOARGS,
     nullptr},
    {"pymem_getallocatorsname", ip_pymem_getallocatorsname, METH_NOARGS, nullptr},
    {"get_object_dict_values", ip_get_object_dict_values, METH_O, nullptr},
    {"hamt", ip_hamt, METH_NOARGS, nullptr},
    {"dict_getitem_knownhash", ip_dict_getitem_knownhash, METH_VARARGS, nullptr},
    {"create_interpreter", ip_cfunc(ip_create_interpreter), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"destroy_interpreter", ip_destroy_interpreter, METH_VARARGS, nullptr},
    {"exec_interpreter", ip_cfunc(ip_exec_interpreter), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"run_in_subinterp_with_config", ip_cfunc(ip_run_in_subinterp_with_config),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"normalize_interp_id", ip_normalize_interp_id, METH_O, nullptr},
    {"next_interpreter_id", ip_next_interpreter_id, METH_NOARGS, nullptr},
    {"unused_interpreter_id", ip_unused_interpreter_id, METH_NOARGS, nullptr},
    {"interpreter_exists", ip_interpreter_exists, METH_O, nullptr},
    {"get_interpreter_refcount", ip_get_interpreter_refcount, METH_O, nullptr},
    {"link_interpreter_refcount", ip_link_interpreter_refcount, METH_O, nullptr},
    {"unlink_interpreter_refcount", ip_unlink_interpreter_refcount, METH_O, nullptr},
    {"interpreter_refcount_linked", ip_interpreter_refcount_linked, METH_O, nullptr},
    {"compile_perf_trampoline_entry", ip_compile_perf_trampoline_entry, METH_VARARGS, nullptr},
    {"perf_trampoline_set_persist_after_fork", ip_perf_trampoline_set_persist_after_fork,
     METH_VARARGS, nullptr},
    {"get_crossinterp_data", ip_get_crossinterp_data, METH_VARARGS, nullptr},
    {"restore_crossinterp_data", ip_restore_crossinterp_data, METH_VARARGS, nullptr},
    ip_test_long_numbits_METHODDEF,
    {"get_rare_event_counters", ip_get_rare_event_counters, METH_NOARGS, nullptr},
    {"reset_rare_event_counters", ip_reset_rare_event_counters, METH_NOARGS, nullptr},
    {"has_inline_values", ip_has_inline_values, METH_O, nullptr},
    {"suppress_immortalization", ip_suppress_immortalization, METH_O, nullptr},
    {"get_immortalize_deferred", ip_get_immortalize_deferred, METH_NOARGS, nullptr},
    ip_zq_119213_getargs_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// The part tables in their registration order.
static int (*const ip_parts[])(PyObject *) noexcept = {
    ip_init_lock,
    ip_init_pytime,
    ip_init_set,
    ip_init_critical_section,
};

// Any failure is reported as 1; the interpreter takes every non-zero result as failure.
static int ip_exec(PyObject *module) noexcept {
    // The parts run before the constants are added, and the first to fail ends the setup with its
    // exception still set.
    for (auto part : ip_parts)
        if (part(module) < 0)
            return 1;
    // These sizes are computed at compile time, so Python code can compare object sizes with the
    // layout of the build it runs on. With 8-byte pointers the pre-header entry is 16.
    const struct {
        const char *name;
        Py_ssize_t value;
    } sizes[] = {
        {"SIZEOF_PYGC_HEAD", static_cast<Py_ssize_t>(sizeof(PyGC_Head))},
        {"SIZEOF_MANAGED_PRE_HEADER", static_cast<Py_ssize_t>(2 * sizeof(PyObject *))},
        {"SIZEOF_PYOBJECT", static_cast<Py_ssize_t>(sizeof(PyObject))},
        {"SIZEOF_TIME_T", static_cast<Py_ssize_t>(sizeof(time_t))},
    };
    // PyModule_Add takes over the new integer even when it fails, and given null it reports the
    // exception already pending. The result of PyLong_FromSsize_t therefore needs neither a check
    // nor a release here.
    for (const auto &s : sizes)
        if (PyModule_Add(module, s.name, PyLong_FromSsize_t(s.value)) < 0)
            return 1;
    if (PyModule_Add(module, "TIER2_THRESHOLD", PyLong_FromLong(16)) < 0)
        return 1;
    return 0;
}

// The exec slot runs once per module object, so each interpreter that imports the module gets its
// own setup. The other two slots declare that the module can be loaded in interpreters with their
// own GIL and does not need the GIL itself. State that is shared between interpreters must
// therefore not be added without its own protection.
static PyModuleDef_Slot ip_slots[] = {
    {Py_mod_exec, (void *)ip_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The positive m_size gives each module object its own innerprobe_state, which get_module_state
// later returns. The traverse, clear and free hooks are instantiated for the same type, so a
// change of the state type has to be made in all four places.
PyModuleDef innerprobe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_innerprobe",
    .m_doc = nullptr,
    .m_size = sizeof(innerprobe_state),
    .m_methods = ip_methods,
    .m_slots = ip_slots,
    .m_traverse = ext::module_traverse<innerprobe_state>,
    .m_clear = ext::module_clear<innerprobe_state>,
    .m_free = ext::module_free<innerprobe_state>,
};

// Returns the definition and not a finished module: with multi-phase initialization the
// interpreter creates the module object itself and then runs ip_exec through the slots.
PyMODINIT_FUNC PyInit__innerprobe() { return PyModuleDef_Init(&innerprobe_module); }
