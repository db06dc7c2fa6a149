"""Structures, unions and bit fields: layout against the C compiler, fields, init, by-value calls."""
import pickle
import struct
import unittest

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import *  # noqa: E402,F403

from common import PATH, lib  # noqa: E402


class RECT(Structure):
    _fields_ = [("left", c_long), ("top", c_long), ("right", c_long), ("bottom", c_long)]


class POINT(Structure):
    _fields_ = [("x", c_long), ("y", c_long)]


class Test(Structure):
    _fields_ = [("first", c_ulong), ("second", c_ulong), ("third", c_ulong)]


class TestReg(Structure):
    _fields_ = [("first", c_uint), ("second", c_uint)]


class Pickled(Structure):
    _fields_ = [("a", c_int), ("b", c_double * 2)]


class BITS(Structure):
    _fields_ = ([(n, c_int, w) for n, w in zip("ABCDEFGHI", range(1, 10))]
                + [(n, c_short, w) for n, w in zip("MNOPQRS", range(1, 8))])


# Layout table: name, C declaration, _fields_, extra class attributes, kept (the specified layout
# where gcc differs: then the C values are replaced by the expected ones).
LAYOUTS = [
    ("s1", "struct s1 { char a; int b; }", [("a", c_char), ("b", c_int)], {}, None),
    ("s2", "#pragma pack(1)\nstruct s2 { char a; int b; };\n#pragma pack()\n",
     [("a", c_char), ("b", c_int)], {"_pack_": 1}, None),
    ("s3", "#pragma pack(2)\nstruct s3 { char a; int b; short c; };\n#pragma pack()\n",
     [("a", c_char), ("b", c_int), ("c", c_short)], {"_pack_": 2}, None),
    ("s4", "#pragma pack(4)\nstruct s4 { char a; double d; short s; };\n#pragma pack()\n",
     [("a", c_char), ("d", c_double), ("s", c_short)], {"_pack_": 4}, None),
    ("s5", "struct s5 { char c; struct s1 x; char d; }",
     [("c", c_char), ("x", "s1"), ("d", c_char)], {}, None),
    ("u6", "union u6 { char c; double d; int i; }",
     [("c", c_char), ("d", c_double), ("i", c_int)], {}, None),
    ("s7", "struct s7 { char c; } __attribute__((aligned(16)))", [("c", c_char)],
     {"_align_": 16}, None),
    ("s8", "struct s8 { int a:10, b:10, c:12, d:1; }",
     [("a", c_int, 10), ("b", c_int, 10), ("c", c_int, 12), ("d", c_int, 1)], {}, None),
    ("s9", "struct s9 { short a[3]; int b; long long c; }",
     [("a", c_short * 3), ("b", c_int), ("c", c_longlong)], {}, None),
    ("s10", "struct s10 { int a; union { int b; float f; }; int d; }",
     [("a", c_int), ("u", "u10"), ("d", c_int)], {"_anonymous_": ("u",)}, None),
    ("BITS", "struct BITS { int A:1, B:2, C:3, D:4, E:5, F:6, G:7, H:8, I:9;"
     " short M:1, N:2, O:3, P:4, Q:5, R:6, S:7; }", BITS._fields_, {}, None),
    ("s12", "struct s12 { unsigned char a:3; unsigned char b:5; unsigned short c:9; }",
     [("a", c_ubyte, 3), ("b", c_ubyte, 5), ("c", c_ushort, 9)], {}, None),
    ("k1", "struct k1 { char a; int b:4; }", [("a", c_char), ("b", c_int, 4)], {},
     {"size": 8, "align": 4}),
    ("k2", "struct k2 { unsigned char a:3; int b:10; }", [("a", c_ubyte, 3), ("b", c_int, 10)],
     {}, {"size": 4, "align": 1}),
]


