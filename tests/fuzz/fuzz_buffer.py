"""The buffer-format harnesses: layouts made from fuzzed bytes, exported through the buffer
protocol, and the export's format, item size and shape checked against each other and against
struct.calcsize wherever the struct module accepts the format.

setup("viewprobe"): _viewprobe's ndarray from a format string, shape, strides, offset and flags.
setup("nativelink"): _nativelink types (simple types, arrays, structures and unions, packed,
with bit fields, of either byte order) and the memoryview of an instance."""
import re
import struct


class Finding(AssertionError):
    pass


class Bytes:
    """The input read a byte at a time; zeros once it runs out."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def next(self):
        self.pos += 1
        return self.data[self.pos - 1] if self.pos <= len(self.data) else 0

    def take(self, n):
        self.pos += n
        return self.data[self.pos - n:self.pos]


def calcsize(fmt):
    try:
        return struct.calcsize(fmt)
    except (struct.error, TypeError, ValueError, OverflowError):
        return None


def product(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def check_view(m, what):
    if m.itemsize * product(m.shape) != m.nbytes:
        raise Finding(f"{what}: item size {m.itemsize} times shape {m.shape} is not "
                      f"{m.nbytes} bytes")
    if len(m.tobytes()) != m.nbytes:
        raise Finding(f"{what}: tobytes() is not {m.nbytes} bytes")


# ---- _viewprobe --------------------------------------------------------------------------

VIEWPROBE_ERRORS = (TypeError, ValueError, OverflowError, BufferError, struct.error,
                    NotImplementedError, MemoryError)


def viewprobe_case(v, data):
    b = Bytes(data)
    fmt = b.take(b.next() % 12).decode("latin-1")
    ndim = b.next() % 5
    shape = [b.next() % 5 for _ in range(ndim)]
    flags = b.next()
    strides = None
    if flags & 0x80:
        strides = [(b.next() - 128) * (1 + b.next() % 8) for _ in range(ndim)]
    offset = b.next() if flags & 0x40 else 0
    nd_flags = 0
    for bit, flag in ((1, v.ND_WRITABLE), (2, v.ND_FORTRAN), (4, v.ND_PIL), (8, v.ND_SCALAR)):
        if flags & bit:
            nd_flags |= flag
    size = calcsize(fmt)
    if size is not None and size > 4096:
        return   # items of megabytes ("57575757q"): memory, not the parser, is what runs out
    n = max(product(shape), 1) + (offset // size if size else 0) + 8
    item = 0
    if size is not None:
        values = struct.unpack(fmt, bytes(size)) if size else ()
        item = values[0] if len(values) == 1 else values
    kw = {"shape": shape, "offset": offset, "format": fmt, "flags": nd_flags}
    if strides is not None:
        kw["strides"] = strides
    try:
        nd = v.ndarray([item] * n, **kw)
    except VIEWPROBE_ERRORS:
        return
    what = f"ndarray({kw})"
    if size is None:
        raise Finding(f"{what}: made with a format struct refuses")
    try:
        m = memoryview(nd)
    except BufferError:   # a layout the full request refuses (not contiguous as flagged)
        return
    if m.itemsize != size or nd.itemsize != size:
        raise Finding(f"{what}: item size {m.itemsize} / {nd.itemsize}, struct says {size}")
    if list(m.shape) != list(nd.shape) or m.format != nd.format:
        raise Finding(f"{what}: the view's shape or format differs from the exporter's")
    check_view(m, what)
    try:
        nd.tolist()
        nd.tobytes()
        if nd_flags & v.ND_PIL == 0:
            v.ndarray(nd, getbuf=v.PyBUF_FULL_RO).tobytes()
    except VIEWPROBE_ERRORS:
        pass


# ---- _nativelink -------------------------------------------------------------------------

def nativelink_case(n, data):
    b = Bytes(data)
    simple = [n.c_char, n.c_byte, n.c_ubyte, n.c_short, n.c_ushort, n.c_int, n.c_uint, n.c_long,
              n.c_ulong, n.c_longlong, n.c_ulonglong, n.c_float, n.c_double, n.c_longdouble,
              n.c_bool, n.c_wchar, n.c_void_p, n.c_char_p, n.c_int8, n.c_uint16, n.c_int32,
              n.c_uint64]
    integers = simple[:11] + simple[-4:]
    bases = [n.Structure, n.BigEndianStructure, n.LittleEndianStructure]
    ubases = [n.Union, n.BigEndianUnion, n.LittleEndianUnion]
    bits = []   # the bit fields made: a format names their types, not their bits

    def make(depth):
        kind = b.next() % 8
        if depth > 2 or kind < 4:
            return simple[b.next() % len(simple)]
        if kind == 4:
            return make(depth + 1) * (b.next() % 5)
        fields = []
        for i in range(b.next() % 5):
            t = make(depth + 1)
            width = b.next()
            if t in integers and width & 0x80:
                fields.append((f"f{i}", t, width % (8 * n.sizeof(t)) + 1))
                bits.append(i)
            else:
                fields.append((f"f{i}", t))
        attrs = {"_fields_": fields}
        pack = b.next() % 5
        if pack:
            attrs["_pack_"] = 1 << (pack - 1)
        base = (bases if kind < 7 else ubases)[b.next() % 3]
        return type(base)(f"T{depth}", (base,), attrs)

    try:
        t = make(0)
        x = t()
    except (TypeError, ValueError, OverflowError, AttributeError):
        return
    m = memoryview(x)
    what = f"{t!r} (format {m.format!r})"
    if m.nbytes != n.sizeof(t):
        raise Finding(f"{what}: the view has {m.nbytes} bytes, sizeof says {n.sizeof(t)}")
    check_view(m, what)
    if bytes(x) != m.tobytes():
        raise Finding(f"{what}: bytes() and the view differ")
    flat = None if bits else flat_format(m.format)
    if flat is not None:
        size = calcsize(flat)
        if size is not None and size != m.itemsize:
            raise Finding(f"{what}: item size {m.itemsize}, struct.calcsize({flat!r}) = {size}")


LONG8 = struct.calcsize("@l") == 8
_TOKEN = re.compile(r"T\{|\}|:[^:]*:|\((\d+(?:,\d+)*)\)|([<>=!@])|(\d*)([a-zA-Z?&])")


def flat_format(fmt):
    """A structure's format ("T{<i:a:(3)<c:b:x<d:c:}") as one struct format of standard sizes
    and no alignment ("<i3cxd"): padding is explicit in it.  None where that cannot be said:
    mixed byte orders, pointers, unions inside, codes the struct module lacks."""
    orders, stack, pos, repeat, ordered = set(), [[]], 0, 1, False
    while pos < len(fmt):
        m = _TOKEN.match(fmt, pos)
        if not m:
            return None
        pos = m.end()
        tok = m.group(0)
        if tok == "T{":
            stack.append([])
            stack[-2].append(repeat)
            repeat = 1
        elif tok == "}":
            if len(stack) < 2:
                return None
            inner = "".join(stack.pop())
            stack[-1][-1:] = [inner * stack[-1][-1]]
        elif tok.startswith(":"):
            continue
        elif m.group(1):
            repeat = product(int(d) for d in m.group(1).split(","))
        elif m.group(2):
            orders.add(m.group(2))
            ordered = True
        elif not ordered and m.group(4) != "x":
            return None   # a union inside, exported as "B" for the whole of it
        else:
            ordered = False
            count = int(m.group(3) or 1) * repeat
            repeat = 1
            if m.group(4) in "&gzuwOP":
                return None
            # the long types are exported as "l" and "L" at their native size, as they always
            # have been, where struct's standard sizes give them 4 bytes
            code = {"l": "q", "L": "Q"}.get(m.group(4), m.group(4)) if LONG8 else m.group(4)
            stack[-1].append(f"{count}{code}")
    if len(stack) != 1 or len(orders) != 1:
        return None   # (a union's "B" stands for the whole of it)
    return orders.pop() + "".join(stack[0])


def setup(which):
    if which == "viewprobe":
        import _viewprobe as v
        return lambda data: viewprobe_case(v, data)
    import nativelink
    return lambda data: nativelink_case(nativelink, data)
