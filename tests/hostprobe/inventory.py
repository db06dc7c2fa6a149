"""What _hostprobe publishes, by API family: names in table order, with their exact docstrings
where the family fixes them, and the constants with this build's values."""
import sys

import support

# The calling-convention functions and create_cfunction of the main source.
CALL_FUNCTIONS = ["create_cfunction", "meth_varargs", "meth_varargs_keywords", "meth_o",
                  "meth_noargs", "meth_fastcall", "meth_fastcall_keywords"]

# Type-object probes: name -> docstring (None where there is none).
TYPEOBJECT_FUNCTIONS = {
    "test_lazy_hash_inheritance": None,
    "test_get_statictype_slots": None,
    "get_heaptype_for_name": None,
    "get_type_name": None,
    "get_type_qualname": None,
    "get_type_fullyqualname": None,
    "get_type_module_name": None,
    "test_get_type_dict": None,
    "type_get_version": "type->tp_version_tag",
    "type_modified": "PyType_Modified",
    "type_assign_specific_version_unsafe": "forcefully assign type->tp_version_tag",
    "type_assign_version": "PyUnstable_Type_AssignVersionTag",
    "type_get_tp_bases": None,
    "type_get_tp_mro": None,
    "get_basic_static_type": None,
}

# Static types of the main source: attribute -> (tp_name, docstring).
MAIN_TYPES = {
    "matmulType": ("matmulType", "C level type with matrix operations defined"),
    "ipowType": ("ipowType", None),
    "awaitType": ("awaitType", "C level type with tp_as_async"),
    "MyList": ("MyList", None),
    "GenericAlias": ("GenericAlias", None),
    "Generic": ("Generic", None),
    "MethInstance": ("MethInstance",
                     "Class with normal (instance) methods to test calling conventions"),
    "MethClass": ("MethClass", "Class with class methods to test calling conventions"),
    "MethStatic": ("MethStatic", "Class with static methods to test calling conventions"),
}

RECURSION_LIMIT = 4000 if support.SANITIZED else 10000

# The constants in their published order, with the values of this x86_64 build.
CONSTANTS = {
    "CHAR_MAX": 127, "CHAR_MIN": -128, "UCHAR_MAX": 255,
    "SHRT_MAX": 32767, "SHRT_MIN": -32768, "USHRT_MAX": 65535,
    "INT_MAX": 2**31 - 1, "INT_MIN": -2**31, "UINT_MAX": 2**32 - 1,
    "LONG_MAX": 2**63 - 1, "LONG_MIN": -2**63, "ULONG_MAX": 2**64 - 1,
    "FLT_MAX": 3.4028234663852886e+38, "FLT_MIN": 1.1754943508222875e-38,
    "DBL_MAX": sys.float_info.max, "DBL_MIN": sys.float_info.min,
    "LLONG_MAX": 2**63 - 1, "LLONG_MIN": -2**63, "ULLONG_MAX": 2**64 - 1,
    "PY_SSIZE_T_MAX": sys.maxsize, "PY_SSIZE_T_MIN": -sys.maxsize - 1, "SIZE_MAX": 2**64 - 1,
    "SIZEOF_WCHAR_T": 4, "SIZEOF_VOID_P": 8, "SIZEOF_TIME_T": 8, "SIZEOF_PID_T": 4,
    "Py_Version": sys.hexversion,
    "instancemethod": None,          # the interpreter's instance-method type (checked apart)
    "the_number_three": 3,
    "Py_C_RECURSION_LIMIT": RECURSION_LIMIT,
    "Py_single_input": 256, "Py_file_input": 257, "Py_eval_input": 258,
}

MAIN_ATTRIBUTES = list(MAIN_TYPES) + list(CONSTANTS) + ["error", "ContainerNoGC"]

_NO_SIG = "This docstring has no signature."
_UNREPR = "This docstring has a signature with unrepresentable default."

