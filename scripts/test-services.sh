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
#       to for that. QUODRA_TEST_PG_ADMIN_SOCKET is the cluster's socket
#       directory, where its superuser `postgres` logs in without a password
#       (for tests that must change what only an owner may change).
#
#   QUODRA_TEST_MYSQL_HOST, QUODRA_TEST_MYSQL_PORT, QUODRA_TEST_MYSQL_USER,
#   QUODRA_TEST_MYSQL_PASSWORD, QUODRA_TEST_MYSQL_DATABASE
#       a throwaway MariaDB server of our own (mariadb-install-db into a
#       temporary directory) on a free loopback port, with a test user that
#       logs in with a generated password and holds every privilege on the
#       database QUODRA_TEST_MYSQL_DATABASE ("quodra_test") and on any other
#       database whose name starts with "quodra_", which tests create for
#       themselves.
#
#   QUODRA_TEST_S3_ENDPOINT, QUODRA_TEST_DYNAMODB_ENDPOINT
#       s3rver and dynalite (tests/emulators, installed by
#       scripts/install-deps.sh; else found on the PATH) on free loopback
#       ports, as http://127.0.0.1:PORT. s3rver's account is S3RVER / S3RVER;
#       dynalite takes any key but refuses unsigned requests. Tests create
#       their own buckets and tables.
#
#   QUODRA_TEST_AZURE_BLOB_ENDPOINT, QUODRA_TEST_AZURE_ACCOUNT,
#   QUODRA_TEST_AZURE_KEY
#       azurite's blob service (tests/emulators) on a free loopback port:
#       the account URL http://127.0.0.1:PORT/devstoreaccount1, and the
#       emulator's published development account and key (for tests only;
#       azurite checks Shared Key signatures). Tests create their own
#       containers.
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
  export QUODRA_TEST_PG_ADMIN_SOCKET="$base/sock"
  echo "test-services: PostgreSQL on 127.0.0.1:$port (data in $base/data)" >&2
}

# Runs a command as the owner of the MariaDB data: the `mysql` account when
# we are root, else us.
quodra_as_mysql() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u mysql -- "$@"
  else
    "$@"
  fi
}

