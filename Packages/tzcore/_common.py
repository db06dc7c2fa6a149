"""The TZif reader (RFC 8536, versions 1 to 4) and the fallback file source.

Imported by _tzcore while it initialises, so it must not import the tzcore package's own
names (only its sibling modules)."""

import struct

from . import _tzpath


class TzCoreNotFoundError(KeyError):
    """No time zone data was found for a key."""


def load_tzdata(key):
    """An open binary file of the TZif data of `key` from the system's time zone data."""
    path = _tzpath._find_in(key, _tzpath.DEFAULT_TZPATH)
    if path is not None:
        try:
            return open(path, "rb")
        except OSError:
            pass
    raise TzCoreNotFoundError(f"No time zone found with key {key}")


_HEADER = struct.Struct(">4sc15x6l")


def _invalid(why):
    return ValueError(f"Invalid TZif file: {why}")


def _read(fileobj, n):
    data = fileobj.read(n)
    if not isinstance(data, bytes):
        raise TypeError(f"read() must return bytes, not {type(data).__name__}")
    if len(data) != n:
        raise _invalid("truncated")
    return data


def _header(fileobj):
    magic, version, *counts = _HEADER.unpack(_read(fileobj, _HEADER.size))
    if magic != b"TZif":
        raise _invalid("bad magic")
    if version not in (b"\0", b"2", b"3", b"4"):
        raise _invalid(f"unknown version {version!r}")
    if any(c < 0 for c in counts):
        raise _invalid("negative count")
    return version, counts


def _block(fileobj, counts, time_size):
    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = counts
    if typecnt == 0:
        raise _invalid("no local time types")
    if isutcnt not in (0, typecnt) or isstdcnt not in (0, typecnt):
        raise _invalid("bad indicator counts")
    fmt = "q" if time_size == 8 else "l"
    trans = struct.unpack(f">{timecnt}{fmt}", _read(fileobj, timecnt * time_size))
    idx = tuple(_read(fileobj, timecnt))
    types = [struct.unpack(">lBB", _read(fileobj, 6)) for _ in range(typecnt)]
    chars = _read(fileobj, charcnt)
    _read(fileobj, leapcnt * (time_size + 4) + isstdcnt + isutcnt)

    for i in idx:
        if i >= typecnt:
            raise _invalid(f"transition type index {i} out of range")
    for a, b in zip(trans, trans[1:]):
        if b <= a:
            raise _invalid("transition times not ascending")
    utcoff, isdst, abbr = [], [], []
    for off, dst, ai in types:
        if dst > 1:
            raise _invalid(f"bad isdst value {dst}")
        if ai >= charcnt:
            raise _invalid(f"abbreviation index {ai} out of range")
        end = chars.find(b"\0", ai)
        if end < 0:
            raise _invalid("unterminated abbreviation")
        try:
            name = chars[ai:end].decode("ascii")
        except UnicodeDecodeError:
            raise _invalid("non-ASCII abbreviation") from None
        utcoff.append(off)
        isdst.append(dst)
        abbr.append(name)
    return idx, trans, tuple(utcoff), tuple(isdst), tuple(abbr)


def load_data(fileobj):
    """Reads TZif data from a binary file object.  Returns (trans_idx, trans_utc, utcoff,
    isdst, abbr, tz_str): five tuples (type index and UTC instant of each transition; UTC
    offset in seconds, DST flag and abbreviation of each type) and the footer's TZ string as
    bytes (None for version 1 data)."""
    version, counts = _header(fileobj)
    if version == b"\0":
        return _block(fileobj, counts, 4) + (None,)
    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = counts
    _read(fileobj, timecnt * 5 + typecnt * 6 + charcnt + leapcnt * 8 + isstdcnt + isutcnt)
    version, counts = _header(fileobj)
    if version == b"\0":
        raise _invalid("version 1 header in the 64-bit data")
    data = _block(fileobj, counts, 8)
    if _read(fileobj, 1) != b"\n":
        raise _invalid("bad footer")
    footer = bytearray()
    while True:
        c = _read(fileobj, 1)
        if c == b"\n":
            break
        footer += c
    try:
        footer.decode("ascii")
    except UnicodeDecodeError:
        raise _invalid("non-ASCII footer") from None
    return data + (bytes(footer),)
