"""Shared test utilities: where the build is, child interpreters, compiled oracles, tools."""
import contextlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import zlib

SOURCE_DIR = os.environ.get("EXT_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("EXT_BUILD_DIR") or os.path.dirname(os.path.dirname(sys.executable))
MODULE_DIR = os.environ.get("EXT_MODULE_DIR") or os.path.join(BUILD_DIR, "modules")
SHARED_DIR = os.environ.get("EXT_SHARED_DIR") or os.path.join(os.path.dirname(SOURCE_DIR), "shared")
TESTDATA = os.path.join(SHARED_DIR, "testdata")
SANITIZED = os.environ.get("EXT_SANITIZED") == "1"
CC = os.environ.get("EXT_CC") or "cc"
CXX = os.environ.get("EXT_CXX") or "c++"
ORACLE_DIR = os.path.join(BUILD_DIR, "test-oracles")


def assert_built_here(testcase, module):
    """Fails unless `module` was loaded from this build's module directory."""
    path = os.path.realpath(module.__file__)
    testcase.assertTrue(path.startswith(os.path.realpath(MODULE_DIR) + os.sep),
                        f"{module.__name__} loaded from {path}, not from {MODULE_DIR}")


def import_built(testcase, name):
    """Imports `name`, asserting it comes from this build."""
    module = __import__(name)
    assert_built_here(testcase, module)
    return module


def raises(testcase, cls, text, fn, *args, subclass=False, **kwargs):
    """Asserts that fn(*args, **kwargs) raises exactly `cls` (with `subclass`, `cls` or one of its
    subclasses) with the message `text` (any message when `text` is None); returns the
    exception."""
    with testcase.assertRaises(cls) as cm:
        fn(*args, **kwargs)
    if not subclass:
        testcase.assertIs(type(cm.exception), cls, cm.exception)
    if text is not None:
        testcase.assertEqual(str(cm.exception), text)
    return cm.exception


def run_python(code, *args, env=None, timeout=120, input=None, check=False, stacks=False):
    """Runs `code` in a fresh isolated interpreter; returns the CompletedProcess (text).  With
    `stacks`, a child still running at the timeout is not only killed: the test fails with the
    native stacks of all its threads, so that a rare hang leaves its evidence in the log."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    argv = [sys.executable, *args, "-c", code]
    if not stacks:
        return subprocess.run(argv, capture_output=True, text=True, env=full_env,
                              timeout=timeout, input=input, check=check)
    with subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else None,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=full_env) as child:
        try:
            out, err = child.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            trace = native_stacks(child.pid)
            child.kill()
            out, err = child.communicate()
            raise AssertionError(f"still running after {timeout} s; its threads:\n{trace}\n"
                                 f"standard output:\n{out}\nstandard error:\n{err[-8000:]}")
    done = subprocess.CompletedProcess(argv, child.returncode, out, err)
    if check:
        done.check_returncode()
    return done


def native_stacks(pid):
    """The native stacks of every thread of process `pid`, as gdb shows them."""
    if not have_tool("gdb"):
        return "(no gdb to show them)"
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=180, env=env,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return "(gdb did not finish)"
    return done.stdout + done.stderr


def cli(*argv, stdin=None, text=False, check=True, timeout=300, env=None, sanitized=False):
    """Runs a command-line tool (an oracle) and returns its standard output.  The sanitizer
    runtime stays preloaded only with `sanitized` (a program that loads our modules)."""
    full_env = dict(os.environ)
    if not sanitized:
        full_env.pop("LD_PRELOAD", None)
    if env:
        full_env.update(env)
    done = subprocess.run(list(argv), input=stdin, capture_output=True, text=text,
                          timeout=timeout, env=full_env)
    if check and done.returncode != 0:
        raise AssertionError(f"{argv[0]} exited {done.returncode}: {done.stderr!r}")
    return done.stdout


def have_tool(name):
    return shutil.which(name) is not None


def python_embed_flags():
    """Compiler and linker flags for a program that embeds this interpreter."""
    include = os.environ.get("EXT_PYTHON_INCLUDE") or sysconfig.get_config_var("INCLUDEPY")
    libdir = os.environ.get("EXT_PYTHON_LIBDIR") or sysconfig.get_config_var("LIBDIR")
    return [f"-I{include}"], [f"-L{libdir}", f"-Wl,-rpath,{libdir}", "-lpython3.13", "-ldl", "-lm"]


def build_program(name, source, *, cxx=False, cflags=(), libs=(), embed=False, shared=False):
    """Compiles `source` once per build (cached by content) and returns the output's path."""
    os.makedirs(ORACLE_DIR, exist_ok=True)
    compiler = CXX if cxx else CC
    flags = list(cflags)
    link = list(libs)
    if embed:
        inc, ld = python_embed_flags()
        flags += inc
        link += ld
    if shared:
        flags += ["-shared", "-fPIC"]
    text = "\0".join([source, compiler, *flags, *link]).encode()
    key = f"{zlib.crc32(text):08x}{zlib.adler32(text):08x}"
    suffix = ".so" if shared else ""
    out = os.path.join(ORACLE_DIR, f"{name}-{key}{suffix}")
    if not os.path.exists(out):
        ext = ".cpp" if cxx else ".c"
        src = os.path.join(ORACLE_DIR, f"{name}-{key}{ext}")
        with open(src, "w") as f:
            f.write(source)
        std = ["-std=c++20"] if cxx else []
        tmp = out + f".tmp{os.getpid()}"
        cli(compiler, *std, "-O1", "-g", *flags, "-o", tmp, src, *link)
        os.replace(tmp, out)
    return out


def run_program(path, *args, stdin=None, text=True, env=None, timeout=300, check=True,
                sanitized=False):
    """Runs a compiled program; `sanitized` for one that embeds the interpreter and loads our
    modules (it then needs the sanitizer runtime of a sanitized build)."""
    return cli(path, *args, stdin=stdin, text=text, env=env, timeout=timeout, check=check,
               sanitized=sanitized)


@contextlib.contextmanager
def temp_dir():
    with tempfile.TemporaryDirectory(prefix="ext-test-") as d:
        yield d


def requires_testdata(*parts):
    """Skips a test (or class) whose shared test data is missing, with the reason that says where
    it comes from; under EXT_REQUIRE_SHARED=1 (CI) the test runs, and fails, instead."""
    if os.path.exists(os.path.join(TESTDATA, *parts)) or os.environ.get("EXT_REQUIRE_SHARED") == "1":
        return lambda test: test
    return unittest.skip(os.environ.get("EXT_SHARED_MISSING") or
                         "decTest data not found: set EXT_SHARED_DIR or place the shared "
                         "directory beside the checkout")


def requires_tool(name):
    return unittest.skipUnless(have_tool(name), f"{name} not installed")


def private_api_imports(path):
    """The interpreter-private names (`_Py...`) a shared object takes from the process, less the
    two reference-count helpers that the limited API's inline functions call."""
    out = cli("nm", "-D", "--undefined-only", path, text=True)
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return {n for n in names if n.startswith("_Py")} - {"_Py_IncRef", "_Py_DecRef"}


def run_subinterpreters(*snippets, threads=2, timeout=300):
    """Runs the snippets, in order, in `threads` own-GIL subinterpreters at once, one thread
    each, with this interpreter's import path (each sees `interp_index`).  Returns standard
    output; fails the test when a snippet raises."""
    with open(os.path.join(SOURCE_DIR, "tests", "support", "subinterp.cpp")) as f:
        source = f.read()
    program = build_program("subinterp", source, cxx=True, embed=True, libs=["-pthread"])
    with open(sys.executable + "._pth") as f:
        paths = [line.strip() for line in f if line.strip()]
    argv = [program, "--threads", str(threads)]
    for path in paths:
        argv += ["--path", path]
    return run_program(*argv, *snippets, timeout=timeout, sanitized=SANITIZED)


def interpreter_costs():
    """(isolated, legacy): the resident bytes the interpreter itself keeps of each interpreter
    of that kind it makes and ends (tests/support/interpcost.cpp).  Churn tests allow their
    growth that much per interpreter on top of their own budget."""
    with open(os.path.join(SOURCE_DIR, "tests", "support", "interpcost.cpp")) as f:
        source = f.read()
    program = build_program("interpcost", source, cxx=True, embed=True)
    isolated, legacy = run_program(program).split()
    return int(isolated), int(legacy)
