#!/usr/bin/env bash
# Save and Load of 1 MB and 5 MB states through the S3 backend (with and
# without a DynamoDB lock table) and the DynamoDB backend against s3rver and
# dynalite, next to curl (--aws-sigv4) sending the same bytes to the same
# emulator, timed by curl's own clock so that its start-up is left out
# (bench/cloud_backend_bench.cpp); the encoding's share on its own. Goal:
# each backend and size within 1.5x of its yardstick.
#   bench/cloud_backends.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-3}
cmake --build "$build" --target quodra_bench >/dev/null
"$root/scripts/test-services.sh" "$build/bench/quodra_bench" --benchmark_filter=CloudBackend \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true 2>&1 | grep -v -e "^AUDIT:" -e "configured successfully"
