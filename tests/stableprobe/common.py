"""What the _stableprobe tests share: the module, every wrapper with a valid argument list and
its nullable positions, and calls run in a forked child so that a death names the call."""
import io
import os
import types
import unittest

import support

stableprobe = support.import_built(unittest.TestCase(), "_stableprobe")

NULL_REFUSED = "null argument to internal routine"


def ns():
    return types.SimpleNamespace(x=1)


# name -> (factory of a valid argument list, the positions that are nullable), per part, in
# each part's table order.
ABSTRACT = {
    "object_repr": (lambda: (1,), (0,)),
    "object_ascii": (lambda: ("é",), (0,)),
    "object_str": (lambda: (1,), (0,)),
    "object_bytes": (lambda: (b"x",), (0,)),
    "object_getattr": (lambda: (ns(), "x"), (0, 1)),
    "object_getattrstring": (lambda: (ns(), "x"), (0, 1)),
    "object_hasattr": (lambda: (ns(), "x"), (0, 1)),
    "object_hasattrstring": (lambda: (ns(), "x"), (0, 1)),
    "object_setattr": (lambda: (ns(), "x", 2), (0, 1, 2)),
    "object_setattrstring": (lambda: (ns(), "x", 2), (0, 1, 2)),
    "object_delattr": (lambda: (ns(), "x"), (0, 1)),
    "object_delattrstring": (lambda: (ns(), "x"), (0, 1)),
    "number_check": (lambda: (1,), (0,)),
    "mapping_check": (lambda: ({},), (0,)),
    "mapping_size": (lambda: ({1: 2},), (0,)),
    "mapping_length": (lambda: ({1: 2},), (0,)),
    "object_getitem": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_getitemstring": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_haskey": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_haskeystring": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_haskeywitherror": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_haskeystringwitherror": (lambda: ({"a": 1}, "a"), (0, 1)),
    "object_setitem": (lambda: ({}, "a", 1), (0, 1, 2)),
    "mapping_setitemstring": (lambda: ({}, "a", 1), (0, 1, 2)),
    "object_delitem": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_delitem": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_delitemstring": (lambda: ({"a": 1}, "a"), (0, 1)),
    "mapping_keys": (lambda: ({"a": 1},), (0,)),
    "mapping_values": (lambda: ({"a": 1},), (0,)),
    "mapping_items": (lambda: ({"a": 1},), (0,)),
    "sequence_check": (lambda: ([],), (0,)),
    "sequence_size": (lambda: ([1],), (0,)),
    "sequence_length": (lambda: ([1],), (0,)),
    "sequence_concat": (lambda: ([1], [2]), (0, 1)),
    "sequence_repeat": (lambda: ([1], 2), (0,)),
    "sequence_inplaceconcat": (lambda: ([1], [2]), (0, 1)),
    "sequence_inplacerepeat": (lambda: ([1], 2), (0,)),
    "sequence_getitem": (lambda: ([1], 0), (0,)),
    "sequence_setitem": (lambda: ([1], 0, 2), (0, 2)),
    "sequence_delitem": (lambda: ([1], 0), (0,)),
    "sequence_setslice": (lambda: ([1, 2], 0, 1, [3]), (0, 3)),
    "sequence_delslice": (lambda: ([1, 2], 0, 1), (0,)),
    "sequence_count": (lambda: ([1, 1], 1), (0, 1)),
    "sequence_contains": (lambda: ([1], 1), (0, 1)),
    "sequence_index": (lambda: ([1], 1), (0, 1)),
    "sequence_list": (lambda: ((1,),), (0,)),
    "sequence_tuple": (lambda: ([1],), (0,)),
}

BYTEARRAY = {
    "bytearray_check": (lambda: (bytearray(),), (0,)),
    "bytearray_checkexact": (lambda: (bytearray(),), (0,)),
    "bytearray_fromstringandsize": (lambda: (b"abc",), (0,)),
    "bytearray_fromobject": (lambda: (b"abc",), (0,)),
    "bytearray_size": (lambda: (bytearray(b"ab"),), (0,)),
    "bytearray_asstring": (lambda: (bytearray(b"ab"), 2), (0,)),
    "bytearray_concat": (lambda: (bytearray(b"a"), b"b"), (0, 1)),
    "bytearray_resize": (lambda: (bytearray(b"ab"), 1), (0,)),
}

