"""The _tzcore harness: zones made from fuzzed data, then looked up.

The first byte picks what the rest is: 0, TZif bytes through the package's reader; 1, a TZ
string alone; 2, a data tuple built from the bytes (transitions days apart, so that no wall
time is seen more than twice).  Making the zone may fail with ValueError only.  Each zone then
answers utcoffset, dst and tzname for the wall times of its own transitions and of fixed
instants, and every UTC instant there goes to local time (fromutc) and back to itself."""
import datetime
import io
import struct

import tzcore
import tzcore._common

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
LOW = int((datetime.datetime(1, 1, 3, tzinfo=UTC) - EPOCH).total_seconds())
HIGH = int((datetime.datetime(9999, 12, 29, tzinfo=UTC) - EPOCH).total_seconds())
FIXED = [LOW, -2**31, -1, 0, 1, 951782400, 1711846800, 2**31 - 1, 4102444800, 253402214400 // 2,
         HIGH]


DAY_REFUSED = "offset must be a timedelta strictly between"


class Finding(AssertionError):
    pass


def synthetic(data):
    """A data tuple from bytes: [types][transitions] then 6 bytes per type (offset, isdst,
    abbreviation), 3 per transition (type, days since the last), the rest the TZ string."""
    if len(data) < 2:
        return None
    ntypes, ntrans = data[0] % 8 + 1, data[1] % 32
    pos, utcoff, isdst, abbr = 2, [], [], []
    for _ in range(ntypes):
        chunk = data[pos:pos + 6].ljust(6, b"\0")
        pos += 6
        off = struct.unpack("<i", chunk[:4])[0] % 200000 - 100000
        utcoff.append(off)
        isdst.append(chunk[4] & 1)
        abbr.append("ABCDEFGH"[:chunk[5] % 6])
    trans, idx, t = [], [], struct.unpack("<q", data[pos:pos + 8].ljust(8, b"\0"))[0]
    pos += 8
    t = t % (HIGH - LOW) + LOW
    for _ in range(ntrans):
        chunk = data[pos:pos + 3].ljust(3, b"\0")
        pos += 3
        idx.append(chunk[0] % ntypes)
        trans.append(t)
        t += (chunk[1] | chunk[2] << 8) * 86400 * 3 + 3 * 86400
    return (tuple(idx), tuple(trans), tuple(utcoff), tuple(isdst), tuple(abbr),
            data[pos:] or None)


def make_zone(data):
    kind, rest = data[0] % 3, data[1:]
    if kind == 0:
        return None, tzcore.TzCore.from_file(io.BytesIO(rest))
    if kind == 1:
        loaded = ((), (), (), (), (), rest)
    else:
        loaded = synthetic(rest)
        if loaded is None:
            return None, None
    real = tzcore._common.load_data
    tzcore._common.load_data = lambda f: loaded
    try:
        return loaded, tzcore.TzCore.from_file(io.BytesIO())
    finally:
        tzcore._common.load_data = real


def check_instant(zone, t, big_offsets):
    try:
        look_up(zone, t, big_offsets)
    except (OverflowError, ValueError) as e:
        # datetime itself refuses a DST part of a day or more, which two types of the data may
        # imply (the load refuses a UTC offset of a day or more), and local times past its years
        if not (big_offsets or t in (LOW, HIGH) or str(e).startswith(DAY_REFUSED)):
            raise


def look_up(zone, t, big_offsets):
    utc = EPOCH + datetime.timedelta(seconds=t)
    local = utc.astimezone(zone)
    naive = local.replace(tzinfo=None)
    for fold in (0, 1):
        wall = naive.replace(fold=fold, tzinfo=zone)
        wall.utcoffset(), wall.dst(), wall.tzname()
    back = local.astimezone(UTC)
    if back != utc:
        raise Finding(f"{utc} goes to {local!r} (fold {local.fold}), which is {back}")


def setup(_):
    def check(data):
        if not data:
            return
        try:
            loaded, zone = make_zone(data)
        except ValueError:
            return
        if zone is None:
            return
        if loaded is None:   # read from TZif bytes: look at what the reader made of them
            loaded = tzcore._common.load_data(io.BytesIO(data[1:]))
        if any(abs(o) >= 86400 for o in loaded[2]):
            raise Finding(f"a zone loaded with a UTC offset of a day or more: {loaded[2]}")
        big = b"24" in (loaded[5] or b"")
        instants = FIXED + [t + d for t in loaded[1][:64] for d in (-1, 0, 1)]
        if loaded[1] and loaded[5]:
            # data whose TZ string need not agree with the last transition's type (made up, or
            # a mutated file): the transition's fold span and the rule after it may disagree
            instants = [t for t in instants if abs(t - loaded[1][-1]) > 2 * 86400]
        instants = [t for t in instants if LOW <= t <= HIGH]
        for t in instants:
            check_instant(zone, t, big)
    return check
