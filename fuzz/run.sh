#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time, seeded with the HCL fixture corpus. Usage:
#   fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
# Exits non-zero when a target crashes, hangs or reports a sanitizer error.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" > /dev/null
for target in hcl_parse_fuzz hcl_format_fuzz hcl_eval_fuzz; do
  work=$(mktemp -d)
  cp "$root"/tests/fixtures/hcl/corpus/* "$root"/tests/fixtures/hcl/layout/* "$work/"
  echo "fuzzing $target for ${seconds}s"
  status=0
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/fuzz/hcl.dict" -artifact_prefix="$build/$target-" -print_final_stats=1 "$work" \
    > "$build/$target.log" 2>&1 || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$build/$target.log"
    echo "$target failed (exit $status); the input is saved under $build/$target-*" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$target.log"
done
