"""The source tree keeps the rules README states: one shape for every module, one way to make and
publish types, the house's names (records, states, module definitions, functions) and none in
the interpreter's namespace, one spelling each for slot casts and module directories, and
comments that describe the code."""
import os
import re
import unittest

import support

# Directories holding a family of small modules over one shared core, one file per module.
MODULE_FAMILIES = {"glyphmaps"}

# Exemptions, per rule: the module (or the one file) that may break it, and why.  Nothing is
# exempt by a pattern: a module added later keeps every rule until it is listed here.
EXEMPT = {
    "type-maker": {
        "_hostprobe": "the C-API test module makes static and heap types by the calls under test",
        "_stableprobe": "the stable-ABI test module makes types by PyType_FromMetaclass, under test",
        "_stageprobe": "the initialisation probe makes its types by PyType_FromSpec, as its cases do",
        "demostable_35": "the 3.5 stable-ABI example can only use PyType_FromSpec",
    },
    "py-name": {
        "Modules/_innerprobe/compile_decls.h": "declares the interpreter's own compiler records",
    },
    "spec-file": {
        "Modules/_nativelink/metatypes.cpp": "the metaclasses of the C data types and their base",
        "Modules/_nativelink/record.cpp": "Structure and Union share one layout, with their holder",
        "Modules/_nativelink/callbacks.cpp": "the callback thunk belongs to the callback machinery",
        "Modules/_stableprobe/heaptype_relative.cpp": "the subclass under test is made beside its base",
    },
    "module-def-name": {
        "_legacyprobe": "its definitions are named after the initialisation each one tests",
        "_manyinit": "three modules in one object, each definition named after its module",
        "_stageprobe": "its definitions are named after the initialisation each one tests",
    },
    "state-name": {
    },
    "function-name": {
        "demostable": "the example keeps the type-prefixed names (Dmo_) of the example it shows",
        "demostable_35": "the example keeps the type-prefixed names (Dmo_) of the example it shows",
        "_stageprobe": "the example types keep the type-prefixed names (Example_) of their model",
        "Modules/_nativelink/cfield.cpp": "the field accessors are named after their format codes",
        "Modules/_decimal/_decimal.h": "the record accessors keep macro-like names (CTX, MPD, SDICT)",
    },
}
SIGNET_BLOCK = re.compile(r"/\*@signet.*?@end\*/", re.S)

SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")
SCANNED_SUFFIXES = SOURCE_SUFFIXES + (".py", ".cmake", ".txt", ".sh")
SKIPPED_DIRS = {".git", "__pycache__"}
MAX_LINES = 1500
LONG_FILE_SUFFIXES = SOURCE_SUFFIXES + (".py",)

TYPE_MAKERS = re.compile(r"\b(PyType_FromSpec\w*|PyType_FromModuleAndSpec|PyType_FromMetaclass|"
                         r"PyModule_AddType)\b|Py_VISIT\(st->")
# A definition at file scope: a function, variable or table whose name is the last identifier
# before "(", "=", "[" or "{"; types and macros by their keyword.
DEFINITION = re.compile(
    r"^(?:template\s*<[^>]*>\s*)?(?:(?:static|inline|extern(?:\s+\"C\")?|constexpr|const|"
    r"thread_local|noexcept)\s+)*[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](_?Py[A-Za-z0-9_]*)\s*[\(=\[{]")
TYPE_DEFINITION = re.compile(
    r"^\s*(?:typedef\s+)?(?:struct|class|union|enum(?:\s+class)?|using|namespace)\s+"
    r"(_?Py[A-Za-z0-9_]*)\s*(?:[{:=]|$)|^\s*#\s*define\s+(_?Py[A-Za-z0-9_]*)"
    r"|^\}\s*(_?Py[A-Za-z0-9_]*)\s*;")
