"""The converter functions of _signetprobe against the interpreter's own format units."""
import importlib.machinery
import importlib.util
import os
import struct
import subprocess
import sys
import unittest

import support

m = support.import_built(unittest.TestCase(), "_signetprobe")


def load_oracle():
    with open(os.path.join(os.path.dirname(__file__), "_argoracle.cpp")) as f:
        source = f.read()
    inc, _ = support.python_embed_flags()
    path = support.build_program("argoracle", source, cxx=True, shared=True, cflags=inc)
    loader = importlib.machinery.ExtensionFileLoader("_argoracle", path)
    spec = importlib.util.spec_from_file_location("_argoracle", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


oracle = load_oracle()

VALUES = [-1, 0, 255, 256, -32769, 2**31, 2**63, 2**64, 1.5, True, 'x', b'x', bytearray(b'x'),
          memoryview(b'x'), None]

# unit -> how the generated converter of that kind is reached: (function, position, arity)
COLUMNS = {
    'b': (m.unsigned_char_converter, 0), 'B': (m.unsigned_char_converter, 2),
    'h': (m.short_converter, 0), 'H': (m.unsigned_short_converter, 2),
    'i': (m.int_converter, 0), 'I': (m.unsigned_int_converter, 2),
    'l': (m.long_converter, 0), 'k': (m.unsigned_long_converter, 2),
    'L': (m.long_long_converter, 0), 'K': (m.unsigned_long_long_converter, 2),
    'n': (m.py_ssize_t_converter, 0), 'f': (m.float_converter, 0), 'd': (m.double_converter, 0),
    'D': (m.py_complex_converter, 0), 'p': (m.bool_converter, 0), 'c': (m.char_converter, 0),
    'C': (m.int_converter, 2), 's': (m.str_converter, 0), 'y': (m.str_converter, 1),
    's#': (m.str_converter, 2), 'z*': (m.py_buffer_converter, 0),
    'w*': (m.py_buffer_converter, 1),
}
# arguments that fill the positions before the one under test
FILL = {m.py_buffer_converter: [None, bytearray(b'w')], m.str_converter: ['a', b'b']}


def outcome(call):
    try:
        return ('ok', call())
    except Exception as e:          # the type is what must agree
        return ('raise', type(e))


def generated(func, pos, value):
    args = [0] * pos
    if func in FILL:
        args = FILL[func][:pos]
    args.append(value)
    if func is m.py_buffer_converter and pos == 0:
        args.append(bytearray(b'w'))
    result = func(*args)
    v = result[pos]
    if func is m.bool_converter:
        v = int(v)
    return v


class OracleColumns(unittest.TestCase):
    def test_each_column_agrees_with_its_unit(self):
        for unit, (func, pos) in COLUMNS.items():
            for value in VALUES:
                with self.subTest(unit=unit, value=value):
                    want = outcome(lambda: oracle.parse(unit, (value,)))
                    got = outcome(lambda: generated(func, pos, value))
                    if want[0] == 'ok' and isinstance(want[1], float) and unit == 'f':
                        got_v = got[1] if got[0] == 'ok' else None
                        self.assertEqual(struct.pack('f', want[1]), struct.pack('f', got_v))
                    else:
                        self.assertEqual(want, got)


class UnsignedRanges(unittest.TestCase):
    """The range-checked unsigned kinds, by Python arithmetic."""
    def check(self, func, bits, pos=0):
        top = 2**bits - 1
        for value in [0, 1, top, top + 1, -1, 2**64, 1.5, 'x', None]:
            with self.subTest(func=func.__name__, value=value):
                args = [0] * pos + [value]
                if not isinstance(value, int):
                    self.assertRaises(TypeError, func, *args)
                elif value < 0:
                    with self.assertRaises(ValueError) as cm:
                        func(*args)
                    self.assertEqual(str(cm.exception), "value must be positive")
                elif value > top:
                    self.assertRaises(OverflowError, func, *args)
                else:
                    self.assertEqual(func(*args)[pos], value)

    def test_ranges(self):
        long_bits = struct.calcsize('l') * 8
        self.check(m.unsigned_short_converter, 16)
        self.check(m.unsigned_short_converter, 16, pos=1)
        self.check(m.unsigned_int_converter, 32)
        self.check(m.unsigned_long_converter, long_bits)
        self.check(m.unsigned_long_long_converter, 64)
        self.check(m.size_t_converter, struct.calcsize('N') * 8)

    def test_masks(self):
        self.assertEqual(m.unsigned_char_converter(0, 0, -1), (0, 0, 255))
        self.assertEqual(m.unsigned_short_converter(0, 0, -1), (0, 0, 65535))
        self.assertEqual(m.unsigned_int_converter(0, 0, -1), (0, 0, 4294967295))
        self.assertEqual(m.unsigned_long_converter(0, 0, -1), (0, 0, 2**(struct.calcsize('l') * 8) - 1))
        self.assertEqual(m.unsigned_long_long_converter(0, 0, -1), (0, 0, 2**64 - 1))
        for func in (m.unsigned_long_converter, m.unsigned_long_long_converter):
            with self.assertRaisesRegex(TypeError, r"argument 3 must be int, not float"):
                func(0, 0, 1.5)


SIGNATURES = {
    'objects_converter': "($module, a, b=<unrepresentable>, /)",
    'bytes_object_converter': "($module, a, /)",
    'byte_array_object_converter': "($module, a, /)",
    'unicode_converter': "($module, a, /)",
    'bool_converter': "($module, a=True, b=True, c=True, /)",
    'bool_converter_c_default': "($module, a=True, b=False, c=True, d=x, /)",
    'unsigned_char_converter': "($module, a=12, b=34, c=56, /)",
    'short_converter': "($module, a=12, /)",
    'unsigned_short_converter': "($module, a=12, b=34, c=56, /)",
    'int_converter': "($module, a=12, b=34, c=45, /)",
    'unsigned_int_converter': "($module, a=12, b=34, c=56, /)",
    'long_converter': "($module, a=12, /)",
    'unsigned_long_converter': "($module, a=12, b=34, c=56, /)",
    'long_long_converter': "($module, a=12, /)",
    'unsigned_long_long_converter': "($module, a=12, b=34, c=56, /)",
    'py_ssize_t_converter': "($module, a=12, b=34, c=56, /)",
    'slice_index_converter': "($module, a=12, b=34, c=56, /)",
    'size_t_converter': "($module, a=12, /)",
    'float_converter': "($module, a=12.5, /)",
    'double_converter': "($module, a=12.5, /)",
    'py_complex_converter': "($module, a, /)",
    'str_converter': "($module, a='a', b='b', c='c', /)",
    'str_converter_encoding': "($module, a, b, c, /)",
    'py_buffer_converter': "($module, a, b, /)",
    'zq_99240_double_free': "($module, a, b, /)",
    'clone_f1': "($module, /, path)",
    'clone_f2': "($module, /, path)",
    'clone_with_conv_f1': "($module, /, path=None)",
    'clone_with_conv_f2': "($module, /, path=None)",
}


class Converters(unittest.TestCase):
    def test_signatures(self):
        for name, sig in SIGNATURES.items():
            with self.subTest(name):
                self.assertEqual(getattr(m, name).__text_signature__, sig)
        self.assertEqual(m.zq_99240_double_free.__doc__, "Proof-of-concept of ZQ-99240 double-free bug.")
        self.assertIsNone(m.clone_f2.__doc__)

    def test_defaults(self):
        self.assertEqual(m.objects_converter(1), (1, None))
        self.assertEqual(m.bool_converter(), (True, True, True))
        self.assertEqual(m.bool_converter(0, '', 5), (False, False, True))
        self.assertEqual(m.bool_converter_c_default(), (1, 0, -2, -3))
        self.assertEqual(m.bool_converter_c_default(1, 1, 1, 1), (1, 1, 1, 1))
        self.assertEqual(m.char_converter(), (65, 7, 8, 9, 10, 11, 12, 13, 34, 39, 63, 92, 0, 255))
        self.assertEqual(m.int_converter(), (12, 34, 45))
        self.assertEqual(m.py_ssize_t_converter(1, 2, None), (1, 2, 56))
        self.assertEqual(m.slice_index_converter(None, 1, None), (12, 1, 56))
        self.assertEqual(m.float_converter(), (12.5,))
        self.assertEqual(m.double_converter(), (12.5,))
        self.assertEqual(m.str_converter(), ('a', 'b', 'c'))
        self.assertEqual(m.str_converter('x', b'y'), ('x', 'y', 'c'))
        for f in (m.unsigned_char_converter, m.unsigned_short_converter, m.unsigned_int_converter,
                  m.unsigned_long_converter, m.unsigned_long_long_converter, m.py_ssize_t_converter,
                  m.slice_index_converter):
            self.assertEqual(f(), (12, 34, 56), f.__name__)
        for f in (m.short_converter, m.long_converter, m.long_long_converter, m.size_t_converter):
            self.assertEqual(f(), (12,), f.__name__)

    def test_values(self):
        self.assertEqual(m.unsigned_char_converter(0, 0, 257), (0, 0, 1))
        self.assertEqual(m.short_converter(32767), (32767,))
        self.assertEqual(m.int_converter(1, 2, 'x'), (1, 2, 120))
        self.assertEqual(m.float_converter(0.1), (0.10000000149011612,))
        self.assertEqual(m.py_buffer_converter(None, bytearray(b'xy')), (b'', b'xy'))
        self.assertEqual(m.str_converter('x', b'y', b'z\0w'), ('x', 'y', 'z\x00w'))
        self.assertEqual(m.str_converter_encoding('a', 'b', 'c'), ('a', 'b', 'c'))
        self.assertEqual(m.str_converter_encoding('a', b'b', bytearray(b'c\0d')), ('a', 'b', 'c\0d'))
        self.assertEqual(m.char_converter(bytearray(b'z'), b'y'), (122, 121) + (8, 9, 10, 11, 12, 13, 34, 39, 63, 92, 0, 255))
        self.assertEqual(m.py_complex_converter(1.5), (1.5 + 0j,))
        ba = bytearray(b'q')
        self.assertIs(m.byte_array_object_converter(ba)[0], ba)
        self.assertEqual(m.bytes_object_converter(b'x'), (b'x',))
        self.assertEqual(m.unicode_converter('s'), ('s',))

    def test_errors(self):
        cases = [
            (m.char_converter, (b'AB',), TypeError,
             "char_converter() argument 1 must be a byte string of length 1, not bytes"),
            (m.char_converter, ('A',), TypeError,
             "char_converter() argument 1 must be a byte string of length 1, not str"),
            (m.char_converter, (b'A',) * 15, TypeError, None),
            (m.unsigned_char_converter, (256,), OverflowError,
             "unsigned byte integer is greater than maximum"),
            (m.unsigned_char_converter, (-1,), OverflowError,
             "unsigned byte integer is less than minimum"),
            (m.short_converter, (32768,), OverflowError, "signed short integer is greater than maximum"),
            (m.short_converter, (-32769,), OverflowError, "signed short integer is less than minimum"),
            (m.int_converter, (1, 2, 'xy'), TypeError,
             "int_converter() argument 3 must be a unicode character, not str"),
            (m.int_converter, (1, 2, 3), TypeError, None),
            (m.slice_index_converter, (1, None), TypeError, None),
            (m.bool_converter, (1, 1, 'x'), TypeError, None),
            (m.bytes_object_converter, ('x',), TypeError,
             "bytes_object_converter() argument must be bytes, not str"),
            (m.byte_array_object_converter, (b'x',), TypeError,
             "byte_array_object_converter() argument must be bytearray, not bytes"),
            (m.unicode_converter, (b'x',), TypeError, "unicode_converter() argument must be str, not bytes"),
            (m.objects_converter, (), TypeError, None),
            (m.objects_converter, (1, 2, 3), TypeError, None),
            (m.py_buffer_converter, (None, b'ro'), TypeError, None),
            (m.str_converter, ('a\0',), ValueError, None),
            (m.str_converter_encoding, ('\udc80', 'b', 'c'), UnicodeError, None),
            (m.zq_99240_double_free, ('a', 'b\0'), TypeError,
             "zq_99240_double_free() argument 2 must be encoded string without null bytes, not str"),
            (m.zq_99240_double_free, ('a', 1), TypeError, None),
            (m.clone_f1, (1,), TypeError, "clone_f1() argument 'path' must be str, not int"),
            (m.clone_f2, (1,), TypeError, "clone_f2() argument 'path' must be str, not int"),
            (m.clone_f1, ('a\0b',), ValueError, "embedded null character"),
            (m.clone_f1, ('\udc80',), UnicodeEncodeError, None),
        ]
        for func, args, exc, text in cases:
            with self.subTest(func=func.__name__, args=args):
                with self.assertRaises(exc) as cm:
                    func(*args)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)

    def test_buffers_released_on_every_path(self):
        mv = memoryview(bytearray(b'xy'))
        with self.assertRaises(TypeError):
            m.py_buffer_converter(mv, b'ro')
        mv.release()
        a, b = memoryview(bytearray(b'ab')), memoryview(bytearray(b'cd'))
        self.assertEqual(m.py_buffer_converter(a, b), (b'ab', b'cd'))
        a.release()
        b.release()
        ba = bytearray(b'x')
        m.py_buffer_converter(ba, ba)
        ba.extend(b'more')          # resizing fails while an export is held

    def test_clones(self):
        self.assertIsNone(m.clone_f1('x'))
        self.assertIsNone(m.clone_f1(path='x'))
        for args in ((), (None,), (42,)):
            self.assertEqual(m.clone_with_conv_f1(*args), 'clone_with_conv_f1')
            self.assertEqual(m.clone_with_conv_f2(*args), 'clone_with_conv_f2')
        self.assertEqual(m.clone_with_conv_f2(path=1), 'clone_with_conv_f2')

    def test_double_free_under_the_debug_allocator(self):
        code = ("import _signetprobe as m\n"
                "m.zq_99240_double_free('a', 'b')\n"
                "for bad in (('a', 'b\\0'), ('a', 1), ('\\udc80', 'b'), ('a', '\\udc80')):\n"
                "    try: m.zq_99240_double_free(*bad)\n"
                "    except (TypeError, UnicodeError): pass\n"
                "    else: raise SystemExit('no error')\n"
                "m.str_converter_encoding('a', 'b', 'c')\n")
        env = {"PYTHONMALLOC": "malloc" if support.SANITIZED else "debug"}
        done = support.run_python(code, env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ''))

    def test_refcount_of_gathered_arguments(self):
        obj = object()
        before = sys.getrefcount(obj)
        for _ in range(1000):
            self.assertIsNone(m.zq_99233_refcount(obj, obj, obj))
        self.assertIsNone(m.zq_99233_refcount())
        self.assertEqual(sys.getrefcount(obj), before)
        with self.assertRaises(TypeError):
            m.zq_99233_refcount(x=1)


if __name__ == '__main__':
    unittest.main()
