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

MEM_ATTRIBUTES = ["pymem_api_misuse", "pymem_buffer_overflow", "pymem_malloc_without_gil",
                  "pyobject_malloc_without_gil", "remove_mem_hooks", "set_nomemory",
                  "test_pymem_alloc0", "test_pymem_setallocators", "test_pymem_setrawallocators",
                  "test_pyobject_new", "test_pyobject_setallocators", "tracemalloc_track",
                  "tracemalloc_untrack", "WITH_PYMALLOC", "WITH_MIMALLOC"]

WATCHER_ATTRIBUTES = [
    "add_dict_watcher", "clear_dict_watcher", "watch_dict", "unwatch_dict",
    "get_dict_watcher_events", "add_type_watcher", "clear_type_watcher", "watch_type",
    "unwatch_type", "get_type_modified_events", "add_code_watcher", "clear_code_watcher",
    "get_code_watcher_num_created_events", "get_code_watcher_num_destroyed_events",
    "allocate_too_many_code_watchers", "add_func_watcher", "clear_func_watcher",
    "set_func_defaults_via_capi", "set_func_kwdefaults_via_capi",
    "allocate_too_many_func_watchers", "PYFUNC_EVENT_CREATE", "PYFUNC_EVENT_DESTROY",
    "PYFUNC_EVENT_MODIFY_CODE", "PYFUNC_EVENT_MODIFY_DEFAULTS", "PYFUNC_EVENT_MODIFY_KWDEFAULTS"]

# Exception part: function -> its docstring (None where there is none).
EXCEPTION_FUNCTIONS = {
    "err_restore": None,
    "err_writeunraisable": None,
    "err_formatunraisable": None,
    "err_set_raised": "err_set_raised($module, exception, /)\n--\n\n",
    "exception_print": "exception_print($module, exception, legacy=False, /)\n--\n\n"
                       "To test the format of exceptions as printed out.",
    "fatal_error": "fatal_error($module, message, release_gil=False, /)\n--\n\n",
    "make_exception_with_doc":
        "make_exception_with_doc($module, /, name, doc=<unrepresentable>,\n"
        "                        base=<unrepresentable>, dict=<unrepresentable>)\n--\n\n"
        "Test PyErr_NewExceptionWithDoc (also exercise PyErr_NewException). "
        "Run via the exception tests",
    "exc_set_object": "exc_set_object($module, exception, obj, /)\n--\n\n",
    "exc_set_object_fetch": "exc_set_object_fetch($module, exception, obj, /)\n--\n\n",
    "err_setstring": "err_setstring($module, exc, value, /)\n--\n\n",
    "err_setfromerrnowithfilename":
        "err_setfromerrnowithfilename($module, error, exc, value, /)\n--\n\n",
    "raise_exception": "raise_exception($module, exception, num_args, /)\n--\n\n",
    "raise_memoryerror": "raise_memoryerror($module, /)\n--\n\n",
    "set_exc_info": "set_exc_info($module, new_type, new_value, new_tb, /)\n--\n\n",
    "set_exception": "set_exception($module, new_exc, /)\n--\n\n",
    "traceback_print": "traceback_print($module, traceback, file, /)\n--\n\n"
                       "To test the format of tracebacks as printed out.",
    "unstable_exc_prep_reraise_star":
        "unstable_exc_prep_reraise_star($module, orig, excs, /)\n--\n\n"
        "To test PyUnstable_Exc_PrepReraiseStar.",
}
EXCEPTION_ATTRIBUTES = ["RecursingInfinitelyError"] + list(EXCEPTION_FUNCTIONS)

BUFFER_ATTRIBUTES = ["testBuf"]

# Capsule, buffer and marshal-file functions of the main source.
CAPSULE_FUNCTIONS = ["test_capsule", "test_from_contiguous", "test_pep3118_obsolete_write_locks",
                     "getbuffer_with_null_view", "PyBuffer_SizeFromFormat",
                     "make_memoryview_from_NULL_pointer", "buffer_fill_info",
                     "pymarshal_write_long_to_file", "pymarshal_write_object_to_file",
                     "pymarshal_read_short_from_file", "pymarshal_read_long_from_file",
                     "pymarshal_read_last_object_from_file", "pymarshal_read_object_from_file"]

# The datetime part, also the whole of _hostprobe_datetime.
DATETIME_FUNCTIONS = [
    "PyDateTime_DATE_GET", "PyDateTime_DELTA_GET", "PyDateTime_GET", "PyDateTime_TIME_GET",
    "datetime_check_date", "datetime_check_datetime", "datetime_check_delta",
    "datetime_check_time", "datetime_check_tzinfo", "get_date_fromdate", "get_date_fromtimestamp",
    "get_datetime_fromdateandtime", "get_datetime_fromdateandtimeandfold",
    "get_datetime_fromtimestamp", "get_delta_fromdsu", "get_time_fromtime",
    "get_time_fromtimeandfold", "get_timezone_utc_capi", "get_timezones_offset_zero",
    "make_timezones_capi", "test_datetime_capi"]

FILE_ATTRIBUTES = ["pyfile_newstdprinter"]
CODEC_ATTRIBUTES = []
RUN_ATTRIBUTES = ["run_stringflags", "run_fileexflags"]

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

MONITORING_ATTRIBUTES = ["CodeLike"] + [f"fire_event_{e}" for e in (
    "py_start", "py_resume", "py_return", "c_return", "py_yield", "call", "line", "jump",
    "branch", "py_throw", "raise", "c_raise", "reraise", "exception_handled", "py_unwind",
    "stop_iteration")] + ["monitoring_enter_scope", "monitoring_exit_scope"]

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
ALL = (CALL_FUNCTIONS + THREAD_FUNCTIONS + FRAME_FUNCTIONS + list(TYPEOBJECT_FUNCTIONS)
       + REFCOUNT_FUNCTIONS + VALUE_FUNCTIONS + CAPSULE_FUNCTIONS + MAIN_ATTRIBUTES
       + VECTORCALL_ATTRIBUTES + HEAPTYPE_ATTRIBUTES + ABSTRACT_ATTRIBUTES + BYTES_ATTRIBUTES
       + UNICODE_ATTRIBUTES + GETARGS_ATTRIBUTES + DATETIME_FUNCTIONS + DOCSTRING_ATTRIBUTES
       + MEM_ATTRIBUTES + WATCHER_ATTRIBUTES + LONG_ATTRIBUTES + FLOAT_ATTRIBUTES
       + COMPLEX_ATTRIBUTES + NUMBERS_ATTRIBUTES + DICT_ATTRIBUTES + SET_ATTRIBUTES
       + LIST_ATTRIBUTES + TUPLE_ATTRIBUTES + STRUCTMEMBER_ATTRIBUTES + EXCEPTION_ATTRIBUTES
       + CODE_ATTRIBUTES + BUFFER_ATTRIBUTES + FILE_ATTRIBUTES + CODEC_ATTRIBUTES
       + IMMORTAL_ATTRIBUTES + GC_ATTRIBUTES + PYATOMIC_ATTRIBUTES + RUN_ATTRIBUTES
       + HASH_ATTRIBUTES + TIME_ATTRIBUTES + MONITORING_ATTRIBUTES + OBJECT_ATTRIBUTES)