# The names the loader looks up: PyInit_<name>, and PyInitU_<Punycode> for a non-ASCII name.
LOADER_NAMES = re.compile(r"^(PyInit_|PyInitU_)")
SPEC_DEFINITION = re.compile(r"^(?!\s*(?:static|extern)\b)\s*(?:const\s+)?PyType_Spec\s+(\w+)\s*=")
SPEC_NAME = re.compile(r"\.name\s*=\s*\"([\w.]+)\"")
# A record: a struct that begins with the object header.
RECORD = re.compile(r"^\s*(?:typedef\s+)?struct\s+(\w+)\s*(?::[^{]*)?\{\s*(?://[^\n]*\s*)*PyObject_(?:VAR_)?HEAD\b",
                    re.M)
STATE_SIZE = re.compile(r"\.m_size\s*=\s*sizeof\((?:struct\s+)?(\w+)\)")
MODULE_DEF = re.compile(r"^\s*(?:static\s+)?(?:struct\s+)?PyModuleDef\s+(\w+)\s*=", re.M)
# A function defined at file scope, its name the identifier before "(".
FUNCTION = re.compile(r"^(?:static\s+|inline\s+|constexpr\s+)+[\w:<>\s\*&]*?[\s\*&](\w+)\s*\([^;]*$")
# A function name is the module's short lower-case prefix, then the rest (which may spell a
# Python name as it stands: ffi_PyObj_FromPtr, tzcore_TzCore_impl).
FUNCTION_PREFIX = re.compile(r"^_?[a-z][a-z0-9]*(?:_|$)")
SLOT_CAST = re.compile(r"reinterpret_cast<void \*>")
CMAKE_DIR = re.compile(r"\bCMAKE_CURRENT_SOURCE_DIR\b")
LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+\.h)"', re.M)
FENCED_TABLE = re.compile(r"^\s*// clang-format off\n(?:\s*//.*\n)*\s*(?:static\s+)?PyMethodDef\b", re.M)

PLAN_LABELS = [re.compile(p) for p in (
    r"\b[Ss]teps? [0-9]",
    r"exec step [0-9]",
    r"^\s*// [0-9]+(?:,\s*[0-9]+)*\.(?:\s|$)",   # "// 4, 5. ..." but not "// 0, or -1" or "// 0.5"
    r"^\s*(?://+|/?\*+|#+)\s*[A-Z][0-9]{1,2}(?::|\s|$)",
    r"\b[Ii]ssue [0-9]",
    r"\b(this|later|earlier) issue",
    r"\bPart [0-9]+\.[0-9]+",
    r"\bpiece-0[0-9]",
    r"\b[Tt]he Parts?\b",
)]


def is_generated(text):
    return text.startswith("/* generated by ")


def comment_lines(path, text):
    """(line number, comment text) for every comment of a source, a script or a build file."""
    out = []
    if path.endswith(SOURCE_SUFFIXES):
        in_block = False
        for number, line in enumerate(text.splitlines(), 1):
            if in_block:
                out.append((number, line))
                in_block = "*/" not in line
                continue
            code = re.sub(r'"(\\.|[^"\\])*"', '""', line)   # string literals are not comments
            if "//" in code:
                out.append((number, code[code.index("//"):]))
            elif "/*" in code:
                out.append((number, code[code.index("/*"):]))
                in_block = "*/" not in code[code.index("/*"):]
    else:
        for number, line in enumerate(text.splitlines(), 1):
            stripped = line.lstrip()
            if stripped.startswith("#"):
                out.append((number, stripped))
    return out


def module_of(path):
    """The directory or file stem under Modules/ that a path belongs to, or None."""
    parts = path.split("/")
    if parts[0] != "Modules" or len(parts) < 2:
        return None
    if len(parts) == 2:
        stem = parts[1].split(".")[0]
        return stem[:-len("module")] if stem.endswith("module") else stem
    return parts[1]


def normalise(name):
    return re.sub(r"[^a-z0-9]", "", name.lower())


