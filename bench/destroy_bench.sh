#!/usr/bin/env bash
# `quodra destroy --auto-approve` of the project apply_bench.sh generates
# (TABLES tables of 20 columns with 2 indexes each, default 500: 1,500
# resources), applied beforehand into a fresh PostgreSQL database, next to
# `psql -f` of the same DROP statements, one transaction each as destroy
# runs them, on an identical database as the floor. The goal: destroy
# within 1.5x of psql.
#
# The destroy's wall time is split into
#   planning     start to "Starting destroy execution" (run-log times)
#   walk         "Executing destroy batches" to the last record
#     statements   the server's own time for every statement of the
#                  destroy's database (log_min_duration_statement)
#     state saves  the fsync and rename calls of the tool's main thread, from
#                  a destroy of a further database under strace (the
#                  journal's background flushes are shown apart)
#     the rest     plug-in round trips, the tool's and plug-in's own work
#
# Destroy and psql run RUNS times each (default 3), alternately, each on a
# database of its own; the figures are the medians, the split that of the
# median destroy run.
#
#   bench/destroy_bench.sh [BUILD_DIR] [TABLES] [RUNS]
# Uses the server of scripts/test-services.sh (started here unless
# QUODRA_TEST_PG_HOST is set), made durable and logging statement times as
# apply_bench.sh does.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
tables=${2:-500}
runs=${3:-3}
cmake --build "$build" --target quodra quodra-provider-postgres >/dev/null

