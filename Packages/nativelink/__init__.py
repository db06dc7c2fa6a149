"""C data types, shared libraries and foreign calls, over the _nativelink extension."""

import _nativelink
from _nativelink import (Array, ArgumentError, CFuncPtr, Structure, Union, _Pointer,
                         _SimpleCData, addressof, alignment, buffer_info, byref, resize, sizeof,
                         FUNCFLAG_CDECL, FUNCFLAG_PYTHONAPI, FUNCFLAG_USE_ERRNO,
                         FUNCFLAG_USE_LASTERROR, RTLD_GLOBAL, RTLD_LOCAL, SIZEOF_TIME_T)
from _nativelink import __version__
from _nativelink import get_errno, set_errno, POINTER, pointer

__all__ = [
    "Array", "ArgumentError", "CDLL", "CFUNCTYPE", "CFuncPtr", "PYFUNCTYPE", "PyDLL",
    "get_errno", "set_errno", "POINTER", "pointer", "cast", "string_at", "wstring_at",
    "memmove", "memset", "create_string_buffer", "create_unicode_buffer",
    "BigEndianStructure", "BigEndianUnion", "LittleEndianStructure", "LittleEndianUnion", "Structure", "Union", "_Pointer",
    "_SimpleCData", "addressof", "alignment", "buffer_info", "byref", "resize", "sizeof",
    "RTLD_GLOBAL", "RTLD_LOCAL", "SIZEOF_TIME_T",
    "c_char", "c_byte", "c_ubyte", "c_short", "c_ushort", "c_int", "c_uint", "c_long",
    "c_ulong", "c_longlong", "c_ulonglong", "c_float", "c_double", "c_longdouble", "c_bool",
    "c_wchar", "c_char_p", "c_wchar_p", "c_void_p", "py_object",
    "c_int8", "c_uint8", "c_int16", "c_uint16", "c_int32", "c_uint32", "c_int64", "c_uint64",
    "c_size_t", "c_ssize_t", "c_time_t",
]


class c_char(_SimpleCData):
    _type_ = "c"


class c_byte(_SimpleCData):
    _type_ = "b"


class c_ubyte(_SimpleCData):
    _type_ = "B"


class c_short(_SimpleCData):
    _type_ = "h"


class c_ushort(_SimpleCData):
    _type_ = "H"


class c_int(_SimpleCData):
    _type_ = "i"


class c_uint(_SimpleCData):
    _type_ = "I"


class c_long(_SimpleCData):
    _type_ = "l"


class c_ulong(_SimpleCData):
    _type_ = "L"


class c_longlong(_SimpleCData):
    _type_ = "q"


class c_ulonglong(_SimpleCData):
    _type_ = "Q"


class c_float(_SimpleCData):
    _type_ = "f"


class c_double(_SimpleCData):
    _type_ = "d"


class c_longdouble(_SimpleCData):
    _type_ = "g"


class c_bool(_SimpleCData):
    _type_ = "?"


class c_wchar(_SimpleCData):
    _type_ = "u"


class c_char_p(_SimpleCData):
    _type_ = "z"


class c_wchar_p(_SimpleCData):
    _type_ = "Z"


class c_void_p(_SimpleCData):
    _type_ = "P"


class py_object(_SimpleCData):
    _type_ = "O"


def _sized(types, size):
    """The first of `types` whose sizeof is `size`."""
    for t in types:
        if sizeof(t) == size:
            return t
    raise ImportError(f"no C integer type of {size} bytes")


_signed = (c_byte, c_short, c_int, c_long, c_longlong)
_unsigned = (c_ubyte, c_ushort, c_uint, c_ulong, c_ulonglong)
c_int8, c_uint8 = _sized(_signed, 1), _sized(_unsigned, 1)
c_int16, c_uint16 = _sized(_signed, 2), _sized(_unsigned, 2)
c_int32, c_uint32 = _sized(_signed, 4), _sized(_unsigned, 4)
c_int64, c_uint64 = _sized(_signed, 8), _sized(_unsigned, 8)
c_size_t = _sized(_unsigned, sizeof(c_void_p))
c_ssize_t = _sized(_signed, sizeof(c_void_p))
c_time_t = _sized(_signed, SIZEOF_TIME_T)


_functype_cache = {}


def _functype(restype, argtypes, flags):
    """The CFuncPtr subclass for one prototype, made once per (restype, argtypes, flags)."""
    key = (restype, argtypes, flags)
    try:
        return _functype_cache[key]
    except KeyError:
        pass

    class FunctionType(CFuncPtr):
        _argtypes_ = argtypes
        _restype_ = restype
        _flags_ = flags
    _functype_cache[key] = FunctionType
    return FunctionType


def CFUNCTYPE(restype, *argtypes, use_errno=False, use_last_error=False):
    """A function pointer type for C functions returning `restype` and taking `argtypes`."""
    flags = FUNCFLAG_CDECL
    if use_errno:
        flags |= FUNCFLAG_USE_ERRNO
    if use_last_error:
        flags |= FUNCFLAG_USE_LASTERROR
    return _functype(restype, argtypes, flags)


