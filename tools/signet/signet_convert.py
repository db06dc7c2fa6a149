"""signet: the converters, one class per C type a parameter may take, and the C each emits."""

from signet_common import c_literal_int, c_string, DeclError, indent


class Converter:
    """One parameter's conversion.  Subclasses fill ctype, unit, emit() and friends."""
    name = 'object'
    ctype = 'PyObject *'
    unit = 'O'              # format unit, or None when none exists
    unit_only = False       # must parse through the format-string parser
    limited_ok = False
    impl_by_addr = False    # the _impl receives &local
    has_length = False      # an extra Py_ssize_t <name>_length follows
    legal_options = ()

    def __init__(self, param, options, line):
        self.p = param
        self.options = options
        self.line = line
        for k in options:
            if k not in self.legal_options + ('c_default', 'shown'):
                raise DeclError(line, "converter '%s' has no option '%s'" % (self.name, k))
        self.setup()

    def setup(self):
        pass

    def err(self, msg):
        raise DeclError(self.line, msg)

    # the C value used when the argument is not given
    current_func = ''

    def c_default(self, d):
        if 'c_default' in self.options:
            return str(self.options['c_default']).replace('{name}', Converter.current_func)
        return self.default_from(d)

    def default_from(self, d):
        v = c_literal_int(d)
        if v is None:
            self.err("parameter '%s': default %s needs c_default=" % (self.p.name, d.shown))
        return v

    def local_decl(self, var, d):
        """Local declaration (initialised to the default, or a neutral value)."""
        if d is not None:
            init = self.c_default(d)
        elif 'c_default' in self.options:   # an optional group's value when it is not given
            init = str(self.options['c_default']).replace('{name}', Converter.current_func)
        else:
            init = self.neutral()
        return ['%s%s = %s;' % (self.decl_type(), var, init)]

    def decl_type(self):
        t = self.ctype
        return t if t.endswith('*') else t + ' '

    def neutral(self):
        return 'NULL' if self.ctype.endswith('*') else '0'

    def impl_args(self, var):
        return ['&' + var if self.impl_by_addr else var]

    def impl_params(self, var):
        t = self.ctype + ' *' if self.impl_by_addr else self.ctype
        sep = '' if t.endswith('*') else ' '
        return ['%s%s%s' % (t, sep, var)]

    def cleanup(self, var):
        return []

    def post_default(self, var, d):
        """Code run after conversion when the default must be made at call time."""
        return []

    def unit_args(self, var):
        return ['&' + var]

    def emit(self, var, arg, ctx):
        raise NotImplementedError

    def emit_limited(self, var, arg, ctx):
        self.err("converter '%s' is not available in a limited module" % self.name)


def bad_argument(ctx, expected, arg):
    return '_PyArg_BadArgument(%s, %s, %s, %s);' % (c_string(ctx.fname), c_string(ctx.label),
                                                   c_string(expected), arg)