source "$root/scripts/test-services.sh"
[ -n "${QUODRA_TEST_PG_HOST:-}" ] || { echo "destroy_bench.sh: no PostgreSQL server" >&2; exit 1; }
export PGHOST="$QUODRA_TEST_PG_HOST" PGPORT="$QUODRA_TEST_PG_PORT" PGUSER="$QUODRA_TEST_PG_USER"
export PGPASSWORD="$QUODRA_TEST_PG_PASSWORD"
work=$(mktemp -d)
run_id="d$$"
dirs=(trace)
for ((i = 1; i <= runs; i++)); do dirs+=("destroy$i" "psql$i"); done
cleanup() {
  for d in "${dirs[@]}"; do
    psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "DROP DATABASE IF EXISTS ${run_id}_$d" 2>/dev/null || true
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

mkdir -p "$work/path"
cp "$build/plugins/quodra-provider-postgres" "$work/path/"
export PATH="$work/path:$PATH"
targets=()
for d in "${dirs[@]}"; do
  psql -X -q -d "$QUODRA_TEST_PG_DATABASE" -c "CREATE DATABASE ${run_id}_$d"
  targets+=("$work/$d=${run_id}_$d")
done
python3 "$root/bench/tables_project.py" "$tables" "${targets[@]}"
# Every database gets the objects through apply; the psql databases' own
# states are not used.
for d in "${dirs[@]}"; do
  (cd "$work/$d" && "$build/quodra" apply -c main.qd --auto-approve >apply.log 2>&1) ||
    { tail -n 5 "$work/$d/apply.log" >&2; echo "destroy_bench.sh: quodra apply failed" >&2; exit 1; }
done

# The DROP statements in destroy's order (its dry run), one transaction each.
(cd "$work/destroy1" && "$build/quodra" destroy --dry-run >dry.log 2>&1) ||
  { echo "destroy_bench.sh: quodra destroy --dry-run failed" >&2; exit 1; }
python3 - "$work/destroy1/dry.log" >"$work/drops.sql" <<'PY'
import re, sys
kinds = {"postgres_index": "INDEX", "postgres_view": "VIEW", "postgres_table": "TABLE"}
for line in open(sys.argv[1]):
    m = re.match(r"    - \x1b\[31mdestroy\x1b\[0m (\w+)\.(\w+)$", line.rstrip("\n"))
    if m:
        print(f"BEGIN;\nDROP {kinds[m.group(1)]} IF EXISTS public.{m.group(2)};\nCOMMIT;")
PY
drops=$(grep -c '^DROP' "$work/drops.sql")
[ "$drops" = $((tables * 3)) ] || { echo "destroy_bench.sh: $drops drops planned" >&2; exit 1; }

log_start=0
[ -n "$server_log" ] && log_start=$(stat -c %s "$server_log")
now() { date +%s.%N; }
: >"$work/walls"
for ((i = 1; i <= runs; i++)); do
  t0=$(now)
  (cd "$work/destroy$i" && "$build/quodra" destroy --auto-approve >run.log 2>err.log) ||
    { tail -n 5 "$work/destroy$i/run.log" >&2; echo "destroy_bench.sh: quodra destroy failed" >&2; exit 1; }
  t1=$(now)
  psql -X -q -v ON_ERROR_STOP=1 -d "${run_id}_psql$i" -f "$work/drops.sql" >/dev/null
  t2=$(now)
  echo "$i $t0 $t1 $t2" >>"$work/walls"
  for db in "destroy$i" "psql$i"; do
    left=$(psql -X -At -d "${run_id}_$db" -c \
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'")
    [ "$left" = 0 ] || { echo "destroy_bench.sh: $left tables left in $db" >&2; exit 1; }
  done
done
(cd "$work/trace" && strace -f --seccomp-bpf -T -e trace=fsync,fdatasync,rename,renameat,renameat2 \
  -o "$work/strace.txt" sh -c 'echo $$ >../trace.pid; exec "$0" destroy --auto-approve' \
  "$build/quodra" >run.log 2>err.log) ||
  { echo "destroy_bench.sh: quodra destroy under strace failed" >&2; exit 1; }

python3 - "$work" "$run_id" "$server_log" "$log_start" "$tables" "$drops" <<'PY'
import json, re, statistics, sys
work, run_id, server_log, log_start, tables, drops = sys.argv[1:7]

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
    start = marks["🚀 Starting destroy execution with comprehensive safety checks"]
    walk = marks["⚙️  Executing destroy batches"]
    return {"planning": start - times[0], "walk": times[-1] - walk, "logged": times[-1] - times[0]}

runs = []
for line in open(f"{work}/walls"):
    i, t0, t1, t2 = line.split()
    runs.append({"i": i, "destroy": float(t1) - float(t0), "psql": float(t2) - float(t1),
                 **phases(f"{work}/destroy{i}/run.log")})
server = {}
if server_log:
    pat = re.compile(r"^(\S+) LOG:  duration: ([0-9.]+) ms")
    with open(server_log, errors="replace") as f:
        f.seek(int(log_start))
        for line in f:
            m = pat.match(line)
            if m:
                server[m.group(1)] = server.get(m.group(1), 0.0) + float(m.group(2)) / 1000
main_tid = open(f"{work}/trace.pid").read().strip()
saves, background = 0.0, 0.0
for l in open(f"{work}/strace.txt"):
    m = re.match(r"(\d+)\s.*<([0-9.]+)>$", l.strip())
    if m and m.group(1) == main_tid:
        saves += float(m.group(2))
    elif m:
        background += float(m.group(2))

mid = sorted(runs, key=lambda r: r["destroy"])[len(runs) // 2]
destroy_wall = mid["destroy"]
psql_wall = statistics.median(r["psql"] for r in runs)
stmt = server.get(f"{run_id}_destroy{mid['i']}")
psql_stmt = [server[f"{run_id}_psql{r['i']}"] for r in runs if f"{run_id}_psql{r['i']}" in server]
row = lambda label, v: print(f"{label:40} {v:8.3f}")
print(f"{tables} tables (20 columns, 2 indexes each): {drops} drops; median of {len(runs)} runs")
print(f"{'':40} {'seconds':>8}")
row("quodra destroy (wall)", destroy_wall)
row("  planning", mid["planning"])
row("  walk (drops and records)", mid["walk"])
if stmt is not None:
    row("    statements (server time)", stmt)
row("    state saves (fsync, rename; strace)", saves)
row("    (journal flushes in the background)", background)
if stmt is not None:
    row("    the rest (round trips, own work)", mid["walk"] - stmt - saves)
row("  start-up and exit (wall - log)", destroy_wall - mid["logged"])
row("psql -f of the same DROPs (wall)", psql_wall)
if psql_stmt:
    row("  statements (server time)", statistics.median(psql_stmt))
print("destroy runs: " + " ".join(f"{r['destroy']:.3f}" for r in runs) +
      "; psql runs: " + " ".join(f"{r['psql']:.3f}" for r in runs))
ratio = destroy_wall / psql_wall
print(f"destroy / psql: {ratio:.2f}x (goal at most 1.5x): {'met' if ratio <= 1.5 else 'NOT met'}")
sys.exit(0 if ratio <= 1.5 else 2)
PY
