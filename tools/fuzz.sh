#!/usr/bin/env bash
# make fuzz: runs every fuzz harness of a build for FUZZ_SECONDS each, side by side (FUZZ_JOBS
# at once, one per core by default), and prints one line per harness:
#   <harness>: <n> execs, <n> cov, <n> findings
# A harness that finds something is started again until its time is up; each finding is kept
# in <build>/fuzz/findings/<harness>/, the corpus grows in <build>/fuzz/corpus/<harness>/.
# FUZZ_ONLY (a list of harness names) runs only those.
set -uo pipefail
build=${1:-build}
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-$(nproc)}
list=$build/fuzz/harnesses.txt
[[ -f $list ]] || { echo "no fuzz harnesses built in $build (clang++ missing?)" >&2; exit 1; }

count_findings() {   # crashes, leaks, time-outs and memory exhaustion; slow units are no finding
  find "$1" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
    wc -l
}

run_one() {   # name binary max_len seeds
  local name=$1 bin=$2 max_len=$3 seeds=$4
  local corpus=$build/fuzz/corpus/$name findings=$build/fuzz/findings/$name
  local log=$build/fuzz/logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  : > "$log"
  local before end=$((SECONDS + seconds)) execs=0 cov=0 left
  before=$(count_findings "$findings")
  while (( (left = end - SECONDS) > 0 )); do
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
      "$bin" -max_total_time="$left" -max_len="$max_len" -rss_limit_mb=4096 -timeout=60 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" \
      $( [[ -d $seeds ]] && echo "$seeds" ) > "$log.run" 2>&1
    local n c
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.run" | tail -1)
    c=$(grep -o 'cov: [0-9]*' "$log.run" | tail -1 | cut -d' ' -f2)
    execs=$((execs + ${n:-0}))
    [[ -n $c ]] && (( c > cov )) && cov=$c
    cat "$log.run" >> "$log"
    # a run ends at its time or at a finding; only after a finding is there time left to use
    grep -q 'Test unit written' "$log.run" || break
  done
  rm -f "$log.run"
  echo "$name: $execs execs, $cov cov, $(( $(count_findings "$findings") - before )) findings"
}

running=0
while read -r name bin max_len seeds; do
  [[ -z $name ]] && continue
  if [[ -n ${FUZZ_ONLY:-} && " $FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  run_one "$name" "$bin" "$max_len" "$seeds" &
  if (( ++running >= jobs )); then
    wait -n
    running=$((running - 1))
  fi
done < "$list"
wait
