"""The decimal engine's own benchmarks (C++ programs declared in bench/CMakeLists.txt): small
operands, divide/sqrt/exp/ln and million-digit operands against GMP and MPFR.  Each program
alternates the two sides itself; its `figure` lines become the rows here."""
import os
import subprocess

import support

PROGRAMS = ("decimal_engine_small", "decimal_engine_funcs", "decimal_engine_big")

for name in PROGRAMS:
    path = os.path.join(support.BUILD_DIR, "bench", name)
    if not os.path.exists(path):
        print(f"{name}: not built (GMP or MPFR missing)")
        continue
    out = subprocess.run([path], capture_output=True, text=True, env=support.tool_env()).stdout
    for line in out.splitlines():
        if not line.startswith("figure\t"):
            continue
        _, case, target, *ratios = line.split("\t")   # the ratio of each round
        support.report(case, support.spread([float(r) for r in ratios]), float(target))