BYTES = {
    "bytes_check": (lambda: (b"",), (0,)),
    "bytes_checkexact": (lambda: (b"",), (0,)),
    "bytes_fromstringandsize": (lambda: (b"abc",), (0,)),
    "bytes_fromstring": (lambda: (b"abc",), (0,)),
    "bytes_fromobject": (lambda: ([1, 2],), (0,)),
    "bytes_size": (lambda: (b"ab",), (0,)),
    "bytes_asstring": (lambda: (b"ab", 2), (0,)),
    "bytes_asstringandsize": (lambda: (b"ab", 2), (0,)),
    "bytes_asstringandsize_null": (lambda: (b"ab", 2), (0,)),
    "bytes_repr": (lambda: (b"ab", 1), (0,)),
    "bytes_concat": (lambda: (b"a", b"b"), (0, 1)),
    "bytes_concatanddel": (lambda: (b"a", b"b"), (0, 1)),
    "bytes_decodeescape": (lambda: (b"a\\n", "strict"), (0, 1)),
}

COMPLEX = {
    "complex_check": (lambda: (1j,), (0,)),
    "complex_checkexact": (lambda: (1j,), (0,)),
    "complex_fromdoubles": (lambda: (1.0, 2.0), ()),
    "complex_realasdouble": (lambda: (1j,), (0,)),
    "complex_imagasdouble": (lambda: (1j,), (0,)),
}

FLOAT = {
    "float_check": (lambda: (1.0,), (0,)),
    "float_checkexact": (lambda: (1.0,), (0,)),
    "float_fromstring": (lambda: ("1.5",), (0,)),
    "float_fromdouble": (lambda: (1.5,), ()),
    "float_asdouble": (lambda: (1.5,), (0,)),
    "float_getinfo": (lambda: (), ()),
    "float_getmax": (lambda: (), ()),
    "float_getmin": (lambda: (), ()),
}

DICT = {
    "dict_check": (lambda: ({},), (0,)),
    "dict_checkexact": (lambda: ({},), (0,)),
    "dict_new": (lambda: (), ()),
    "dictproxy_new": (lambda: ({},), (0,)),
    "dict_clear": (lambda: ({1: 2},), ()),
    "dict_copy": (lambda: ({1: 2},), (0,)),
    "dict_size": (lambda: ({1: 2},), (0,)),
    "dict_getitem": (lambda: ({"a": 1}, "a"), (0, 1)),
    "dict_getitemwitherror": (lambda: ({"a": 1}, "a"), (0, 1)),
    "dict_getitemstring": (lambda: ({"a": 1}, "a"), (0, 1)),
    "dict_contains": (lambda: ({"a": 1}, "a"), (0, 1)),
    "dict_setitem": (lambda: ({}, "a", 1), (0, 1, 2)),
    "dict_setitemstring": (lambda: ({}, "a", 1), (0, 1, 2)),
    "dict_delitem": (lambda: ({"a": 1}, "a"), (0, 1)),
    "dict_delitemstring": (lambda: ({"a": 1}, "a"), (0, 1)),
    "dict_keys": (lambda: ({"a": 1},), (0,)),
    "dict_values": (lambda: ({"a": 1},), (0,)),
    "dict_items": (lambda: ({"a": 1},), (0,)),
    "dict_next": (lambda: ({"a": 1}, 0), (0,)),
    "dict_merge": (lambda: ({}, {"a": 1}, 1), (0, 1)),
    "dict_update": (lambda: ({}, {"a": 1}), (0, 1)),
    "dict_mergefromseq2": (lambda: ({}, [("a", 1)], 1), (0, 1)),
}

LIST = {
    "list_check": (lambda: ([],), (0,)),
    "list_check_exact": (lambda: ([],), (0,)),
    "list_new": (lambda: (0,), ()),
    "list_size": (lambda: ([1],), (0,)),
    "list_getitem": (lambda: ([1], 0), (0,)),
    "list_get_item_ref": (lambda: ([1], 0), (0,)),
    "list_setitem": (lambda: ([1], 0, 2), (0, 2)),
    "list_insert": (lambda: ([1], 0, 2), (0, 2)),
    "list_append": (lambda: ([1], 2), (0, 1)),
    "list_getslice": (lambda: ([1, 2], 0, 1), (0,)),
    "list_setslice": (lambda: ([1, 2], 0, 1, [3]), (0, 3)),
    "list_sort": (lambda: ([2, 1],), (0,)),
    "list_reverse": (lambda: ([2, 1],), (0,)),
    "list_astuple": (lambda: ([2, 1],), (0,)),
}

