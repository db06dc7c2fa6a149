"""Fails a limited-API module whose shared object takes from libpython a symbol that the
interpreter's headers do not declare under its Py_LIMITED_API version.

    limited_api_check.py --cc CC --include DIR --limited HEX --library LIBPYTHON
                         --cache DIR MODULE.so

The declared names are the PyAPI_FUNC and PyAPI_DATA declarations (default visibility) that
Python.h gives when preprocessed with -DPy_LIMITED_API=HEX; they are cached per version."""
import os
import re
import subprocess
import sys
import types

VISIBLE = '__attribute__ ((visibility ("default")))'


def declared_names(cc, include, limited):
    """The names Python.h declares with default visibility under Py_LIMITED_API=limited."""
    source = "#include <Python.h>\n"
    text = subprocess.run([cc, "-E", "-P", f"-DPy_LIMITED_API={limited}", f"-I{include}",
                           "-x", "c", "-"], input=source, capture_output=True, text=True,
                          check=True).stdout
    text = re.sub(r"__attribute__\s*\(\(\s*visibility\s*\(\s*\"default\"\s*\)\s*\)\)", VISIBLE,
                  text)
    names = set()
    for statement in text.split(";"):
        if VISIBLE not in statement:
            continue
        decl = statement[statement.index(VISIBLE) + len(VISIBLE):]
        decl = re.sub(r"__attribute__\s*\(\(.*?\)\)", "", decl, flags=re.S)
        pointer = re.match(r"[^(]*\(\s*\*\s*([A-Za-z_]\w*)\s*\)", decl)
        if pointer:
            # A variable that holds a function pointer: int (*name)(void).
            names.add(pointer.group(1))
            continue
        # A function's name stands before its parameter list; a variable's name last.
        paren = decl.find("(")
        found = re.findall(r"[A-Za-z_]\w*", decl[:paren] if paren >= 0 else decl)
        if found:
            names.add(found[-1])
    return names


def dynamic_symbols(path, which):
    out = subprocess.run(["nm", "-D", which, path], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def parse_args(argv):
    """--name value pairs and the module path.  (No argparse: it may import shutil, and through
    it the compression modules of the build being checked, which need not load here.)"""
    options, rest = {}, []
    it = iter(argv)
    for arg in it:
        if arg.startswith("--"):
            options[arg[2:]] = next(it)
        else:
            rest.append(arg)
    missing = {"cc", "include", "limited", "library", "cache"} - set(options)
    if missing or len(rest) != 1:
        sys.exit(__doc__)
    return types.SimpleNamespace(**options, module=rest[0])


def main():
    args = parse_args(sys.argv[1:])
    cache = os.path.join(args.cache, f"limited-{args.limited.lower()}.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            allowed = set(f.read().split())
    else:
        allowed = declared_names(args.cc, args.include, args.limited)
        os.makedirs(args.cache, exist_ok=True)
        # Several modules link at once in a fresh build: each writes its own temporary file.
        tmp = f"{cache}.tmp{os.getpid()}"
        with open(tmp, "w") as f:
            f.write("\n".join(sorted(allowed)) + "\n")
        os.replace(tmp, cache)
    taken = dynamic_symbols(args.module, "--undefined-only")
    exported = dynamic_symbols(args.library, "--defined-only")
    outside = sorted((taken & exported) - allowed)
    if outside:
        for name in outside:
            print(f"{os.path.basename(args.module)}: {name} is not in the limited API "
                  f"{args.limited}", file=sys.stderr)
        os.remove(args.module)   # so that nothing imports the refused build
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