def spec_fits_file(path, spec_var, text):
    """A non-static type spec belongs in the file named after its type."""
    stem = normalise(os.path.splitext(os.path.basename(path))[0])
    if stem == "module":
        return False
    names = [normalise(spec_var)]
    m = SPEC_NAME.search(text[text.find(spec_var):][:2000])
    if m:
        names.append(normalise(m.group(1).rsplit(".", 1)[-1]))
    return any(stem in name or (name and name.rstrip("spec") in stem) for name in names)


def module_dirs_of(files):
    """The directories under Modules/ and the files each holds, by path relative to it."""
    dirs = {}
    for path in files:
        parts = path.split("/")
        if parts[0] == "Modules" and len(parts) > 2:
            dirs.setdefault(parts[1], set()).add("/".join(parts[2:]))
    return dirs


def layout_findings(files):
    """Breaks of the one module shape."""
    found = []
    for path in sorted(files):
        parts = path.split("/")
        if parts[0] == "Modules" and len(parts) == 2 and parts[1] != "CMakeLists.txt":
            found.append(("module-dir", path, 0, "a file beside the module directories"))
    for directory, names in sorted(module_dirs_of(files).items()):
        where = f"Modules/{directory}"
        if "CMakeLists.txt" not in names:
            found.append(("no-cmakelists", where, 0, "no CMakeLists.txt"))
        if directory in MODULE_FAMILIES:
            continue
        if "module.cpp" not in names:
            found.append(("no-module-cpp", where, 0, "no module.cpp"))
        own_header = directory + ".h"
        headers = {n for n in names if "/" not in n and n.endswith(".h")}
        for header in sorted(headers - {own_header}):
            if normalise(header[:-2]) == normalise(directory):
                found.append(("private-header", f"{where}/{header}", 0, f"not named {own_header}"))
        users = {}
        for name in names:
            if "/" not in name and name.endswith(".cpp"):
                for header in LOCAL_INCLUDE.findall(files[f"{where}/{name}"]):
                    if header in headers:
                        users.setdefault(header, set()).add(name)
        shared = sorted(h for h, by in users.items() if len(by) > 1)
        if shared and own_header not in headers:
            found.append(("private-header", f"{where}/{shared[0]}", 0,
                          f"shared by the module's files, and no {own_header}"))
    return found


def source_findings(path, text, module):
    """Breaks of the naming and spelling rules in one hand-written source under Modules/."""
    found = []
    code = SIGNET_BLOCK.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    code_lines = code.splitlines()
    for number, line in enumerate(code_lines, 1):
        if TYPE_MAKERS.search(line) and not line.lstrip().startswith("//"):
            found.append(("type-maker", path, number, line.strip()))
        m = SPEC_DEFINITION.match(line)
        if m and not spec_fits_file(path, m.group(1), text):
            found.append(("spec-file", path, number, line.strip()))
        for pattern in (DEFINITION, TYPE_DEFINITION):
            d = pattern.match(line)
            if not d or pattern is DEFINITION and line.rstrip().endswith(";") and "=" not in line:
                continue
            name = next(g for g in d.groups() if g)
            if not LOADER_NAMES.match(name):
                found.append(("py-name", path, number, line.strip()))
        f = FUNCTION.match(line)
        if f and not FUNCTION_PREFIX.match(f.group(1)) and not LOADER_NAMES.match(f.group(1)):
            found.append(("function-name", path, number, line.strip()))
        if SLOT_CAST.search(line):
            found.append(("slot-cast", path, number, line.strip()))
    line_of = lambda m: code.count("\n", 0, m.start()) + 1
    for m in RECORD.finditer(code):
        if not m.group(1).endswith("Object"):
            found.append(("record-name", path, line_of(m), f"struct {m.group(1)}"))
    for m in STATE_SIZE.finditer(code):
        name = m.group(1)
        if not (name.endswith("_state") and normalise(name[:-len("_state")]) in normalise(module)):
            found.append(("state-name", path, line_of(m), f"sizeof({name})"))
    for m in MODULE_DEF.finditer(code):
        if not m.group(1).endswith("_module"):
            found.append(("module-def-name", path, line_of(m), f"PyModuleDef {m.group(1)}"))
    for m in FENCED_TABLE.finditer(text):
        found.append(("fenced-table", path, line_of(m), "a method table inside a clang-format fence"))
    return found


