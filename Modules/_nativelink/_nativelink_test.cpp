// _nativelink_test: an extension module with two trivial functions, and a plain C library of
// exported functions and variables that the foreign function interface tests call by name.
// Everything is hidden by default; EXPORT marks the exported symbols.
#include <Python.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Goes in front of a declaration as EXPORT(type) name: the macro pastes the attribute before the
// type. Together with extern "C", which keeps names unmangled, it lets a symbol be looked up at
// run time by its plain spelling.
#define EXPORT(type) __attribute__((visibility("default"))) type

// ---- record types ------------------------------------------------------------------------------

extern "C" {
struct SPAM {
    char *name;
    char *value;
};
struct EGG {
    // In the data below, both strings point at literals whose const was cast away, so callers may
    // read them but must not write or free them.
    char *name;
    // The only bound a reader has on spams; nothing ties it to the real length of the array.
    int num_spams;
    SPAM *spams;
};
struct xxx_library {
    void (*initialize)(void *(*)(int), void (*)(void *));
};
struct TestReg {
    unsigned int first, second;
};
struct Test {
    unsigned long first, second, third;
};
struct Test2 {
    unsigned char data[16];
};
struct Test3A {
    float data[2];
    float more_data[2];
};
struct Test3B {
    double data[2];
};
struct Test3C {
    double data[4];
};
struct Test3D {
    double data[8];
};
struct Test3E {
    double data[9];
};
// Both members share the same storage. With an 8-byte long on a little-endian machine, an_int is
// the low half of a_long and another_int the high half.
union Test4 {
    long a_long;
    struct {
        int an_int;
        int another_int;
    } a_struct;
};
// With an 8-byte long, the union's alignment forces padding: nested starts at offset 8, a_union at
// 16 and another_int at 24, for 32 bytes in all. A foreign declaration must reproduce these gaps.
struct Test5 {
    int an_int;
    struct {
        int an_int;
        Test4 a_union;
    } nested;
    int another_int;
};
// These fields are signed, so A holds only 0 or -1, B and D hold -2 to 1, and C holds -4 to 3.
// Storing 1 in A reads back as -1.
struct Test6 {
    int A : 1, B : 2, C : 3, D : 2;
};
// Same widths as Test6 but unsigned, so the ranges are 0 to 1, 0 to 3, 0 to 7 and 0 to 3, and no
// sign extension takes place on reading.
struct Test7 {
    unsigned int A : 1, B : 2, C : 3, D : 2;
};
// All four fields start at the same bit, so writing one changes the others. Where bits are
// allotted from the low end, C = 3 makes A, B and D all read as -1.
union Test8 {
    int A : 1, B : 2, C : 3, D : 2;
};
struct FUNCS {
    int (*c)(int, int);
    int (*s)(int, int);
};
struct tagpoint {
    int x, y;
};
typedef tagpoint point;
// Differs from point in using long coordinates, so the two are not interchangeable where long is
// wider than int.
struct POINT {
    long x, y;
};
struct RECT {
    long left, top, right, bottom;
};
struct S2H {
    short x, y;
};
struct S8I {
    int a, b, c, d, e, f, g, h;
};
// A to G fill 28 bits. H needs 8 more and would cross a 32-bit boundary, so under the usual Unix
// ABIs it starts a new int; the short fields then follow on from I. Changing a width or the order
// moves everything after it.
struct BITS {
    int A : 1, B : 2, C : 3, D : 4, E : 5, F : 6, G : 7, H : 8, I : 9;
    short M : 1, N : 2, O : 3, P : 4, Q : 5, R : 6, S : 7;
};
}

// Clearing the callee's own copy: a caller whose storage was handed over in place would see it.
template <typename T> static void clear(T *p) { std::memset((void *)p, 0, sizeof *p); }

