#!/usr/bin/env bash
# `quodra sql validate` and `quodra sql lineage --include-tests -f json` on
# generated projects of 500 and 5,000 SQL files shaped like a real one: half
# staging views (views/) reading 1-3 ${postgres_table.*} resources, 30% marts
# (views/) depending on 1-3 staging views, 20% tests (tests/) depending on one
# mart. The floor is reading the same files (find ... | xargs cat). Goals:
# each command within 3x of the floor at 5,000 files, and its time per file
# at 5,000 within 1.3x of that at 500.
#   bench/sql_commands.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
cmake --build "$build" --target quodra >/dev/null
quodra="$build/quodra"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# generate N DIR: the project of N files under DIR.
generate() {
  local n=$1 out=$2 staging marts tests i j k
  staging=$((n / 2)); marts=$((n * 3 / 10)); tests=$((n - staging - marts))
  mkdir -p "$out/views" "$out/tests"
  RANDOM=42
  for ((i = 0; i < staging; i++)); do
    k=$((1 + RANDOM % 3))
    {
      printf -- '---\nname: stg_%d\ndescription: staging view %d\nmaterialized: view\ntags: [staging]\n---\n' "$i" "$i"
      printf 'select t0.id, t0.created_at, t0.amount\nfrom ${postgres_table.source_%d} t0\n' "$((i % 200))"
      for ((j = 1; j < k; j++)); do
        printf 'join ${postgres_table.source_%d} t%d on t%d.id = t0.id\n' "$(((i + j * 7) % 200))" "$j" "$j"
      done
      printf "where t0.status = 'active'\n  and t0.amount > 0\n"
    } > "$out/views/stg_$i.sql"
  done
  for ((i = 0; i < marts; i++)); do
    k=$((1 + RANDOM % 3))
    {
      printf -- '---\nname: mart_%d\ndescription: mart %d\nmaterialized: table\ntags: [mart]\n---\n' "$i" "$i"
      printf 'select s0.id, sum(s0.amount) as total\nfrom ${sql_view.stg_%d} s0\n' "$((RANDOM % staging))"
      for ((j = 1; j < k; j++)); do
        printf 'join ${sql_view.stg_%d} s%d on s%d.id = s0.id\n' "$((RANDOM % staging))" "$j" "$j"
      done
      printf 'group by s0.id\n'
    } > "$out/views/mart_$i.sql"
  done
  for ((i = 0; i < tests; i++)); do
    printf -- '---\nname: test_%d\ntest_for: [mart_%d]\nseverity: error\n---\nselect * from ${sql_view.mart_%d} where total < 0\n' \
      "$i" "$((i % marts))" "$((i % marts))" > "$out/tests/test_$i.sql"
  done
}

# The median wall time, in seconds, of RUNS runs of the command in DIR.
median() {
  local where=$1; shift
  local times=()
  for ((r = 0; r < runs; r++)); do
    local start end
    start=$(date +%s.%N)
    (cd "$where" && "$@" >/dev/null 2>&1) || true
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

declare -A seconds
for n in 500 5000; do
  generate "$n" "$dir/p$n"
  floor=$(median "$dir/p$n" sh -c 'find views tests -name "*.sql" -print0 | xargs -0 cat > /dev/null')
  validate=$(median "$dir/p$n" "$quodra" sql validate)
  lineage=$(median "$dir/p$n" "$quodra" sql lineage --include-tests -f json -o out.json)
  (cd "$dir/p$n" && "$quodra" sql validate >/dev/null 2>&1) || { echo "sql validate failed at $n files" >&2; exit 1; }
  (cd "$dir/p$n" && "$quodra" sql lineage --include-tests -f json -o out.json >/dev/null 2>&1) ||
    { echo "sql lineage failed at $n files" >&2; exit 1; }
  seconds[$n,validate]=$validate
  seconds[$n,lineage]=$lineage
  printf '%5d files: floor %.3fs  validate %.3fs (%.2fx)  lineage %.3fs (%.2fx)\n' "$n" "$floor" \
    "$validate" "$(echo "$validate / $floor" | bc -l)" "$lineage" "$(echo "$lineage / $floor" | bc -l)"
done
for cmd in validate lineage; do
  printf '%s: per-file time at 5000 / at 500: %.2fx\n' "$cmd" \
    "$(echo "(${seconds[5000,$cmd]} / 5000) / (${seconds[500,$cmd]} / 500)" | bc -l)"
done
