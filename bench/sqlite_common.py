"""Shared by the sqlite benchmarks: compiles a C baseline with gcc -O2 and times it."""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build(name, source=None):
    """Compiles bench/<name>.c (or `source`) against libsqlite3; returns the program path."""
    out_dir = tempfile.mkdtemp(prefix="sqlite-bench-")
    src = os.path.join(HERE, name + ".c")
    if source is not None:
        src = os.path.join(out_dir, name + ".c")
        with open(src, "w") as f:
            f.write(source)
    exe = os.path.join(out_dir, name)
    subprocess.run(["gcc", "-O2", "-o", exe, src, "-lsqlite3"], check=True)
    return exe


def run(exe, *args):
    """Runs the baseline; it prints one 'name seconds' line per measurement."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    out = subprocess.run([exe, *map(str, args)], check=True, capture_output=True, text=True,
                         env=env).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def report(name, ours, baseline, target):
    ratio = ours / baseline
    print(f"{name}: ours {ours * 1e3:.1f} ms, C {baseline * 1e3:.1f} ms, ratio {ratio:.2f} "
          f"(target <= {target})")