class ObjectConverter(Converter):
    name = 'object'
    limited_ok = True
    legal_options = ('subclass_of', 'type', 'converter', 'by_ref', 'cleanup', 'shown_type')

    def setup(self):
        o = self.options
        self.conv = o.get('converter')
        self.subclass_of = o.get('subclass_of')
        if self.conv:
            self.ctype = o.get('type', 'void *')
            self.impl_by_addr = bool(o.get('by_ref', False))
            self.unit = 'O&'
        else:
            self.ctype = o.get('type', 'PyObject *')
            if not self.ctype.endswith('*'):
                self.err("object(type=...) must be a pointer type")
            self.unit = 'O!' if self.subclass_of else 'O'
            if self.ctype != 'PyObject *' and not self.subclass_of:
                self.unit = 'O'
        self.owned_default = False

    def default_from(self, d):
        if self.conv:
            if d.kind == 'none':
                return '{}'
            self.err("parameter '%s' with a converter needs c_default=" % self.p.name)
        if d.kind == 'none':
            return 'Py_None' if self.ctype == 'PyObject *' else '(%s)Py_None' % self.ctype
        if d.kind == 'null':
            return 'NULL'
        if d.kind == 'literal' and self.ctype == 'PyObject *':
            if isinstance(d.value, bool):
                return 'Py_True' if d.value else 'Py_False'
            self.owned_default = True
            return 'NULL'
        self.err("parameter '%s': default %s needs c_default=" % (self.p.name, d.shown))

    def local_decl(self, var, d):
        lines = super().local_decl(var, d)
        if self.owned_default:
            lines.append('PyObject *%s_owned = NULL;' % var)
        return lines

    def post_default(self, var, d):
        if not self.owned_default:
            return []
        v = d.value
        if isinstance(v, int):
            maker = 'PyLong_FromLongLong(%sLL)' % v if -2**63 < v < 2**63 else \
                'PyLong_FromString(%s, NULL, 10)' % c_string(str(v))
        elif isinstance(v, float):
            maker = 'PyFloat_FromDouble(%r)' % v
        elif isinstance(v, str):
            maker = 'PyUnicode_FromStringAndSize(%s, %d)' % (c_string(v), len(v.encode()))
        elif isinstance(v, bytes):
            maker = 'PyBytes_FromStringAndSize(%s, %d)' % (
                '"' + ''.join('\\%03o' % b for b in v) + '"', len(v))
        else:
            self.err('unsupported default %r' % (v,))
        return ['if (%s == NULL) {' % var,
                '    %s = %s_owned = %s;' % (var, var, maker),
                '    if (%s == NULL) goto exit;' % var, '}']

    def cleanup(self, var):
        out = []
        if self.owned_default:
            out.append('Py_XDECREF(%s_owned);' % var)
        if self.conv and 'cleanup' in self.options:
            out.append('%s(&%s);' % (self.options['cleanup'], var))
        return out

    def unit_args(self, var):
        if self.conv:
            return [self.conv, '&' + var]
        if self.subclass_of:
            return [self.subclass_of, '&' + var]
        return ['&' + var]

    def emit(self, var, arg, ctx):
        if self.conv:
            return ['if (!%s(%s, &%s)) goto exit;' % (self.conv, arg, var)]
        out = []
        if self.subclass_of:
            t = self.subclass_of
            shown = self.options.get('shown_type')
            exp = c_string(shown) if shown else '(%s)->tp_name' % t
            out += ['if (!PyObject_TypeCheck(%s, %s)) {' % (arg, t),
                    '    _PyArg_BadArgument(%s, %s, %s, %s);' % (
                        c_string(ctx.fname), c_string(ctx.label), exp, arg),
                    '    goto exit;', '}']
        if self.ctype == 'PyObject *':
            out.append('%s = %s;' % (var, arg))
        else:
            out.append('%s = (%s)%s;' % (var, self.ctype, arg))
        return out

    def emit_limited(self, var, arg, ctx):
        if self.conv or self.subclass_of or self.ctype != 'PyObject *' or self.owned_default:
            self.err('only plain object parameters are available in a limited module')
        return ['%s = %s;' % (var, arg)]


class TypedObjectConverter(Converter):
    check = ''
    expected = ''
    literal_type = None     # a literal default of this Python type is made at call time

    def default_from(self, d):
        self.owned_default = False
        if d.kind == 'null':
            return 'NULL'
        if d.kind == 'none':
            return '(%s)Py_None' % self.ctype if self.ctype != 'PyObject *' else 'Py_None'
        if d.kind == 'literal' and self.literal_type and type(d.value) is self.literal_type:
            self.owned_default = True
            return 'NULL'
        self.err("parameter '%s': default %s needs c_default=" % (self.p.name, d.shown))

    def local_decl(self, var, d):
        self.owned_default = False
        lines = super().local_decl(var, d)
        if self.owned_default:
            lines.append('PyObject *%s_owned = NULL;' % var)
        return lines

    def post_default(self, var, d):
        if not getattr(self, 'owned_default', False):
            return []
        v = d.value
        if isinstance(v, str):
            maker = 'PyUnicode_FromStringAndSize(%s, %d)' % (c_string(v), len(v.encode()))
        else:
            maker = ('%s(%s, %d)' % ('PyBytes_FromStringAndSize' if isinstance(v, bytes) else
                                     'PyByteArray_FromStringAndSize',
                                     '"' + ''.join('\\%03o' % b for b in v) + '"', len(v)))
        cast = '' if self.ctype == 'PyObject *' else '(%s)' % self.ctype
        return ['if (%s == NULL) {' % var,
                '    %s_owned = %s;' % (var, maker),
                '    if (%s_owned == NULL) goto exit;' % var,
                '    %s = %s%s_owned;' % (var, cast, var), '}']

    def cleanup(self, var):
        return ['Py_XDECREF(%s_owned);' % var] if getattr(self, 'owned_default', False) else []

    def emit(self, var, arg, ctx):
        cast = '' if self.ctype == 'PyObject *' else '(%s)' % self.ctype
        return ['if (!%s) {' % (self.check % arg), '    ' + bad_argument(ctx, self.expected, arg),
                '    goto exit;', '}', '%s = %s%s;' % (var, cast, arg)]


