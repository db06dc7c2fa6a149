"""Where the TZif files are: key checks and the search path.

Imported by _tzcore while it initialises, so it must not import the tzcore package's own
names (only its sibling modules)."""

import os

DEFAULT_TZPATH = ("/usr/share/zoneinfo",)

# The directories searched, in order; absolute paths only.
TZPATH = DEFAULT_TZPATH

_KEY_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-")


def set_search_path(paths):
    """Replaces the search path with `paths` (absolute directory names, searched in order)."""
    global TZPATH
    if isinstance(paths, (str, bytes)):
        raise TypeError("paths must be a sequence of str, not a single string")
    new = []
    for p in paths:
        if not isinstance(p, str):
            raise TypeError(f"search path entries must be str, not {type(p).__name__}")
        if not os.path.isabs(p):
            raise ValueError(f"search path entries must be absolute paths: {p!r}")
        new.append(p)
    TZPATH = tuple(new)


def validate_key(key):
    """Raises unless `key` is a well-formed key: '/'-separated parts of ASCII letters, digits,
    '_', '+' and '-'.  Nothing else (no empty part, '.', '..', absolute path or NUL) can name
    a file outside the search directories."""
    if not isinstance(key, str):
        raise TypeError(f"time zone key must be a str, not {type(key).__name__}")
    for part in key.split("/"):
        if not part or not _KEY_CHARS.issuperset(part):
            raise ValueError(f"Invalid time zone key: {key!r}")
    return str(key)


def _inside(path, root):
    real_root = os.path.realpath(root)
    real = os.path.realpath(path)
    return os.path.commonpath([real_root, real]) == real_root and real != real_root


def _find_in(key, roots):
    """The path of `key` under the first of `roots` that holds it as a regular file whose real
    path stays inside that root (a link may not lead out of it), else None."""
    key = validate_key(key)
    for root in roots:
        path = os.path.join(root, *key.split("/"))
        try:
            if os.path.isfile(path) and _inside(path, root):
                return path
        except (OSError, ValueError):
            continue
    return None


def find_tzfile(key):
    """The path of the TZif file of `key` on TZPATH, or None when no directory holds it."""
    return _find_in(key, TZPATH)
