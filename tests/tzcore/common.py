"""What the tzcore tests share: the module, the system's zone directory, zdump's answers and
zones made from a data tuple or a TZ string alone."""
import bisect
import concurrent.futures
import contextlib
import datetime
import io
import os
import re
import unittest

import support

_tzcore = support.import_built(unittest.TestCase(), "_tzcore")
import tzcore  # noqa: E402
import tzcore._common  # noqa: E402
import tzcore._tzpath  # noqa: E402

TzCore = tzcore.TzCore
UTC = datetime.timezone.utc
SYSTEM_TZDIR = "/usr/share/zoneinfo"
ZDUMP_JOBS = 4  # zdump -v takes a tenth of a second per zone


def zone_keys(root=SYSTEM_TZDIR):
    """Every TZif file under `root` except right/ and posix/, one key per file."""
    seen, keys = set(), []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("right", "posix"))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if not os.path.isfile(path):
                continue
            st = os.stat(path)
            real = (st.st_dev, st.st_ino)  # links of either kind count once
            if real in seen:
                continue
            with open(path, "rb") as f:
                if f.read(4) != b"TZif":
                    continue
            seen.add(real)
            keys.append(os.path.relpath(path, root))
    return keys


@contextlib.contextmanager
def replaced_load_data(fn):
    """Makes the package's TZif reader return fn(file_obj) meanwhile."""
    saved = tzcore._common.load_data
    tzcore._common.load_data = fn
    try:
        yield
    finally:
        tzcore._common.load_data = saved


def zone_from_data(data, key=None):
    """A zone made from exactly this data tuple."""
    with replaced_load_data(lambda f: data):
        return TzCore.from_file(io.BytesIO(), key=key)


def rule_zone(tz_str):
    """A zone answered by the TZ string alone."""
    if isinstance(tz_str, str):
        tz_str = tz_str.encode()
    return zone_from_data(((), (), (), (), (), tz_str))


_LINE = re.compile(
    r"^(?P<zone>\S+)\s+\w{3} (?P<mon>\w{3}) +(?P<day>\d+) (?P<H>\d\d):(?P<M>\d\d):(?P<S>\d\d) "
    r"(?P<year>-?\d+) UT = \w{3} (?P<lmon>\w{3}) +(?P<lday>\d+) (?P<lH>\d\d):(?P<lM>\d\d):"
    r"(?P<lS>\d\d) (?P<lyear>-?\d+) (?P<abbr>\S*) isdst=(?P<isdst>\d) gmtoff=(?P<off>-?\d+)$")
_MONTHS = {m: i for i, m in enumerate(
    "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split(), 1)}


class Line:
    """One zdump -v line: the UTC instant and what glibc says holds there."""
    __slots__ = ("zone", "utc", "wall", "abbr", "isdst", "off")

    def __init__(self, m):
        self.zone = m["zone"]
        self.utc = datetime.datetime(int(m["year"]), _MONTHS[m["mon"]], int(m["day"]),
                                     int(m["H"]), int(m["M"]), int(m["S"]), tzinfo=UTC)
        self.wall = (int(m["lyear"]), _MONTHS[m["lmon"]], int(m["lday"]), int(m["lH"]),
                     int(m["lM"]), int(m["lS"]))
        self.abbr = m["abbr"]
        self.isdst = m["isdst"] == "1"
        self.off = int(m["off"])


def zdump(names, years, env=None):
    """zdump -v over `names` (keys, paths or TZ strings): {name: [Line, ...]} in time order.
    Lines outside datetime's years are dropped."""
    names = list(names)
    chunks = [names[i::ZDUMP_JOBS] for i in range(ZDUMP_JOBS)]
    with concurrent.futures.ThreadPoolExecutor(ZDUMP_JOBS) as pool:
        outs = pool.map(lambda c: support.cli("zdump", "-v", "-c", years, *c, text=True,
                                              env=env) if c else "", chunks)
        out = "".join(outs)
    result = {name: [] for name in names}
    for text in out.splitlines():
        m = _LINE.match(text)
        if m and 1 <= int(m["year"]) <= 9999 and 1 <= int(m["lyear"]) <= 9999:
            line = Line(m)
            result.setdefault(line.zone, []).append(line)
    return result


def check_lines(zone, lines, skip=()):
    """Compares the zone with zdump's lines; returns a list of mismatch texts.  Checks the wall
    time, offset, abbreviation and DST flag from UTC, the fold inside the repeated span after a
    set-back, and, for transitions over two days from their neighbours, the offset of the wall
    time with that fold."""
    bad = []
    # The transitions zdump shows: each at its instant, with the offsets before and after.
    trans, drops = [], []
    for a, b in zip(lines, lines[1:]):
        if (b.utc - a.utc).total_seconds() == 1 and (a.off, a.abbr, a.isdst) != (
                b.off, b.abbr, b.isdst):
            trans.append(b.utc)
            drops.append(a.off - b.off)
    two_days = datetime.timedelta(days=2)
    for line in lines:
        if line.utc in skip:
            continue
        local = line.utc.astimezone(zone)
        got = ((local.year, local.month, local.day, local.hour, local.minute, local.second),
               local.utcoffset().total_seconds(), local.tzname(), local.dst() != datetime.timedelta(0))
        want = (line.wall, line.off, line.abbr, line.isdst)
        if got != want:
            bad.append(f"{line.zone} {line.utc}: got {got}, zdump {want}")
            continue
        i = bisect.bisect_right(trans, line.utc) - 1
        fold = 0
        if i >= 0 and drops[i] > (line.utc - trans[i]).total_seconds():
            fold = 1
        if local.fold != fold:
            bad.append(f"{line.zone} {line.utc}: fold {local.fold}, expected {fold}")
            continue
        # The transition this line belongs to: at it, or the second before it.
        j = None
        if i >= 0 and trans[i] == line.utc:
            j = i
        elif i + 1 < len(trans) and (trans[i + 1] - line.utc).total_seconds() == 1:
            j = i + 1
        if j is None:
            continue
        near = [trans[k] for k in (j - 1, j + 1) if 0 <= k < len(trans)]
        if all(abs(t - trans[j]) > two_days for t in near):
            wall = datetime.datetime(*line.wall, fold=fold, tzinfo=zone)
            if wall.utcoffset().total_seconds() != line.off:
                bad.append(f"{line.zone} {line.utc}: wall {line.wall} fold {fold} gives "
                           f"{wall.utcoffset()}, zdump {line.off}")
    return bad