class UnicodeConverter(TypedObjectConverter):
    name, ctype, unit, check, expected = 'unicode', 'PyObject *', 'U', 'PyUnicode_Check(%s)', 'str'
    literal_type = str


class BytesObjectConverter(TypedObjectConverter):
    name, ctype, unit, check, expected = ('PyBytesObject', 'PyBytesObject *', 'S',
                                          'PyBytes_Check(%s)', 'bytes')
    literal_type = bytes


class ByteArrayObjectConverter(TypedObjectConverter):
    name, ctype, unit, check, expected = ('PyByteArrayObject', 'PyByteArrayObject *', 'Y',
                                          'PyObject_TypeCheck(%s, &PyByteArray_Type)', 'bytearray')


class BytesConverter(BytesObjectConverter):
    name, ctype = 'bytes', 'PyObject *'


class ByteArrayConverter(ByteArrayObjectConverter):
    name, ctype = 'bytearray', 'PyObject *'


class BoolConverter(Converter):
    name, ctype, unit = 'bool', 'int', 'p'
    legal_options = ('accept',)

    def setup(self):
        acc = self.options.get('accept')
        if acc is not None and acc != {'int'}:
            self.err("bool: accept= must be {int}")
        self.as_int = acc == {'int'}
        if self.as_int:
            self.unit = 'i'

    def emit(self, var, arg, ctx):
        if self.as_int:
            return ['%s = PyLong_AsInt(%s);' % (var, arg),
                    'if (%s == -1 && PyErr_Occurred()) goto exit;' % var]
        return ['%s = PyObject_IsTrue(%s);' % (var, arg), 'if (%s < 0) goto exit;' % var]


class CharConverter(Converter):
    name, ctype, unit = 'char', 'char', 'c'

    def default_from(self, d):
        if d.kind == 'literal' and isinstance(d.value, bytes) and len(d.value) == 1:
            return "'\\x%02x'" % d.value[0]
        self.err("parameter '%s': a char default is a bytes literal of length 1" % self.p.name)

    def emit(self, var, arg, ctx):
        return ['if (PyBytes_Check(%s) && PyBytes_GET_SIZE(%s) == 1) {' % (arg, arg),
                '    %s = PyBytes_AS_STRING(%s)[0];' % (var, arg),
                '}',
                'else if (PyByteArray_Check(%s) && PyByteArray_GET_SIZE(%s) == 1) {' % (arg, arg),
                '    %s = PyByteArray_AS_STRING(%s)[0];' % (var, arg),
                '}',
                'else {',
                '    ' + bad_argument(ctx, 'a byte string of length 1', arg),
                '    goto exit;',
                '}']


class RangedConverter(Converter):
    """Integers checked against a range by hand, or masked with bitwise=True."""
    legal_options = ('bitwise',)
    lo = hi = None
    lo_msg = hi_msg = ''
    mask_unit = ''

    def setup(self):
        self.bitwise = bool(self.options.get('bitwise', False))
        if self.bitwise:
            self.unit = self.mask_unit


class UnsignedCharConverter(RangedConverter):
    name, ctype, unit, mask_unit = 'unsigned_char', 'unsigned char', 'b', 'B'

    def emit(self, var, arg, ctx):
        if self.bitwise:
            return ['{', '    unsigned long _ival = PyLong_AsUnsignedLongMask(%s);' % arg,
                    '    if (_ival == (unsigned long)-1 && PyErr_Occurred()) goto exit;',
                    '    %s = (unsigned char)_ival;' % var, '}']
        return ['{', '    long _ival = PyLong_AsLong(%s);' % arg,
                '    if (_ival == -1 && PyErr_Occurred()) goto exit;',
                '    if (_ival < 0) {',
                '        PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is less than minimum");',
                '        goto exit;', '    }',
                '    if (_ival > UCHAR_MAX) {',
                '        PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is greater than maximum");',
                '        goto exit;', '    }',
                '    %s = (unsigned char)_ival;' % var, '}']


