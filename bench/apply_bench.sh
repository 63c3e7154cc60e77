#!/usr/bin/env bash
# `quodra apply -c main.qd --auto-approve` of a generated project (TABLES
# tables of 20 columns with 2 indexes each, default 500) into a fresh
# PostgreSQL database, next to `psql -f` of the same DDL into another fresh
# database as the floor. The goal: apply within 1.5x of psql.
#
# The apply's wall time is split into
#   planning     start to "Applying execution plan..." (run-log times)
#   applying     "Applying execution plan..." to "Successfully applied ..."
#     statements   the server's own time for every statement of the apply's
#                  database (log_min_duration_statement, server log)
#     state saves  the fsync and rename calls of the tool, from a second
#                  apply into a third database under strace
#     the rest     plug-in round trips, the tool's and plug-in's own work
#   end          after the apply: outputs, stopping the plug-ins, exit
#
#   bench/apply_bench.sh [BUILD_DIR] [TABLES]
# Uses the server of scripts/test-services.sh (started here unless
# QUODRA_TEST_PG_HOST is set). A cluster started here is switched back to
# durable commits (the tests run it without fsync), so that both sides pay
# for durability as they would against a real server, and logs each
# statement's duration for the split; the split needs such a cluster.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
tables=${2:-500}
cmake --build "$build" --target quodra quodra-provider-postgres >/dev/null

source "$root/scripts/test-services.sh"
[ -n "${QUODRA_TEST_PG_HOST:-}" ] || { echo "apply_bench.sh: no PostgreSQL server" >&2; exit 1; }
export PGHOST="$QUODRA_TEST_PG_HOST" PGPORT="$QUODRA_TEST_PG_PORT" PGUSER="$QUODRA_TEST_PG_USER"
export PGPASSWORD="$QUODRA_TEST_PG_PASSWORD"
work=$(mktemp -d)
run_id="b$$"
cleanup() {
  for db in apply psql trace; do
    psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "DROP DATABASE IF EXISTS ${run_id}_$db" 2>/dev/null || true
  done
  [ -n "${QUODRA_BENCH_KEEP:-}" ] && cp -r "$work" "$QUODRA_BENCH_KEEP" && cp "$quodra_services_dir/postgres/server.log" "$QUODRA_BENCH_KEEP/" 2>/dev/null
  rm -rf "$work"
  quodra_stop_test_services
}
trap cleanup EXIT

server_log=""
if [ -n "$quodra_services_dir" ] && [ -d "$quodra_services_dir/postgres/sock" ]; then
  quodra_as_pg psql -X -q -h "$quodra_services_dir/postgres/sock" -p "$PGPORT" -U postgres \
    -d postgres -c "ALTER SYSTEM SET log_min_duration_statement = 0" \
    -c "ALTER SYSTEM SET log_line_prefix = '%d '" -c "ALTER SYSTEM SET fsync = on" \
    -c "ALTER SYSTEM SET synchronous_commit = on" -c "ALTER SYSTEM SET full_page_writes = on" \
    -c "SELECT pg_reload_conf()" >/dev/null
  server_log="$quodra_services_dir/postgres/server.log"
fi

for db in apply psql trace; do
  psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "CREATE DATABASE ${run_id}_$db"
done

mkdir -p "$work/path" "$work/plan" "$work/apply" "$work/trace"
cp "$build/plugins/quodra-provider-postgres" "$work/path/"
# The project: one file with the provider block and every table.
python3 - "$tables" "$work" "$run_id" <<'PY'
import sys
tables, work, run_id = int(sys.argv[1]), sys.argv[2], sys.argv[3]
types = ["INTEGER", "TEXT", "VARCHAR(100)", "TIMESTAMPTZ", "NUMERIC(12,2)", "BOOLEAN", "BIGINT"]
def project(db):
    out = [f'provider "postgres" "main" {{\n  database = "{db}"\n  sslmode  = "disable"\n}}\n']
    for t in range(tables):
        name = f"t{t:04}"
        out.append(f'resource "postgres_table" "{name}" {{\n  schema = "public"\n')
        out.append('  column "id" {\n    type        = "BIGINT"\n    primary_key = true\n  }\n')
        for c in range(1, 20):
            out.append(f'  column "c{c:02}" {{\n    type = "{types[(t + c) % len(types)]}"\n')
            if c % 5 == 0:
                out.append('    nullable = false\n')
            out.append('  }\n')
        out.append(f'  index "{name}_c01" {{\n    columns = ["c01"]\n  }}\n')
        out.append(f'  index "{name}_c02_c03" {{\n    columns = ["c02", "c03"]\n  }}\n')
        out.append('}\n\n')
    return "".join(out)