def PYFUNCTYPE(restype, *argtypes):
    """Like CFUNCTYPE, for functions that use the interpreter's API: calls keep the GIL."""
    return _functype(restype, argtypes, FUNCFLAG_CDECL | FUNCFLAG_PYTHONAPI)


# Raw memory access.  None of these check the addresses they are given: reading or writing
# memory that is not there is the caller's responsibility.
memmove = CFUNCTYPE(c_void_p, c_void_p, c_void_p, c_size_t)(_nativelink._memmove_addr)
memset = CFUNCTYPE(c_void_p, c_void_p, c_int, c_size_t)(_nativelink._memset_addr)

_cast = PYFUNCTYPE(py_object, c_void_p, py_object, py_object)(_nativelink._cast_addr)
_string_at = PYFUNCTYPE(py_object, c_void_p, c_ssize_t)(_nativelink._string_at_addr)
_wstring_at = PYFUNCTYPE(py_object, c_void_p, c_ssize_t)(_nativelink._wstring_at_addr)


def cast(obj, typ):
    """An instance of the pointer type `typ` holding the address of `obj`."""
    return _cast(obj, obj, typ)


def string_at(ptr, size=-1):
    """The bytes at address `ptr`: `size` of them, or up to the first NUL.  Unchecked."""
    return _string_at(ptr, size)


def wstring_at(ptr, size=-1):
    """The wide characters at address `ptr` as str: `size`, or up to a NUL.  Unchecked."""
    return _wstring_at(ptr, size)


def create_string_buffer(init, size=None):
    """A mutable c_char array: from bytes (with room for a NUL), or zeroed of `init` bytes."""
    if isinstance(init, bytes):
        if size is None:
            size = len(init) + 1
        buf = (c_char * size)()
        buf.value = init
        return buf
    if isinstance(init, int):
        return (c_char * init)()
    raise TypeError(init)


def create_unicode_buffer(init, size=None):
    """A mutable c_wchar array: from str (with room for a NUL), or zeroed of `init` characters."""
    if isinstance(init, str):
        if size is None:
            size = len(init) + 1
        buf = (c_wchar * size)()
        buf.value = init
        return buf
    if isinstance(init, int):
        return (c_wchar * init)()
    raise TypeError(init)


def _other_endian(typ):
    """The big-endian form of a member type."""
    swapped = getattr(typ, "__ctype_be__", None)
    if swapped is not None:
        return swapped
    if isinstance(typ, type(Array)):
        return _other_endian(typ._type_) * typ._length_
    if isinstance(typ, type) and issubclass(typ, (Structure, Union)):
        if hasattr(typ, "_swappedbytes_"):
            return typ
        raise TypeError("This type does not support other endian: %s" % typ)
    if sizeof(typ) == 1:
        return typ
    raise TypeError("This type does not support other endian: %s" % typ)


class _swapped_meta:
    def __setattr__(cls, attrname, value):
        if attrname == "_fields_":
            value = [(f[0], _other_endian(f[1])) + tuple(f[2:]) for f in value]
        super().__setattr__(attrname, value)


class _swapped_struct_meta(_swapped_meta, type(Structure)):
    pass


class _swapped_union_meta(_swapped_meta, type(Union)):
    pass


class BigEndianStructure(Structure, metaclass=_swapped_struct_meta):
    """Structure with big-endian members and bit-field placement."""
    _swappedbytes_ = None


class BigEndianUnion(Union, metaclass=_swapped_union_meta):
    """Union with big-endian members."""
    _swappedbytes_ = None


LittleEndianStructure = Structure
LittleEndianUnion = Union


class CDLL:
    """A loaded shared library; None names the main program.  Attributes are its functions."""

    _func_flags_ = FUNCFLAG_CDECL
    _func_restype_ = c_int

    def __init__(self, name, mode=RTLD_LOCAL, use_errno=False):
        self._name = name
        flags = self._func_flags_
        if use_errno:
            flags |= FUNCFLAG_USE_ERRNO

        class _FuncPtr(CFuncPtr):
            _flags_ = flags
            _restype_ = self._func_restype_
        self._FuncPtr = _FuncPtr
        self._handle = _nativelink.dlopen(name, mode)

    def __repr__(self):
        return "<%s '%s', handle %x at %#x>" % (type(self).__name__, self._name,
                                                 self._handle & (2 ** 64 - 1), id(self))

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        func = self.__getitem__(name)
        setattr(self, name, func)
        return func

    def __getitem__(self, name):
        func = self._FuncPtr((name, self))
        func.__name__ = name
        return func


class PyDLL(CDLL):
    """A library whose functions use the interpreter's API: calls keep the GIL."""

    _func_flags_ = FUNCFLAG_CDECL | FUNCFLAG_PYTHONAPI
