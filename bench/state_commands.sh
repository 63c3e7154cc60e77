#!/usr/bin/env bash
# `quodra state list` (text and --format json) and `quodra state show` on a
# local state of 100,000 resources, each the whole process with its output
# to /dev/null, next to the yardstick of Python's json.load of the same file
# (Python's start-up measured apart and subtracted). Also reports `state rm
# --force` on the same state (load, change, backup, atomic save), without a
# goal. The goal: each read command at least twice as fast as the yardstick.
#   bench/state_commands.sh [BUILD_DIR] [RUNS] [RESOURCES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
resources=${3:-100000}
command -v python3 >/dev/null || { echo "state_commands.sh: python3 is needed for the yardstick" >&2; exit 1; }
cmake --build "$build" --target quodra state_bench >/dev/null

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/work/.quodra" "$dir/home"
state="$dir/work/.quodra/terraform.tfstate"
"$build/bench/state_bench" generate "$resources" "$dir/state.json" >/dev/null
cp "$dir/state.json" "$state"
quodra="$build/quodra"
address=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["resources"][-1]; print(r["type"]+"."+r["name"])' "$state")

# The median wall time, in seconds, of RUNS runs of the command.
median() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    (cd "$dir/work" && HOME="$dir/home" "$@" >/dev/null 2>&1)
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# Before each rm run the state is put back, outside the timing.
median_rm() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    cp "$dir/state.json" "$state"
    rm -rf "$dir/work/.quodra/backups"
    local start end
    start=$(date +%s.%N)
    (cd "$dir/work" && HOME="$dir/home" "$quodra" state rm --force "$address" >/dev/null 2>&1)
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  cp "$dir/state.json" "$state"
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# One warm-up run of each (the file in the page cache), which must succeed.
for args in "state list" "state list --format json" "state show"; do
  # shellcheck disable=SC2086
  (cd "$dir/work" && HOME="$dir/home" "$quodra" $args >/dev/null 2>"$dir/err") ||
    { echo "state_commands.sh: quodra $args failed:" >&2; tail -3 "$dir/err" >&2; exit 1; }
done

mb=$(echo "scale=1; $(stat -c %s "$state") / 1048576" | bc)
py_start=$(median python3 -c 'pass')
py_load=$(median python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$state")
yardstick=$(echo "$py_load - $py_start" | bc)
list=$(median "$quodra" state list)
list_json=$(median "$quodra" state list --format json)
show=$(median "$quodra" state show)
rm_force=$(median_rm)

echo "state of $resources resources, $mb MB; median of $runs runs, seconds"
printf '%-28s %8s\n' "python3 json.load (net)" "$yardstick"
printf '%-28s %8s\n' "  python3 start-up (apart)" "$py_start"
met=yes
for row in "state list:$list" "state list --format json:$list_json" "state show:$show"; do
  name=${row%%:*}
  t=${row##*:}
  ratio=$(echo "scale=2; $yardstick / $t" | bc)
  ok=$(echo "$ratio >= 2" | bc)
  [ "$ok" = 1 ] || met=no
  printf '%-28s %8s  %5sx faster than the yardstick\n' "$name" "$t" "$ratio"
done
printf '%-28s %8s  (no goal)\n' "state rm --force" "$rm_force"
echo "goal (each read command >= 2x faster than the yardstick): $met"
