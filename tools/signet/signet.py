#!/usr/bin/env python3.13
"""signet: generates argument-parsing wrappers from /*@signet ... @end*/ blocks.

Usage: signet.py [--check] [PATH...]   (default: Modules)
See tools/signet/README.md for the declaration language.
"""
import os
import sys

# the generator's parts lie beside it
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from signet_common import DeclError, GENERATED, ROOT, SOURCE_SUFFIXES
from signet_parse import SourceFile
# the tests reach the emitter's parts through this module
from signet_emit import depr_kw_text, depr_pos_text, docstring, Emitter, generate_output, wrap_note


def find_sources(paths):
    out = []
    for path in paths:
        if os.path.isdir(path):
            for dirpath, dirnames, filenames in os.walk(path):
                dirnames[:] = sorted(d for d in dirnames if d != 'signet' and not d.startswith('.'))
                for fn in sorted(filenames):
                    if fn.endswith(SOURCE_SUFFIXES):
                        out.append(os.path.join(dirpath, fn))
        elif os.path.isfile(path):
            out.append(path)
        else:
            raise FileNotFoundError(path)
    return out


def find_generated(paths, sources):
    """Generated headers that belong to what this run scans: their source is one of `sources`,
    or, inside a scanned directory, their source no longer exists."""
    scanned = {os.path.relpath(os.path.abspath(s), ROOT) for s in sources}
    cands = []
    for path in paths:
        if os.path.isdir(path):
            for dirpath, dirnames, filenames in os.walk(path):
                dirnames.sort()
                if os.path.basename(dirpath) == 'signet':
                    cands += [(os.path.join(dirpath, f), True) for f in sorted(filenames)]
        else:
            d = os.path.join(os.path.dirname(path), 'signet')
            if os.path.isdir(d):
                cands += [(os.path.join(d, f), False) for f in sorted(os.listdir(d))]
    out = []
    for c, in_dir in cands:
        if not c.endswith('.h'):
            continue
        try:
            with open(c, encoding='utf-8') as fh:
                first = fh.readline()
        except OSError:
            continue
        if not first.startswith(GENERATED):
            continue
        src = first[len(GENERATED):].split(';', 1)[0]
        if src in scanned or (in_dir and not os.path.exists(os.path.join(ROOT, src))):
            out.append(c)
    return out


def shown_path(path):
    rel = os.path.relpath(os.path.abspath(path))
    return path if rel.startswith('..') else rel


def main(argv):
    check = False
    paths = []
    for a in argv:
        if a == '--check':
            check = True
        elif a in ('-h', '--help'):
            print(__doc__.strip())
            return 0
        elif a.startswith('-'):
            print('signet: unknown option %s' % a, file=sys.stderr)
            return 2
        else:
            paths.append(a)
    if not paths:
        paths = [os.path.join(ROOT, 'Modules')]
    try:
        sources = find_sources(paths)
    except FileNotFoundError as e:
        print('signet: no such file or directory: %s' % e, file=sys.stderr)
        return 2
    results = {}
    for path in sources:
        try:
            with open(path, encoding='utf-8') as fh:
                text = fh.read()
        except (OSError, UnicodeDecodeError) as e:
            print('%s: cannot read: %s' % (path, e), file=sys.stderr)
            return 2
        if '/*@signet' not in text:
            continue
        src = SourceFile(path)
        try:
            if not src.parse(text):
                continue
            for out_path, funcs in src.outputs.items():
                if os.path.abspath(out_path) in results:
                    raise DeclError(funcs[0].line, 'output %s is written by two sources' % out_path)
                results[os.path.abspath(out_path)] = (out_path, generate_output(src, out_path, funcs))
        except DeclError as e:
            print('%s:%d: %s' % (shown_path(path), e.line, e.msg), file=sys.stderr)
            return 2
        except Exception as e:      # a fault of the generator: still no traceback, no output
            print('%s:1: internal error of signet: %s: %s' % (shown_path(path), type(e).__name__, e),
                  file=sys.stderr)
            return 2
    existing = {os.path.abspath(p): p for p in find_generated(paths, sources)}
    stale = []
    for key, (out_path, text) in sorted(results.items()):
        try:
            with open(out_path, encoding='utf-8') as fh:
                old = fh.read()
        except OSError:
            old = None
        if old != text:
            stale.append((out_path, 'missing' if old is None else 'stale', text))
    orphans = [p for k, p in sorted(existing.items()) if k not in results]
    if check:
        for out_path, why, _ in stale:
            print('%s: %s' % (shown_path(out_path), why), file=sys.stderr)
        for p in orphans:
            print('%s: orphaned' % shown_path(p), file=sys.stderr)
        return 1 if stale or orphans else 0
    for out_path, why, text in stale:
        os.makedirs(os.path.dirname(out_path) or '.', exist_ok=True)
        tmp = out_path + '.tmp'
        with open(tmp, 'w', encoding='utf-8') as fh:
            fh.write(text)
        os.replace(tmp, out_path)
    for p in orphans:
        os.remove(p)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
