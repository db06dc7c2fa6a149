"""What _hostprobe publishes, by API family: names in table order, with their exact docstrings
where the family fixes them, and the constants with this build's values."""
import sys

import support

# The calling-convention functions and create_cfunction of the main source.
CALL_FUNCTIONS = ["create_cfunction", "meth_varargs", "meth_varargs_keywords", "meth_o",
                  "meth_noargs", "meth_fastcall", "meth_fastcall_keywords"]

# Thread, GIL, pending-call and subinterpreter probes.
THREAD_FUNCTIONS = ["_test_thread_state", "gilstate_ensure_release", "_spawn_pthread_waiter",
                    "_end_spawned_pthread", "_pending_threadfunc", "crash_no_current_thread",
                    "test_current_tstate_matches", "run_in_subinterp",
                    "call_in_temporary_c_thread", "join_temporary_c_thread",
                    "test_pythread_tss_key_state", "test_tstate_capi", "test_atexit",
                    "tracemalloc_track_race"]

# Function, frame, code, evaluation and tracing wrappers.
FRAME_FUNCTIONS = ["test_reftracer", "code_newempty", "eval_code_ex", "Py_CompileString",
                   "frame_getlocals", "frame_getglobals", "frame_getgenerator",
                   "frame_getbuiltins", "frame_getlasti", "frame_new", "frame_getvar",
                   "frame_getvarstring", "gen_get_code", "test_code_api", "settrace_to_error",
                   "settrace_to_record", "clear_managed_dict", "function_get_code",
                   "function_get_globals", "function_get_module", "function_get_defaults",
                   "function_set_defaults", "function_get_kw_defaults",
                   "function_set_kw_defaults", "function_get_closure", "function_set_closure",
                   "function_set_warning", "toggle_reftrace_printer"]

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

# Reference-count, identity and weak-reference probes.
REFCOUNT_FUNCTIONS = ["test_xincref_doesnt_leak", "test_incref_doesnt_leak",
                      "test_xdecref_doesnt_leak", "test_decref_doesnt_leak",
                      "test_incref_decref_API", "pyobject_repr_from_null",
                      "pyobject_str_from_null", "pyobject_bytes_from_null",
                      "return_null_without_error", "return_result_with_error",
                      "getitem_with_error", "raise_SIGINT_then_send_None", "stack_pointer",
                      "bad_get", "negative_refcount", "decref_freed_object", "pycfunction_call",
                      "test_set_type_size", "test_py_clear", "test_py_setref",
                      "test_refcount_macros", "test_refcount_funcs", "test_py_is_macros",
                      "test_py_is_funcs", "test_weakref_capi"]

# Value building, conversion and container probes.
VALUE_FUNCTIONS = ["set_errno", "test_config", "test_sizeof_c_types", "test_list_api",
                   "test_dict_iteration", "test_structseq_newtype_doesnt_leak",
                   "test_structseq_newtype_null_descr_doc", "test_string_to_double",
                   "py_buildvalue", "py_buildvalue_ints", "test_buildvalue_N", "argparsing",
                   "dict_get_version", "W_STOPCODE", "pynumber_tobase", "get_feature_macros",
                   "test_macros", "test_critical_sections"]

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

ABSTRACT_ATTRIBUTES = ["object_getoptionalattr", "object_getoptionalattrstring",
                       "object_hasattrwitherror", "object_hasattrstringwitherror",
                       "mapping_getoptionalitem", "mapping_getoptionalitemstring"]
UNICODE_ATTRIBUTES = ["unicode_new", "unicode_fill", "unicode_fromkindanddata", "unicode_asucs4",
                      "unicode_asucs4copy", "unicode_asutf8", "unicode_copycharacters"]
DICT_ATTRIBUTES = ["dict_containsstring", "dict_getitemref", "dict_getitemstringref",
                   "dict_setdefault", "dict_setdefaultref", "dict_pop", "dict_pop_null",
                   "dict_popstring", "dict_popstring_null", "dict_version"]
SET_ATTRIBUTES = ["set_get_size"]
LIST_ATTRIBUTES = ["list_get_size", "list_get_item", "list_set_item", "list_clear",
                   "list_extend"]
TUPLE_ATTRIBUTES = ["tuple_get_size", "tuple_get_item", "tuple_set_item", "_tuple_resize",
                    "_check_tuple_item_is_NULL"]

CODE_ATTRIBUTES = ["test_code_extra"]

BUFFER_ATTRIBUTES = ["testBuf"]

MONITORING_ATTRIBUTES = ["CodeLike"] + [f"fire_event_{e}" for e in (
    "py_start", "py_resume", "py_return", "c_return", "py_yield", "call", "line", "jump",
    "branch", "py_throw", "raise", "c_raise", "reraise", "exception_handled", "py_unwind",
    "stop_iteration")] + ["monitoring_enter_scope", "monitoring_exit_scope"]

# Everything the module publishes, in the order of its import.
ALL = (CALL_FUNCTIONS + THREAD_FUNCTIONS + FRAME_FUNCTIONS + list(TYPEOBJECT_FUNCTIONS)
       + REFCOUNT_FUNCTIONS + VALUE_FUNCTIONS + MAIN_ATTRIBUTES + ABSTRACT_ATTRIBUTES
       + UNICODE_ATTRIBUTES + DOCSTRING_ATTRIBUTES + DICT_ATTRIBUTES + SET_ATTRIBUTES
       + LIST_ATTRIBUTES + TUPLE_ATTRIBUTES + STRUCTMEMBER_ATTRIBUTES + CODE_ATTRIBUTES
       + BUFFER_ATTRIBUTES + MONITORING_ATTRIBUTES)
