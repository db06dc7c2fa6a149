"""Shared by the Tcl benchmarks: their C baselines print the seconds of one run."""
import subprocess

import support


def c_seconds(exe, kind, n):
    """Seconds the baseline `exe` reports for `n` rounds of `kind`."""
    out = subprocess.run([exe, kind, str(n)], check=True, capture_output=True, text=True,
                         env=support.tool_env()).stdout
    return float(out.split()[0])
