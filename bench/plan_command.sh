#!/usr/bin/env bash
# The `quodra plan` command on the generated project (plan_bench --write,
# 5,000 tables by default) next to the library doing the same planning in
# one process (plan_bench --library: PlanWithState and the plan's JSON), so
# the command's own cost shows: launching the plug-in, loading the
# configuration, the governance half, the text rendering and the output
# preview. The library's time is its planning alone, measured inside its
# process; the command's is the whole process's wall time. Each figure is the
# median of RUNS runs; peak memory is each process's maximum resident set.
# The goal: the command stays within 20% of the library's time.
#   bench/plan_command.sh [BUILD_DIR] [RUNS] [TABLES]
# The project (about 6 MB for 5,000 tables) and the command's output go to
# a temporary directory that is removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
tables=${3:-5000}
cmake --build "$build" --target quodra quodra-provider-sqlite plan_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/path"
cp "$build/plugins/quodra-provider-sqlite" "$work/path/"
"$build/bench/plan_bench" --write "$work/project" "$tables" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/lib" && : >"$work/text" && : >"$work/json"
for ((i = 0; i < runs; i++)); do
  # seconds, peak bytes, changes
  (cd "$work/project" && "$build/bench/plan_bench" --library . 2>"$work/err") >>"$work/lib" ||
    { cat "$work/err" >&2; exit 1; }
  # wall seconds, peak KiB of quodra itself (the plug-in is a child it waits for)
  for format in text json; do
    (cd "$work/project" && PATH="$work/path:$PATH" /usr/bin/time -f "%e %M" -o "$work/time" \
      "$build/quodra" plan -c main.qd --format "$format" >"$work/out.$format" 2>"$work/err") ||
      { cat "$work/err" >&2; echo "plan_command.sh: quodra plan failed" >&2; exit 1; }
    cat "$work/time" >>"$work/$format"
  done
done

lib_s=$(cut -d' ' -f1 "$work/lib" | median)
lib_mib=$(cut -d' ' -f2 "$work/lib" | median | awk '{ printf "%.0f", $1 / 1048576 }')
changes=$(head -n1 "$work/lib" | cut -d' ' -f3)
grep -q "^Plan: " "$work/out.text" || { echo "plan_command.sh: no text plan printed" >&2; exit 1; }
grep -q '^  "plan": {' "$work/out.json" || { echo "plan_command.sh: no JSON plan printed" >&2; exit 1; }

printf '%d tables, %s changes, median of %d runs\n' "$tables" "$changes" "$runs"
printf '%-34s %8s %9s %8s\n' "" "wall_s" "peak_MiB" "vs_lib"
printf '%-34s %8.3f %9s\n' "library (PlanWithState + JSON)" "$lib_s" "$lib_mib"
status=0
for format in text json; do
  s=$(cut -d' ' -f1 "$work/$format" | median)
  mib=$(cut -d' ' -f2 "$work/$format" | median | awk '{ printf "%.0f", $1 / 1024 }')
  extra=$(awk -v c="$s" -v l="$lib_s" 'BEGIN { printf "%+.1f", (c / l - 1) * 100 }')
  printf '%-34s %8.3f %9s %7s%%\n' "quodra plan --format $format" "$s" "$mib" "$extra"
  awk -v e="$extra" 'BEGIN { exit e < 20 ? 0 : 1 }' || status=2
done
if ((status == 0)); then echo "goal (command within 20% of the library): met"; else echo "goal (command within 20% of the library): NOT met"; fi
exit $status