TUPLE = {
    "tuple_check": (lambda: ((),), (0,)),
    "tuple_checkexact": (lambda: ((),), (0,)),
    "tuple_new": (lambda: (0,), ()),
    "tuple_pack": (lambda: (2, "a", "b"), (1, 2)),
    "tuple_size": (lambda: ((1,),), (0,)),
    "tuple_getitem": (lambda: ((1,), 0), (0,)),
    "tuple_getslice": (lambda: ((1, 2), 0, 1), (0,)),
    "tuple_setitem": (lambda: ((1, 2), 0, 3), (0, 2)),
}


def code():
    return compile("x = 1", "<probe>", "exec")


def devnull_fd():
    return os.open(os.devnull, os.O_RDONLY)


EVAL = {
    "eval_get_func_name": (lambda: (len,), ()),
    "eval_get_func_desc": (lambda: (len,), ()),
    "eval_getlocals": (lambda: (), ()),
    "eval_getglobals": (lambda: (), ()),
    "eval_getbuiltins": (lambda: (), ()),
    "eval_getframe": (lambda: (), ()),
    "eval_getframe_builtins": (lambda: (), ()),
    "eval_getframe_globals": (lambda: (), ()),
    "eval_getframe_locals": (lambda: (), ()),
    "eval_get_recursion_limit": (lambda: (), ()),
    "eval_set_recursion_limit": (lambda: (1000,), ()),
}

HEAPTYPE_RELATIVE = {
    "make_sized_heaptypes": (lambda: (8, -1), ()),
    "subclass_var_heaptype": (lambda: (object, -8, 0, 0), ()),
    "subclass_heaptype": (lambda: (object, -8, 0), ()),
    "make_heaptype_with_member": (lambda: (0, -1, 0, True), ()),
    "test_alignof_max_align_t": (lambda: (), ()),
}

IMPORT = {
    "PyImport_GetMagicNumber": (lambda: (), ()),
    "PyImport_GetMagicTag": (lambda: (), ()),
    "PyImport_GetModuleDict": (lambda: (), ()),
    "PyImport_GetModule": (lambda: ("sys",), (0,)),
    "PyImport_AddModuleObject": (lambda: ("_probe_added",), (0,)),
    "PyImport_AddModule": (lambda: ("_probe_added",), (0,)),
    "PyImport_AddModuleRef": (lambda: ("_probe_added",), (0,)),
    "PyImport_Import": (lambda: ("json",), (0,)),
    "PyImport_ImportModule": (lambda: ("json",), (0,)),
    "PyImport_ImportModuleNoBlock": (lambda: ("json",), (0,)),
    "PyImport_ImportModuleEx": (lambda: ("json", {}, {}, []), (0, 1, 2, 3)),
    "PyImport_ImportModuleLevel": (lambda: ("json", {}, {}, [], 0), (0, 1, 2, 3)),
    "PyImport_ImportModuleLevelObject": (lambda: ("json", {}, {}, [], 0), (0, 1, 2, 3)),
    "PyImport_ImportFrozenModule": (lambda: ("__hello__",), (0,)),
    "PyImport_ImportFrozenModuleObject": (lambda: ("__hello__",), (0,)),
    "PyImport_ExecCodeModule": (lambda: ("_probe_exec", code()), (0, 1)),
    "PyImport_ExecCodeModuleEx": (lambda: ("_probe_exec", code(), "p.py"), (0, 1, 2)),
    "PyImport_ExecCodeModuleWithPathnames":
        (lambda: ("_probe_exec", code(), "p.py", "p.pyc"), (0, 1, 2, 3)),
    "PyImport_ExecCodeModuleObject":
        (lambda: ("_probe_exec", code(), "p.py", "p.pyc"), (0, 1, 2, 3)),
}