def exempt(rule, path, module):
    allowed = EXEMPT.get(rule, {})
    return module in allowed or path in allowed


def findings(files):
    """Rule breaks in `files`, a mapping of repository-relative paths to their text, as
    (rule, path, line, excerpt) tuples."""
    found = layout_findings(files)
    for path, text in sorted(files.items()):
        parts = path.split("/")
        if is_generated(text) or "/signet/" in path:
            continue
        if path.endswith(LONG_FILE_SUFFIXES) and text.count("\n") > MAX_LINES:
            found.append(("long-file", path, text.count("\n"), f"{text.count(chr(10))} lines"))
        module = module_of(path)
        if module is not None and path.endswith(SOURCE_SUFFIXES):
            if parts[1] in MODULE_FAMILIES:
                module = os.path.splitext(parts[-1])[0]
            found += source_findings(path, text, module)
        if module is not None and (path.endswith(".cmake") or parts[-1] == "CMakeLists.txt"):
            for number, line in enumerate(text.splitlines(), 1):
                if CMAKE_DIR.search(line):
                    found.append(("cmake-dir", path, number, line.strip()))
        if path.endswith(SCANNED_SUFFIXES) or os.path.basename(path) == "CMakeLists.txt":
            for number, comment in comment_lines(path, text):
                for pattern in PLAN_LABELS:
                    if pattern.search(comment):
                        found.append(("plan-label", path, number, comment.strip()))
                        break
    return [f for f in found if not exempt(f[0], f[1], module_of(f[1]))]


