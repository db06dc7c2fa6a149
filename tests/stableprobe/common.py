"""What the _stableprobe tests share: the module, every wrapper with a valid argument list and
its nullable positions, and calls run in a forked child so that a death names the call."""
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

# The parts in registration order, with their tables.
PARTS = [("abstract", ABSTRACT), ("bytearray", BYTEARRAY), ("bytes", BYTES),
         ("complex", COMPLEX), ("dict", DICT), ("float", FLOAT), ("list", LIST),
         ("tuple", TUPLE)]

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
}
