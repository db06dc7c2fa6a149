// _hostprobe: self-tests of the interpreter's atomic inline functions for every integer width
// and for pointers.  Each family is one macro, so a failed check reports the member's own
// function name and C type in its assertion text.  The checks are assertions: a failure ends
// the process with the standard report.
#include "_hostprobe.h"

#include <cstdint>

// clang-format off
#define HP_ATOMIC_ADD(suffix, dtype)                                                              \
    static PyObject *test_atomic_add_##suffix(PyObject *, PyObject *) noexcept {                \
        dtype x = 0;                                                                               \
        assert(_Py_atomic_add_##suffix(&x, 1) == 0);                                               \
        assert(x == 1);                                                                            \
        assert(_Py_atomic_add_##suffix(&x, 2) == 1);                                               \
        assert(x == 3);                                                                            \
        assert(_Py_atomic_add_##suffix(&x, -2) == 3);                                              \
        assert(x == 1);                                                                            \
        assert(_Py_atomic_add_##suffix(&x, -1) == 1);                                              \
        assert(x == 0);                                                                            \
        assert(_Py_atomic_add_##suffix(&x, -1) == 0);                                              \
        assert(x == (dtype)-1);                                                                    \
        assert(_Py_atomic_add_##suffix(&x, -2) == (dtype)-1);                                      \
        assert(x == (dtype)-3);                                                                    \
        assert(_Py_atomic_add_##suffix(&x, 2) == (dtype)-3);                                       \
        assert(x == (dtype)-1);                                                                    \
        (void)x;                                                                                   \
        Py_RETURN_NONE;                                                                            \
    }

// A failed exchange writes the value it found back into `y`, and the three calls check both
// outcomes. The first compares x = 0 with y = 1, returns 0, leaves x alone and sets y to 0. The
// second finds x equal to y, returns 1 and stores z, so x becomes 2 while y stays 0. The third
// compares 2 with 0, fails again and sets y to 2. The casts on the starting values let the same
// body serve void* as well as the integers.
#define HP_ATOMIC_COMPARE_EXCHANGE(suffix, dtype)                                                 \
    static PyObject *test_atomic_compare_exchange_##suffix(PyObject *, PyObject *) noexcept {   \
        dtype x = (dtype)0;                                                                        \
        dtype y = (dtype)1;                                                                        \
        dtype z = (dtype)2;                                                                        \
        assert(_Py_atomic_compare_exchange_##suffix(&x, &y, z) == 0);                              \
        assert(x == 0);                                                                            \
        assert(y == 0);                                                                            \
        assert(_Py_atomic_compare_exchange_##suffix(&x, &y, z) == 1);                              \
        assert(x == z);                                                                            \
        assert(y == 0);                                                                            \
        assert(_Py_atomic_compare_exchange_##suffix(&x, &y, z) == 0);                              \
        assert(x == z);                                                                            \
        assert(y == z);                                                                            \
        (void)x;                                                                                   \
        (void)y;                                                                                   \
        (void)z;                                                                                   \
        Py_RETURN_NONE;                                                                            \
    }

// Each call must return the value that was there before it. The stored values run 0, 1, 2, 1 and
// the returned ones 0, 1, 2, so an exchange that handed back the new value would fail at the first
// check. The last step goes from 2 down to 1, which shows that the old value is replaced whatever
// its size and not merged with the new one.
#define HP_ATOMIC_EXCHANGE(suffix, dtype)                                                         \
    static PyObject *test_atomic_exchange_##suffix(PyObject *, PyObject *) noexcept {           \
        dtype x = (dtype)0;                                                                        \
        dtype y = (dtype)1;                                                                        \
        dtype z = (dtype)2;                                                                        \
        assert(_Py_atomic_exchange_##suffix(&x, y) == (dtype)0);                                   \
        assert(x == (dtype)1);                                                                     \
        assert(_Py_atomic_exchange_##suffix(&x, z) == (dtype)1);                                   \
        assert(x == (dtype)2);                                                                     \
        assert(_Py_atomic_exchange_##suffix(&x, y) == (dtype)2);                                   \
        assert(x == (dtype)1);                                                                     \
        (void)x;                                                                                   \
        (void)y;                                                                                   \
        (void)z;                                                                                   \
        Py_RETURN_NONE;                                                                            \
    }

// The default store and load are tried first, taking x from 0 to 1, then the relaxed pair, taking
// it from 1 to 2. After each store the value is read twice, through the atomic load and directly,
// so a fault in the store can be told from one in the load. The direct read is allowed because x
// is a local that no other thread can reach. The relaxed names are pasted from the suffix, so
// uint8 gives _Py_atomic_store_uint8_relaxed.
#define HP_ATOMIC_LOAD_STORE(suffix, dtype)                                                       \
    static PyObject *test_atomic_load_store_##suffix(PyObject *, PyObject *) noexcept {         \
        dtype x = (dtype)0;                                                                        \
        dtype y = (dtype)1;                                                                        \
        dtype z = (dtype)2;                                                                        \
        assert(_Py_atomic_load_##suffix(&x) == (dtype)0);                                          \
        assert(x == (dtype)0);                                                                     \
        _Py_atomic_store_##suffix(&x, y);                                                          \
        assert(_Py_atomic_load_##suffix(&x) == (dtype)1);                                          \
        assert(x == (dtype)1);                                                                     \
        _Py_atomic_store_##suffix##_relaxed(&x, z);                                                \
        assert(_Py_atomic_load_##suffix##_relaxed(&x) == (dtype)2);                                \
        assert(x == (dtype)2);                                                                     \
        (void)x;                                                                                   \
        Py_RETURN_NONE;                                                                            \
    }

// Both operations return the old value. Starting at 0, or with 3 returns 0 and leaves 3, then and
// with 1 returns 3 and leaves 1. The operands are picked so that the operators cannot be confused:
// for 3 and 1, or would leave 3 and exclusive or would leave 2. The family is expanded below for
// the unsigned widths and uintptr, not for the signed types or pointers.
#define HP_ATOMIC_AND_OR(suffix, dtype)                                                           \
    static PyObject *test_atomic_and_or_##suffix(PyObject *, PyObject *) noexcept {             \
        dtype x = (dtype)0;                                                                        \
        dtype y = (dtype)1;                                                                        \
        dtype z = (dtype)3;                                                                        \
        assert(_Py_atomic_or_##suffix(&x, z) == (dtype)0);                                         \
        assert(x == (dtype)3);                                                                     \
        assert(_Py_atomic_and_##suffix(&x, y) == (dtype)3);                                        \
        assert(x == (dtype)1);                                                                     \
        (void)x;                                                                                   \
        Py_RETURN_NONE;                                                                            \
    }

// The integer members of every family but and_or, in table order.
#define HP_ATOMIC_INTEGERS(family)                                                   \
    family(uint8, uint8_t) family(uint16, uint16_t) family(uint32, uint32_t)          \
    family(uint64, uint64_t) family(uintptr, uintptr_t) family(int, int)              \
    family(uint, unsigned int) family(int8, int8_t) family(int16, int16_t)            \
    family(int32, int32_t) family(int64, int64_t) family(intptr, intptr_t)            \
    family(ssize, Py_ssize_t)

// Each line here defines a whole family of functions, thirteen for the integer list. The add
// family leans on wraparound: for uint8_t, x runs 0, 1, 3, 1, 0, 255, 253, 255, and each call
// returns the value before its own step. The casts of -1 and -3 to the member's type make the same
// comparisons hold for signed and unsigned types. Pointers have no add test, and their other
// families are expanded separately because the list holds integers only.
HP_ATOMIC_INTEGERS(HP_ATOMIC_ADD)
HP_ATOMIC_INTEGERS(HP_ATOMIC_COMPARE_EXCHANGE)
HP_ATOMIC_COMPARE_EXCHANGE(ptr, void*)
HP_ATOMIC_INTEGERS(HP_ATOMIC_EXCHANGE)
HP_ATOMIC_EXCHANGE(ptr, void*)
HP_ATOMIC_INTEGERS(HP_ATOMIC_LOAD_STORE)
HP_ATOMIC_LOAD_STORE(ptr, void*)
HP_ATOMIC_AND_OR(uint8, uint8_t)
HP_ATOMIC_AND_OR(uint16, uint16_t)
HP_ATOMIC_AND_OR(uint32, uint32_t)
HP_ATOMIC_AND_OR(uint64, uint64_t)
HP_ATOMIC_AND_OR(uintptr, uintptr_t)
// clang-format on

static PyObject *test_atomic_fences(PyObject *, PyObject *) noexcept {
    // A fence has no result and changes no variable, so there is nothing to assert. This test
    // shows only that the three calls build and return.
    _Py_atomic_fence_seq_cst();
    _Py_atomic_fence_acquire();
    _Py_atomic_fence_release();
    Py_RETURN_NONE;
}

static PyObject *test_atomic_release_acquire(PyObject *, PyObject *) noexcept {
    void *x = NULL;
    // The variable's own address serves as a non-null pointer that needs no allocation and stays
    // valid for the whole test.
    void *y = &y;
    assert(_Py_atomic_load_ptr_acquire(&x) == NULL);
    _Py_atomic_store_ptr_release(&x, y);
    // Everything runs on one thread, so these checks cover the value that is stored and loaded,
    // not the ordering that release and acquire give between threads.
    assert(x == y);
    assert(_Py_atomic_load_ptr_acquire(&x) == y);
    (void)x;
    Py_RETURN_NONE;
}

static PyObject *test_atomic_load_store_int_release_acquire(PyObject *, PyObject *) noexcept {
    // Three different values make each store visible: x goes 0, 1, 2, and a store that did nothing
    // would leave the earlier number behind.
    int x = 0;
    int y = 1;
    int z = 2;
    assert(_Py_atomic_load_int_acquire(&x) == 0);
    _Py_atomic_store_int_release(&x, y);
    assert(x == y);
    assert(_Py_atomic_load_int_acquire(&x) == y);
    // The second round overwrites a value that is already nonzero, which the pointer test above
    // does not do.
    _Py_atomic_store_int_release(&x, z);
    assert(x == z);
    assert(_Py_atomic_load_int_acquire(&x) == z);
    (void)x;
    Py_RETURN_NONE;
}

// The name is used twice, once as a string for Python and once as the function's address, so the
// two cannot drift apart. The trailing comma belongs to the entry, which is why the table below
// lists its entries with no commas between them.
#define HP_ATOMIC_ENTRY(name) {#name, name, METH_NOARGS, nullptr},
// The entry macros take a type they do not use, because HP_ATOMIC_INTEGERS hands two arguments to
// whatever it is given. That lets one list produce both the functions and their table rows: the
// member uint8 becomes test_atomic_add_uint8 in both places.
#define HP_ADD_ENTRY(suffix, dtype) HP_ATOMIC_ENTRY(test_atomic_add_##suffix)
#define HP_COMPARE_EXCHANGE_ENTRY(suffix, dtype)                                                   \
    HP_ATOMIC_ENTRY(test_atomic_compare_exchange_##suffix)
#define HP_EXCHANGE_ENTRY(suffix, dtype) HP_ATOMIC_ENTRY(test_atomic_exchange_##suffix)
// The suffix is pasted here, before HP_ATOMIC_ENTRY is expanded, so that macro turns the finished
// function name into a string and not the pieces.
#define HP_LOAD_STORE_ENTRY(suffix, dtype) HP_ATOMIC_ENTRY(test_atomic_load_store_##suffix)

// An integer type added to HP_ATOMIC_INTEGERS gets its functions and its rows here together. The
// pointer members, the and_or family and the three tests written out by hand are named one by one,
// so a new one of those needs its own row. The list supplies 4 x 13 = 52 rows and the named ones 3
// + 5 + 3 = 11, which makes 63 before the end marker.
static PyMethodDef pyatomic_functions[] = {
    HP_ATOMIC_INTEGERS(HP_ADD_ENTRY) HP_ATOMIC_INTEGERS(HP_COMPARE_EXCHANGE_ENTRY) HP_ATOMIC_ENTRY(
        test_atomic_compare_exchange_ptr) HP_ATOMIC_INTEGERS(HP_EXCHANGE_ENTRY)
        HP_ATOMIC_ENTRY(test_atomic_exchange_ptr) HP_ATOMIC_INTEGERS(HP_LOAD_STORE_ENTRY)
            HP_ATOMIC_ENTRY(test_atomic_load_store_ptr) HP_ATOMIC_ENTRY(test_atomic_and_or_uint8)
                HP_ATOMIC_ENTRY(test_atomic_and_or_uint16) HP_ATOMIC_ENTRY(
                    test_atomic_and_or_uint32) HP_ATOMIC_ENTRY(test_atomic_and_or_uint64)
                    HP_ATOMIC_ENTRY(test_atomic_and_or_uintptr) HP_ATOMIC_ENTRY(test_atomic_fences)
                        HP_ATOMIC_ENTRY(test_atomic_release_acquire)
                            HP_ATOMIC_ENTRY(test_atomic_load_store_int_release_acquire){
                                // The row of nulls is the end marker: PyModule_AddFunctions gets
                                // no length and stops at the first null name.
                                nullptr, nullptr, 0, nullptr},
};

// The function objects made here keep pointing at their table rows, so the table has to live as
// long as they do. Static storage ensures that. The result is 0, or -1 with an exception set.
int hp_init_pyatomic(PyObject *m) noexcept { return PyModule_AddFunctions(m, pyatomic_functions); }