def tree_files(root):
    files = {}
    for top in ("Modules", "Include", "tests", "bench", "tools", "Packages", "cmake"):
        for base, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
            for name in names:
                full = os.path.join(base, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                if not (name.endswith(SCANNED_SUFFIXES) or name == "CMakeLists.txt"):
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    files[rel] = f.read()
    return files


class TreeTest(unittest.TestCase):
    def test_the_tree_keeps_the_rules(self):
        found = findings(tree_files(support.SOURCE_DIR))
        self.assertEqual([], [f"{rule}: {path}:{line}: {text}" for rule, path, line, text in found])


# A scratch tree that keeps every rule, and changes that each break one: text added to a file,
# or None to take the file away.  The cited words of the plan-label cases are put together
# here, so that this file itself cites nothing.
CITED = "Pa" + "rt"
CLEAN = {
    "Modules/CMakeLists.txt": "# every module in its directory\n",
    "Modules/_thing/CMakeLists.txt": "ext_module(NAME _thing SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp)\n",
    "Modules/_thing/_thing.h": "struct thing_state {\n    PyTypeObject *blob_type; // owned\n};\n",
    "Modules/_thing/module.cpp": "// The module: state and exec.\n#include \"_thing.h\"\n"
                                 "static int thing_exec(PyObject *m);\n"
                                 "static PyModuleDef thing_module = {.m_size = sizeof(thing_state)};\n"
                                 "static PyModuleDef_Slot thing_slots[] = {{Py_mod_exec, (void *)thing_exec}};\n"
                                 "PyMODINIT_FUNC PyInit__thing(void) { return nullptr; }\n",
    "Modules/_thing/blob.cpp": "// X509 names and SHA1 sums are not labels.\n#include \"_thing.h\"\n"
                               "#include \"signet/blob.h\"\n"
                               "// 0, or -1 with an exception set; 0.5 < x < 2\n"
                               "struct BlobObject {\n    PyObject_HEAD\n    PyObject *data; // owned\n};\n"
                               "static PyObject *thing_blob_PyRead_impl(PyObject *self) {\n"
                               "static PyMethodDef blob_methods[] = {\n    thing_blob_read_METHODDEF,\n"
                               "    // sentinel\n    {nullptr, nullptr, 0, nullptr},\n};\n"
                               "PyType_Spec blob_spec = {.name = \"_thing.Blob\"};\n",
    "Modules/_thing/rotatingtree.h": "// a tree, named after what it holds\n",
    "Modules/_thing/signet/blob.h": "/* generated by signet from blob.cpp; do not edit */\n"
                                    "static PyObject *Py_generated(PyObject *m) { return m; }\n",
    "Modules/_small/CMakeLists.txt": "ext_module(NAME _small SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp)\n",
    "Modules/_small/module.cpp": "static PyObject *small_call(PyObject *m) { return PyLong_FromLong(1); }\n"
                                 "    return PyType_GetSlot(t, 1);\n"
                                 "/*@signet\nclass PyCThing:\n    def Py_INCREF(self): ...\n@end*/\n"
                                 "    struct _Py_hashtable_t *table;   // borrowed\n"
                                 "#include \"shared.h\"\n",
    "Modules/_small/call.cpp": "#include \"shared.h\"\n",
    "Modules/_hostprobe/CMakeLists.txt": "ext_module(NAME _hostprobe SOURCES module.cpp)\n",
    "Modules/_hostprobe/module.cpp": "static PyObject *t = PyType_FromSpec(&spec);\n",
    "Modules/glyphmaps/CMakeLists.txt": "# the codec family\n",
    "Modules/glyphmaps/_glyphs_one.cpp": "// one codec module of the family\n"
                                         "static PyModuleDef glyphs_one_module = {.m_size = sizeof(one_state)};\n",
    "tests/thing/test_blob.py": "# reads the blob back in pieces\nx = 'step 3 in a string'\n",
    "tools/gen/gen.py": "# a tool\n",
}

BREAKS = [
    ("long-file", "Modules/_thing/blob.cpp", "int x;\n" * (MAX_LINES + 1)),
    ("long-file", "tools/gen/gen.py", "x = 1\n" * (MAX_LINES + 1)),
    ("module-dir", "Modules/_tinymodule.cpp", "// a module in one file\n"),
    ("module-dir", "Modules/_tiny.cmake", "ext_module(NAME _tiny SOURCES _tinymodule.cpp)\n"),
    ("no-cmakelists", "Modules/_thing/CMakeLists.txt", None),
    ("no-cmakelists", "Modules/glyphmaps/CMakeLists.txt", None),
    ("no-module-cpp", "Modules/_other/only.cpp", "// a type file with no module beside it\n"),
    ("no-module-cpp", "Modules/_thing/module.cpp", None),
    ("private-header", "Modules/_thing/thing.h", "// the module's header without its underscore\n"),
    ("private-header", "Modules/_small/shared.h", "// included by two files of a module with no _small.h\n"),
    ("record-name", "Modules/_thing/blob.cpp", "struct BlobObj {\n    PyObject_HEAD\n};\n"),
    ("record-name", "Modules/_thing/_thing.h", "struct futureiterobject {\n    PyObject_VAR_HEAD\n};\n"),
    ("state-name", "Modules/_thing/module.cpp", "PyModuleDef other = {.m_size = sizeof(mod_state)};\n"),
    ("state-name", "Modules/_thing/module.cpp", "    .m_size = sizeof(thingstate),\n"),
    ("module-def-name", "Modules/_thing/module.cpp", "static PyModuleDef thingmodule = {};\n"),
    ("function-name", "Modules/_thing/blob.cpp", "static PyObject *quitMainLoop(PyObject *self) {\n"),
    ("function-name", "Modules/_thing/blob.cpp", "static int FutureIter_clear(PyObject *op) noexcept {\n"),
    ("slot-cast", "Modules/_thing/blob.cpp", "    {Py_tp_clear, reinterpret_cast<void *>(blob_clear)},\n"),
    ("cmake-dir", "Modules/_thing/CMakeLists.txt", "set(dir ${CMAKE_CURRENT_SOURCE_DIR})\n"),
    ("fenced-table", "Modules/_thing/blob.cpp", "// clang-format off\nstatic PyMethodDef m[] = {\n"),
    ("type-maker", "Modules/_thing/blob.cpp", "static PyObject *t = PyType_FromModuleAndSpec(m, &s, nullptr);\n"),
    ("type-maker", "Modules/_small/module.cpp", "    if (PyModule_AddType(m, type) < 0) return -1;\n"),
    ("type-maker", "Modules/_thing/module.cpp", "    Py_VISIT(st->blob_type);\n"),
    ("spec-file", "Modules/_thing/module.cpp", "PyType_Spec blob_spec = {.name = \"_thing.Blob\"};\n"),
    ("spec-file", "Modules/_thing/row.cpp", "PyType_Spec cursor_spec = {.name = \"_thing.Cursor\"};\n"),
    ("py-name", "Modules/_thing/blob.cpp", "static PyObject *PyThing_New(PyObject *m) {\n"),
    ("py-name", "Modules/_thing/blob.cpp", "struct PyBlobObject {\n"),
    ("py-name", "Modules/_thing/blob.cpp", "PyType_Spec PyBlob_spec = {.name = \"_thing.Blob\"};\n"),
    ("py-name", "Modules/_small/module.cpp", "#define _Py_SMALL_LIMIT 4\n"),
    ("plan-label", "Modules/_thing/blob.cpp", "// Steps 2-13 of the execution core\n"),
    ("plan-label", "Modules/_thing/blob.cpp", "    /* made by exec step 1 */\n"),
    ("plan-label", "Modules/_thing/blob.cpp", "    // 1. make the types\n"),
    ("plan-label", "Modules/_thing/blob.cpp", "// 4, 5. cached slots\n"),
    ("plan-label", "Modules/_thing/blob.cpp", "// F3: the row factory\n"),
    ("plan-label", "bench/thing_read.py", "# B5 read throughput\n"),
    ("plan-label", "tests/thing/test_blob.py", "    # done in a later issue\n"),
    ("plan-label", "tests/thing/test_blob.py", "# see issue 12\n"),
    ("plan-label", "Modules/_thing/CMakeLists.txt", f"# as {CITED} 10.104 says\n"),
    ("plan-label", "tests/thing/test_blob.py", f"# the {CITED}'s layout where gcc differs\n"),
]


class RuleTest(unittest.TestCase):
    def test_a_clean_scratch_tree_passes(self):
        self.assertEqual([], findings(CLEAN))

    def test_each_break_is_found(self):
        for rule, path, text in BREAKS:
            with self.subTest(rule=rule, path=path, text=(text or "")[:40]):
                files = dict(CLEAN)
                if text is None:
                    del files[path]
                else:
                    files[path] = files.get(path, "") + text
                self.assertIn(rule, {f[0] for f in findings(files)})

    def test_every_rule_has_a_break_case(self):
        rules = {rule for rule, _, _ in BREAKS}
        self.assertEqual(set(EXEMPT) - rules, set())
        source = open(__file__, encoding="utf-8").read()
        named = set(re.findall(r'found\.append\(\("([a-z-]+)"', source))
        self.assertEqual(named - rules, set())

    def test_an_exemption_covers_its_module_and_rule_only(self):
        files = dict(CLEAN)
        files["Modules/_hostprobe/module.cpp"] += "struct PyProbeRecord {\n"
        self.assertEqual({(f[0], f[1]) for f in findings(files)},
                         {("py-name", "Modules/_hostprobe/module.cpp")})

    def test_no_exemption_is_idle(self):
        """Every listed exemption still covers a break in the tree."""
        saved = dict(EXEMPT)
        try:
            EXEMPT.clear()
            found = findings(tree_files(support.SOURCE_DIR))
        finally:
            EXEMPT.update(saved)
        used = {(rule, key) for rule, path, _, _ in found for key in (path, module_of(path))}
        idle = [(rule, key) for rule, keys in EXEMPT.items() for key in keys if (rule, key) not in used]
        self.assertEqual(idle, [])


if __name__ == "__main__":
    unittest.main()