LONG = {
    "test_long_and_overflow": (lambda: (), ()),
    "test_long_api": (lambda: (), ()),
    "test_long_as_double": (lambda: (), ()),
    "test_long_as_size_t": (lambda: (), ()),
    "test_long_as_unsigned_long_long_mask": (lambda: (), ()),
    "test_long_long_and_overflow": (lambda: (), ()),
    "test_longlong_api": (lambda: (), ()),
    "pylong_check": (lambda: (1,), (0,)),
    "pylong_checkexact": (lambda: (1,), (0,)),
    "pylong_fromdouble": (lambda: (1.5,), ()),
    "pylong_fromstring": (lambda: ("12", 10), (0,)),
    "pylong_fromvoidptr": (lambda: (1,), (0,)),
    "PyLong_AsInt": (lambda: (5,), (0,)),
    "pylong_aslong": (lambda: (5,), (0,)),
    "pylong_aslongandoverflow": (lambda: (5,), (0,)),
    "pylong_asunsignedlong": (lambda: (5,), (0,)),
    "pylong_asunsignedlongmask": (lambda: (5,), (0,)),
    "pylong_aslonglong": (lambda: (5,), (0,)),
    "pylong_aslonglongandoverflow": (lambda: (5,), (0,)),
    "pylong_asunsignedlonglong": (lambda: (5,), (0,)),
    "pylong_asunsignedlonglongmask": (lambda: (5,), (0,)),
    "pylong_as_ssize_t": (lambda: (5,), (0,)),
    "pylong_as_size_t": (lambda: (5,), (0,)),
    "pylong_asdouble": (lambda: (5,), (0,)),
    "pylong_asvoidptr": (lambda: (0,), (0,)),
    "pylong_aspid": (lambda: (5,), (0,)),
}

OBJECT = {
    "get_constant": (lambda: (0,), ()),
    "get_constant_borrowed": (lambda: (0,), ()),
    "test_constants": (lambda: (), ()),
}

PYOS = {
    "test_PyOS_mystrnicmp": (lambda: (), ()),
    "test_PyOS_mystricmp": (lambda: (), ()),
}

SET = {
    "set_check": (lambda: (set(),), (0,)),
    "set_checkexact": (lambda: (set(),), (0,)),
    "frozenset_check": (lambda: (frozenset(),), (0,)),
    "frozenset_checkexact": (lambda: (frozenset(),), (0,)),
    "anyset_check": (lambda: (set(),), (0,)),
    "anyset_checkexact": (lambda: (set(),), (0,)),
    "set_new": (lambda: ([1],), ()),
    "frozenset_new": (lambda: ([1],), ()),
    "set_size": (lambda: ({1},), (0,)),
    "set_contains": (lambda: ({1}, 1), (0, 1)),
    "set_add": (lambda: ({1}, 2), (0, 1)),
    "set_discard": (lambda: ({1}, 1), (0, 1)),
    "set_pop": (lambda: ({1},), (0,)),
    "set_clear": (lambda: ({1},), (0,)),
    "test_frozenset_add_in_capi": (lambda: (), ()),
}

SYS = {
    "sys_getobject": (lambda: ("path",), (0,)),
    "sys_setobject": (lambda: ("_probe_attr", 1), (0, 1)),
    "sys_getxoptions": (lambda: (), ()),
}

VECTORCALL_LIMITED = {
    "call_vectorcall": (lambda: (lambda *a, **k: (a, k),), ()),
    "call_vectorcall_method": (lambda: (types.SimpleNamespace(f=lambda *a, **k: a),), ()),
}

FILE = {
    "pyfile_fromfd": (lambda: (devnull_fd(), "n", "r", -1, None, None, None, 1), (1, 2, 4, 5, 6)),
    "pyfile_getline": (lambda: (io.StringIO("a\nb"), 0), ()),
    "pyfile_writeobject": (lambda: ("x", io.StringIO(), 1), (0, 1)),
    "pyfile_writestring": (lambda: ("x", io.StringIO()), (0, 1)),
    "pyobject_asfiledescriptor": (lambda: (0,), (0,)),
}


