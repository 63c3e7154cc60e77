#!/usr/bin/env bash
# Records the plan files quodra writes for the example and fixture projects,
# or compares freshly written ones with such a record, so a change to the
# planning code can show that every plan file stays byte for byte the same.
#
#   scripts/compare-plan-files.sh record  DIR [QUODRA]
#   scripts/compare-plan-files.sh compare DIR [QUODRA]
#
# QUODRA defaults to build/quodra; its plug-ins are taken from the build's
# plugins/ directory. Each project is planned twice: fresh (no stored
# state) and against a recorded state (the project applied once, then one
# table added to it). `record` keeps the applied working directory as the
# input of the second plan, so both sides plan against the same state and
# database. Each plan is written as JSON and as text.
#
# Two members depend on the clock and are masked before comparing: the
# plan's "timestamp", and the metadata's "state_lineage" when it is a fresh
# plan's "quodra-<seconds>". Exit status 1 when any file differs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

mode=${1:?usage: $0 record|compare DIR [QUODRA]}
dir=${2:?usage: $0 record|compare DIR [QUODRA]}
quodra=$(realpath "${3:-$root/build/quodra}")
export PATH="$(dirname "$quodra")/plugins:$PATH"
export HOME="${TMPDIR:-/tmp}"

projects=(
  "quickstart:$root/examples/quickstart"
  "apply:$root/tests/fixtures/projects/apply"
  "shop:$root/tests/fixtures/plan/shop"
  "full:$root/tests/fixtures/projects/full"
)

# One resource more than the applied project holds.
added='
resource "postgres_table" "plan_files_added" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

plan() {  # plan WORKDIR OUTDIR NAME: writes NAME.json and NAME.txt
  (cd "$1" && "$quodra" plan -c main.qd --format json --out "plan.json" >/dev/null 2>&1 &&
    "$quodra" plan -c main.qd --format text --out "plan.txt" >/dev/null 2>&1)
  mv "$1/plan.json" "$2/$3.json"
  mv "$1/plan.txt" "$2/$3.txt"
}

mask() {  # mask FILE: the file's bytes with the clock's two members masked
  sed -E -e 's/^(  "timestamp": )"[^"]*"/\1"<masked>"/' \
    -e 's/^(    "state_lineage": )"quodra-[0-9]+"/\1"<masked>"/' "$1"
}

case "$mode" in
  record)
    mkdir -p "$dir"
    for entry in "${projects[@]}"; do
      name=${entry%%:*} src=${entry#*:}
      mkdir -p "$dir/$name"
      cp -r "$src" "$work/$name"
      plan "$work/$name" "$dir/$name" fresh
      (cd "$work/$name" && "$quodra" apply -c main.qd --auto-approve >/dev/null 2>&1) || true
      printf '%s' "$added" >>"$work/$name/main.qd"
      cp -r "$work/$name" "$dir/$name/applied"
      plan "$work/$name" "$dir/$name" recorded
    done
    echo "recorded plan files in $dir"
    ;;
  compare)
    status=0
    for entry in "${projects[@]}"; do
      name=${entry%%:*} src=${entry#*:}
      mkdir -p "$work/out/$name"
      cp -r "$src" "$work/$name"
      plan "$work/$name" "$work/out/$name" fresh
      cp -r "$dir/$name/applied" "$work/$name-applied"
      plan "$work/$name-applied" "$work/out/$name" recorded
      for f in fresh.json fresh.txt recorded.json recorded.txt; do
        if ! diff -u <(mask "$dir/$name/$f") <(mask "$work/out/$name/$f") >"$work/diff"; then
          echo "DIFFERS: $name/$f"
          head -40 "$work/diff"
          status=1
        fi
      done
    done
    [ $status -eq 0 ] && echo "plan files identical (timestamp and fresh lineage masked)"
    exit $status
    ;;
  *)
    echo "usage: $0 record|compare DIR [QUODRA]" >&2
    exit 2
    ;;
esac