class ShortConverter(Converter):
    name, ctype, unit = 'short', 'short', 'h'

    def emit(self, var, arg, ctx):
        return ['{', '    long _ival = PyLong_AsLong(%s);' % arg,
                '    if (_ival == -1 && PyErr_Occurred()) goto exit;',
                '    if (_ival < SHRT_MIN) {',
                '        PyErr_SetString(PyExc_OverflowError, "signed short integer is less than minimum");',
                '        goto exit;', '    }',
                '    if (_ival > SHRT_MAX) {',
                '        PyErr_SetString(PyExc_OverflowError, "signed short integer is greater than maximum");',
                '        goto exit;', '    }',
                '    %s = (short)_ival;' % var, '}']


class ConverterFnConverter(RangedConverter):
    """Unsigned kinds: the interpreter's range-checking converter, or a mask."""
    fn = ''
    mask_type = 'unsigned long'
    mask_fn = 'PyLong_AsUnsignedLongMask'
    mask_needs_int = False
    needs = 'pycore_long.h'

    def setup(self):
        super().setup()
        if not self.bitwise:
            self.unit = 'O&'

    def unit_args(self, var):
        if self.bitwise:
            return ['&' + var]
        return [self.fn, '&' + var]

    def emit(self, var, arg, ctx):
        if not self.bitwise:
            return ['if (!%s(%s, &%s)) goto exit;' % (self.fn, arg, var)]
        out = []
        if self.mask_needs_int:
            out += ['if (!PyLong_Check(%s)) {' % arg, '    ' + bad_argument(ctx, 'int', arg),
                    '    goto exit;', '}']
        out += ['%s = (%s)%s(%s);' % (var, self.ctype, self.mask_fn, arg),
                'if (%s == (%s)-1 && PyErr_Occurred()) goto exit;' % (var, self.ctype)]
        return out


class UnsignedShortConverter(ConverterFnConverter):
    name, ctype, mask_unit, fn = 'unsigned_short', 'unsigned short', 'H', '_PyLong_UnsignedShort_Converter'


class UnsignedIntConverter(ConverterFnConverter):
    name, ctype, mask_unit, fn = 'unsigned_int', 'unsigned int', 'I', '_PyLong_UnsignedInt_Converter'


class UnsignedLongConverter(ConverterFnConverter):
    name, ctype, mask_unit, fn = 'unsigned_long', 'unsigned long', 'k', '_PyLong_UnsignedLong_Converter'
    mask_needs_int = True


class UnsignedLongLongConverter(ConverterFnConverter):
    name, ctype, mask_unit, fn = ('unsigned_long_long', 'unsigned long long', 'K',
                                  '_PyLong_UnsignedLongLong_Converter')
    mask_fn = 'PyLong_AsUnsignedLongLongMask'
    mask_needs_int = True


class SizeTConverter(Converter):
    name, ctype, unit = 'size_t', 'size_t', 'O&'
    needs = 'pycore_long.h'

    def unit_args(self, var):
        return ['_PyLong_Size_t_Converter', '&' + var]

    def emit(self, var, arg, ctx):
        return ['if (!_PyLong_Size_t_Converter(%s, &%s)) goto exit;' % (arg, var)]


class IntConverter(Converter):
    name, ctype, unit = 'int', 'int', 'i'
    limited_ok = True
    legal_options = ('accept',)

    def setup(self):
        acc = self.options.get('accept')
        if acc is not None and acc != {'str'}:
            self.err("int: accept= must be {str}")
        self.char = acc == {'str'}
        if self.char:
            self.unit = 'C'
            self.limited_ok = False

    def default_from(self, d):
        if self.char and d.kind == 'literal' and isinstance(d.value, str) and len(d.value) == 1:
            return str(ord(d.value))
        return super().default_from(d)

    def emit(self, var, arg, ctx):
        if self.char:
            return ['if (!PyUnicode_Check(%s) || PyUnicode_GET_LENGTH(%s) != 1) {' % (arg, arg),
                    '    ' + bad_argument(ctx, 'a unicode character', arg),
                    '    goto exit;', '}',
                    '%s = PyUnicode_READ_CHAR(%s, 0);' % (var, arg)]
        return ['%s = PyLong_AsInt(%s);' % (var, arg),
                'if (%s == -1 && PyErr_Occurred()) goto exit;' % var]

    def emit_limited(self, var, arg, ctx):
        if self.char:
            super().emit_limited(var, arg, ctx)
        return self.emit(var, arg, ctx)