quodra_start_mariadb() {
  if [ -n "${QUODRA_TEST_MYSQL_HOST:-}" ]; then
    echo "test-services: using MySQL at $QUODRA_TEST_MYSQL_HOST:${QUODRA_TEST_MYSQL_PORT:-3306}" >&2
    return 0
  fi
  local server install client
  server=$(command -v mariadbd 2>/dev/null || ls /usr/sbin/mariadbd 2>/dev/null)
  install=$(command -v mariadb-install-db 2>/dev/null)
  client=$(command -v mariadb 2>/dev/null)
  if [ -z "$server" ] || [ -z "$install" ] || [ -z "$client" ]; then
    echo "test-services: MariaDB server programs not found (install mariadb-server)" >&2
    return 1
  fi
  if [ "$(id -u)" -eq 0 ] && ! id mysql >/dev/null 2>&1; then
    echo "test-services: running as root needs the mysql account" >&2
    return 1
  fi
  local base="$quodra_services_dir/mariadb"
  mkdir -p "$base/data" "$base/sock" "$base/tmp"
  if [ "$(id -u)" -eq 0 ]; then chown -R mysql: "$base"; fi
  chmod 0700 "$base" "$base/sock"
  local sock="$base/sock/mariadbd.sock"

  # root logs in without a password, but only over the private socket
  # directory; the test user logs in over TCP with its password.
  if ! quodra_as_mysql "$install" --no-defaults --datadir="$base/data" --skip-test-db \
      --auth-root-authentication-method=normal >"$base/install.log" 2>&1; then
    echo "test-services: mariadb-install-db failed:" >&2
    tail -n 20 "$base/install.log" >&2
    return 1
  fi
  local port="${QUODRA_TEST_MYSQL_PORT_START:-53306}" tries=0 started=0
  while [ $tries -lt 50 ]; do
    if quodra_port_free "$port"; then
      rm -f "$base/server.pid"
      # Durability is of no use for a throwaway server; it only slows the tests.
      quodra_as_mysql "$server" --no-defaults --datadir="$base/data" --socket="$sock" \
        --port="$port" --bind-address=127.0.0.1 --pid-file="$base/server.pid" \
        --tmpdir="$base/tmp" --log-error="$base/server.log" --skip-log-bin \
        --max-allowed-packet=64M --max-connections=300 --innodb-flush-log-at-trx-commit=0 \
        --innodb-doublewrite=0 --innodb-buffer-pool-size=128M --skip-name-resolve \
        >/dev/null 2>&1 &
      local waited=0
      while [ $waited -lt 120 ]; do
        if "$client" --no-defaults --socket="$sock" -u root -e "SELECT 1" >/dev/null 2>&1; then
          started=1
          break
        fi
        # The server gave up (the port was taken after all): try the next one.
        if [ $waited -gt 4 ] && [ ! -s "$base/server.pid" ] && ! kill -0 $! 2>/dev/null; then
          break
        fi
        sleep 0.5
        waited=$((waited + 1))
      done
      [ $started -eq 1 ] && break
    fi
    port=$((port + 1))
    tries=$((tries + 1))
  done
  if [ $started -ne 1 ]; then
    echo "test-services: MariaDB did not start; its log:" >&2
    tail -n 20 "$base/server.log" >&2 2>/dev/null
    return 1
  fi
  local password
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  if ! "$client" --no-defaults --socket="$sock" -u root >/dev/null 2>"$base/client.log" <<SQL
CREATE DATABASE quodra_test;
CREATE USER 'quodra_test'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`quodra\\_%\`.* TO 'quodra_test'@'127.0.0.1';
SQL
  then
    echo "test-services: could not create the MariaDB test user:" >&2
    cat "$base/client.log" >&2
    return 1
  fi
  export QUODRA_TEST_MYSQL_HOST=127.0.0.1 QUODRA_TEST_MYSQL_PORT="$port"
  export QUODRA_TEST_MYSQL_USER=quodra_test QUODRA_TEST_MYSQL_PASSWORD="$password"
  export QUODRA_TEST_MYSQL_DATABASE=quodra_test
  echo "test-services: MariaDB on 127.0.0.1:$port (data in $base/data)" >&2
}

# The emulator program $1: the project's pinned copy, else one on the PATH.
quodra_find_emulator() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ -x "$root/tests/emulators/node_modules/.bin/$1" ]; then
    echo "$root/tests/emulators/node_modules/.bin/$1"
    return
  fi
  command -v "$1" 2>/dev/null
}

# Starts emulator $1 (a name) with the command "$3 ... --port-flag PORT"
# built by the function $2 PORT, waits until its port answers, and sets
# quodra_emulator_port. Its pid goes to $quodra_services_dir/$1.pid.
quodra_start_emulator() {
  local name="$1" build="$2" port="$3" tries=0
  local base="$quodra_services_dir/$name"
  mkdir -p "$base"
  while [ $tries -lt 50 ]; do
    if quodra_port_free "$port"; then
      # shellcheck disable=SC2046
      $("$build" "$port" "$base") >"$base/server.log" 2>&1 &
      echo $! >"$base/server.pid"
      local waited=0
      while [ $waited -lt 100 ]; do
        if ! quodra_port_free "$port"; then
          quodra_emulator_port="$port"
          return 0
        fi
        kill -0 "$(cat "$base/server.pid")" 2>/dev/null || break
        sleep 0.2
        waited=$((waited + 1))
      done
      kill "$(cat "$base/server.pid")" 2>/dev/null || true
    fi
    port=$((port + 1))
    tries=$((tries + 1))
  done
  echo "test-services: $name did not start; its log:" >&2
  tail -n 20 "$base/server.log" >&2 2>/dev/null
  return 1
}

quodra_s3rver_command() { echo "$quodra_s3rver -d $2/data -p $1 --silent"; }
quodra_dynalite_command() {
  echo "$quodra_dynalite --host 127.0.0.1 --port $1 --createTableMs 0 --deleteTableMs 0"
}

# The pinned dynalite runs under tests/emulators/dynalite-server.js, which
# keeps it serving when a test process is killed in the middle of a request.
quodra_find_dynalite() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ -f "$root/tests/emulators/node_modules/dynalite/cli.js" ] && command -v node >/dev/null 2>&1; then
    echo "node $root/tests/emulators/dynalite-server.js"
    return
  fi
  command -v dynalite 2>/dev/null
}

quodra_azurite_command() {
  echo "$quodra_azurite --blobHost 127.0.0.1 --blobPort $1 -l $2/data --skipApiVersionCheck --disableTelemetry"
}

quodra_start_azurite() {
  if [ -n "${QUODRA_TEST_AZURE_BLOB_ENDPOINT:-}" ]; then
    echo "test-services: using Azure Blob at $QUODRA_TEST_AZURE_BLOB_ENDPOINT" >&2
    return 0
  fi
  quodra_azurite=$(quodra_find_emulator azurite-blob)
  if [ -z "$quodra_azurite" ]; then
    echo "test-services: azurite-blob not found (run scripts/install-deps.sh)" >&2
    return 1
  fi
  quodra_start_emulator azurite quodra_azurite_command "${QUODRA_TEST_AZURE_PORT_START:-54571}" || return 1
  export QUODRA_TEST_AZURE_BLOB_ENDPOINT="http://127.0.0.1:$quodra_emulator_port/devstoreaccount1"
  # The emulator's well-known development account, published with it.
  export QUODRA_TEST_AZURE_ACCOUNT=devstoreaccount1
  export QUODRA_TEST_AZURE_KEY="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
  echo "test-services: azurite on 127.0.0.1:$quodra_emulator_port" >&2
}

quodra_start_s3rver() {
  if [ -n "${QUODRA_TEST_S3_ENDPOINT:-}" ]; then
    echo "test-services: using S3 at $QUODRA_TEST_S3_ENDPOINT" >&2
    return 0
  fi
  quodra_s3rver=$(quodra_find_emulator s3rver)
  if [ -z "$quodra_s3rver" ]; then
    echo "test-services: s3rver not found (run scripts/install-deps.sh)" >&2
    return 1
  fi
  quodra_start_emulator s3rver quodra_s3rver_command "${QUODRA_TEST_S3_PORT_START:-54569}" || return 1
  export QUODRA_TEST_S3_ENDPOINT="http://127.0.0.1:$quodra_emulator_port"
  echo "test-services: s3rver on 127.0.0.1:$quodra_emulator_port" >&2
}

quodra_start_dynalite() {
  if [ -n "${QUODRA_TEST_DYNAMODB_ENDPOINT:-}" ]; then
    echo "test-services: using DynamoDB at $QUODRA_TEST_DYNAMODB_ENDPOINT" >&2
    return 0
  fi
  quodra_dynalite=$(quodra_find_dynalite)
  if [ -z "$quodra_dynalite" ]; then
    echo "test-services: dynalite not found (run scripts/install-deps.sh)" >&2
    return 1
  fi
  quodra_start_emulator dynalite quodra_dynalite_command "${QUODRA_TEST_DYNAMODB_PORT_START:-54567}" || return 1
  export QUODRA_TEST_DYNAMODB_ENDPOINT="http://127.0.0.1:$quodra_emulator_port"
  echo "test-services: dynalite on 127.0.0.1:$quodra_emulator_port" >&2
}

quodra_stop_emulators() {
  local name pid
  for name in s3rver dynalite azurite; do
    [ -s "$quodra_services_dir/$name/server.pid" ] || continue
    pid=$(cat "$quodra_services_dir/$name/server.pid")
    kill "$pid" 2>/dev/null || true
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  done
}

quodra_stop_test_services() {
  [ -n "$quodra_services_dir" ] || return 0
  quodra_stop_emulators
  if [ -s "$quodra_services_dir/mariadb/server.pid" ]; then
    local pid
    pid=$(cat "$quodra_services_dir/mariadb/server.pid")
    kill "$pid" 2>/dev/null || true
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.2; i=$((i + 1)); done
  fi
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
  quodra_start_mariadb || true
  quodra_start_s3rver || true
  quodra_start_dynalite || true
  quodra_start_azurite || true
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
      QUODRA_TEST_PG_DATABASE QUODRA_TEST_PG_ADMIN_SOCKET QUODRA_TEST_MYSQL_HOST QUODRA_TEST_MYSQL_PORT QUODRA_TEST_MYSQL_USER \
      QUODRA_TEST_MYSQL_PASSWORD QUODRA_TEST_MYSQL_DATABASE QUODRA_TEST_S3_ENDPOINT \
      QUODRA_TEST_DYNAMODB_ENDPOINT QUODRA_TEST_AZURE_BLOB_ENDPOINT QUODRA_TEST_AZURE_ACCOUNT \
      QUODRA_TEST_AZURE_KEY; do
    [ -n "${!v:-}" ] && echo "export $v=${!v}"
  done
  echo "test-services: running until interrupted" >&2
  while :; do sleep 3600; done
fi
