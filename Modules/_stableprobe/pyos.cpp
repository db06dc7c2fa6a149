// _stableprobe: the case-insensitive comparisons of the OS string layer, as two self-tests.
#include "_stableprobe.h"
#include "util.h"

// Runs the two case-insensitive comparisons of the interpreter over tables of fixed cases. A row
// carries the inputs, the expected result and the text of the check, so a new case is a new row
// and the loops stay as they are. The expected values are exact differences of lowercase
// characters, not just signs: "invert" against "insert" must give 'v' - 's', which is 3.
struct StricmpCase {
    const char *a, *b;
    int expected;
    const char *text;
};

// The bounded form adds `n`, the greatest number of characters compared; it may be larger than
// either text.
struct StrnicmpCase {
    const char *a, *b;
    Py_ssize_t n;
    int expected;
    const char *text;
};

// A "\0" in a text ends it there: the rest is never compared.
static const StricmpCase stricmp_cases[] = {
    {"", "", 0, "PyOS_mystricmp(\"\", \"\") == 0"},
    {"insert", "insert", 0, "PyOS_mystricmp(\"insert\", \"insert\") == 0"},
    {"Insert", "insert", 0, "PyOS_mystricmp(\"Insert\", \"insert\") == 0"},
    {"INSERT", "insert", 0, "PyOS_mystricmp(\"INSERT\", \"insert\") == 0"},
    {"insert", "ins", 'e', "PyOS_mystricmp(\"insert\", \"ins\") == 'e'"},
    {"ins", "insert", -'e', "PyOS_mystricmp(\"ins\", \"insert\") == -'e'"},
    {"insert", "ins\0rt", 'e', "PyOS_mystricmp(\"insert\", \"ins\\0rt\") == 'e'"},
    {"invert", "insert", 'v' - 's', "PyOS_mystricmp(\"invert\", \"insert\") == ('v' - 's')"},
};

// The bound decides several rows. "insert" and "ins" are equal for n = 3, though the unbounded
// call gives 'e' for them. With n = 10 both texts end after 6 characters and the comparison stops
// there, and the last row stops at the NUL at index 6, before 'a' and 'b' could differ.
static const StrnicmpCase strnicmp_cases[] = {
    {"", "", 0, 0, "PyOS_mystrnicmp(\"\", \"\", 0) == 0"},
    {"", "", 1, 0, "PyOS_mystrnicmp(\"\", \"\", 1) == 0"},
    {"insert", "ins", 3, 0, "PyOS_mystrnicmp(\"insert\", \"ins\", 3) == 0"},
    {"ins", "insert", 3, 0, "PyOS_mystrnicmp(\"ins\", \"insert\", 3) == 0"},
    {"insect", "insert", 3, 0, "PyOS_mystrnicmp(\"insect\", \"insert\", 3) == 0"},
    {"insert", "insert", 6, 0, "PyOS_mystrnicmp(\"insert\", \"insert\", 6) == 0"},
    {"Insert", "insert", 6, 0, "PyOS_mystrnicmp(\"Insert\", \"insert\", 6) == 0"},
    {"INSERT", "insert", 6, 0, "PyOS_mystrnicmp(\"INSERT\", \"insert\", 6) == 0"},
    {"insert", "insert", 10, 0, "PyOS_mystrnicmp(\"insert\", \"insert\", 10) == 0"},
    {"invert", "insert", 6, 'v' - 's', "PyOS_mystrnicmp(\"invert\", \"insert\", 6) == ('v' - 's')"},
    {"insert", "invert", 6, 's' - 'v', "PyOS_mystrnicmp(\"insert\", \"invert\", 6) == ('s' - 'v')"},
    {"insert", "ins\0rt", 6, 'e', "PyOS_mystrnicmp(\"insert\", \"ins\\0rt\", 6) == 'e'"},
    {"insert\0a", "insert\0b", 8, 0, "PyOS_mystrnicmp(\"insert\\0a\", \"insert\\0b\", 8) == 0"},
};

static PyObject *sp_test_pyos_mystrnicmp(PyObject *, PyObject *) noexcept {
    // The row's text goes along with the check, so a failure can name its case.
    for (const StrnicmpCase &c : strnicmp_cases)
        sp_assert(PyOS_mystrnicmp(c.a, c.b, c.n) == c.expected, c.text);
    Py_RETURN_NONE;
}

static PyObject *sp_test_pyos_mystricmp(PyObject *, PyObject *) noexcept {
    for (const StricmpCase &c : stricmp_cases)
        sp_assert(PyOS_mystricmp(c.a, c.b) == c.expected, c.text);
    Py_RETURN_NONE;
}

static PyMethodDef pyos_methods[] = {
    {"test_PyOS_mystrnicmp", sp_test_pyos_mystrnicmp, METH_NOARGS, nullptr},
    {"test_PyOS_mystricmp", sp_test_pyos_mystricmp, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_pyos(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, pyos_methods) < 0 ? -1 : 0;
}