class LongConverter(Converter):
    name, ctype, unit, fn = 'long', 'long', 'l', 'PyLong_AsLong'

    def emit(self, var, arg, ctx):
        return ['%s = %s(%s);' % (var, self.fn, arg),
                'if (%s == -1 && PyErr_Occurred()) goto exit;' % var]


class LongLongConverter(LongConverter):
    name, ctype, unit, fn = 'long_long', 'long long', 'L', 'PyLong_AsLongLong'


class SsizeTConverter(Converter):
    name, ctype, unit = 'Py_ssize_t', 'Py_ssize_t', 'n'
    legal_options = ('accept',)
    needs = 'pycore_abstract.h'

    def setup(self):
        acc = self.options.get('accept')
        if acc is not None and acc not in ({'int'}, {'int', 'NoneType'}):
            self.err("Py_ssize_t: accept= must be {int} or {int, NoneType}")
        self.optional = acc == {'int', 'NoneType'}
        if self.optional:
            self.unit = 'O&'

    def unit_args(self, var):
        return ['_Py_convert_optional_to_ssize_t', '&' + var] if self.optional else ['&' + var]

    def emit(self, var, arg, ctx):
        if self.optional:
            return ['if (!_Py_convert_optional_to_ssize_t(%s, &%s)) goto exit;' % (arg, var)]
        return ['{', '    Py_ssize_t _ival = -1;',
                '    PyObject *_iobj = _PyNumber_Index(%s);' % arg,
                '    if (_iobj != NULL) {', '        _ival = PyLong_AsSsize_t(_iobj);',
                '        Py_DECREF(_iobj);', '    }',
                '    if (_ival == -1 && PyErr_Occurred()) goto exit;',
                '    %s = _ival;' % var, '}']


class SliceIndexConverter(Converter):
    name, ctype, unit = 'slice_index', 'Py_ssize_t', 'O&'
    legal_options = ('accept',)

    def setup(self):
        acc = self.options.get('accept')
        if acc is not None and acc not in ({'int'}, {'int', 'NoneType'}):
            self.err("slice_index: accept= must be {int} or {int, NoneType}")
        self.fn = '_PyEval_SliceIndexNotNone' if acc == {'int'} else '_PyEval_SliceIndex'

    def unit_args(self, var):
        return [self.fn, '&' + var]

    def emit(self, var, arg, ctx):
        return ['if (!%s(%s, &%s)) goto exit;' % (self.fn, arg, var)]


class FloatConverter(Converter):
    name, ctype, unit = 'float', 'float', 'f'
    limited_ok = True

    def default_from(self, d):
        if d.kind == 'literal' and isinstance(d.value, (int, float)) and not isinstance(d.value, bool):
            return repr(float(d.value)) + ('f' if self.ctype == 'float' else '')
        self.err("parameter '%s': default %s needs c_default=" % (self.p.name, d.shown))

    def emit(self, var, arg, ctx):
        cast = '(float)' if self.ctype == 'float' else ''
        return ['if (PyFloat_CheckExact(%s)) {' % arg,
                '    %s = %sPyFloat_AS_DOUBLE(%s);' % (var, cast, arg),
                '}', 'else {',
                '    %s = %sPyFloat_AsDouble(%s);' % (var, cast, arg),
                '    if (%s == -1.0 && PyErr_Occurred()) goto exit;' % var, '}']

    def emit_limited(self, var, arg, ctx):
        return ['{', '    double _dval = PyFloat_AsDouble(%s);' % arg,
                '    if (_dval == -1.0 && PyErr_Occurred()) goto exit;',
                '    %s = (%s)_dval;' % (var, self.ctype), '}']


class DoubleConverter(FloatConverter):
    name, ctype, unit = 'double', 'double', 'd'


