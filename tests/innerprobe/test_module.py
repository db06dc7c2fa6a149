"""The module frame of _innerprobe: its published names in table order, the constants of this
build, the self-tests of internal routines, and the import in own-GIL subinterpreters."""
import unittest

import support
from common import innerprobe as m

MAIN = [
    "get_configs", "get_recursion_depth", "get_c_recursion_remaining", "test_bswap", "test_popcount", "test_bit_length", "test_hashtable",
    "get_config", "set_config", "reset_path_config", "test_edit_cost", "test_bytes_find",
    "normalize_path", "get_getpath_codeobject", "EncodeLocaleEx", "DecodeLocaleEx",
    "set_eval_frame_default", "set_eval_frame_record", "compiler_cleandoc", "new_instruction_sequence", "compiler_codegen", "optimize_cfg",
    "assemble_code_object", "get_interp_settings", "clear_extension", "write_perf_map_entry",
    "perf_map_state_teardown", "iframe_getcode", "iframe_getline", "iframe_getlasti",
    "get_co_framesize", "pending_threadfunc", "pending_identify", "_PyTraceMalloc_GetTraceback", "test_tstate_capi",
    "_PyUnicode_TransformDecimalAndSpaceToASCII", "check_pyobject_forbidden_bytes_is_freed",
    "check_pyobject_freed_is_freed", "check_pyobject_null_is_freed",
    "check_pyobject_uninitialized_is_freed", "pymem_getallocatorsname",
    "get_object_dict_values", "hamt", "dict_getitem_knownhash",
    "create_interpreter", "destroy_interpreter", "exec_interpreter", "run_in_subinterp_with_config",
    "normalize_interp_id", "next_interpreter_id",
    "unused_interpreter_id", "interpreter_exists", "get_interpreter_refcount",
    "link_interpreter_refcount", "unlink_interpreter_refcount", "interpreter_refcount_linked",
    "compile_perf_trampoline_entry", "perf_trampoline_set_persist_after_fork",
    "get_crossinterp_data", "restore_crossinterp_data", "test_long_numbits", "get_rare_event_counters",
    "reset_rare_event_counters",
    "has_inline_values", "suppress_immortalization", "get_immortalize_deferred",
    "zq_119213_getargs",
]
TIME = [
    "_PyTime_AsMicroseconds", "_PyTime_AsMilliseconds", "_PyTime_AsTimespec",
    "_PyTime_AsTimespec_clamp", "_PyTime_AsTimeval", "_PyTime_AsTimeval_clamp",
    "_PyTime_FromSeconds", "_PyTime_FromSecondsObject", "_PyTime_ObjectToTime_t",
    "_PyTime_ObjectToTimespec", "_PyTime_ObjectToTimeval",
]
SET = ["set_update", "set_next_entry"]
LOCK = ["test_lock_basic", "test_lock_two_threads", "test_lock_counter", "test_lock_counter_slow",
        "benchmark_locks", "test_lock_benchmark", "test_lock_once", "test_lock_rwlock",
        "test_lock_recursive"]
SECTIONS = ["test_critical_sections", "test_critical_sections_nest",
            "test_critical_sections_suspend", "test_critical_sections_threads",
            "test_critical_sections_gc"]
CONSTANTS = ["SIZEOF_PYGC_HEAD", "SIZEOF_MANAGED_PRE_HEADER", "SIZEOF_PYOBJECT", "SIZEOF_TIME_T",
             "TIER2_THRESHOLD"]

# The sizes as the host compiler sees them through the interpreter's own headers.
SIZES_PROGRAM = r"""
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_gc.h>
#include <stdio.h>
#include <time.h>
int main(void) {
    printf("%zu %zu %zu %zu\n", sizeof(PyGC_Head), 2 * sizeof(PyObject *), sizeof(PyObject),
           sizeof(time_t));
    return 0;
}
"""


class ModuleTest(unittest.TestCase):
    def test_published_names_in_table_order(self):
        names = [n for n in vars(m) if not n.startswith("__")]
        self.assertEqual(names, MAIN + LOCK + TIME + SET + SECTIONS + CONSTANTS)
        self.assertIsNone(m.__doc__)

    def test_constants_match_the_compiler(self):
        program = support.build_program("innerprobe_sizes", SIZES_PROGRAM, embed=True)
        sizes = [int(v) for v in support.run_program(program).split()]
        self.assertEqual([m.SIZEOF_PYGC_HEAD, m.SIZEOF_MANAGED_PRE_HEADER, m.SIZEOF_PYOBJECT,
                          m.SIZEOF_TIME_T], sizes)
        self.assertEqual(m.TIER2_THRESHOLD, 16)

    def test_self_tests_pass(self):
        for name in ("test_bswap", "test_popcount", "test_bit_length", "test_hashtable",
                     "test_edit_cost", "test_bytes_find", "test_long_numbits", "test_tstate_capi"):
            with self.subTest(name=name):
                self.assertIsNone(getattr(m, name)())

    def test_long_numbits_parser(self):
        self.assertEqual(m.test_long_numbits.__doc__, None)
        self.assertEqual(m.test_long_numbits.__text_signature__, "($module, /)")
        with self.assertRaises(TypeError):
            m.test_long_numbits(1)
        self.assertIsNone(m.test_bswap.__doc__)

    def test_edit_cost_rows_of_the_implementation_name(self):
        # The two rows the self-test holds for the implementation's own name, checked here
        # against a plain model of the cost: case change 1, other substitution 2, indel 2.
        def cost(a, b):
            row = list(range(0, 2 * len(b) + 1, 2))
            for i, ca in enumerate(a, 1):
                prev, row[0] = row[0], 2 * i
                for j, cb in enumerate(b, 1):
                    sub = 0 if ca == cb else 1 if ca.lower() == cb.lower() else 2
                    prev, row[j] = row[j], min(row[j] + 2, row[j - 1] + 2, prev + sub)
            return row[-1]
        self.assertEqual((cost("Python", "PyPy"), cost("Python", "pypy")), (8, 9))
        self.assertEqual(cost("Banana", "B@n@n@"), 6)

    def test_import_in_own_gil_subinterpreters(self):
        snippet = ("import _innerprobe as m\n"
                   "assert m.TIER2_THRESHOLD == 16 and m.test_hashtable() is None\n"
                   "s = {1}; assert m.set_update(s, [2]) == 0 and s == {1, 2}\n"
                   "print('ok', interp_index)\n")
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.split()), ["0", "1", "ok", "ok"])

    def test_reimport_makes_a_fresh_module(self):
        code = ("import sys, _innerprobe as a\n"
                "del sys.modules['_innerprobe']\n"
                "import _innerprobe as b\n"
                "print(a is not b, b.SIZEOF_PYOBJECT == a.SIZEOF_PYOBJECT)")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["True", "True"], done.stderr)


if __name__ == "__main__":
    unittest.main()