UNICODE = {
    "codec_incrementalencoder": (lambda: ("utf-8",), ()),
    "codec_incrementaldecoder": (lambda: ("utf-8",), ()),
    "test_unicode_compare_with_ascii": (lambda: (), ()),
    "test_string_from_format": (lambda: (), ()),
    "test_widechar": (lambda: (), ()),
    "unicode_writechar": (lambda: ("abc", 1, 65), (0,)),
    "unicode_resize": (lambda: ("abc", 5), (0,)),
    "unicode_append": (lambda: ("ab", "cd"), (0, 1)),
    "unicode_appendanddel": (lambda: ("ab", "cd"), (0, 1)),
    "unicode_fromstringandsize": (lambda: (b"abc",), (0,)),
    "unicode_fromstring": (lambda: ("abc",), (0,)),
    "unicode_substring": (lambda: ("abc", 0, 2), (0,)),
    "unicode_getlength": (lambda: ("abc",), (0,)),
    "unicode_readchar": (lambda: ("abc", 0), (0,)),
    "unicode_fromencodedobject": (lambda: (b"abc", "utf-8"), (0, 1)),
    "unicode_fromobject": (lambda: ("abc",), (0,)),
    "unicode_interninplace": (lambda: ("abc",), (0,)),
    "unicode_internfromstring": (lambda: ("abc",), (0,)),
    "unicode_fromwidechar": (lambda: (b"a\0\0\0",), (0,)),
    "unicode_aswidechar": (lambda: ("abc", 4), (0,)),
    "unicode_aswidechar_null": (lambda: ("abc", 0), (0,)),
    "unicode_aswidecharstring": (lambda: ("abc",), (0,)),
    "unicode_aswidecharstring_null": (lambda: ("abc",), (0,)),
    "unicode_fromordinal": (lambda: (65,), ()),
    "unicode_asutf8andsize": (lambda: ("abc", 4), (0,)),
    "unicode_asutf8andsize_null": (lambda: ("abc", 4), (0,)),
    "unicode_getdefaultencoding": (lambda: (), ()),
    "unicode_decode": (lambda: (b"abc", "utf-8", "strict"), (1, 2)),
    "unicode_asencodedstring": (lambda: ("abc", "utf-8", "strict"), (0, 1, 2)),
    "unicode_buildencodingmap": (lambda: ("abc",), (0,)),
    "unicode_decodeutf7": (lambda: (b"abc", "strict"), (1,)),
    "unicode_decodeutf7stateful": (lambda: (b"abc", "strict"), (1,)),
    "unicode_decodeutf8": (lambda: (b"abc", "strict"), (1,)),
    "unicode_decodeutf8stateful": (lambda: (b"abc", "strict"), (1,)),
    "unicode_asutf8string": (lambda: ("abc",), (0,)),
    "unicode_decodeutf16": (lambda: (0, b"a\0", "strict"), (2,)),
    "unicode_decodeutf16stateful": (lambda: (0, b"a\0", "strict"), (2,)),
    "unicode_asutf16string": (lambda: ("abc",), (0,)),
    "unicode_decodeutf32": (lambda: (0, b"a\0\0\0", "strict"), (2,)),
    "unicode_decodeutf32stateful": (lambda: (0, b"a\0\0\0", "strict"), (2,)),
    "unicode_asutf32string": (lambda: ("abc",), (0,)),
    "unicode_decodeunicodeescape": (lambda: (b"a\\n", "strict"), (1,)),
    "unicode_asunicodeescapestring": (lambda: ("abc",), (0,)),
    "unicode_decoderawunicodeescape": (lambda: (b"a\\u00e9", "strict"), (1,)),
    "unicode_asrawunicodeescapestring": (lambda: ("abc",), (0,)),
    "unicode_decodelatin1": (lambda: (b"ab\xe9", "strict"), (1,)),
    "unicode_aslatin1string": (lambda: ("abc",), (0,)),
    "unicode_decodeascii": (lambda: (b"abc", "strict"), (1,)),
    "unicode_asasciistring": (lambda: ("abc",), (0,)),
    "unicode_decodecharmap": (lambda: (b"ab", {97: "x", 98: "y"}, "strict"), (1, 2)),
    "unicode_ascharmapstring": (lambda: ("ab", {97: 1, 98: 2}), (0, 1)),
    "unicode_decodelocaleandsize": (lambda: (b"abc", "strict"), (1,)),
    "unicode_decodelocale": (lambda: (b"abc", "strict"), (1,)),
    "unicode_encodelocale": (lambda: ("abc", "strict"), (0, 1)),
    "unicode_decodefsdefault": (lambda: (b"abc",), ()),
    "unicode_decodefsdefaultandsize": (lambda: (b"abc", 2), ()),
    "unicode_encodefsdefault": (lambda: ("abc",), (0,)),
    "unicode_concat": (lambda: ("a", "b"), (0, 1)),
    "unicode_splitlines": (lambda: ("a\nb", 1), (0,)),
    "unicode_split": (lambda: ("a b", " ", -1), (0, 1)),
    "unicode_rsplit": (lambda: ("a b", " ", -1), (0, 1)),
    "unicode_partition": (lambda: ("a b", " "), (0, 1)),
    "unicode_rpartition": (lambda: ("a b", " "), (0, 1)),
    "unicode_translate": (lambda: ("ab", {97: "x"}, "strict"), (0, 1, 2)),
    "unicode_join": (lambda: (",", ["a", "b"]), (0, 1)),
    "unicode_count": (lambda: ("aba", "a", 0, 3), (0, 1)),
    "unicode_tailmatch": (lambda: ("aba", "a", 0, 3, 1), (0, 1)),
    "unicode_find": (lambda: ("aba", "a", 0, 3, 1), (0, 1)),
    "unicode_findchar": (lambda: ("abc", 99, 0, 3, 1), (0,)),
    "unicode_replace": (lambda: ("aba", "a", "x", -1), (0, 1, 2)),
    "unicode_compare": (lambda: ("a", "b"), (0, 1)),
    "unicode_comparewithasciistring": (lambda: ("a", b"a"), (0,)),
    "unicode_equaltoutf8": (lambda: ("a", "a"), (0, 1)),
    "unicode_equaltoutf8andsize": (lambda: ("a", "a", 1), (0, 1)),
    "unicode_richcompare": (lambda: ("a", "b", 2), (0, 1)),
    "unicode_format": (lambda: ("%s", ("a",)), (0, 1)),
    "unicode_contains": (lambda: ("ab", "a"), (0, 1)),
    "unicode_isidentifier": (lambda: ("ab",), (0,)),
}
# The parts in registration order, with their tables.
PARTS = [("abstract", ABSTRACT), ("bytearray", BYTEARRAY), ("bytes", BYTES),
         ("complex", COMPLEX), ("dict", DICT), ("eval", EVAL), ("float", FLOAT),
         ("heaptype_relative", HEAPTYPE_RELATIVE), ("import", IMPORT), ("list", LIST),
         ("long", LONG), ("object", OBJECT), ("pyos", PYOS), ("set", SET), ("sys", SYS),
         ("tuple", TUPLE), ("unicode", UNICODE), ("vectorcall_limited", VECTORCALL_LIMITED),
         ("file", FILE)]

