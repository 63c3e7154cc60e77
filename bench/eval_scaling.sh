#!/usr/bin/env bash
# Whole-command figures for the size limits of project evaluation:
#  - `quodra plan` on projects of 2,000, 4,000, 8,000 and 16,000 outputs, and
#    of as many locals (each output and local a template reading a variable,
#    so every one is evaluated): wall time and time per output or local.
#    The goal: the time per item at 16,000 within 1.5x of that at 2,000.
#  - a 50 MB file of random bytes next to a valid 50 MB project (outputs):
#    the garbage must fail within 2x the time the valid file takes to plan.
# Each figure is the median of RUNS runs; peak memory is the process's
# maximum resident set.
#   bench/eval_scaling.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
cmake --build "$build" --target quodra quodra-provider-sqlite >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/path"
cp "$build/plugins/quodra-provider-sqlite" "$work/path/"

header() { printf 'provider "sqlite" "main" {\n  database = "app.db"\n}\nvariable "x" {\n  default = "a"\n}\n'; }
outputs() {  # N outputs
  header
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "output \"o%d\" {\n  value = \"${var.x}-%d\"\n}\n", i, i }'
}
locals() {  # N locals, each reading a variable and the one before, and one output
  header
  awk -v n="$1" 'BEGIN { print "locals = {\n  l0 = length(var.x)"; for (i = 1; i < n; i++) printf "  l%d = local.l%d + length(var.x)\n", i, i - 1; print "}\noutput \"last\" {\n  value = local.l" n - 1 "\n}" }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs `quodra plan -c FILE --var x=b` RUNS times; prints "median_seconds peak_kb exit".
measure() {
  local file=$1 times="" peak=0 rc=0
  for ((i = 0; i < runs; i++)); do
    set +e
    /usr/bin/time -f "%e %M" -o "$work/time" env PATH="$work/path:/usr/bin:/bin" HOME="$work" \
      "$build/quodra" plan -c "$file" --var x=b >"$work/out" 2>&1
    rc=$?
    set -e
    read -r t m < <(tail -1 "$work/time")
    times+="$t"$'\n'
    ((m > peak)) && peak=$m
  done
  printf '%s %s %s\n' "$(printf '%s' "$times" | median)" "$peak" "$rc"
}

cd "$work"
for kind in outputs locals; do
  echo "$kind:"
  for n in 2000 4000 8000 16000; do
    "$kind" "$n" >"$kind-$n.qd"
    read -r t peak rc < <(measure "$kind-$n.qd")
    awk -v n="$n" -v t="$t" -v p="$peak" -v rc="$rc" \
      'BEGIN { printf "  %6d: %7.2f s  %7.1f us per item  peak %6.1f MB  exit %d\n", n, t, t * 1e6 / n, p / 1024, rc }'
  done
done

# A valid project of about 50 MB: 200,000 outputs of about 260 bytes.
{
  header
  awk 'BEGIN { d = sprintf("%0200d", 0); for (i = 0; i < 200000; i++) printf "output \"o%d\" {\n  description = \"%s\"\n  value = \"${var.x}-%d\"\n}\n", i, d, i }'
} >valid.qd
head -c "$(stat -c %s valid.qd)" /dev/urandom >garbage.qd
echo "50 MB files:"
for f in valid garbage; do
  read -r t peak rc < <(measure "$f.qd")
  printf '  %-8s %6.2f s  peak %6.1f MB  exit %d  (%s bytes)\n' "$f" "$t" "$(awk -v p="$peak" 'BEGIN { print p / 1024 }')" "$rc" "$(stat -c %s "$f.qd")"
done