def c_oracle():
    lines = ["#include <stdio.h>", "#include <stddef.h>", "#include <string.h>",
             "union u10 { int b; float f; };"]
    main = ["int main(void) {"]
    for name, decl, fields, extra, kept in LAYOUTS:
        lines.append(decl if decl.endswith("\n") else decl + ";")
        tag = ("union " if decl.startswith("union") else "struct ") + name
        main.append(f'  printf("{name} %zu %zu", sizeof({tag}), _Alignof({tag}));')
        for f in fields:
            if len(f) == 2 and name != "s10":
                main.append(f'  printf(" {f[0]}=%zu", offsetof({tag}, {f[0]}));')
        ints = [f for f in fields if len(f) == 3 or f[1] in (c_int, c_short, c_longlong)]
        if ints and name not in ("u6",):
            main.append(f"  {{ {tag} v; memset(&v, 0, sizeof v);")
            for f in ints:
                main.append(f"    v.{f[0]} = -1;")
            main.append('    printf(" bytes="); for (size_t k = 0; k < sizeof v; k++) '
                        'printf("%02x", ((unsigned char *)&v)[k]); }')
        main.append('  printf("\\n");')
    return "\n".join(lines + main + ["  return 0; }"]) + "\n"


def build(name, fields, extra, types):
    kind = Union if name.startswith("u") else Structure
    fields = [(f[0], types[f[1]] if isinstance(f[1], str) else f[1]) + tuple(f[2:]) for f in fields]
    return type(name, (kind,), dict(extra, _fields_=fields))


