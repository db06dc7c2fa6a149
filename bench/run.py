"""Runs the benchmarks and prints one table of their figures.

    run.py [--json PATH] [--readme PATH] [NAME ...]

A NAME is a subsystem (a directory of bench/) or one script in it; none means all of them.
Each script runs in a child interpreter with its own directory first and bench/ last on the
path; every figure it reports through support.report becomes a row.  Benchmarks are not tests: the exit
status is 0 whatever the verdicts, unless a name is unknown.  --readme rewrites the table of
figures between the README's `<!-- bench -->` and `<!-- /bench -->` lines, dated by commit."""
import argparse
import json
import os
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


def run(subsystem, script, results):
    print(f"== {subsystem}/{os.path.basename(script)}", flush=True)
    with tempfile.NamedTemporaryFile("r", prefix="bench-") as f:
        env = dict(os.environ, EXT_BENCH_RESULTS=f.name)
        code = subprocess.run(support.script_argv(script), env=env).returncode
        rows = [json.loads(line) for line in f]
    for row in rows:
        row["subsystem"] = subsystem
        row["script"] = os.path.relpath(script, BENCH)
        row["commit"] = head_commit()
    if code:
        print(f"{os.path.relpath(script, BENCH)} exited {code}", flush=True)
    results.extend(rows)
    return code


def table(rows, failed):
    width = max([len(r["case"]) for r in rows] + [4])
    lines = [f"{'subsystem':<14} {'case':<{width}} {'ratio':>8}  {'target':<9} {'verdict':<7} range"]
    for r in rows:
        lines.append(f"{r['subsystem']:<14} {r['case']:<{width}} {r['ratio']:8.3f}  "
                     f"{support.bound(r['target'], r['better']):<9} {r['verdict']:<7} "
                     f"{r['low']:.3f}..{r['high']:.3f}")
    targeted = [r for r in rows if r["target"] is not None]
    met = sum(r["verdict"] == "ok" for r in targeted)
    lines.append(f"{met} of {len(targeted)} figures meet their targets")
    if failed:
        lines.append("scripts that failed: " + " ".join(failed))
    return "\n".join(lines)


def snapshot(rows, path, note=""):
    """The README's table of figures: replaced between its markers, dated by commit."""
    commits = sorted({r.get("commit", "unknown") for r in rows})
    commit = ", ".join(commits)
    lines = [f"Figures of `make bench` at commit {commit} (median ratio over alternating rounds "
             "and its range; `noisy`: the target lies inside the range)" + (f", {note}" if note else "")
             + ":", "",
             "| subsystem | case | ratio | target | verdict | range |", "|---|---|---|---|---|---|"]
    for r in rows:
        case = r["case"].replace("|", "\\|")
        lines.append(f"| {r['subsystem']} | {case} | {r['ratio']:.3f} | "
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
    rows, failed = [], []
    if args.from_json:
        with open(args.from_json) as f:
            rows = json.load(f)
    else:
        for subsystem, script in scripts(args.names):
            if run(subsystem, script, rows):
                failed.append(os.path.relpath(script, BENCH))
    print()
    print(table(rows, failed))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    if args.readme:
        snapshot(rows, args.readme, args.note)


if __name__ == "__main__":
    main()
