// _chaosfeed: the driver, its per-target guard, the embedded interpreter's start-up and the
// eleven targets with their lazy set-up.
//
// Process-wide state: the set-up flags and the objects the set-ups cache are plain globals that
// live until the process ends.  The driver is single-threaded and runs with its caller's GIL.
#include "_chaosfeed.h"

#include <cstring>
#include <iterator>

// _Py_HashBytes: the hash of a bytes object, without making one; the header is C only.
extern "C" {
#include "pycore_pyhash.h"
}

// ---- cached objects, filled once by the set-up functions ----------------------------------

static PyObject *struct_error;
// Null until init_struct_unpack has filled it; fuzz_struct_unpack then calls it with two bytes
// objects, the format and the buffer.
static PyObject *struct_unpack_method;
static PyObject *json_loads_method;
static PyObject *re_compile_method;
static PyObject *re_error_exception;
// The value of re.DEBUG, read at set-up; fuzz_sre_compile masks it out of the flags it takes from
// the input.
static long RE_FLAG_DEBUG;
constexpr int NUM_PATTERNS = 24;
static PyObject **compiled_patterns; // NUM_PATTERNS objects, raw allocator
// Kept as a module because fuzz_csv_reader looks up its reader function by name on each call.
static PyObject *csv_module;
static PyObject *csv_error;
static PyObject *ast_literal_eval_method;
static PyObject *xmlparser_type;
static PyObject *bytesio_type;

// A flag turns to 1 only after its set-up has returned nonzero. A failed set-up ends the process
// in run_with_setup, so a target does not run with half-filled globals and no set-up is tried
// twice.
static int STRUCT_UNPACK_INITIALIZED;
static int JSON_LOADS_INITIALIZED;
static int SRE_COMPILE_INITIALIZED;
static int SRE_MATCH_INITIALIZED;
static int CSV_READER_INITIALIZED;
static int AST_LITERAL_EVAL_INITIALIZED;
static int ELEMENTTREE_PARSEWHOLE_INITIALIZED;

// Indexed by the first input byte modulo 3, as optimize_vals is by the second byte modulo 4. An
// optimize value of -1 takes the interpreter's own level.
constexpr int start_vals[] = {Py_eval_input, Py_single_input, Py_file_input};
constexpr int optimize_vals[] = {-1, 0, 1, 2};

// The first input byte modulo 24 picks the entry, so changing the order changes which pattern a
// saved input reaches. With fewer entries than NUM_PATTERNS, the tail would be null pointers.
static const char *const regex_patterns[NUM_PATTERNS] = {
    ".",       "^",
    "abc",     "abc|def",
    "^xxx$",   "\\b",
    "()",      "[a-zA-Z0-9]",
    "abc+",    "[^A-Z]",
    "[x]",     "(?=)",
    "a{z}",    "a+b",
    "a*?",     "a??",
    "a+?",     "{}",
    "a{,}",    "{",
    "}",       "^\\(*\\d{3}\\)*( |-)*\\d{3}( |-)*\\d{4}$",
    "(?:a*)*", "a{1,2}?"};

// A finding: the exception is printed and the process ends with the signal an engine records.
[[noreturn]] static void report_and_abort() noexcept {
    // Printing has to come first, since abort does not return and the traceback would be lost.
    PyErr_Print();
    abort();
}

// Clears the pending exception when it is one of `expected`; leaves any other pending.
static void clear_expected(std::initializer_list<PyObject *> expected) noexcept {
    // Needs a pending exception, so callers get here only after a failed call or a PyErr_Occurred
    // check. Subclasses match too: ValueError also covers UnicodeDecodeError. An exception that
    // matches nothing stays set, and run_fuzz turns it into a finding.
    for (PyObject *type : expected) {
        if (PyErr_ExceptionMatches(type)) {
            PyErr_Clear();
            return;
        }
    }
}

// The result points into `data`, so a caller can get the length of the text before the NUL by
// subtraction. Nullptr means that the text has no end inside the input and must not be passed on
// as a C string.
static const char *find_nul(const uint8_t *data, size_t size) noexcept {
    return static_cast<const char *>(std::memchr(data, '\0', size));
}

static ext::Ref bytes_of(const void *data, size_t size) noexcept {
    return ext::Ref::steal(
        PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(size)));
}

