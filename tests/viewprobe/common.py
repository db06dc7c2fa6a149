"""What the _viewprobe tests share: the module, a table of layouts built from Python values, and a
model of strided addressing over the packed initialiser items."""
import struct
import unittest

import support

v = support.import_built(unittest.TestCase(), "_viewprobe")


class Layout:
    """One ndarray construction.  `model()` gives the items it shows, read by strided addressing
    over the packed initialiser (item k at byte k * itemsize), independent of the module."""

    def __init__(self, name, items, shape, strides=None, offset=0, fmt="B", flags=0):
        self.name, self.items, self.shape = name, items, shape
        self.strides, self.offset, self.fmt, self.flags = strides, offset, fmt, flags

    def make(self, extra_flags=0):
        kw = {"shape": self.shape, "offset": self.offset, "format": self.fmt,
              "flags": self.flags | extra_flags}
        if self.strides is not None:
            kw["strides"] = self.strides
        return v.ndarray(self.items, **kw)

    @property
    def itemsize(self):
        return struct.calcsize(self.fmt)

    def logical_strides(self):
        """The strides before any indirect conversion."""
        if self.strides:
            return list(self.strides)
        n, size = len(self.shape), self.itemsize
        out = [0] * n
        if self.flags & v.ND_FORTRAN:
            for k in range(n):
                out[k] = size
                size *= self.shape[k]
        else:
            for k in reversed(range(n)):
                out[k] = size
                size *= self.shape[k]
        return out

    def model(self):
        if not self.shape:
            return self.items
        strides, size = self.logical_strides(), self.itemsize

        def walk(dim, pos):
            if dim == len(self.shape):
                assert pos % size == 0
                return self.items[pos // size]
            return [walk(dim + 1, pos + i * strides[dim]) for i in range(self.shape[dim])]

        return walk(0, self.offset)

    def __repr__(self):
        return f"<layout {self.name}>"


R12, R24 = list(range(12)), list(range(24))
LAYOUTS = [
    Layout("c1", list(range(6)), [6]),
    Layout("c2", list(range(6)), [2, 3]),
    Layout("c3", R24, [2, 3, 4]),
    Layout("fortran2", list(range(6)), [2, 3], flags=v.ND_FORTRAN),
    Layout("fortran3", R24, [2, 3, 4], flags=v.ND_FORTRAN),
    Layout("strided", R12, [2, 3], strides=[6, 2]),
    Layout("negative", R12, [2, 3], strides=[-6, -2], offset=10),
    Layout("mixed", R24, [3, 2, 2], strides=[8, -4, 1], offset=4),
    Layout("scalar", 7, []),
    Layout("zero-extent", [1, 2], [0, 2]),
    Layout("format-i", list(range(-3, 3)), [2, 3], fmt="i"),
    Layout("format-i-strided", list(range(12)), [3, 2], strides=[-8, 24], offset=16, fmt="i"),
    Layout("format-d-fortran", [x / 4 for x in range(6)], [3, 2], fmt="d", flags=v.ND_FORTRAN),
    Layout("writable", list(range(6)), [2, 3], flags=v.ND_WRITABLE),
    Layout("pil", list(range(6)), [2, 3], flags=v.ND_PIL),
    Layout("pil-negative", R12, [2, 3], strides=[-6, -2], offset=10, flags=v.ND_PIL),
    Layout("pil-3d", R24, [2, 3, 4], strides=[-12, 4, -1], offset=15, flags=v.ND_PIL),
    Layout("pil-writable-i", list(range(6)), [3, 2], fmt="i", flags=v.ND_PIL | v.ND_WRITABLE),
]


def ranges_of(shape, key):
    """Per dimension of `shape`, the indices that `key` selects: an int selects one and drops
    the dimension (None in its place), a slice a range, dimensions beyond the key all."""
    keys = key if isinstance(key, tuple) else (key,)
    out = []
    for dim, extent in enumerate(shape):
        k = keys[dim] if dim < len(keys) else slice(None)
        if isinstance(k, int):
            out.append(k + extent if k < 0 else k)
        else:
            out.append(range(*k.indices(extent)))
    return out


def pick(model, ranges):
    """The nested list (or value) that `ranges` select from the nested list `model`."""
    if not ranges:
        return model
    first, rest = ranges[0], ranges[1:]
    if isinstance(first, int):
        return pick(model[first], rest)
    return [pick(model[i], rest) for i in first]


def paths(ranges):
    """Every index path of `ranges` with the path of the selected sub-array beside it."""
    if not ranges:
        return [((), ())]
    first, rest = ranges[0], ranges[1:]
    tails = paths(rest)
    if isinstance(first, int):
        return [((first,) + full, sub) for full, sub in tails]
    return [((i,) + full, (j,) + sub) for j, i in enumerate(first) for full, sub in tails]


def get_path(model, path):
    for i in path:
        model = model[i]
    return model


def set_path(model, path, value):
    for i in path[:-1]:
        model = model[i]
    model[path[-1]] = value
