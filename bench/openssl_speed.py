"""OpenSSL's own speed figures as a baseline side, taken round by round (the digest and TLS
benchmarks)."""
import subprocess


def openssl_speed(*args, seconds=1):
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


def speed_side(*args):
    """A self-timed side: seconds per byte as `openssl speed` measures it."""
    return lambda: 1 / openssl_speed(*args)
