#!/usr/bin/env bash
# `quodra scan pii` on a PostgreSQL database of 200 tables (12 columns, 4 of
# them with PII names, 1,000 rows each), with and without sampling, next to
# one catalogue query of the same tables; also the number of statements the
# scan sent. Starts the test PostgreSQL server (scripts/test-services.sh)
# unless QUODRA_TEST_PG_HOST is set already.
#   bench/scan_pii.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$root/build}
runs=${2:-5}
cmake --build "$build" --target scan_pii_bench quodra >/dev/null
if [ -z "${QUODRA_TEST_PG_HOST:-}" ]; then
  # shellcheck source=../scripts/test-services.sh
  source "$root/scripts/test-services.sh"
fi
"$build/bench/scan_pii_bench" "$build/quodra" "$runs"
