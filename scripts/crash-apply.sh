#!/usr/bin/env bash
# Kills `quodra apply` with SIGKILL at random moments of a 400-object run
# (200 tables with one index each), KILLS times per engine, on SQLite and on
# the PostgreSQL of scripts/test-services.sh (started here unless
# QUODRA_TEST_PG_HOST is set). After each kill the next
# `apply --auto-approve` must succeed and the stored state must name exactly
# the tables and indexes the database holds. Runs alternate between creating
# every object and dropping them all.
#
#   scripts/crash-apply.sh [BUILD_DIR] [KILLS] [ENGINES]
# KILLS defaults to 30, ENGINES to "sqlite postgres". Prints one line per
# kill and a summary per engine; exits 1 when any kill was not recovered.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
kills=${2:-30}
engines=${3:-sqlite postgres}
tables=200
cmake --build "$build" --target quodra quodra-provider-sqlite quodra-provider-postgres >/dev/null

work=$(mktemp -d)
mkdir -p "$work/path"
cp "$build/quodra" "$build/plugins/quodra-provider-sqlite" "$build/plugins/quodra-provider-postgres" \
  "$work/path/"
export PATH="$work/path:$PATH"
pg_db=""
cleanup() {
  if [ -n "$pg_db" ]; then
    psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "DROP DATABASE IF EXISTS $pg_db WITH (FORCE)" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  if declare -F quodra_stop_test_services >/dev/null; then quodra_stop_test_services; fi
}
trap cleanup EXIT

# The resources of a project holding every table and index (all) or none.
resources() {
  [ "$1" = all ] || return 0
  for ((t = 0; t < tables; t++)); do
    printf 'resource "postgres_table" "t%03d" {\n  column "id" {\n    type        = "INTEGER"\n' "$t"
    printf '    primary_key = true\n  }\n  column "note" {\n    type = "TEXT"\n  }\n}\n\n'
    printf 'resource "postgres_index" "t%03d_note" {\n  table   = "t%03d"\n  columns = ["note"]\n}\n\n' \
      "$t" "$t"
  done
}

# "table t000", "index t000_note", ... as the stored state records them,
# read as the tool reads it (the document with its journal).
recorded() {
  quodra state show 2>/dev/null | sed '/^{"time"/d' |
    jq -r '.resources[]? | (.type | sub("^postgres_"; "")) + " " + .name' 2>/dev/null |
    LC_ALL=C sort
}

database_objects() {
  case $1 in
  sqlite)
    sqlite3 app.db "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'" |
      LC_ALL=C sort
    ;;
  postgres)
    psql -X -At -d "$pg_db" -c "SELECT CASE c.relkind WHEN 'i' THEN 'index ' ELSE 'table ' END ||
      c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public' AND c.relkind IN ('r', 'i') AND c.relname NOT LIKE '%\_pkey'" |
      LC_ALL=C sort
    ;;
  esac
}

plugins_running() { pgrep -f "$work/path/quodra-provider" >/dev/null; }

failures=0
for engine in $engines; do
  dir="$work/$engine"
  mkdir -p "$dir"
  cd "$dir"
  case $engine in
  sqlite)
    provider=$'provider "sqlite" "main" {\n  database = "app.db"\n}\n\n'
    ;;
  postgres)
    # shellcheck source=test-services.sh
    source "$root/scripts/test-services.sh"
    [ -n "${QUODRA_TEST_PG_HOST:-}" ] || { echo "crash-apply.sh: no PostgreSQL server" >&2; exit 1; }
    export PGHOST="$QUODRA_TEST_PG_HOST" PGPORT="$QUODRA_TEST_PG_PORT" PGUSER="$QUODRA_TEST_PG_USER"
    export PGPASSWORD="$QUODRA_TEST_PG_PASSWORD"
    pg_db="crash_$$"
    psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "CREATE DATABASE $pg_db"
    provider=$(printf 'provider "postgres" "main" {\n  database = "%s"\n  sslmode  = "disable"\n}\n\n' \
      "$pg_db")
    ;;
  *) echo "crash-apply.sh: unknown engine $engine" >&2; exit 1 ;;
  esac
  recovered=0
  recovery_lines=0
  for ((k = 1; k <= kills; k++)); do
    if ((k % 2 == 1)); then want=all; else want=none; fi
    { printf '%s\n' "$provider"; resources "$want"; } >main.qd
    step=$((RANDOM % (2 * tables - 3) + 2))
    quodra apply -c main.qd --auto-approve >killed.log 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && ! grep -q "\"step\":$step," killed.log; do sleep 0.005; done
    sleep "0.00$((RANDOM % 4))"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for ((i = 0; i < 600; i++)); do plugins_running || break; sleep 0.1; done
    if quodra apply -c main.qd --auto-approve >again.log 2>&1 && [ "$(recorded)" = "$(database_objects "$engine")" ]; then
      outcome=ok
      recovered=$((recovered + 1))
    else
      outcome=FAILED
      failures=$((failures + 1))
      cp again.log "$root/crash-apply-$engine-$k.log"
    fi
    lines=$(grep -c 'Recovered interrupted change' again.log || true)
    recovery_lines=$((recovery_lines + lines))
    printf '%s kill %2d (%s, at step %3d): %s, %d recovery lines, %d objects recorded\n' \
      "$engine" "$k" "$want" "$step" "$outcome" "$lines" "$(recorded | grep -c . || true)"
  done
  echo "$engine: $recovered of $kills kills recovered ($recovery_lines recovery lines in all)"
  cd "$work"
done
[ "$failures" -eq 0 ]