# Docstring part: module functions -> the C docstring (None for NULL).
DOCSTRING_FUNCTIONS = {
    "docstring_empty": "",
    "docstring_no_signature": _NO_SIG,
    "docstring_no_signature_noargs": _NO_SIG,
    "docstring_no_signature_o": _NO_SIG,
    "docstring_with_invalid_signature":
        "docstring_with_invalid_signature($module, /, boo)\n\n"
        "This docstring has an invalid signature.",
    "docstring_with_invalid_signature2":
        "docstring_with_invalid_signature2($module, /, boo)\n\n--\n\n"
        "This docstring also has an invalid signature.",
    "docstring_with_signature":
        "docstring_with_signature($module, /, sig)\n--\n\nThis docstring has a valid signature.",
    "docstring_with_signature_and_extra_newlines":
        "docstring_with_signature_and_extra_newlines($module, /, parameter)\n--\n\n\n"
        "This docstring has a valid signature and some extra newlines.",
    "docstring_with_signature_but_no_doc":
        "docstring_with_signature_but_no_doc($module, /, sig)\n--\n\n",
    "docstring_with_signature_with_defaults":
        "docstring_with_signature_with_defaults(module, s='avocado',\n"
        "        b=b'bytes', d=3.14, i=35, n=None, t=True, f=False,\n"
        "        local=the_number_three, sys=sys.maxsize,\n"
        "        exp=sys.maxsize - 1)\n--\n\n\n\n"
        "This docstring has a valid signature with parameters,\n"
        "and the parameters take defaults of varying types.",
    "no_docstring": None,
    "test_with_docstring": "This is a pretty normal docstring.",
    "func_with_unrepresentable_signature":
        "func_with_unrepresentable_signature($module, /, a, b=<x>)\n--\n\n" + _UNREPR,
}

DOCSTRING_NO_SIGNATURE_METHODS = {
    name: _NO_SIG for name in (
        "meth_noargs", "meth_o", "meth_noargs_class", "meth_o_class", "meth_noargs_static",
        "meth_o_static", "meth_noargs_coexist", "meth_o_coexist")}

DOCSTRING_UNREPRESENTABLE_METHODS = {
    "meth": "meth($self, /, a, b=<x>)\n--\n\n" + _UNREPR,
    "classmeth": "classmeth($type, /, a, b=<x>)\n--\n\n" + _UNREPR,
    "staticmeth": "staticmeth(a, b=<x>)\n--\n\n" + _UNREPR,
    "with_default": "with_default($self, /, x=ONE)\n--\n\n"
                    "This instance method has a default parameter value from the module scope.",
}

DOCSTRING_ATTRIBUTES = list(DOCSTRING_FUNCTIONS) + [
    "DocStringNoSignatureTest", "DocStringUnrepresentableSignatureTest", "ONE"]

STRUCTMEMBER_NAMES = ["T_BOOL", "T_BYTE", "T_UBYTE", "T_SHORT", "T_USHORT", "T_INT", "T_UINT",
                      "T_LONG", "T_ULONG", "T_PYSSIZET", "T_FLOAT", "T_DOUBLE",
                      "T_STRING_INPLACE", "T_LONGLONG", "T_ULONGLONG"]
STRUCTMEMBER_ATTRIBUTES = ["_test_structmembersType_OldAPI", "_test_structmembersType_NewAPI"]

BUFFER_ATTRIBUTES = ["testBuf"]

VECTORCALL_ATTRIBUTES = [
    "pyobject_fastcalldict", "pyobject_vectorcall", "function_setvectorcall", "pyvectorcall_call",
    "make_vectorcall_class", "has_vectorcall_flag", "MethodDescriptorBase",
    "MethodDescriptorDerived", "MethodDescriptorNopGet", "MethodDescriptor2"]
HEAPTYPE_ATTRIBUTES = [
    "pytype_fromspec_meta", "test_type_from_ephemeral_spec", "create_type_from_repeated_slots",
    "test_from_spec_metatype_inheritance", "test_from_spec_invalid_metatype_inheritance",
    "make_immutable_type_with_base", "make_type_with_base", "pyobject_getitemdata",
    "HeapDocCType", "NullTpDocType", "HeapGcCType", "HeapCTypeSubclass", "HeapCTypeWithDict",
    "HeapCTypeWithDict2", "HeapCTypeWithNegativeDict", "HeapCTypeWithManagedDict",
    "HeapCTypeWithManagedWeakref", "HeapCTypeWithWeakref", "HeapCTypeWithWeakref2",
    "HeapCTypeWithBuffer", "HeapCTypeSetattr", "HeapCTypeSubclassWithFinalizer",
    "HeapCTypeMetaclass", "HeapCTypeMetaclassCustomNew", "HeapCTypeMetaclassNullNew",
    "HeapCCollection"]
