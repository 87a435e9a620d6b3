#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on a scratch
# copy of its seed corpus; any crash, leak or sanitizer report fails the run.
# Memory is limited too, far below what a target may ever need: a buffer that
# grows with what an input sends (the HTTP server's seeds flood it with tens
# of mebibytes) fails the run as an out-of-memory crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QEL_FUZZ_SECONDS:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -artifact_prefix="$scratch/" -print_final_stats=0 \
        -rss_limit_mb=1024 -malloc_limit_mb=16 \
        "$corpus" >"$scratch/$name.log" 2>&1; then
    echo "FAILED: $name"
    tail -n 40 "$scratch/$name.log"
    mkdir -p build/fuzz-artifacts && cp "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-* build/fuzz-artifacts/ 2>/dev/null || true
    status=1
  fi
done
exit $status
