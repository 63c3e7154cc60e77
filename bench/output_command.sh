#!/usr/bin/env bash
# `quodra output` and `quodra validate config` on the generated project of
# plan_bench (5,000 tables by default) whose state records every table, with
# one output reading one table. In-process figures (output_bench --measure,
# one fresh process each): the state loaded alone through the local backend,
# `output`'s whole library path (which reads the state while the project
# loads) and its phases one after the other (state load, context building,
# evaluation), the HCL parse of main.qd alone and the
# configuration checks of `validate config`; then the real binary's wall
# time and peak memory for both commands. Each figure is the median of RUNS
# runs. Goals: `output` within 2x of the state load alone; `validate config`
# within 3x of the parse alone.
#   bench/output_command.sh [BUILD_DIR] [RUNS] [TABLES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
tables=${3:-5000}
cmake --build "$build" --target quodra plan_bench output_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/plan_bench" --write "$work/project" "$tables" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
"$build/bench/output_bench" --complete "$work/project" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/phases"
for ((i = 0; i < runs; i++)); do
  for what in state whole output parse validate; do
    "$build/bench/output_bench" --measure "$what" "$work/project" 2>"$work/err" >>"$work/phases" ||
      { cat "$work/err" >&2; exit 1; }
  done
  for cmd in output validate; do
    args=(output)
    [[ $cmd == validate ]] && args=(validate config -c main.qd)
    (cd "$work/project" && /usr/bin/time -f "%e %M" -o "$work/time" "$build/quodra" "${args[@]}" \
      >"$work/out.$cmd" 2>"$work/err") || { cat "$work/err" "$work/out.$cmd" >&2; exit 1; }
    sed "s/^/cmd_$cmd /" "$work/time" >>"$work/phases"
  done
done
grep -q '^one = ' "$work/out.output" || { echo "output_command.sh: the output was not printed" >&2; exit 1; }
grep -q 'Configuration is valid' "$work/out.validate" || { echo "output_command.sh: validate failed" >&2; exit 1; }

field() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$work/phases" | median; }
printf '%d tables, every one recorded in the state; median of %d runs\n' "$tables" "$runs"
printf '%-44s %8s %9s\n' "" "wall_s" "peak_MiB"
row() { printf '%-44s %8.3f %9.0f\n' "$1" "$2" "$(awk -v b="$3" 'BEGIN { print b / 1048576 }')"; }
row "state load alone (local backend)" "$(field state 2)" "$(field state 3)"
row "output, library path" "$(field whole 2)" "$(field whole 3)"
row "  state load" "$(field state_load 2)" "$(field state_load 3)"
row "  context: project (variables, locals)" "$(field context_project 2)" "$(field context_project 3)"
row "  context: created resources read" "$(field context_resources 2)" "$(field context_resources 3)"
row "  evaluation" "$(field evaluation 2)" "$(field evaluation 3)"
row "quodra output (process)" "$(field cmd_output 2)" "$(awk -v k="$(field cmd_output 3)" 'BEGIN { print k * 1024 }')"
row "HCL parse of main.qd alone" "$(field parse 2)" "$(field parse 3)"
row "validate config, library path" "$(field validate 2)" "$(field validate 3)"
row "quodra validate config (process)" "$(field cmd_validate 2)" "$(awk -v k="$(field cmd_validate 3)" 'BEGIN { print k * 1024 }')"
out_ratio=$(awk -v a="$(field whole 2)" -v b="$(field state 2)" 'BEGIN { printf "%.2f", a / b }')
val_ratio=$(awk -v a="$(field validate 2)" -v b="$(field parse 2)" 'BEGIN { printf "%.2f", a / b }')
status=0
awk -v r="$out_ratio" 'BEGIN { exit r <= 2 ? 0 : 1 }' || status=2
awk -v r="$val_ratio" 'BEGIN { exit r <= 3 ? 0 : 1 }' || status=2
echo "output / state load: ${out_ratio}x (goal 2x); validate config / parse: ${val_ratio}x (goal 3x)"
exit "$status"