class ComplexConverter(Converter):
    name, ctype, unit = 'Py_complex', 'Py_complex', 'D'

    def neutral(self):
        return '{0.0, 0.0}'

    def default_from(self, d):
        self.err("parameter '%s': a Py_complex default needs c_default=" % self.p.name)

    def emit(self, var, arg, ctx):
        return ['%s = PyComplex_AsCComplex(%s);' % (var, arg), 'if (PyErr_Occurred()) goto exit;']


class FildesConverter(Converter):
    name, ctype, unit = 'fildes', 'int', None
    limited_ok = True

    def emit(self, var, arg, ctx):
        return ['%s = PyObject_AsFileDescriptor(%s);' % (var, arg), 'if (%s < 0) goto exit;' % var]

    def emit_limited(self, var, arg, ctx):
        return self.emit(var, arg, ctx)


class StrConverter(Converter):
    name, ctype = 'str', 'const char *'
    legal_options = ('accept', 'encoding', 'zeroes')

    def setup(self):
        acc = self.options.get('accept', {'str'})
        enc = self.options.get('encoding')
        zeroes = bool(self.options.get('zeroes', False))
        table = {
            (frozenset({'str'}), False, False): 's',
            (frozenset({'str', 'NoneType'}), False, False): 'z',
            (frozenset({'robuffer'}), False, False): 'y',
            (frozenset({'str', 'robuffer'}), False, True): 's#',
            (frozenset({'str', 'robuffer', 'NoneType'}), False, True): 'z#',
            (frozenset({'robuffer'}), False, True): 'y#',
            (frozenset({'str'}), True, False): 'es',
            (frozenset({'str', 'bytes', 'bytearray'}), True, False): 'et',
            (frozenset({'str'}), True, True): 'es#',
            (frozenset({'str', 'bytes', 'bytearray'}), True, True): 'et#',
        }
        key = (frozenset(acc), enc is not None, zeroes)
        if key not in table:
            self.err("str: unsupported combination of accept=, encoding=, zeroes=")
        self.unit = table[key]
        self.has_length = zeroes
        self.encoding = enc
        self.unit_only = self.unit not in ('s', 'z')
        if enc is not None:
            self.ctype = 'char *'

    def default_from(self, d):
        if d.kind == 'literal' and isinstance(d.value, (str, bytes)):
            if self.encoding:
                self.err("parameter '%s': an encoded str takes no default but NULL" % self.p.name)
            v = d.value.encode() if isinstance(d.value, str) else d.value
            self.default_len = len(v)
            return '"' + ''.join(chr(b) if (32 <= b < 127 and chr(b) not in '"\\?') else '\\%03o' % b
                                 for b in v) + '"'
        if d.kind in ('none', 'null'):
            if d.kind == 'none' and 'NoneType' not in self.options.get('accept', set()):
                self.err("parameter '%s': default None needs accept={str, NoneType}" % self.p.name)
            self.default_len = 0
            return 'NULL'
        self.err("parameter '%s': default %s needs c_default=" % (self.p.name, d.shown))

    def local_decl(self, var, d):
        self.default_len = 0
        lines = super().local_decl(var, d)
        if self.has_length:
            lines.append('Py_ssize_t %s_length = %d;' % (var, self.default_len if d else 0))
        return lines

    def impl_params(self, var):
        out = super().impl_params(var)
        if self.has_length:
            out.append('Py_ssize_t %s_length' % var)
        return out

    def impl_args(self, var):
        return [var] + (['%s_length' % var] if self.has_length else [])

    def unit_args(self, var):
        out = [c_string(self.encoding)] if self.encoding else []
        out.append('&' + var)
        if self.has_length:
            out.append('&%s_length' % var)
        return out

    def cleanup(self, var):
        return ['PyMem_Free(%s);' % var] if self.encoding else []

    def emit(self, var, arg, ctx):
        out = []
        indent = ''
        if self.unit == 'z':
            out += ['if (%s == Py_None) {' % arg, '    %s = NULL;' % var, '}', 'else {']
            indent = '    '
        exp = 'str or None' if self.unit == 'z' else 'str'
        body = ['if (!PyUnicode_Check(%s)) {' % arg, '    ' + bad_argument(ctx, exp, arg),
                '    goto exit;', '}',
                '{', '    Py_ssize_t _slen;',
                '    %s = PyUnicode_AsUTF8AndSize(%s, &_slen);' % (var, arg),
                '    if (%s == NULL) goto exit;' % var,
                '    if (strlen(%s) != (size_t)_slen) {' % var,
                '        PyErr_SetString(PyExc_ValueError, "embedded null character");',
                '        goto exit;', '    }', '}']
        out += [indent + l for l in body]
        if indent:
            out.append('}')
        return out