// Imports `module` and fetches `name` from it; nullptr with the error set.
static PyObject *import_attr(const char *module, const char *name) noexcept {
    ext::Ref m = ext::Ref::steal(PyImport_ImportModule(module));
    // The attribute is a new reference that passes to the caller; the set-ups store it in a global
    // and do not release it.
    return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

// ---- targets without set-up ---------------------------------------------------------------

static int fuzz_builtin_float(const uint8_t *data, size_t size) noexcept {
    // Raw bytes go to the float parser without decoding, so input that is not valid UTF-8 reaches
    // it as well. If the bytes object cannot be made, the error stays pending and the guard
    // reports it; the other targets treat bytes_of the same way.
    ext::Ref input = bytes_of(data, size);
    if (!input)
        return 0;
    ext::Ref result = ext::Ref::steal(PyFloat_FromString(input.get()));
    if (!result)
        clear_expected({PyExc_ValueError});
    return 0;
}

constexpr size_t MAX_INT_TEST_SIZE = 0x10000;

static int fuzz_builtin_int(const uint8_t *data, size_t size) noexcept {
    if (size > MAX_INT_TEST_SIZE)
        return 0;
    // The base follows the input's hash; the hash secret varies it between processes.
    Py_hash_t hash = _Py_HashBytes(data, static_cast<Py_ssize_t>(size));
    // The remainder takes the sign of the hash, so it lies between -36 and 36. A hash of 40 gives
    // base 3, and -40 gives -3, which is turned into 3 below. An empty input hashes to 0 and so
    // gets base 0.
    int base = static_cast<int>(hash % 37);
    if (base == 1)
        base = 0; // 1 is no base; 0 takes it from the literal's prefix
    // Negating -1 would give 1, which is no base, so inputs with this remainder are skipped.
    if (base == -1)
        return 0;
    if (base < 0)
        base = -base;
    ext::Ref text = ext::Ref::steal(PyUnicode_FromStringAndSize(
        reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(size)));
    // Bytes that are not UTF-8 are expected here. Another failure, such as lack of memory, stays
    // pending for run_fuzz.
    if (!text) {
        clear_expected({PyExc_UnicodeDecodeError});
        return 0;
    }
    ext::Ref result = ext::Ref::steal(PyLong_FromUnicodeObject(text.get(), base));
    if (!result)
        PyErr_Clear(); // every failure of the conversion is expected
    return 0;
}

static int fuzz_builtin_unicode(const uint8_t *data, size_t size) noexcept {
    // Only the UTF-8 decoder is exercised; the string it makes is not used further.
    ext::Ref text = ext::Ref::steal(PyUnicode_FromStringAndSize(
        reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(size)));
    if (!text)
        clear_expected({PyExc_UnicodeDecodeError});
    return 0;
}

// ---- struct.unpack ------------------------------------------------------------------------

static int init_struct_unpack() noexcept {
    ext::Ref module = ext::Ref::steal(PyImport_ImportModule("struct"));
    if (!module)
        return 0;
    // The exception type is fetched along with the function because fuzz_struct_unpack has to tell
    // struct's own error from a finding.
    struct_error = PyObject_GetAttrString(module.get(), "error");
    if (!struct_error)
        return 0;
    struct_unpack_method = PyObject_GetAttrString(module.get(), "unpack");
    return struct_unpack_method != nullptr;
}

static int fuzz_struct_unpack(const uint8_t *data, size_t size) noexcept {
    const char *nul = find_nul(data, size);
    if (!nul)
        return 0;
    // The first NUL splits the input into format and buffer. For the six bytes 'i', 0, 1, 0, 0, 0
    // the format size is 1 and the buffer is the last 6 - 1 - 1 = 4 bytes. A NUL in the last place
    // gives an empty buffer, one in the first place an empty format.
    size_t format_size = static_cast<size_t>(nul - reinterpret_cast<const char *>(data));
    ext::Ref format = bytes_of(data, format_size);
    if (!format)
        return 0;
    ext::Ref buffer = bytes_of(nul + 1, size - format_size - 1);
    if (!buffer)
        return 0;
    ext::Ref result = ext::Ref::steal(
        PyObject_CallFunctionObjArgs(struct_unpack_method, format.get(), buffer.get(), nullptr));
    if (!result)
        clear_expected({PyExc_OverflowError, PyExc_SystemError, struct_error});
    return 0;
}

// ---- json.loads ---------------------------------------------------------------------------

constexpr size_t MAX_JSON_TEST_SIZE = 0x100000;

static int init_json_loads() noexcept {
    json_loads_method = import_attr("json", "loads");
    return json_loads_method != nullptr;
}

// Bytes are passed on undecoded, so json.loads also has to detect their encoding. Its
// JSONDecodeError is a ValueError and is cleared as one.
static int fuzz_json_loads(const uint8_t *data, size_t size) noexcept {
    if (size > MAX_JSON_TEST_SIZE)
        return 0;
    ext::Ref input = bytes_of(data, size);
    if (!input)
        return 0;
    ext::Ref result = ext::Ref::steal(PyObject_CallOneArg(json_loads_method, input.get()));
    if (!result)
        clear_expected({PyExc_ValueError, PyExc_RecursionError, PyExc_UnicodeDecodeError});
    return 0;
}

// ---- regular expressions ------------------------------------------------------------------

constexpr size_t MAX_RE_TEST_SIZE = 0x10000;

static int init_sre_compile() noexcept {
    ext::Ref module = ext::Ref::steal(PyImport_ImportModule("re"));
    if (!module)
        return 0;
    re_compile_method = PyObject_GetAttrString(module.get(), "compile");
    if (!re_compile_method)
        return 0;
    re_error_exception = PyObject_GetAttrString(module.get(), "error");
    if (!re_error_exception)
        return 0;
    ext::Ref debug = ext::Ref::steal(PyObject_GetAttrString(module.get(), "DEBUG"));
    if (!debug)
        return 0;
    RE_FLAG_DEBUG = PyLong_AsLong(debug.get());
    // PyLong_AsLong returns -1 both as a value and on failure; only a pending exception tells the
    // two apart.
    return !(RE_FLAG_DEBUG == -1 && PyErr_Occurred());
}

static int fuzz_sre_compile(const uint8_t *data, size_t size) noexcept {
    if (size < 2 || size > MAX_RE_TEST_SIZE)
        return 0;
    uint16_t flags_bits;
    // Copied rather than read through a cast pointer, because `data` need not be aligned for a
    // uint16_t.
    std::memcpy(&flags_bits, data, sizeof flags_bits);                 // machine byte order
    // Debug mode would print the parsed pattern for each input. With re.DEBUG equal to 128, flag
    // bits 0x0082 become 0x0002. The bits left may still form an invalid combination, which ends
    // in one of the errors cleared below.
    long flags_value = static_cast<long>(flags_bits) & ~RE_FLAG_DEBUG; // never in debug mode
    ext::Ref pattern = bytes_of(data + 2, size - 2);
    if (!pattern)
        return 0;
    ext::Ref flags = ext::Ref::steal(PyLong_FromLong(flags_value));
    if (!flags)
        return 0;
    ext::Ref result = ext::Ref::steal(
        PyObject_CallFunctionObjArgs(re_compile_method, pattern.get(), flags.get(), nullptr));
    if (!result)
        clear_expected({PyExc_ValueError, PyExc_OverflowError, PyExc_AssertionError,
                        PyExc_RecursionError, PyExc_IndexError, re_error_exception});
    return 0;
}

static int init_sre_match() noexcept {
    ext::Ref module = ext::Ref::steal(PyImport_ImportModule("re"));
    if (!module)
        return 0;
    // The array lives as long as the process. A failure halfway through the loop leaves it partly
    // filled, which does no harm because run_with_setup then aborts.
    compiled_patterns =
        static_cast<PyObject **>(PyMem_RawMalloc(sizeof(PyObject *) * NUM_PATTERNS));
    if (!compiled_patterns) {
        PyErr_NoMemory();
        return 0;
    }
    for (int i = 0; i < NUM_PATTERNS; ++i) {
        // The "y" format makes bytes patterns. They have to match the bytes input of
        // fuzz_sre_match: a str pattern applied to bytes raises TypeError, which would count as a
        // finding.
        compiled_patterns[i] = PyObject_CallMethod(module.get(), "compile", "y", regex_patterns[i]);
        if (!compiled_patterns[i])
            return 0;
    }
    return 1;
}

static int fuzz_sre_match(const uint8_t *data, size_t size) noexcept {
    if (size < 1 || size > MAX_RE_TEST_SIZE)
        return 0;
    // A first byte of 65 gives 65 % 24 = 17, the pattern "{}". The remaining bytes are the
    // subject, which is empty for an input of one byte.
    PyObject *pattern = compiled_patterns[data[0] % NUM_PATTERNS]; // borrowed from the cache
    ext::Ref input = bytes_of(data + 1, size - 1);
    if (!input)
        return 0;
    ext::Ref match = ext::Ref::steal(PyObject_GetAttrString(pattern, "match"));
    if (!match)
        return 0;
    ext::Ref result = ext::Ref::steal(PyObject_CallOneArg(match.get(), input.get()));
    return 0; // no exception is expected
}

// ---- csv.reader ---------------------------------------------------------------------------

constexpr size_t MAX_CSV_TEST_SIZE = 0x100000;

static int init_csv_reader() noexcept {
    csv_module = PyImport_ImportModule("csv");
    if (!csv_module)
        return 0;
    csv_error = PyObject_GetAttrString(csv_module, "Error");
    return csv_error != nullptr;
}

static int fuzz_csv_reader(const uint8_t *data, size_t size) noexcept {
    // PyUnicode_FromString reads up to a NUL, so an input without one would be read past its end.
    // Whatever follows the first NUL is ignored.
    if (size < 1 || size > MAX_CSV_TEST_SIZE || !find_nul(data, size))
        return 0;
    ext::Ref text = ext::Ref::steal(PyUnicode_FromString(reinterpret_cast<const char *>(data)));
    if (!text) {
        PyErr_Clear();
        return 0;
    }
    // The reader takes an iterable of lines, and a list serves as one. The text "a,b\nc" becomes
    // two lines and yields the rows ['a', 'b'] and ['c'].
    ext::Ref lines = ext::Ref::steal(PyObject_CallMethod(text.get(), "split", "s", "\n"));
    if (!lines)
        return 0;
    ext::Ref reader = ext::Ref::steal(PyObject_CallMethod(csv_module, "reader", "O", lines.get()));
    if (reader) {
        // Parsing happens while the reader is iterated, so the rows are drawn to the end and
        // dropped.
        while (PyObject *row = PyIter_Next(reader.get()))
            Py_DECREF(row);
    }
    // PyIter_Next returns nullptr both at the end and on an error, so the pending exception
    // decides. The same check covers a reader that could not be created.
    if (PyErr_Occurred())
        clear_expected({csv_error});
    return 0;
}

// ---- ast.literal_eval ---------------------------------------------------------------------

constexpr size_t MAX_AST_LITERAL_EVAL_TEST_SIZE = 0x100000;

static int init_ast_literal_eval() noexcept {
    ast_literal_eval_method = import_attr("ast", "literal_eval");
    return ast_literal_eval_method != nullptr;
}

static int fuzz_ast_literal_eval(const uint8_t *data, size_t size) noexcept {
    // As in fuzz_csv_reader, the NUL is needed to end the C string. "[1, 2]" followed by a NUL and
    // other bytes evaluates just the list.
    if (size > MAX_AST_LITERAL_EVAL_TEST_SIZE || !find_nul(data, size))
        return 0;
    ext::Ref text = ext::Ref::steal(PyUnicode_FromString(reinterpret_cast<const char *>(data)));
    if (!text) {
        PyErr_Clear();
        return 0;
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallOneArg(ast_literal_eval_method, text.get()));
    if (!result)
        clear_expected({PyExc_ValueError, PyExc_TypeError, PyExc_SyntaxError, PyExc_MemoryError,
                        PyExc_RecursionError});
    return 0;
}

// ---- _elementtree.XMLParser ---------------------------------------------------------------

constexpr size_t MAX_ELEMENTTREE_PARSEWHOLE_TEST_SIZE = 0x100000;

static int init_elementtree_parsewhole() noexcept {
    xmlparser_type = import_attr("_elementtree", "XMLParser");
    if (!xmlparser_type)
        return 0;
    bytesio_type = import_attr("io", "BytesIO");
    return bytesio_type != nullptr;
}

static int fuzz_elementtree_parsewhole(const uint8_t *data, size_t size) noexcept {
    if (size > MAX_ELEMENTTREE_PARSEWHOLE_TEST_SIZE)
        return 0;
    ext::Ref input = bytes_of(data, size);
    if (!input)
        return 0;
    // Stream and parser are made anew for each input, so no parse state carries over. Neither
    // constructor is expected to fail, and a failure ends the process on the spot instead of being
    // cleared with the parse errors below.
    ext::Ref stream = ext::Ref::steal(PyObject_CallOneArg(bytesio_type, input.get()));
    if (!stream)
        report_and_abort();
    ext::Ref parser = ext::Ref::steal(PyObject_CallNoArgs(xmlparser_type));
    if (!parser)
        report_and_abort();
    ext::Ref result =
        ext::Ref::steal(PyObject_CallMethod(parser.get(), "_parse_whole", "O", stream.get()));
    if (!result)
        PyErr_Clear(); // any parse failure is expected
    return 0;
}

// ---- the compiler -------------------------------------------------------------------------

constexpr size_t MAX_PYCOMPILE_TEST_SIZE = 16384;

static int fuzz_pycompile(const uint8_t *data, size_t size) noexcept {
    // The largest accepted input has 16383 bytes. Less the two selector bytes, that is 16381 bytes
    // of source plus the closing NUL, which fits the buffer.
    if (size < 2 || size >= MAX_PYCOMPILE_TEST_SIZE)
        return 0;
    // For the selector bytes 4 and 6, 4 % 3 = 1 picks Py_single_input and 6 % 4 = 2 picks optimize
    // level 1.
    int start = start_vals[data[0] % std::size(start_vals)];
    int optimize = optimize_vals[data[1] % std::size(optimize_vals)];
    // Being static, the buffer is shared by all calls, which relies on the driver running in one
    // thread.
    static char source[MAX_PYCOMPILE_TEST_SIZE]; // a NUL inside the input ends the text
    std::memcpy(source, data + 2, size - 2);
    source[size - 2] = '\0';
    ext::Ref code =
        ext::Ref::steal(Py_CompileStringExFlags(source, "<fuzz input>", start, nullptr, optimize));
    if (!code) {
        // Syntax errors and the like are normal for random source, but SystemError signals an
        // internal fault of the interpreter. It has to be tested before the clear, which would
        // hide it from run_fuzz.
        if (PyErr_ExceptionMatches(PyExc_SystemError))
            report_and_abort();
        PyErr_Clear();
    }
    return 0;
}

// ---- driver -------------------------------------------------------------------------------

using Target = int (*)(const uint8_t *, size_t) noexcept;
using SetUp = int (*)() noexcept;

// The guard: an exception still pending after a target is a finding.
static int run_fuzz(const uint8_t *data, size_t size, Target target) noexcept {
    // No exception may be pending on entry, or it would be blamed on this target. Between targets
    // this holds because a pending one ends the process here.
    int rc = target(data, size);
    if (PyErr_Occurred())
        report_and_abort();
    return rc;
}

// Runs `target`, first running its set-up once per process; a failed set-up is a finding.
static int run_with_setup(const uint8_t *data, size_t size, int *initialized, SetUp set_up,
                          Target target) noexcept {
    // Set-up runs on the first input even if the target then rejects that input for its size.
    if (!*initialized) {
        if (!set_up())
            report_and_abort();
        *initialized = 1;
    }
    return run_fuzz(data, size, target);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The targets see the same bytes one after the other, and each applies its own limits. An
    // input of 100000 bytes is skipped by the int, regex and compiler targets but still reaches
    // the float, struct and JSON ones. As the targets return 0, so does the driver.
    int rc = 0;
    rc |= run_fuzz(data, size, fuzz_builtin_float);
    rc |= run_fuzz(data, size, fuzz_builtin_int);
    rc |= run_fuzz(data, size, fuzz_builtin_unicode);
    rc |= run_with_setup(data, size, &STRUCT_UNPACK_INITIALIZED, init_struct_unpack,
                         fuzz_struct_unpack);
    rc |= run_with_setup(data, size, &JSON_LOADS_INITIALIZED, init_json_loads, fuzz_json_loads);
    rc |= run_with_setup(data, size, &SRE_COMPILE_INITIALIZED, init_sre_compile, fuzz_sre_compile);
    rc |= run_with_setup(data, size, &SRE_MATCH_INITIALIZED, init_sre_match, fuzz_sre_match);
    rc |= run_with_setup(data, size, &CSV_READER_INITIALIZED, init_csv_reader, fuzz_csv_reader);
    rc |= run_with_setup(data, size, &AST_LITERAL_EVAL_INITIALIZED, init_ast_literal_eval,
                         fuzz_ast_literal_eval);
    rc |= run_with_setup(data, size, &ELEMENTTREE_PARSEWHOLE_INITIALIZED,
                         init_elementtree_parsewhole, fuzz_elementtree_parsewhole);
    rc |= run_fuzz(data, size, fuzz_pycompile);
    return rc;
}

int LLVMFuzzerInitialize(int *, char ***argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // Python's own signal handlers stay out, so those of the host process remain in force.
    config.install_signal_handlers = 0;
    // Integer conversions from or to decimal text beyond this many digits raise ValueError. The
    // limit is above Python's default of 4300, so longer literals get through to the conversion
    // code.
    config.int_max_str_digits = 8086;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, (*argv)[0]);
    // Skipped when the program name could not be set, so the status of the first failure is the
    // one reported.
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    // Cleared on success and failure alike, and before the status is acted on, because
    // Py_ExitStatusException does not return.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
    return 0;
}

// LeakSanitizer calls this hook, and a nonzero result turns its leak check off. The objects cached
// by the set-ups are held until the process ends.
int __lsan_is_turned_off(void) { return 1; }