extern "C" {

// ---- exported variables ------------------------------------------------------------------------

EXPORT(int) an_integer = 42;
// These four double as reference values: ReturnRect compares its arguments with the current left
// and right, so a caller that changes them changes that check too.
EXPORT(long) left = 10;
EXPORT(long) top = 20;
EXPORT(long) right = 30;
EXPORT(long) bottom = 40;
// Written by the signed and floating-point tf_ functions and by tv_i. A call that records an
// unsigned value leaves this one at its earlier content, so read the variable that matches the
// function just called.
EXPORT(long long) last_tf_arg_s = 0;
EXPORT(unsigned long long) last_tf_arg_u = 0;
// Filled by _testfunc_reg_struct_update_value with the structure as it arrived.
EXPORT(TestReg) last_tfrsuv_arg = {0, 0};

// ---- internal data, reached through exported accessors
// -------------------------------------------

static SPAM my_spams[2] = {{const_cast<char *>("name1"), const_cast<char *>("value1")},
                           {const_cast<char *>("name2"), const_cast<char *>("value2")}};
// The count says 1 although my_spams holds two entries.
static EGG my_eggs[1] = {{const_cast<char *>("first egg"), 1, my_spams}};

// Calls back through both pointers, so each must be callable with exactly these signatures. The
// block from Xalloc is handed straight to Xfree and its contents are never touched.
static void _xxx_init(void *(*Xalloc)(int), void (*Xfree)(void *)) {
    std::printf("_xxx_init got %p %p\n", (void *)Xalloc, (void *)Xfree);
    std::printf("calling\n");
    void *ptr = Xalloc(32);
    Xfree(ptr);
    std::printf("calls done, ptr was %p\n", ptr);
}

static xxx_library library = {_xxx_init};

// ---- functions of the module entry ------------------------------------------------------------

EXPORT(void) _py_func_si(char *, int) {}
EXPORT(void) _py_func(void) {}
EXPORT(int) get_an_integer(void) { return an_integer; }

// Hands out a pointer to static storage: the caller supplies only the pointer variable and must
// not free what it receives.
EXPORT(int) getSPAMANDEGGS(EGG **eggs) {
    *eggs = my_eggs;
    // The number of entries in my_eggs.
    return 1;
}

// The result points at a static object that lives as long as the library, so the caller does not
// own it.
EXPORT(xxx_library *) library_get(void) { return &library; }

// ---- argument recording: tf_X returns its argument / 3 and records it -------------------------

// Each records its argument (signed, unsigned or truncated to long long) and returns a third.
EXPORT(signed char) tf_b(signed char c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
// The leading signed char is ignored. It moves the tested value to the second argument position,
// so a caller that misplaces arguments after a small one gets a wrong record and result. The other
// tf_b? pairs work the same way.
EXPORT(signed char) tf_bb(signed char, signed char c) {
    last_tf_arg_s = (long long)c;
    // Integer division truncates toward zero: -126 gives -42, and -5 gives -1.
    return c / 3;
}
EXPORT(unsigned char) tf_B(unsigned char c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(unsigned char) tf_bB(signed char, unsigned char c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(short) tf_h(short c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(short) tf_bh(signed char, short c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(unsigned short) tf_H(unsigned short c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(unsigned short) tf_bH(signed char, unsigned short c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(int) tf_i(int c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(int) tf_bi(signed char, int c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(unsigned int) tf_I(unsigned int c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(unsigned int) tf_bI(signed char, unsigned int c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(long) tf_l(long c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(long) tf_bl(signed char, long c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(unsigned long) tf_L(unsigned long c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(unsigned long) tf_bL(signed char, unsigned long c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(long long) tf_q(long long c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(long long) tf_bq(signed char, long long c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(unsigned long long) tf_Q(unsigned long long c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(unsigned long long) tf_bQ(signed char, unsigned long long c) {
    last_tf_arg_u = (unsigned long long)c;
    return c / 3;
}
EXPORT(float) tf_f(float c) {
    // Only the record loses the fraction: 42.7 is stored as 42, while the division below is done
    // in floating point.
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(float) tf_bf(signed char, float c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(double) tf_d(double c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(double) tf_bd(signed char, double c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(long double) tf_D(long double c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}
EXPORT(long double) tf_bD(signed char, long double c) {
    last_tf_arg_s = (long long)c;
    return c / 3;
}

EXPORT(void) tv_i(int c) { last_tf_arg_s = c; }

// ---- mixed-argument sums ------------------------------------------------------------------------

EXPORT(int) _testfunc_i_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    // The sum runs left to right: b, h, i and l add up as a long, which becomes a float when f is
    // added and a double when d is. An integer part of 16777217 is therefore rounded to 16777216
    // before d arrives. The final cast drops the fraction.
    return (int)(b + h + i + l + f + d);
}
EXPORT(float) _testfunc_f_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (float)(b + h + i + l + f + d);
}
EXPORT(double) _testfunc_d_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (double)(b + h + i + l + f + d);
}
EXPORT(long double)
_testfunc_D_bhilfD(signed char b, short h, int i, long l, float f, long double d) {
    return (long double)(b + h + i + l + f + d);
}
EXPORT(long long) _testfunc_q_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (long long)(b + h + i + l + f + d);
}
EXPORT(long long)
_testfunc_q_bhilfdq(signed char b, short h, int i, long l, float f, double d, long long q) {
    // q is converted to double before it is added, so magnitudes above 2^53 can lose their low
    // bits.
    return (long long)(b + h + i + l + f + d + q);
}

// ---- printing functions -------------------------------------------------------------------------

EXPORT(long double) testfunc_Ddd(double a, double b) {
    // The product is formed in double and only then widened, so it has double precision;
    // testfunc_DDD multiplies in long double.
    long double result = (long double)(a * b);
    std::printf("testfunc_Ddd(%p, %p)\n", (void *)&a, (void *)&b);
    std::printf("testfunc_Ddd(%g, %g)\n", a, b);
    return result;
}
EXPORT(long double) testfunc_DDD(long double a, long double b) {
    long double result = a * b;
    std::printf("testfunc_DDD(%p, %p)\n", (void *)&a, (void *)&b);
    std::printf("testfunc_DDD(%Lg, %Lg)\n", a, b);
    return result;
}
EXPORT(int) testfunc_iii(int a, int b) {
    int result = a * b;
    std::printf("testfunc_iii(%p, %p)\n", (void *)&a, (void *)&b);
    return result;
}
EXPORT(void) testfunc_array(int *values) {
    // Reads exactly four elements, so the array must have at least that many.
    std::printf("testfunc_array %d %d %d %d\n", values[0], values[1], values[2], values[3]);
}
EXPORT(int) myprintf(char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Returns what vprintf does: the number of characters written, or a negative value on error.
    // The variadic arguments must match the format after the default promotions, so a float
    // arrives as a double.
    int result = std::vprintf(fmt, ap);
    va_end(ap);
    return result;
}

// ---- pointers and strings
// ------------------------------------------------------------------------

EXPORT(int *) _testfunc_ai8(int a[8]) { return a; }
EXPORT(char *) _testfunc_p_p(void *s) { return (char *)s; }
// Returns the last entry of argv, so *argcp must be at least 1.
EXPORT(void *) _testfunc_c_p_p(int *argcp, char **argv) { return argv[*argcp - 1]; }
EXPORT(int) _testfunc_deref_pointer(int *pi) { return *pi; }
EXPORT(void) _testfunc_v(int a, int b, int *presult) { *presult = a + b; }
// C++ overloads strchr for const and non-const strings; the inner cast picks one overload so that
// its address can be taken and returned as a plain pointer.
EXPORT(void *) get_strchr(void) { return (void *)(char *(*)(char *, int))std::strchr; }
EXPORT(char *) my_strchr(const char *s, int c) { return (char *)std::strchr(s, c); }
// strtok keeps its position between calls: pass the buffer first, then null to continue. It writes
// terminators into the buffer, which must therefore be writable and stay alive until the last
// token is read.
EXPORT(char *) my_strtok(char *token, const char *delim) { return std::strtok(token, delim); }
EXPORT(double) my_sqrt(double a) { return std::sqrt(a); }
EXPORT(char *) my_strdup(char *src) {
    // One extra byte for the terminator. The caller owns the copy and releases it with my_free,
    // which uses the same allocator.
    char *dst = (char *)std::malloc(std::strlen(src) + 1);
    if (!dst)
        return nullptr;
    std::strcpy(dst, src);
    return dst;
}
EXPORT(wchar_t *) my_wcsdup(wchar_t *src) {
    size_t len = std::wcslen(src);
    // The length counts wchar_t units, not bytes: "ab" with a 4-byte wchar_t needs (2 + 1) * 4 =
    // 12 bytes.
    wchar_t *dst = (wchar_t *)std::malloc((len + 1) * sizeof(wchar_t));
    if (!dst)
        return nullptr;
    std::memcpy(dst, src, (len + 1) * sizeof(wchar_t));
    return dst;
}
EXPORT(size_t) my_wcslen(wchar_t *src) { return std::wcslen(src); }
EXPORT(void) my_free(void *ptr) { std::free(ptr); }

// ---- callbacks --------------------------------------------------------------------------------

EXPORT(int)
_testfunc_cbk_reg_int(int a, int b, int c, int d, int e, int (*func)(int, int, int, int, int)) {
    // Squaring shows that the values passed through native code: 2, 3, 4, 5, 6 reach func as 4, 9,
    // 16, 25, 36.
    return func(a * a, b * b, c * c, d * d, e * e);
}
EXPORT(double)
_testfunc_cbk_reg_double(double a, double b, double c, double d, double e,
                         double (*func)(double, double, double, double, double)) {
    return func(a * a, b * b, c * c, d * d, e * e);
}
EXPORT(int) _testfunc_callback_i_if(int value, int (*func)(int)) {
    int sum = 0;
    // Halving truncates toward zero, so negative values also end at 0. Starting from 10, func sees
    // 10, 5, 2 and 1; starting from 0 it is never called and the result is 0.
    while (value != 0) {
        sum += func(value);
        value /= 2;
    }
    return sum;
}
EXPORT(long long) _testfunc_callback_q_qf(long long value, long long (*func)(long long)) {
    long long sum = 0;
    while (value != 0) {
        sum += func(value);
        value /= 2;
    }
    return sum;
}
EXPORT(int) _testfunc_callback_with_pointer(int (*func)(int *)) {
    // The table holds 1 to 10 and lives on this stack frame, so func must not keep the pointer
    // after it returns.
    int table[10];
    for (int k = 0; k < 10; ++k)
        table[k] = k + 1;
    return func(table);
}
EXPORT(int) _testfunc_callfuncp(FUNCS *fp) {
    // Both pointers are called in this order and their results are discarded, so a caller can
    // observe the calls only through side effects.
    fp->c(1, 2);
    fp->s(3, 4);
    return 0;
}
EXPORT(double) integrate(double a, double b, double (*f)(double), long nstep) {
    double x, sum = 0.0, dx = (b - a) / (double)nstep;
    // Samples the middle of each step. For 0 to 1 with 4 steps, x is 0.125, 0.375, 0.625 and
    // 0.875; at 1.125 the product turns negative and the loop ends. The product test also works
    // when b is below a, and a equal to b gives no samples.
    for (x = a + 0.5 * dx; (b - x) * (x - a) > 0.0; x += dx)
        sum += f(x);
    return sum / (double)nstep;
}
EXPORT(void)
my_qsort(void *base, size_t num, size_t width, int (*compare)(const void *, const void *)) {
    std::qsort(base, num, width, compare);
}

// ---- interpreter API ---------------------------------------------------------------------------

EXPORT(int) _testfunc_pylist_append(PyObject *list, PyObject *item) {
    // Uses the interpreter API, so the calling thread must be attached to the interpreter, holding
    // the GIL where there is one. The list takes its own reference to item; failure returns -1
    // with an exception set.
    return PyList_Append(list, item);
}

// ---- structures by value ---------------------------------------------------------------------

EXPORT(void) _testfunc_cbk_large_struct(Test in, void (*func)(Test)) { func(in); }
EXPORT(void) _testfunc_large_struct_update_value(Test in) {
    // Overwrites the parameter only; the caller's structure must still hold its old values
    // afterwards.
    in.first = in.second = in.third = 0x0badf00d;
    (void)in;
}
EXPORT(void) _testfunc_reg_struct_update_value(TestReg in) {
    // Recorded before the overwrite below, so the exported variable shows what was passed.
    last_tfrsuv_arg = in;
    in.first = in.second = 0x0badf00d;
    (void)in;
}

EXPORT(int) _testfunc_array_in_struct2(Test2 in) {
    int sum = 0;
    for (unsigned char v : in.data)
        sum += v;
    // The sum has to be taken first, since this wipes the data it reads. The other functions that
    // use clear follow the same order.
    clear(&in);
    return sum;
}
EXPORT(double) _testfunc_array_in_struct3A(Test3A in) {
    double sum =
        (double)in.data[0] + (double)in.data[1] + (double)in.more_data[0] + (double)in.more_data[1];
    // Only the first of the two arrays is zeroed; more_data keeps its values.
    std::memset(in.data, 0, sizeof in.data);
    return sum;
}
EXPORT(double) _testfunc_array_in_struct3B(Test3B in) {
    double sum = 0;
    for (int k = 0; k < 2; ++k)
        sum += in.data[k];
    clear(&in);
    return sum;
}
// Returns 1.0 and 2.0. The larger variants continue the pattern, so feeding each result to its
// matching sum function gives 3, 10, 36 and 45.
EXPORT(Test3B) _testfunc_array_in_struct3B_set_defaults(void) {
    Test3B s;
    for (int k = 0; k < 2; ++k)
        s.data[k] = k + 1;
    return s;
}
EXPORT(double) _testfunc_array_in_struct3C(Test3C in) {
    double sum = 0;
    for (int k = 0; k < 4; ++k)
        sum += in.data[k];
    clear(&in);
    return sum;
}
EXPORT(Test3C) _testfunc_array_in_struct3C_set_defaults(void) {
    Test3C s;
    for (int k = 0; k < 4; ++k)
        s.data[k] = k + 1;
    return s;
}
// At 64 bytes this is too large for the registers used for small aggregates on the common 64-bit
// Unix ABIs, so it exercises passing through memory.
EXPORT(double) _testfunc_array_in_struct3D(Test3D in) {
    double sum = 0;
    for (int k = 0; k < 8; ++k)
        sum += in.data[k];
    clear(&in);
    return sum;
}
EXPORT(Test3D) _testfunc_array_in_struct3D_set_defaults(void) {
    Test3D s;
    for (int k = 0; k < 8; ++k)
        s.data[k] = k + 1;
    return s;
}
EXPORT(double) _testfunc_array_in_struct3E(Test3E in) {
    double sum = 0;
    for (int k = 0; k < 9; ++k)
        sum += in.data[k];
    clear(&in);
    return sum;
}
EXPORT(Test3E) _testfunc_array_in_struct3E_set_defaults(void) {
    Test3E s;
    for (int k = 0; k < 9; ++k)
        s.data[k] = k + 1;
    return s;
}

// ---- unions and nested structures -------------------------------------------------------------

EXPORT(long) _testfunc_union_by_value1(Test4 in) {
    // Adds overlapping views of the same bytes. With an 8-byte long on a little-endian machine,
    // a_long = 10 gives 10 + 10 + 0 = 20.
    long result = in.a_long + in.a_struct.an_int + in.a_struct.another_int;
    clear(&in);
    return result;
}
EXPORT(long) _testfunc_union_by_value2(Test5 in) {
    // Leaves out the union and another_int, unlike _testfunc_union_by_reference3, which adds all
    // three plain ints.
    long result = in.an_int + in.nested.an_int;
    clear(&in);
    return result;
}
EXPORT(long) _testfunc_union_by_reference1(Test4 *in) {
    long result = in->a_long;
    // Here the pointer leads to the caller's own object, so the caller does see it zeroed, in
    // contrast to the by-value versions.
    clear(in);
    return result;
}
EXPORT(long) _testfunc_union_by_reference2(Test4 *in) {
    long result = in->a_struct.an_int + in->a_struct.another_int;
    clear(in);
    return result;
}
EXPORT(long) _testfunc_union_by_reference3(Test5 *in) {
    long result = in->an_int + in->nested.an_int + in->another_int;
    clear(in);
    return result;
}

// ---- bit fields -----------------------------------------------------------------------------

EXPORT(long) _testfunc_bitfield_by_value1(Test6 in) {
    long result = in.A + in.B + in.C + in.D;
    clear(&in);
    return result;
}
EXPORT(long) _testfunc_bitfield_by_reference1(Test6 *in) {
    long result = in->A + in->B + in->C + in->D;
    clear(in);
    return result;
}
EXPORT(long) _testfunc_bitfield_by_reference2(Test7 *in) {
    long result = in->A + in->B + in->C + in->D;
    clear(in);
    return result;
}
EXPORT(long) _testfunc_bitfield_by_value2(Test8 in) {
    // The four terms read overlapping bits. With bits allotted from the low end, C = 3 gives -1 -
    // 1 + 3 - 1 = 0.
    long result = in.A + in.B + in.C + in.D;
    clear(&in);
    return result;
}
// Lets a caller compare its own view of the layout with the compiler's, one field at a time. Each
// read sign-extends the field to int.
EXPORT(int) unpack_bitfields(BITS *bits, char name) {
    switch (name) {
    case 'A':
        return bits->A;
    case 'B':
        return bits->B;
    case 'C':
        return bits->C;
    case 'D':
        return bits->D;
    case 'E':
        return bits->E;
    case 'F':
        return bits->F;
    case 'G':
        return bits->G;
    case 'H':
        return bits->H;
    case 'I':
        return bits->I;
    case 'M':
        return bits->M;
    case 'N':
        return bits->N;
    case 'O':
        return bits->O;
    case 'P':
        return bits->P;
    case 'Q':
        return bits->Q;
    case 'R':
        return bits->R;
    case 'S':
        return bits->S;
    default:
        // No field can produce this: the widest, I, has 9 bits and ranges from -256 to 255.
        return 999;
    }
}

// ---- points and rectangles --------------------------------------------------------------------

EXPORT(int) _testfunc_byval(point in, point *pout) {
    // A null pout is allowed and merely skips the copy; the sum is returned either way.
    if (pout) {
        pout->x = in.x;
        pout->y = in.y;
    }
    return in.x + in.y;
}
// All four edges count as inside: for a rectangle from 0, 0 to 10, 10 the point 10, 10 gives 1. If
// left exceeds right, or top exceeds bottom, no point matches.
EXPORT(int) PointInRect(RECT *prc, POINT pt) {
    if (pt.x < prc->left)
        return 0;
    if (pt.x > prc->right)
        return 0;
    if (pt.y < prc->top)
        return 0;
    if (pt.y > prc->bottom)
        return 0;
    return 1;
}
EXPORT(RECT) ReturnRect(int i, RECT ar, RECT *br, POINT cp, RECT dr, RECT *er, POINT fp, RECT gr) {
    // Mixes structures passed by value and by pointer, then checks that all five arrived: with
    // left at its initial 10 the sum must be 50. A mismatch returns at once with 100 in left,
    // whatever i is.
    if (ar.left + br->left + dr.left + er->left + gr.left != left * 5) {
        ar.left = 100;
        return ar;
    }
    if (ar.right + br->right + dr.right + er->right + gr.right != right * 5) {
        ar.right = 100;
        return ar;
    }
    // A mismatch is flagged in ar.left, with a y mismatch overriding an x mismatch. ar is a local
    // copy, so the caller's rectangle is unaffected.
    if (cp.x != fp.x)
        ar.left = -100;
    if (cp.y != fp.y)
        ar.left = -200;
    switch (i) {
    case 0:
        return ar;
    case 1:
        return dr;
    case 2:
        return gr;
    default:
        return ar;
    }
}
EXPORT(int) GetRectangle(int flag, RECT *prect) {
    // Zero reports failure and leaves *prect untouched. Otherwise the fields count up from flag: 5
    // gives 5, 6, 7, 8 and a result of 1.
    if (flag == 0)
        return 0;
    prect->left = flag;
    prect->top = flag + 1;
    prect->right = flag + 2;
    prect->bottom = flag + 3;
    return 1;
}
// Adds to the existing values instead of replacing them, so both targets must be initialised: *pi
// = 5 with a = 1 becomes 6.
EXPORT(void) TwoOutArgs(int a, int *pi, int b, int *pj) {
    *pi += a;
    *pj += b;
}
EXPORT(S2H) ret_2h_func(S2H inp) {
    // The product is computed as int and the cast narrows it back to short. An input of 3, 4
    // returns 6, 12.
    inp.x = (short)(inp.x * 2);
    inp.y = (short)(inp.y * 3);
    return inp;
}
// Each field has its own multiplier, so swapped or shifted fields show up in the result: eight
// ones come back as 2 to 9.
EXPORT(S8I) ret_8i_func(S8I inp) {
    inp.a *= 2;
    inp.b *= 3;
    inp.c *= 4;
    inp.d *= 5;
    inp.e *= 6;
    inp.f *= 7;
    inp.g *= 8;
    inp.h *= 9;
    return inp;
}

} // extern "C"

// ---- the extension module ----------------------------------------------------------------------

// The declared behaviour is format-string parsing with "si" (the values are not used).
static PyObject *py_func_si(PyObject *, PyObject *args) {
    char *name;
    int i;
    // On a mismatch the parser has already set the exception, so returning null is enough. On
    // success name points into the argument string and must not be freed.
    if (!PyArg_ParseTuple(args, "si", &name, &i))
        return nullptr;
    return Py_GetConstantBorrowed(Py_CONSTANT_NONE); // immortal: no reference needed
}

static PyObject *py_func(PyObject *, PyObject *) {
    return Py_GetConstantBorrowed(Py_CONSTANT_NONE);
}

// METH_VARARGS passes the arguments as a tuple for parsing, while METH_NOARGS makes the
// interpreter reject arguments itself. The all-null entry ends the table.
static PyMethodDef module_methods[] = {{"func_si", py_func_si, METH_VARARGS, nullptr},
                                       {"func", py_func, METH_NOARGS, nullptr},
                                       {nullptr, nullptr, 0, nullptr}};

// Declares that the module can be imported in subinterpreters with their own GIL, and that
// importing it need not enable the GIL in a free-threaded build. The zero entry ends the list.
static PyModuleDef_Slot _nativelink_test_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// The size of 0 means no per-module state; multi-phase initialisation requires a size that is not
// negative.
static PyModuleDef nativelink_test_module = {PyModuleDef_HEAD_INIT,
                                             "_nativelink_test",
                                             nullptr,
                                             0,
                                             module_methods,
                                             _nativelink_test_slots,
                                             nullptr,
                                             nullptr,
                                             nullptr};

// Returns the definition, not a finished module: the import system creates the module from it and
// applies the slots. The part of the function name after PyInit_ must match the module name.
PyMODINIT_FUNC PyInit__nativelink_test() { return PyModuleDef_Init(&nativelink_test_module); }