BYTES_ATTRIBUTES = ["bytes_resize"]
GETARGS_ATTRIBUTES = [
    "get_args", "get_kwargs", "getargs_B", "getargs_C", "getargs_D", "getargs_H", "getargs_I",
    "getargs_K", "getargs_L", "getargs_S", "getargs_U", "getargs_Y", "getargs_b", "getargs_c",
    "getargs_d", "getargs_es", "getargs_es_hash", "getargs_et", "getargs_et_hash", "getargs_f",
    "getargs_h", "getargs_i", "getargs_k", "getargs_keyword_only", "getargs_keywords",
    "getargs_l", "getargs_n", "getargs_p", "getargs_positional_only_and_keywords", "getargs_s",
    "getargs_s_hash", "getargs_s_star", "getargs_tuple", "getargs_w_star", "getargs_w_star_opt",
    "getargs_empty", "getargs_y", "getargs_y_hash", "getargs_y_star", "getargs_z",
    "getargs_z_hash", "getargs_z_star", "parse_tuple_and_keywords", "zq_99240_clear_args",
    "test_w_code_invalid"]
LONG_ATTRIBUTES = ["call_long_compact_api", "pylong_fromunicodeobject", "pylong_asnativebytes",
                   "pylong_fromnativebytes", "pylong_aspid"]
FLOAT_ATTRIBUTES = ["float_pack", "float_unpack"]
COMPLEX_ATTRIBUTES = ["complex_fromccomplex", "complex_asccomplex", "_py_c_sum", "_py_c_diff",
                      "_py_c_neg", "_py_c_prod", "_py_c_quot", "_py_c_pow", "_py_c_abs"]
NUMBERS_ATTRIBUTES = ["number_check"] + ["number_" + n for n in (
    "add subtract multiply matrixmultiply floordivide truedivide remainder divmod power "
    "negative positive absolute invert lshift rshift and xor or").split()] + [
    "number_inplace" + n for n in (
        "add subtract multiply matrixmultiply floordivide truedivide remainder power "
        "lshift rshift and xor or").split()] + [
    "number_long", "number_float", "number_index", "number_tobase", "number_asssizet"]
IMMORTAL_ATTRIBUTES = ["test_immortal_builtins", "test_immortal_small_ints"]
GC_ATTRIBUTES = ["test_gc_control", "test_gc_visit_objects_basic",
                 "test_gc_visit_objects_exit_early", "without_gc", "with_tp_del", "ObjExtraData"]
_ATOMIC_SUFFIXES = ["uint8", "uint16", "uint32", "uint64", "uintptr", "int", "uint", "int8",
                    "int16", "int32", "int64", "intptr", "ssize"]
PYATOMIC_ATTRIBUTES = (
    [f"test_atomic_add_{s}" for s in _ATOMIC_SUFFIXES]
    + [f"test_atomic_{family}_{s}" for family in ("compare_exchange", "exchange", "load_store")
       for s in _ATOMIC_SUFFIXES + ["ptr"]]
    + [f"test_atomic_and_or_{s}" for s in ("uint8", "uint16", "uint32", "uint64", "uintptr")]
    + ["test_atomic_fences", "test_atomic_release_acquire",
       "test_atomic_load_store_int_release_acquire"])
HASH_ATTRIBUTES = ["hash_getfuncdef", "hash_pointer", "object_generichash"]
TIME_ATTRIBUTES = ["PyTime_AsSecondsDouble", "PyTime_Monotonic", "PyTime_MonotonicRaw",
                   "PyTime_PerfCounter", "PyTime_PerfCounterRaw", "PyTime_Time",
                   "PyTime_TimeRaw", "PyTime_MIN", "PyTime_MAX"]
OBJECT_ATTRIBUTES = ["call_pyobject_print", "pyobject_print_null", "pyobject_print_noref_object",
                     "pyobject_print_os_error", "pyobject_clear_weakrefs_no_callbacks"]

# Everything the module publishes, in the order of its import.
ALL = (CALL_FUNCTIONS + list(TYPEOBJECT_FUNCTIONS) + MAIN_ATTRIBUTES
       + VECTORCALL_ATTRIBUTES + HEAPTYPE_ATTRIBUTES + BYTES_ATTRIBUTES + GETARGS_ATTRIBUTES + DOCSTRING_ATTRIBUTES
       + LONG_ATTRIBUTES + FLOAT_ATTRIBUTES + COMPLEX_ATTRIBUTES + NUMBERS_ATTRIBUTES
       + STRUCTMEMBER_ATTRIBUTES + BUFFER_ATTRIBUTES
       + IMMORTAL_ATTRIBUTES + GC_ATTRIBUTES + PYATOMIC_ATTRIBUTES
       + HASH_ATTRIBUTES + TIME_ATTRIBUTES + OBJECT_ATTRIBUTES)
