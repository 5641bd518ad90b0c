#!/usr/bin/env bash
# Builds the disc fuzz target with clang (libFuzzer, ASan, UBSan) into
# build-fuzz/ and runs it for the given number of seconds (default 60) from
# the seed corpus, keeping what it finds in build-fuzz/corpus/. Extra
# arguments go to libFuzzer (-jobs=N -workers=N for a longer run on several
# cores). A crash, a sanitizer report or a timeout ends the run with an
# error and leaves the input in build-fuzz/ (crash-*, timeout-*, ...).
# VTX_FUZZ_BUILD names another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"
build="${VTX_FUZZ_BUILD:-build-fuzz}"
seconds="${1:-60}"
shift || true
cmake -S . -B "$build" -G Ninja -DVTX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build"
rm -rf "$build/seeds"
mkdir -p "$build/seeds" "$build/corpus"
"$build/vtx-make-seeds" "$build/seeds"
cd "$build"
# The regression inputs start the corpus too; leaks are not looked for (the
# rig keeps its native copies' records for the life of the process).
./vtx-disc-fuzz -max_len=98304 -timeout=30 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1 \
  -max_total_time="$seconds" "$@" corpus seeds "$src/fuzz/regressions"
