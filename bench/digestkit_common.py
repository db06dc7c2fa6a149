"""Helpers for the digest benchmarks: OpenSSL's own speed figures measured in the same run."""
import os
import subprocess


def openssl_speed(*args, seconds=3):
    """Bytes per second that `openssl speed -mr ... ARGS` reports (summed over -multi)."""
    out = subprocess.run(["openssl", "speed", "-mr", "-seconds", str(seconds), *args],
                         capture_output=True, text=True, check=True).stdout
    total = 0.0
    for line in out.splitlines():
        if line.startswith("+F:"):
            total += float(line.rsplit(":", 1)[1])
    if not total:
        raise RuntimeError(f"no figure in openssl speed output: {out!r}")
    return total


def verdict(name, ratio, target):
    mark = "ok" if ratio >= target else "BELOW TARGET"
    print(f"{name}: ratio {ratio:.3f} (target >= {target}) {mark}")


def cores():
    return len(os.sched_getaffinity(0))