class BufferConverter(Converter):
    name, ctype, unit = 'Py_buffer', 'Py_buffer', 'y*'
    impl_by_addr = True
    legal_options = ('accept',)

    def setup(self):
        acc = frozenset(self.options.get('accept', {'buffer'}))
        table = {frozenset({'buffer'}): 'y*', frozenset({'buffer', 'str'}): 's*',
                 frozenset({'rwbuffer'}): 'w*', frozenset({'str', 'buffer', 'NoneType'}): 'z*'}
        if acc not in table:
            self.err("Py_buffer: accept= must be {buffer}, {buffer, str}, {rwbuffer} or "
                     "{str, buffer, NoneType}")
        self.unit = table[acc]
        self.unit_only = self.unit in ('w*', 'z*')

    def neutral(self):
        return '{NULL, NULL}'

    def default_from(self, d):
        if d.kind in ('null', 'none'):
            return '{NULL, NULL}'
        self.err("parameter '%s': a Py_buffer default is NULL or None" % self.p.name)

    def local_decl(self, var, d):
        return ['Py_buffer %s = {NULL, NULL};' % var]

    def cleanup(self, var):
        return ['if (%s.obj) {' % var, '    PyBuffer_Release(&%s);' % var, '}']

    def emit(self, var, arg, ctx):
        if self.unit == 's*':
            return ['if (PyUnicode_Check(%s)) {' % arg,
                    '    Py_ssize_t _slen;',
                    '    const char *_sptr = PyUnicode_AsUTF8AndSize(%s, &_slen);' % arg,
                    '    if (_sptr == NULL) goto exit;',
                    '    if (PyBuffer_FillInfo(&%s, %s, (void *)_sptr, _slen, 1, PyBUF_SIMPLE) < 0) goto exit;' % (var, arg),
                    '}', 'else {',
                    '    if (PyObject_GetBuffer(%s, &%s, PyBUF_SIMPLE) != 0) goto exit;' % (arg, var),
                    '}']
        return ['if (PyObject_GetBuffer(%s, &%s, PyBUF_SIMPLE) != 0) goto exit;' % (arg, var)]


CONVERTERS = {c.name: c for c in (
    ObjectConverter, UnicodeConverter, BytesObjectConverter, ByteArrayObjectConverter,
    BytesConverter, ByteArrayConverter, BoolConverter, CharConverter, UnsignedCharConverter,
    ShortConverter, UnsignedShortConverter, IntConverter, UnsignedIntConverter, LongConverter,
    UnsignedLongConverter, LongLongConverter, UnsignedLongLongConverter, SsizeTConverter,
    SliceIndexConverter, SizeTConverter, FloatConverter, DoubleConverter, ComplexConverter,
    FildesConverter, StrConverter, BufferConverter)}

RETURNS = {
    'int': ('int', 'PyLong_FromLong((long)%s)'),
    'long': ('long', 'PyLong_FromLong(%s)'),
    'Py_ssize_t': ('Py_ssize_t', 'PyLong_FromSsize_t(%s)'),
    'size_t': ('size_t', 'PyLong_FromSize_t(%s)'),
    'unsigned_int': ('unsigned int', 'PyLong_FromUnsignedLong(%s)'),
    'unsigned_long': ('unsigned long', 'PyLong_FromUnsignedLong(%s)'),
    'bool': ('int', 'PyBool_FromLong(%s)'),
    'float': ('float', 'PyFloat_FromDouble((double)%s)'),
    'double': ('double', 'PyFloat_FromDouble(%s)'),
}
LIMITED_RETURNS = ('int', 'float', 'double')


class VarargsConverter(ObjectConverter):
    name = 'varargs'

    def local_decl(self, var, d):
        return []

    def cleanup(self, var):
        return ['Py_XDECREF(%s);' % var]
