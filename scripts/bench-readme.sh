#!/usr/bin/env bash
# Builds and runs the benchmark, then puts its table into README.md between
# the <!-- bench --> and <!-- /bench --> markers (a Measurements section is
# added at the end when the markers are missing).
#
#   bash scripts/bench-readme.sh [build-dir]      # default: build/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
readme=$root/README.md

if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target vtx-bench >/dev/null
fi
if [ ! -x "$build/vtx-bench" ]; then
  echo "bench-readme: no $build/vtx-bench; configure and build first" >&2
  exit 2
fi

table=$(mktemp)
section=$(mktemp)
trap 'rm -f "$table" "$section" "$readme.new"' EXIT
"$build/vtx-bench" >"$table"

{
  echo '<!-- bench -->'
  echo 'Printed by `build/vtx-bench` (refresh this section with `bash scripts/bench-readme.sh`):'
  echo
  sed 's/^/    /; s/^    $//' "$table"
  echo '<!-- /bench -->'
} >"$section"

if grep -q '^<!-- bench -->$' "$readme" && grep -q '^<!-- /bench -->$' "$readme"; then
  awk -v section="$section" '
    $0 == "<!-- bench -->" { while ((getline line < section) > 0) print line; skip = 1; next }
    $0 == "<!-- /bench -->" { skip = 0; next }
    !skip { print }
  ' "$readme" >"$readme.new"
else
  { cat "$readme"; echo; echo '## Measurements'; echo; cat "$section"; } >"$readme.new"
fi
mv "$readme.new" "$readme"
echo "bench-readme: README.md measurements refreshed from $build/vtx-bench"