for d, db in (("plan", "apply"), ("apply", "apply"), ("trace", "trace")):
    open(f"{work}/{d}/main.qd", "w").write(project(f"{run_id}_{db}"))
PY

export PATH="$work/path:$PATH"
# The DDL of the plan, in its order, for psql.
(cd "$work/plan" && "$build/quodra" plan -c main.qd --format json --out plan.json >plan.log 2>&1) ||
  { tail -n 5 "$work/plan/plan.log" >&2; echo "apply_bench.sh: quodra plan failed" >&2; exit 1; }
jq -r '.changes[].sql[] | . + ";"' "$work/plan/plan.json" >"$work/ddl.sql"
changes=$(jq '.changes | length' "$work/plan/plan.json")
statements=$(jq '[.changes[].sql[]] | length' "$work/plan/plan.json")

now() { date +%s.%N; }
t0=$(now)
(cd "$work/apply" && "$build/quodra" apply -c main.qd --auto-approve >run.log 2>err.log) ||
  { tail -n 5 "$work/apply/run.log" >&2; echo "apply_bench.sh: quodra apply failed" >&2; exit 1; }
t1=$(now)
psql -X -q -v ON_ERROR_STOP=1 -d "${run_id}_psql" -f "$work/ddl.sql" >/dev/null
t2=$(now)
(cd "$work/trace" && strace -f --seccomp-bpf -T -e trace=fsync,fdatasync,rename,renameat,renameat2 \
  -o "$work/strace.txt" "$build/quodra" apply -c main.qd --auto-approve >run.log 2>err.log) ||
  { echo "apply_bench.sh: quodra apply under strace failed" >&2; exit 1; }

tables_made=$(psql -X -At -d "${run_id}_apply" -c \
  "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'")
[ "$tables_made" = "$tables" ] || { echo "apply_bench.sh: $tables_made tables made" >&2; exit 1; }

python3 - "$work" "$run_id" "$server_log" "$t0" "$t1" "$t2" "$tables" "$changes" "$statements" <<'PY'
import json, re, sys
work, run_id, server_log = sys.argv[1], sys.argv[2], sys.argv[3]
t0, t1, t2 = map(float, sys.argv[4:7])
tables, changes, statements = sys.argv[7:10]

def clock(t):
    h, m, s = t.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)
marks = {}
first = last = None
for line in open(f"{work}/apply/run.log"):
    if not line.startswith("{"):
        continue
    rec = json.loads(line)
    t = clock(rec["time"])
    first = t if first is None else first
    last = t
    marks.setdefault(rec["msg"], t)
plan_s = marks["Applying execution plan..."] - first
apply_s = marks["Successfully applied execution plan"] - marks["Applying execution plan..."]
end_s = last - marks["Successfully applied execution plan"]

server = {}
if server_log:
    pat = re.compile(r"^(\S+) LOG:  duration: ([0-9.]+) ms")
    for line in open(server_log, errors="replace"):
        m = pat.match(line)
        if m:
            server[m.group(1)] = server.get(m.group(1), 0.0) + float(m.group(2)) / 1000
saves = sum(float(m.group(1)) for m in
            (re.search(r"<([0-9.]+)>$", l.strip()) for l in open(f"{work}/strace.txt")) if m)

apply_wall, psql_wall = t1 - t0, t2 - t1
print(f"{tables} tables (20 columns, 2 indexes each): {changes} changes, {statements} statements")
print(f"{'':36} {'seconds':>8}")
print(f"{'quodra apply (wall)':36} {apply_wall:8.3f}")
print(f"{'  planning':36} {plan_s:8.3f}")
print(f"{'  applying':36} {apply_s:8.3f}")
stmt = server.get(f"{run_id}_apply")
if stmt is not None:
    print(f"{'    statements (server time)':36} {stmt:8.3f}")
print(f"{'    state saves (fsync, rename)':36} {saves:8.3f}")
if stmt is not None:
    print(f"{'    the rest (round trips, own work)':36} {apply_s - stmt - saves:8.3f}")
print(f"{'  end (outputs, plug-in stop)':36} {end_s:8.3f}")
print(f"{'  start-up and exit (wall - log)':36} {apply_wall - (last - first):8.3f}")
print(f"{'psql -f of the same DDL (wall)':36} {psql_wall:8.3f}")
if f"{run_id}_psql" in server:
    print(f"{'  statements (server time)':36} {server[run_id + '_psql']:8.3f}")
ratio = apply_wall / psql_wall
print(f"apply / psql: {ratio:.2f}x (goal at most 1.5x): {'met' if ratio <= 1.5 else 'NOT met'}")
sys.exit(0 if ratio <= 1.5 else 2)
PY