# What a part adds after its functions, by part.
EXTRAS = {"heaptype_relative": ["ALIGNOF_MAX_ALIGN_T"],
          "vectorcall_limited": ["LimitedVectorCallClass"]}

ALL = {name: row for _, table in PARTS for name, row in table.items()}


def in_child(fn):
    """Runs fn() in a forked child.  Returns ("value", repr), ("raise", "Type: message"), or
    ("died", signal or status) when the child did not end normally."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            try:
                out = "value\0" + repr(fn())
            except BaseException as e:
                out = f"raise\0{type(e).__name__}: {e}"
            os.write(w, out.encode("utf-8", "backslashreplace"))
        finally:
            os._exit(0)
    os.close(w)
    chunks = []
    while chunk := os.read(r, 65536):
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0 or not chunks:
        return ("died", os.WTERMSIG(status) if os.WIFSIGNALED(status) else status)
    kind, _, text = b"".join(chunks).decode().partition("\0")
    return (kind, text)

# The nullable positions where the call under test dereferences NULL (a forked child dies with
# the refusal removed): there None is refused with SystemError NULL_REFUSED.
REFUSED = {
    "object_getattr": (0, 1), "object_getattrstring": (0, 1), "object_hasattr": (0, 1),
    "object_hasattrstring": (0, 1), "object_setattr": (0, 1), "object_setattrstring": (0, 1),
    "object_delattr": (0, 1), "object_delattrstring": (0, 1), "mapping_haskeywitherror": (0, 1),
    "mapping_haskeystringwitherror": (0,), "sequence_check": (0,), "sequence_contains": (0, 1),
    "bytearray_check": (0,), "bytearray_checkexact": (0,), "bytearray_fromobject": (0,),
    "bytearray_size": (0,), "bytearray_asstring": (0,), "bytearray_concat": (0, 1),
    "bytearray_resize": (0,), "bytes_check": (0,), "bytes_checkexact": (0,),
    "bytes_fromstring": (0,), "bytes_size": (0,), "bytes_asstring": (0,),
    "bytes_asstringandsize": (0,), "bytes_asstringandsize_null": (0,), "bytes_repr": (0,),
    "complex_check": (0,), "complex_checkexact": (0,), "complex_realasdouble": (0,),
    "complex_imagasdouble": (0,), "dict_check": (0,), "dict_checkexact": (0,),
    "dictproxy_new": (0,), "dict_getitem": (0, 1), "dict_getitemwitherror": (0, 1),
    "dict_getitemstring": (0, 1), "dict_contains": (0, 1), "dict_setitem": (0, 1, 2),
    "dict_setitemstring": (0, 1, 2), "dict_delitem": (0, 1), "dict_delitemstring": (0, 1),
    "dict_next": (0,), "dict_mergefromseq2": (0, 1), "float_check": (0,),
    "float_checkexact": (0,), "float_fromstring": (0,), "list_check": (0,),
    "list_check_exact": (0,), "list_size": (0,), "list_getitem": (0,), "list_get_item_ref": (0,),
    "list_setitem": (0,), "list_insert": (0,), "list_append": (0,), "list_getslice": (0,),
    "list_setslice": (0,), "tuple_check": (0,), "tuple_checkexact": (0,), "tuple_pack": (1, 2),
    "tuple_size": (0,), "tuple_getitem": (0,), "tuple_setitem": (0,),
    "PyImport_GetModule": (0,), "PyImport_AddModuleObject": (0,), "PyImport_AddModule": (0,),
    "PyImport_AddModuleRef": (0,), "PyImport_ImportModule": (0,),
    "PyImport_ImportModuleNoBlock": (0,), "PyImport_ImportModuleEx": (0,),
    "PyImport_ImportModuleLevel": (0,), "PyImport_ImportFrozenModule": (0,),
    "PyImport_ExecCodeModule": (0, 1), "PyImport_ExecCodeModuleEx": (0, 1),
    "PyImport_ExecCodeModuleWithPathnames": (0, 1), "PyImport_ExecCodeModuleObject": (0, 1),
    "pylong_check": (0,), "pylong_checkexact": (0,), "pylong_fromstring": (0,),
    "pylong_asvoidptr": (0,), "set_check": (0,), "set_checkexact": (0,),
    "frozenset_check": (0,), "frozenset_checkexact": (0,), "anyset_check": (0,),
    "anyset_checkexact": (0,), "set_size": (0,), "set_contains": (0, 1), "set_add": (0, 1),
    "set_discard": (0, 1), "set_pop": (0,), "set_clear": (0,), "sys_getobject": (0,),
    "sys_setobject": (0,), "pyfile_writestring": (0,), "pyobject_asfiledescriptor": (0,),
    "unicode_writechar": (0,), "unicode_fromstring": (0,), "unicode_substring": (0,),
    "unicode_getlength": (0,), "unicode_readchar": (0,), "unicode_fromobject": (0,),
    "unicode_internfromstring": (0,), "unicode_asutf8andsize": (0,),
    "unicode_asutf8andsize_null": (0,), "unicode_asencodedstring": (0,),
    "unicode_buildencodingmap": (0,), "unicode_asutf8string": (0,), "unicode_asutf16string": (0,),
    "unicode_asutf32string": (0,), "unicode_asunicodeescapestring": (0,),
    "unicode_asrawunicodeescapestring": (0,), "unicode_aslatin1string": (0,),
    "unicode_asasciistring": (0,), "unicode_ascharmapstring": (0,), "unicode_encodefsdefault": (0,),
    "unicode_concat": (0, 1), "unicode_splitlines": (0,), "unicode_split": (0,),
    "unicode_rsplit": (0,), "unicode_partition": (0, 1), "unicode_rpartition": (0, 1),
    "unicode_translate": (0,), "unicode_count": (0, 1), "unicode_tailmatch": (0, 1),
    "unicode_find": (0, 1), "unicode_findchar": (0,), "unicode_replace": (0, 1, 2),
    "unicode_compare": (0, 1), "unicode_comparewithasciistring": (0,), "unicode_equaltoutf8": (0, 1),
    "unicode_equaltoutf8andsize": (0, 1), "unicode_richcompare": (0, 1), "unicode_contains": (0, 1),
    "unicode_isidentifier": (0,),
}
