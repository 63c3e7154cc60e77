#!/usr/bin/env bash
# Starts the servers that the service-backed tests use, once per test run,
# and exports their endpoints:
#
#   QUODRA_TEST_PG_HOST, QUODRA_TEST_PG_PORT, QUODRA_TEST_PG_USER,
#   QUODRA_TEST_PG_PASSWORD, QUODRA_TEST_PG_DATABASE
#       a throwaway PostgreSQL cluster of our own (initdb into a temporary
#       directory) on a free loopback port, with a test role that logs in
#       with a generated password and may create databases. Tests create
#       their own databases; QUODRA_TEST_PG_DATABASE is the one to connect
#       to for that.
#
# Use:
#   source scripts/test-services.sh     start, export, stop when the shell exits
#   scripts/test-services.sh CMD ARGS   start, run CMD with the endpoints, stop
#   scripts/test-services.sh            start, print the exports, stop on Ctrl-C
#
# Endpoints already set in the environment are kept and nothing is started
# for them. A server that cannot be started is reported on standard error
# and its variables stay unset, so its tests skip (or fail, when
# QUODRA_TEST_REQUIRE_SERVICES=1).

quodra_services_dir=""
quodra_pg_bindir=""

# Runs a command as the owner of the PostgreSQL cluster: the `postgres`
# account when we are root (the server refuses to run as root), else us.
quodra_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

quodra_find_pg_bindir() {
  if [ -n "${QUODRA_PG_BINDIR:-}" ]; then
    echo "$QUODRA_PG_BINDIR"
    return
  fi
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -n "$d" ] && [ -x "$d/initdb" ]; then
    echo "$d"
    return
  fi
  d=$(command -v initdb 2>/dev/null) && dirname "$d"
}

# True when nothing listens on 127.0.0.1:$1.
quodra_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

quodra_start_postgres() {
  if [ -n "${QUODRA_TEST_PG_HOST:-}" ]; then
    echo "test-services: using PostgreSQL at $QUODRA_TEST_PG_HOST:${QUODRA_TEST_PG_PORT:-5432}" >&2
    return 0
  fi
  quodra_pg_bindir=$(quodra_find_pg_bindir)
  if [ -z "$quodra_pg_bindir" ]; then
    echo "test-services: PostgreSQL server programs not found (install postgresql)" >&2
    return 1
  fi
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    echo "test-services: running as root needs the postgres account" >&2
    return 1
  fi
  local base="$quodra_services_dir/postgres"
  mkdir -p "$base/sock"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$base"; fi
  chmod 0700 "$base" "$base/sock"

  local password
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # The cluster's superuser logs in only over the private socket directory;
  # TCP takes passwords only.
  if ! quodra_as_pg "$quodra_pg_bindir/initdb" -D "$base/data" -U postgres -E UTF8 \
      --locale=C --auth-local=trust --auth-host=scram-sha-256 >"$base/initdb.log" 2>&1; then
    echo "test-services: initdb failed:" >&2
    cat "$base/initdb.log" >&2
    return 1
  fi
  local port="${QUODRA_TEST_PG_PORT_START:-55432}" tries=0 started=0
  while [ $tries -lt 50 ]; do
    if quodra_port_free "$port"; then
      # Durability is of no use for a throwaway cluster; it only slows the tests.
      if quodra_as_pg "$quodra_pg_bindir/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 \
          -o "-c listen_addresses=127.0.0.1 -p $port -k $base/sock -c max_connections=200 \
              -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
          start >/dev/null 2>&1; then
        started=1
        break
      fi
    fi
    port=$((port + 1))
    tries=$((tries + 1))
  done
  if [ $started -ne 1 ]; then
    echo "test-services: PostgreSQL did not start; its log:" >&2
    tail -n 20 "$base/server.log" >&2 2>/dev/null
    return 1
  fi
  if ! quodra_as_pg "$quodra_pg_bindir/psql" -h "$base/sock" -p "$port" -U postgres -d postgres \
      -v ON_ERROR_STOP=1 -q -v "pw=$password" >/dev/null 2>"$base/psql.log" <<'SQL'
CREATE ROLE quodra_test LOGIN CREATEDB PASSWORD :'pw';
SQL
  then
    echo "test-services: could not create the test role:" >&2
    cat "$base/psql.log" >&2
    return 1
  fi
  export QUODRA_TEST_PG_HOST=127.0.0.1 QUODRA_TEST_PG_PORT="$port" QUODRA_TEST_PG_USER=quodra_test
  export QUODRA_TEST_PG_PASSWORD="$password" QUODRA_TEST_PG_DATABASE=postgres
  echo "test-services: PostgreSQL on 127.0.0.1:$port (data in $base/data)" >&2
}

quodra_stop_test_services() {
  [ -n "$quodra_services_dir" ] || return 0
  if [ -f "$quodra_services_dir/postgres/data/postmaster.pid" ]; then
    quodra_as_pg "$quodra_pg_bindir/pg_ctl" -D "$quodra_services_dir/postgres/data" -m fast -w \
      stop >/dev/null 2>&1 || true
  fi
  rm -rf "$quodra_services_dir"
  quodra_services_dir=""
}

quodra_start_test_services() {
  quodra_services_dir=$(mktemp -d "${TMPDIR:-/tmp}/quodra-services.XXXXXX")
  chmod 0755 "$quodra_services_dir"
  trap quodra_stop_test_services EXIT
  trap 'exit 130' INT TERM
  quodra_start_postgres || true
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  quodra_start_test_services
else
  set -uo pipefail
  quodra_start_test_services
  if [ $# -gt 0 ]; then
    "$@"
    exit $?
  fi
  for v in QUODRA_TEST_PG_HOST QUODRA_TEST_PG_PORT QUODRA_TEST_PG_USER QUODRA_TEST_PG_PASSWORD \
      QUODRA_TEST_PG_DATABASE; do
    [ -n "${!v:-}" ] && echo "export $v=${!v}"
  done
  echo "test-services: running until interrupted" >&2
  while :; do sleep 3600; done
fi
