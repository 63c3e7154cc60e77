#!/usr/bin/env bash
# `quodra apply -c main.qd --auto-approve` of a generated project (TABLES
# tables of 20 columns with 2 indexes each, default 500) into a fresh
# PostgreSQL database, next to `psql -f` of the same DDL into another fresh
# database as the floor. The goal: apply within 1.25x of psql.
#
# The apply's wall time is split into
#   planning     start to "Applying execution plan..." (run-log times)
#   applying     "Applying execution plan..." to "Successfully applied ..."
#     statements   the server's own time for every statement of the apply's
#                  database (log_min_duration_statement, server log)
#     state saves  the fsync and rename calls of the tool's main thread, from
#                  a second apply into a third database under strace (the
#                  journal's background flushes are shown apart: they are
#                  off the apply's path)
#     the rest     plug-in round trips, the tool's and plug-in's own work
#   end          after the apply: outputs, stopping the plug-ins, exit
#
# Apply and psql run RUNS times each (default 3), alternately, each into a
# fresh database; the figures are the medians, the split that of the
# median apply run.
#
#   bench/apply_bench.sh [BUILD_DIR] [TABLES] [RUNS]
# Uses the server of scripts/test-services.sh (started here unless
# QUODRA_TEST_PG_HOST is set). A cluster started here is switched back to
# durable commits (the tests run it without fsync), so that both sides pay
# for durability as they would against a real server, and logs each
# statement's duration for the split; the split needs such a cluster.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
tables=${2:-500}
runs=${3:-3}
cmake --build "$build" --target quodra quodra-provider-postgres >/dev/null