class LayoutTest(unittest.TestCase):
    def test_against_the_compiler(self):
        exe = support.build_program("nativelink_layout", c_oracle())
        expected = {line.split()[0]: line.split()[1:] for line in
                    support.run_program(exe).splitlines()}
        types = {"u10": type("u10", (Union,), {"_fields_": [("b", c_int), ("f", c_float)]})}
        for name, decl, fields, extra, kept in LAYOUTS:
            with self.subTest(name=name):
                t = build(name, fields, extra, types)
                types[name] = t
                size, align, *rest = expected[name]
                if kept:
                    size, align = kept["size"], kept["align"]
                self.assertEqual((sizeof(t), alignment(t)), (int(size), int(align)))
                for item in rest:
                    key, value = item.split("=")
                    if key == "bytes":
                        if kept:
                            continue
                        v = t()
                        for f in fields:
                            if len(f) == 3 or f[1] in (c_int, c_short, c_longlong):
                                setattr(v, f[0], -1)
                        self.assertEqual(bytes(v).hex(), value)
                    else:
                        self.assertEqual(getattr(t, key).offset, int(value), key)
        s10 = types["s10"]
        self.assertEqual((s10.b.offset, s10.f.offset, s10.d.offset), (4, 4, 8))
        v = s10(1, types["u10"](7), 3)
        self.assertEqual((v.a, v.b, v.d), (1, 7, 3))

    def test_bits_record(self):
        self.assertEqual((BITS.M.offset, BITS.M.size, BITS.Q.size, BITS.R.offset, BITS.S.size,
                          sizeof(BITS), alignment(BITS), repr(BITS.M)),
                         (6, 65553, 327707, 8, 458758, 12, 4,
                          "<Field type=c_short, ofs=6:17, bits=1>"))
        f = lib.unpack_bitfields
        f.argtypes = [POINTER(BITS), c_char]
        b = BITS()
        for name in "ABCDEFGHIMNOPQRS":
            width = getattr(BITS, name).size >> 16
            for value in (-1, 2 ** (width - 1) - 1):
                with self.subTest(name=name, value=value):
                    setattr(b, name, value)
                    self.assertEqual((getattr(b, name), f(byref(b), name.encode())), (value, value))
        self.assertEqual(f(byref(b), b"J"), 999)

    def test_bit_field_faults(self):
        class X(Structure):
            _fields_ = [("a", c_int, 10), ("b", c_short, 8)]
        x = X()
        x.b = -1
        self.assertEqual((bytes(x), x.b, x.a), (b"\x00\xfc\x03\x00", -1, 0))

        class B(Structure):
            _fields_ = [("x", c_int, 3), ("y", c_int, 5)]
        b = B()
        b.y = 7
        b.x = c_int(5)
        self.assertEqual((b.x, b.y, bytes(b)), (-3, 7, b"=\x00\x00\x00"))

        class Derived(c_int):
            pass

        class D(Structure):
            _fields_ = [("x", Derived, 3)]
        d = D()
        d.x = 3
        self.assertEqual(d.x, 3)   # bit fields read values, also of derived types

        class F(Structure):
            _fields_ = [("a", c_bool, 1), ("b", c_bool, 1)]
        f = F()
        f.b = True
        self.assertEqual((f.a, f.b, bytes(f)), (False, True, b"\x02"))

        class V(Structure):
            _fields_ = [("a", c_ubyte, 2), ("v", type("vb", (_SimpleCData,), {"_type_": "v"}), 3)]
        v = V()
        v.v = True
        self.assertEqual((v.a, v.v, bytes(v)), (0, True, b"\x1c\x00"))
        v.v = 0
        self.assertEqual(bytes(v), b"\x00\x00")

    def test_edge_cases(self):
        def S(fields, **extra):
            return type("S", (Structure,), dict(extra, _fields_=fields))
        for pack, offset, size in ((0, 4, 8), (1, 1, 5), (2, 2, 6)):
            t = S([("a", c_char), ("b", c_int)], _pack_=pack)
            self.assertEqual((t.b.offset, sizeof(t)), (offset, size))
        for align, size in ((16, 16), (0, 1)):
            t = S([("c", c_char)], _align_=align)
            self.assertEqual((sizeof(t), alignment(t)), (size, max(align, 1)))
        u = type("U", (Union,), {"_fields_": [("c", c_char), ("d", c_double)]})
        self.assertEqual((sizeof(u), memoryview(u()).format), (8, "B"))
        bu = type("BU", (Union,), {"_fields_": [("a", c_int, 3), ("b", c_int, 5)]})
        self.assertEqual((bu.a.offset, bu.b.offset, bu.a.size, bu.b.size), (0, 0, 196608, 327680))
        errors = [(lambda: S([("a", c_char)], _pack_=-1), ValueError, "_pack_ must be a non-negative integer"),
                  (lambda: S([("a", c_char)], _pack_="x"), ValueError, "_pack_ must be a non-negative integer"),
                  (lambda: S([("a", c_char)], _pack_=2**40), ValueError, "_pack_ must be a non-negative integer"),
                  (lambda: S([("a", c_char)], _align_=-2), ValueError, "_align_ must be a non-negative integer"),
                  (lambda: S([("a", c_char)], _align_=65536), ValueError, "_align_ too large"),
                  (lambda: S([("a", c_int, 0)]), ValueError, "number of bits invalid for bit field"),
                  (lambda: S([("a", c_int, 33)]), ValueError, "number of bits invalid for bit field"),
                  (lambda: S([("a", c_char, 1)]), TypeError, "bit fields not allowed for type c_char"),
                  (lambda: S([("a", c_wchar, 1)]), TypeError, "bit fields not allowed for type c_wchar"),
                  (lambda: S([("a", c_float, 1)]), TypeError, "bit fields not allowed for type c_float"),
                  (lambda: S([("a", c_void_p, 1)]), TypeError, "bit fields not allowed for type c_void_p"),
                  (lambda: S(5), TypeError, "'_fields_' must be a sequence of pairs"),
                  (lambda: S([("a",)]), TypeError, "'_fields_' must be a sequence of (name, C type) pairs"),
                  (lambda: S([(1, c_int)]), TypeError, "'_fields_' must be a sequence of (name, C type) pairs"),
                  (lambda: S([("a", int)]), TypeError,
                   "second item in _fields_ tuple (index 0) must be a C type"),
                  (lambda: S([("a", c_int)], _anonymous_=("b",)), AttributeError,
                   "'b' is specified in _anonymous_ but not in _fields_"),
                  (lambda: S([("a", c_char * (2**62)), ("b", c_char * (2**62))]), OverflowError,
                   "structure too large")]
        for make, exc, text in errors:
            with self.subTest(text=text), self.assertRaises(exc) as cm:
                make()
            self.assertEqual(str(cm.exception), text)
        t = S([("a", c_int)])
        with self.assertRaisesRegex(AttributeError, "^_fields_ is final$"):
            t._fields_ = [("b", c_int)]
        member = type("M", (Structure,), {})
        member._fields_ = [("x", c_int)]
        S([("m", member)])
        with self.assertRaisesRegex(AttributeError, "^_fields_ is final$"):
            member._fields_ = [("y", c_int)]
        selfref = type("Self", (Structure,), {})
        with self.assertRaisesRegex(AttributeError, "^Structure or union cannot contain itself$"):
            selfref._fields_ = [("me", selfref)]
        base = S([("a", c_int)])
        sub = type("Sub", (base,), {})
        self.assertEqual(sizeof(sub), 4)
        sub2 = type("Sub2", (base,), {"_fields_": [("b", c_char)]})
        self.assertEqual((sub2.b.offset, sizeof(sub2)), (4, 8))
        s = sub2(1, b"x")
        self.assertEqual((s.a, s.b), (1, b"x"))
        with self.assertRaisesRegex(TypeError, "^too many initializers$"):
            sub2(1, b"x", 3)
        with self.assertRaisesRegex(TypeError, "^duplicate values for field 'a'$"):
            sub2(1, a=2)
        self.assertEqual(sub2(b=b"q").b, b"q")
        abstract = type("Abs", (Structure,), {"_abstract_": True})
        with self.assertRaisesRegex(TypeError, "^abstract class$"):
            abstract()

    def test_failed_layout_leaves_nothing(self):
        t = type("T", (Structure,), {})
        with self.assertRaises(TypeError):
            t._fields_ = [("a", c_char * 32), ("b", 5)]
        self.assertFalse(isinstance(t.__dict__.get("a"), type(RECT.left)))
        t._fields_ = [("c", c_int)]
        self.assertEqual((sizeof(t), t(5).c), (4, 5))

    def test_values_and_pickle(self):
        class Inner(Structure):
            _fields_ = [("r", RECT), ("s", c_char * 4), ("p", c_char_p)]
        v = Inner()
        v.r = (1, 2, 3, 4)
        self.assertEqual((v.r.left, v.r.bottom), (1, 4))
        v.s = b"ab"
        self.assertEqual(v.s, b"ab")
        v.p = b"kept"
        self.assertEqual(v._objects, {"0": {}, "2": b"kept"})   # the built RECT's own tree
        with self.assertRaisesRegex(TypeError, "^expected RECT instance, got int$"):
            v.r = 5
        with self.assertRaisesRegex(RuntimeError, "^\\(RECT\\) TypeError: too many initializers$"):
            v.r = (1, 2, 3, 4, 5)
        p = Pickled(3, (c_double * 2)(1.5, 2.5))
        q = pickle.loads(pickle.dumps(p))
        self.assertEqual((q.a, list(q.b)), (3, [1.5, 2.5]))
        with self.assertRaisesRegex(ValueError, "^nativelink objects containing pointers cannot be pickled$"):
            pickle.dumps(v)
        self.assertEqual(type(RECT.left).__name__, "CField")
        self.assertIs(RECT.left.__get__(None, RECT), RECT.left)
        with self.assertRaisesRegex(TypeError, "^not a ctype instance$"):
            RECT.left.__get__(5)
        with self.assertRaisesRegex(TypeError, "^can't delete attribute$"):
            del RECT().left
        with self.assertRaises(TypeError):
            type(RECT.left)()

    def test_big_endian(self):
        class BE(BigEndianStructure):
            _fields_ = [("a", c_int), ("b", c_short)]
        self.assertEqual(bytes(BE(1, 2)), struct.pack(">ih2x", 1, 2))

        class BB(BigEndianStructure):
            _fields_ = [("a", c_int, 3), ("b", c_int, 5), ("arr", c_short * 2)]
        self.assertEqual((BB.a.size & 0xffff, BB.b.size & 0xffff), (29, 24))
        x = BB(1, 3, (c_short.__ctype_be__ * 2)(1, 2))
        self.assertEqual(bytes(x), b"\x23\x00\x00\x00\x00\x01\x00\x02")

        class Nested(BigEndianStructure):
            _fields_ = [("inner", BE)]
        with self.assertRaises(TypeError):
            type("Bad", (BigEndianStructure,), {"_fields_": [("r", RECT)]})
        self.assertIs(LittleEndianStructure, Structure)

    def test_buffer_key(self):
        r = RECT.from_buffer(bytearray(sizeof(RECT)))
        self.assertEqual(list(r._objects), ["ffffffffffffffff"])   # index -1, never truncated

    def test_deep_keys(self):
        class N(Structure):
            pass
        N._fields_ = [("next", POINTER(N)), ("name", c_char_p)]
        for depth, ok in ((13, True), (14, False)):
            s = N()
            s.next = pointer(s)
            x = s
            for _ in range(depth):
                x = x.next[2**60]   # 16 * 2**60 wraps back to s
            with self.subTest(depth=depth):
                if ok:
                    x.name = b"k"
                    self.assertEqual(s.name, b"k")
                else:
                    with self.assertRaisesRegex(ValueError, "^nativelink object structure too deep$"):
                        x.name = b"k"
                    self.assertIsNone(s.name)


