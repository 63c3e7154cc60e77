#!/usr/bin/env bash
# `sql run --dependency-order --parallel --max-workers W` on 200 independent
# files, each a CREATE TABLE ... AS SELECT doing about 50 ms of server work,
# against `psql -f` of the same statements one file after another (the
# floor). Uses the test command's PostgreSQL (scripts/test-services.sh);
# every round runs in a fresh database.
#
#   bench/sql_run_bench.sh [BUILD_DIR] [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${2:-200}
quodra=$(realpath "$build/quodra")
if [ -z "${QUODRA_TEST_PG_HOST:-}" ]; then
  source ./scripts/test-services.sh
fi
export PGHOST=$QUODRA_TEST_PG_HOST PGPORT=$QUODRA_TEST_PG_PORT PGUSER=$QUODRA_TEST_PG_USER
export PGPASSWORD=$QUODRA_TEST_PG_PASSWORD PGSSLMODE=disable

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project/views" "$work/plain"
for i in $(seq 1 "$files"); do
  body="CREATE TABLE t_$i AS SELECT $i AS id FROM pg_sleep(0.05);"
  printf -- '---\nname: v%d\n---\n%s\n' "$i" "$body" > "$work/project/views/v$i.sql"
  printf '%s\n' "$body" > "$work/plain/v$i.sql"
done

fresh() {
  psql -q -d postgres -c "DROP DATABASE IF EXISTS quodra_bench WITH (FORCE)" -c "CREATE DATABASE quodra_bench" >/dev/null
}
seconds() { date +%s.%N; }

fresh
start=$(seconds)
for f in "$work"/plain/*.sql; do psql -q -X -v ON_ERROR_STOP=1 -d quodra_bench -f "$f" >/dev/null; done
floor=$(echo "$(seconds) - $start" | bc)
printf 'psql -f, one file after another: %.2f s\n' "$floor"

for w in 1 2 4 8; do
  fresh
  start=$(seconds)
  (cd "$work/project" && PGDATABASE=quodra_bench "$quodra" sql run -p postgres --dependency-order --parallel \
    --max-workers "$w" >/dev/null 2>&1)
  t=$(echo "$(seconds) - $start" | bc)
  printf 'sql run --max-workers %d: %.2f s (%.2fx psql)\n' "$w" "$t" "$(echo "$floor / $t" | bc -l)"
done
psql -q -d postgres -c "DROP DATABASE IF EXISTS quodra_bench WITH (FORCE)" >/dev/null
