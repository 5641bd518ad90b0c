#!/usr/bin/env bash
# Sums up a parallel fuzz run (scripts/fuzz.sh ... -jobs=N -workers=N):
# every worker logs to fuzz-K.log in the build directory; this prints the
# executions of all workers together, the highest coverage one reached, the
# corpus size and the findings left in the directory.
#
#   bash scripts/fuzz-summary.sh [build-dir]      # default: build-fuzz/
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-${VTX_FUZZ_BUILD:-build-fuzz}}"
shopt -s nullglob
logs=("$build"/fuzz-*.log)
if [ ${#logs[@]} -eq 0 ]; then
  echo "fuzz-summary: no worker logs (fuzz-*.log) in $build" >&2
  exit 2
fi
execs=0 cov=0 ft=0 done_workers=0
for f in "${logs[@]}"; do
  # The final count when the worker ended, else the last one it printed.
  n=$(grep -a '^stat::number_of_executed_units:' "$f" | awk '{print $2}' | tail -1 || true)
  if [ -n "$n" ]; then
    done_workers=$((done_workers + 1))
  else
    n=$(grep -aoE '^#[0-9]+' "$f" | tail -1 | tr -d '#' || true)
  fi
  execs=$((execs + ${n:-0}))
  c=$(grep -aoE 'cov: [0-9]+' "$f" | tail -1 | awk '{print $2}' || true)
  t=$(grep -aoE 'ft: [0-9]+' "$f" | tail -1 | awk '{print $2}' || true)
  [ "${c:-0}" -gt "$cov" ] && cov=$c
  [ "${t:-0}" -gt "$ft" ] && ft=$t
done
findings=("$build"/crash-* "$build"/timeout-* "$build"/oom-* "$build"/leak-* "$build"/slow-unit-*)
reports=$(grep -alE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "${logs[@]}" | wc -l || true)
corpus=0
[ -d "$build/corpus" ] && corpus=$(find "$build/corpus" -type f | wc -l)
echo "workers: ${#logs[@]} (${done_workers} finished)"
echo "executions: $execs"
echo "coverage: $cov points, $ft features (the highest of one worker)"
echo "corpus: $corpus inputs"
echo "findings: ${#findings[@]} inputs left, $reports worker logs with a report"