# Records whose register classes the element list alone would get wrong.
BY_VALUE_C = r"""
#include <string.h>
typedef union { double d; long l; } R1;
typedef struct { int a:8, b:8, c:8; double d; } R2;
#pragma pack(1)
typedef struct { char c; double d; } R3;
#pragma pack()
typedef union { long double ld; int i; } R4;
typedef struct { int a; union { float f; int i; } u; } R5;
typedef union { float f[3]; int i; } R6;
#define ECHO(T) T T##_echo(T v) { return v; } \
    void T##_dump(T v, unsigned char *out) { memcpy(out, &v, sizeof v); }
ECHO(R1) ECHO(R2) ECHO(R3) ECHO(R4) ECHO(R5) ECHO(R6)
"""


class ByValueTest(unittest.TestCase):
    def test_classified_records(self):
        so = support.build_program("nativelink_by_value", BY_VALUE_C, shared=True)
        library = CDLL(so)
        fu = type("fu", (Union,), {"_fields_": [("f", c_float), ("i", c_int)]})
        records = {
            "R1": type("R1", (Union,), {"_fields_": [("d", c_double), ("l", c_long)]}),
            "R2": type("R2", (Structure,), {"_fields_": [("a", c_int, 8), ("b", c_int, 8),
                                                         ("c", c_int, 8), ("d", c_double)]}),
            "R3": type("R3", (Structure,), {"_pack_": 1, "_fields_": [("c", c_char), ("d", c_double)]}),
            "R4": type("R4", (Union,), {"_fields_": [("ld", c_longdouble), ("i", c_int)]}),
            "R5": type("R5", (Structure,), {"_fields_": [("a", c_int), ("u", fu)]}),
            "R6": type("R6", (Union,), {"_fields_": [("f", c_float * 3), ("i", c_int)]}),
        }
        for name, t in records.items():
            with self.subTest(record=name):
                v = t.from_buffer_copy(bytes((k * 37 + 11) % 251 for k in range(sizeof(t))))
                if name == "R2":
                    v.a, v.b, v.c, v.d = 1, -2, 3, 2.5
                if name == "R4":
                    v.ld = 1.25
                dump = library[name + "_dump"]
                dump.argtypes = [t, c_void_p]
                out = create_string_buffer(sizeof(t))
                dump(v, out)
                # Padding bytes may differ; compare what the members hold.
                back = t.from_buffer_copy(out.raw)
                echo = library[name + "_echo"]
                echo.restype, echo.argtypes = t, [t]
                again = echo(v)
                for fname, *_ in t._fields_:
                    a, b, c = getattr(v, fname), getattr(back, fname), getattr(again, fname)
                    if isinstance(a, Array):
                        a, b, c = list(a), list(b), list(c)
                    elif isinstance(a, (Structure, Union)):
                        a, b, c = bytes(a), bytes(b), bytes(c)
                    if name == "R4" and fname == "i":
                        continue
                    self.assertEqual((b, c), (a, a), fname)


