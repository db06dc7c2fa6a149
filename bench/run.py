"""Runs the benchmarks and prints one table of their figures.

    run.py [--json PATH] [--readme PATH] [NAME ...]

A NAME is a subsystem (a directory of bench/) or one script in it; none means all of them.
Each script runs in a child interpreter with its own directory first and bench/ last on the
path; every figure it reports through support.report becomes a row.  A script that exits with
an error or is killed counts as one failed row, named with the reason, and makes the exit status
1; otherwise benchmarks are not tests and the status is 0 whatever the verdicts.  --readme
rewrites the table of figures between the README's `<!-- bench -->` and `<!-- /bench -->` lines,
dated by commit."""
import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile

sys.path.append(os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))


def scripts(names):
    subsystems = sorted(d for d in os.listdir(BENCH)
                        if os.path.isdir(os.path.join(BENCH, d)) and not d.startswith(("_", ".")))
    out = []
    for name in names or subsystems:
        path = os.path.join(BENCH, name)
        if os.path.isfile(path) or os.path.isfile(path + ".py"):
            path = path if path.endswith(".py") else path + ".py"
            out.append((os.path.basename(os.path.dirname(path)), path))
        elif name in subsystems:
            for f in sorted(os.listdir(path)):
                if f.endswith(".py") and f != "common.py":
                    out.append((name, os.path.join(path, f)))
        else:
            sys.exit(f"run.py: no benchmark named {name!r} (subsystems: {' '.join(subsystems)})")
    return out


def head_commit():
    return subprocess.run(["git", "-C", BENCH, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip() or "unknown"


def failure(code, stderr_tail):
    """Why a script failed: its exit status or signal, and the last line it wrote to stderr."""
    if code < 0:
        try:
            why = f"killed by {signal.Signals(-code).name}"
        except ValueError:
            why = f"killed by signal {-code}"
    else:
        why = f"exited with status {code}"
    last = next((line.strip() for line in reversed(stderr_tail) if line.strip()), "")
    return f"{why}: {last}" if last else why


def run(subsystem, script, results):
    """Runs one script, adding its rows to `results`; a failed script adds one failed row."""
    print(f"== {subsystem}/{os.path.basename(script)}", flush=True)
    name = os.path.relpath(script, BENCH)
    tail = collections.deque(maxlen=20)
    with tempfile.NamedTemporaryFile("r", prefix="bench-") as f:
        env = dict(os.environ, EXT_BENCH_RESULTS=f.name)
        with subprocess.Popen(support.script_argv(script), env=env, stderr=subprocess.PIPE,
                              text=True, errors="replace") as proc:
            for line in proc.stderr:   # passed on as it comes, the end kept for the reason
                sys.stderr.write(line)
                sys.stderr.flush()
                tail.append(line)
        code = proc.returncode
        rows = [json.loads(line) for line in f]
    if code:
        why = failure(code, tail)
        print(f"{name} failed: {why}", flush=True)
        rows.append({"case": f"{os.path.basename(script)} failed", "verdict": "failed",
                     "why": why, "ratio": None, "target": None, "better": "lower"})
    commit = head_commit()
    for row in rows:
        row["subsystem"] = subsystem
        row["script"] = name
        row["commit"] = commit
    results.extend(rows)


def interval(r):
    """A row's 95 % interval as printed (rows of older runs carry only the range)."""
    return f"{r.get('ci_low', r.get('low')):.3f}..{r.get('ci_high', r.get('high')):.3f}"


def table(rows, failed):
    width = max([len(r["case"]) for r in rows] + [4])
    lines = [f"{'subsystem':<14} {'case':<{width}} {'ratio':>8}  {'target':<9} {'verdict':<7} "
             f"{'95% interval':<14} range"]
    for r in rows:
        if r["verdict"] == "failed":
            lines.append(f"{r['subsystem']:<14} {r['case']:<{width}} {'-':>8}  {'-':<9} "
                         f"failed  {r['why']}")
            continue
        lines.append(f"{r['subsystem']:<14} {r['case']:<{width}} {r['ratio']:8.3f}  "
                     f"{support.bound(r['target'], r['better']):<9} {r['verdict']:<7} "
                     f"{interval(r):<14} {r['low']:.3f}..{r['high']:.3f}")
    counted = [r for r in rows if r["target"] is not None or r["verdict"] == "failed"]
    met = sum(r["verdict"] == "ok" for r in counted)
    noisy = sum(r["verdict"] == "noisy" for r in counted)
    lines.append(f"{met} of {len(counted)} figures meet their targets ({noisy} noisy)")
    if failed:
        lines.append(f"{len(failed)} scripts failed, each counted as a failed figure: "
                     + " ".join(failed))
    return "\n".join(lines)


def snapshot(rows, path, note=""):
    """The README's table of figures: replaced between its markers, dated by commit."""
    commits = sorted({r.get("commit", "unknown") for r in rows})
    commit = ", ".join(commits)
    lines = [f"Figures of `make bench` at commit {commit} (median ratio over alternating rounds, "
             "its 95 % confidence interval and the range of the rounds; `noisy`: the target lies "
             "inside the interval)" + (f", {note}" if note else "") + ":", "",
             "| subsystem | case | ratio | 95 % interval | target | verdict | range |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        case = r["case"].replace("|", "\\|")
        if r["verdict"] == "failed":
            lines.append(f"| {r['subsystem']} | {case} | - | - | - | failed | "
                         f"{r['why'].replace('|', '/')} |")
            continue
        lines.append(f"| {r['subsystem']} | {case} | {r['ratio']:.3f} | {interval(r)} | "
                     f"{support.bound(r['target'], r['better'])} | {r['verdict']} | "
                     f"{r['low']:.3f}..{r['high']:.3f} |")
    with open(path) as f:
        text = f.read()
    head, rest = text.split("<!-- bench -->\n", 1)
    _, tail = rest.split("<!-- /bench -->", 1)
    with open(path, "w") as f:
        f.write(head + "<!-- bench -->\n" + "\n".join(lines) + "\n<!-- /bench -->" + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="also write the rows as JSON to this file")
    parser.add_argument("--from-json", help="take the rows from an earlier --json file")
    parser.add_argument("--readme", help="rewrite the table of figures in this README")
    parser.add_argument("--note", default="", help="how the figures were taken, for --readme")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    rows = []
    if args.from_json:
        with open(args.from_json) as f:
            rows = json.load(f)
    else:
        for subsystem, script in scripts(args.names):
            run(subsystem, script, rows)
    failed = [r["script"] for r in rows if r["verdict"] == "failed"]
    print()
    print(table(rows, failed))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    if args.readme:
        snapshot(rows, args.readme, args.note)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