source "$root/scripts/test-services.sh"
[ -n "${QUODRA_TEST_PG_HOST:-}" ] || { echo "apply_bench.sh: no PostgreSQL server" >&2; exit 1; }
export PGHOST="$QUODRA_TEST_PG_HOST" PGPORT="$QUODRA_TEST_PG_PORT" PGUSER="$QUODRA_TEST_PG_USER"
export PGPASSWORD="$QUODRA_TEST_PG_PASSWORD"
work=$(mktemp -d)
run_id="b$$"
databases=("${run_id}_trace")
for ((i = 1; i <= runs; i++)); do databases+=("${run_id}_apply$i" "${run_id}_psql$i"); done
cleanup() {
  for db in "${databases[@]}"; do
    psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "DROP DATABASE IF EXISTS $db" 2>/dev/null || true
  done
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
for db in "${databases[@]}"; do
  psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "CREATE DATABASE $db"
done

mkdir -p "$work/path"
cp "$build/plugins/quodra-provider-postgres" "$work/path/"
# The project, one file with the provider block and every table, in a
# directory per apply run (the connection comes from the PG* variables).
dirs=(plan trace)
for ((i = 1; i <= runs; i++)); do dirs+=("apply$i"); done
targets=()
for d in "${dirs[@]}"; do
  if [ "$d" = plan ]; then targets+=("$work/plan=${run_id}_apply1"); else targets+=("$work/$d=${run_id}_$d"); fi
done
python3 "$root/bench/tables_project.py" "$tables" "${targets[@]}"

export PATH="$work/path:$PATH"
# The DDL of the plan, in its order, for psql.
(cd "$work/plan" && "$build/quodra" plan -c main.qd --format json --out plan.json >plan.log 2>&1) ||
  { tail -n 5 "$work/plan/plan.log" >&2; echo "apply_bench.sh: quodra plan failed" >&2; exit 1; }
jq -r '.changes[].sql[] | . + ";"' "$work/plan/plan.json" >"$work/ddl.sql"
changes=$(jq '.changes | length' "$work/plan/plan.json")
statements=$(jq '[.changes[].sql[]] | length' "$work/plan/plan.json")

now() { date +%s.%N; }
: >"$work/walls"
for ((i = 1; i <= runs; i++)); do
  t0=$(now)
  (cd "$work/apply$i" && "$build/quodra" apply -c main.qd --auto-approve >run.log 2>err.log) ||
    { tail -n 5 "$work/apply$i/run.log" >&2; echo "apply_bench.sh: quodra apply failed" >&2; exit 1; }
  t1=$(now)
  psql -X -q -v ON_ERROR_STOP=1 -d "${run_id}_psql$i" -f "$work/ddl.sql" >/dev/null
  t2=$(now)
  echo "$i $t0 $t1 $t2" >>"$work/walls"
  made=$(psql -X -At -d "${run_id}_apply$i" -c \
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'")
  [ "$made" = "$tables" ] || { echo "apply_bench.sh: $made tables made" >&2; exit 1; }
done
(cd "$work/trace" && strace -f --seccomp-bpf -T -e trace=fsync,fdatasync,rename,renameat,renameat2 \
  -o "$work/strace.txt" sh -c 'echo $$ >../trace.pid; exec "$0" apply -c main.qd --auto-approve' \
  "$build/quodra" >run.log 2>err.log) ||
  { echo "apply_bench.sh: quodra apply under strace failed" >&2; exit 1; }

python3 - "$work" "$run_id" "$server_log" "$tables" "$changes" "$statements" <<'PY'
import json, re, statistics, sys
work, run_id, server_log = sys.argv[1], sys.argv[2], sys.argv[3]
tables, changes, statements = sys.argv[4:7]

def clock(t):
    h, m, s = t.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)

def phases(log):
    marks, times = {}, []
    for line in open(log):
        if line.startswith("{"):
            rec = json.loads(line)
            times.append(clock(rec["time"]))
            marks.setdefault(rec["msg"], times[-1])
    start, done = marks["Applying execution plan..."], marks["Successfully applied execution plan"]
    return {"planning": start - times[0], "applying": done - start, "end": times[-1] - done,
            "logged": times[-1] - times[0]}

runs = []
for line in open(f"{work}/walls"):
    i, t0, t1, t2 = line.split()
    runs.append({"i": i, "apply": float(t1) - float(t0), "psql": float(t2) - float(t1),
                 **phases(f"{work}/apply{i}/run.log")})
server = {}
if server_log:
    pat = re.compile(r"^(\S+) LOG:  duration: ([0-9.]+) ms")
    for line in open(server_log, errors="replace"):
        m = pat.match(line)
        if m:
            server[m.group(1)] = server.get(m.group(1), 0.0) + float(m.group(2)) / 1000
# The main thread's id is the process id; other threads' calls are the
# journal's background flushes.
main_tid = open(f"{work}/trace.pid").read().strip()
saves, background = 0.0, 0.0
for l in open(f"{work}/strace.txt"):
    m = re.match(r"(\d+)\s.*<([0-9.]+)>$", l.strip())
    if m and m.group(1) == main_tid:
        saves += float(m.group(2))
    elif m:
        background += float(m.group(2))

mid = sorted(runs, key=lambda r: r["apply"])[len(runs) // 2]
apply_wall = mid["apply"]
psql_wall = statistics.median(r["psql"] for r in runs)
stmt = server.get(f"{run_id}_apply{mid['i']}")
psql_stmt = [server[f"{run_id}_psql{r['i']}"] for r in runs if f"{run_id}_psql{r['i']}" in server]
row = lambda label, v: print(f"{label:40} {v:8.3f}")
print(f"{tables} tables (20 columns, 2 indexes each): {changes} changes, {statements} statements;"
      f" median of {len(runs)} runs")
print(f"{'':40} {'seconds':>8}")
row("quodra apply (wall)", apply_wall)
row("  planning", mid["planning"])
row("  applying", mid["applying"])
if stmt is not None:
    row("    statements (server time)", stmt)
row("    state saves (fsync, rename; strace)", saves)
row("    (journal flushes in the background)", background)
if stmt is not None:
    row("    the rest (round trips, own work)", mid["applying"] - stmt - saves)
row("  end (outputs, plug-in stop)", mid["end"])
row("  start-up and exit (wall - log)", apply_wall - mid["logged"])
row("psql -f of the same DDL (wall)", psql_wall)
if psql_stmt:
    row("  statements (server time)", statistics.median(psql_stmt))
print("apply runs: " + " ".join(f"{r['apply']:.3f}" for r in runs) +
      "; psql runs: " + " ".join(f"{r['psql']:.3f}" for r in runs))
ratio = apply_wall / psql_wall
print(f"apply / psql: {ratio:.2f}x (goal at most 1.25x): {'met' if ratio <= 1.25 else 'NOT met'}")
sys.exit(0 if ratio <= 1.25 else 2)
PY