class LibraryRecordTest(unittest.TestCase):
    def test_by_value_copies(self):
        f = lib._testfunc_large_struct_update_value
        f.argtypes = [Test]
        t = Test(1, 2, 3)
        f(t)
        self.assertEqual((t.first, t.second, t.third), (1, 2, 3))
        g = lib._testfunc_reg_struct_update_value
        g.argtypes = [TestReg]
        r = TestReg(1, 2)
        g(r)
        last = TestReg.in_dll(lib, "last_tfrsuv_arg")
        self.assertEqual((last.first, last.second, r.first, r.second), (1, 2, 1, 2))

        class Test2(Structure):
            _fields_ = [("data", c_ubyte * 16)]
        h = lib._testfunc_array_in_struct2
        h.argtypes = [Test2]
        t2 = Test2((c_ubyte * 16)(*[255] * 16))
        self.assertEqual(h(t2), 4080)
        self.assertEqual(list(t2.data), [255] * 16)

        class Test3E(Structure):
            _fields_ = [("data", c_double * 9)]
        d = lib._testfunc_array_in_struct3E_set_defaults
        d.restype = Test3E
        e = lib._testfunc_array_in_struct3E
        e.restype, e.argtypes = c_double, [Test3E]
        self.assertEqual(e(d()), 45.0)

        class Test3B(Structure):
            _fields_ = [("data", c_double * 2)]
        b = lib._testfunc_array_in_struct3B_set_defaults
        b.restype = Test3B
        self.assertEqual(list(b().data), [1.0, 2.0])

    def test_unions_and_bits(self):
        class A(Structure):
            _fields_ = [("an_int", c_int), ("another_int", c_int)]

        class Test4(Union):
            _fields_ = [("a_long", c_long), ("a_struct", A)]

        class Nested(Structure):
            _fields_ = [("an_int", c_int), ("a_union", Test4)]

        class Test5(Structure):
            _fields_ = [("an_int", c_int), ("nested", Nested), ("another_int", c_int)]
        u = Test4()
        u.a_long = 1
        u.a_struct.another_int = 2
        f = lib._testfunc_union_by_value1
        f.restype, f.argtypes = c_long, [Test4]
        self.assertEqual(f(u), 8589934596)
        self.assertEqual((sizeof(Test), sizeof(RECT), sizeof(POINT), sizeof(Test5)), (24, 32, 16, 32))
        t5 = Test5(1, Nested(2), 3)
        g = lib._testfunc_union_by_reference3
        g.restype, g.argtypes = c_long, [POINTER(Test5)]
        self.assertEqual(g(byref(t5)), 6)
        self.assertEqual(bytes(t5), bytes(sizeof(Test5)))

        class Test6(Structure):
            _fields_ = [("A", c_int, 1), ("B", c_int, 2), ("C", c_int, 3), ("D", c_int, 2)]

        class Test7(Structure):
            _fields_ = [("A", c_uint, 1), ("B", c_uint, 2), ("C", c_uint, 3), ("D", c_uint, 2)]

        class Test8(Union):
            _fields_ = [("A", c_int, 1), ("B", c_int, 2), ("C", c_int, 3), ("D", c_int, 2)]
        b1 = lib._testfunc_bitfield_by_value1
        b1.restype, b1.argtypes = c_long, [Test6]
        self.assertEqual(b1(Test6(-1, 1, -4, 1)), -3)
        b2 = lib._testfunc_bitfield_by_reference2
        b2.restype = c_long
        t7 = Test7(1, 3, 7, 3)
        self.assertEqual(b2(byref(t7)), 14)
        self.assertEqual(bytes(t7), bytes(4))
        v2 = lib._testfunc_bitfield_by_value2
        v2.restype, v2.argtypes = c_long, [Test8]
        t8 = Test8()
        t8.C = 7
        self.assertEqual(v2(t8), -4)

    def test_points_and_rects(self):
        pir = lib.PointInRect
        pir.argtypes = [POINTER(RECT), POINT]
        rc = RECT(0, 0, 10, 10)
        self.assertEqual((pir(byref(rc), POINT(10, 5)), pir(byref(rc), POINT(11, 5))), (1, 0))
        rr = lib.ReturnRect
        rr.restype = RECT
        rr.argtypes = [c_int, RECT, POINTER(RECT), POINT, RECT, POINTER(RECT), POINT, RECT]
        good = RECT(10, 0, 30, 0)
        res = rr(0, good, byref(good), POINT(1, 2), good, byref(good), POINT(1, 2), good)
        self.assertEqual((res.left, res.right), (10, 30))
        res = rr(0, good, byref(good), POINT(1, 2), good, byref(good), POINT(1, 3), good)
        self.assertEqual(res.left, -200)
        gr = CFUNCTYPE(c_int, c_int, POINTER(RECT))(("GetRectangle", lib), ((1, "flag"), (2, "prect")))
        r = gr(5)
        self.assertEqual((r.left, r.top, r.right, r.bottom), (5, 6, 7, 8))

        class S2H(Structure):
            _fields_ = [("x", c_short), ("y", c_short)]

        class S8I(Structure):
            _fields_ = [(n, c_int) for n in "abcdefgh"]
        h = lib.ret_2h_func
        h.restype, h.argtypes = S2H, [S2H]
        s = h(S2H(20000, 3))
        self.assertEqual((s.x, s.y), (struct.unpack("h", struct.pack("H", 40000))[0], 9))
        i8 = lib.ret_8i_func
        i8.restype, i8.argtypes = S8I, [S8I]
        r8 = i8(S8I(*range(1, 9)))
        self.assertEqual(tuple(getattr(r8, n) for n in "abcdefgh"), (2, 6, 12, 20, 30, 42, 56, 72))

        class point(Structure):
            _fields_ = [("x", c_int), ("y", c_int)]
        bv = lib._testfunc_byval
        bv.argtypes = [point, POINTER(point)]
        out = point()
        self.assertEqual((bv(point(3, 4), byref(out)), out.x, out.y, bv(point(1, 2), None)),
                         (7, 3, 4, 3))

    def test_eggs(self):
        class SPAM(Structure):
            _fields_ = [("name", c_char_p), ("value", c_char_p)]

        class EGG(Structure):
            _fields_ = [("name", c_char_p), ("num_spams", c_int), ("spams", POINTER(SPAM))]
        egg = POINTER(EGG)()
        self.assertEqual(lib.getSPAMANDEGGS(byref(egg)), 1)
        e = egg.contents
        self.assertEqual((e.name, e.num_spams, e.spams[0].name, e.spams[0].value),
                         (b"first egg", 1, b"name1", b"value1"))


if __name__ == "__main__":
    unittest.main()
