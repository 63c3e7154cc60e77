#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time, seeded with the HCL and SQL fixture corpora. Usage:
#   fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
# Exits non-zero when a target crashes, hangs or reports a sanitizer error.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" > /dev/null
for target in hcl_parse_fuzz hcl_format_fuzz hcl_eval_fuzz sql_front_matter_fuzz sql_format_fuzz; do
  work=$(mktemp -d)
  case $target in
    sql_*)
      cp "$root"/tests/fixtures/sql_corpus/* "$work/"
      dict="-dict=$root/fuzz/sql.dict" ;;
    *)
      cp "$root"/tests/fixtures/hcl/corpus/* "$root"/tests/fixtures/hcl/layout/* "$work/"
      dict="-dict=$root/fuzz/hcl.dict" ;;
  esac
  echo "fuzzing $target for ${seconds}s"
  status=0
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    "$dict" -artifact_prefix="$build/$target-" -print_final_stats=1 "$work" \
    > "$build/$target.log" 2>&1 || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$build/$target.log"
    echo "$target failed (exit $status); the input is saved under $build/$target-*" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$target.log"
done
