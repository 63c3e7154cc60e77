#!/usr/bin/env bash
# Save and Load of 1 MB and 5 MB states through the Azure Blob backend
# (azurite), the Cloud Storage backend and the hosted state service backend
# (in-process peers), next to curl sending the same bytes to the same peer,
# timed by curl's own clock so that its start-up is left out, and the shares
# of gzip (Cloud Storage) and of the document encoding on their own
# (bench/storage_service_bench.cpp). Goal: each backend and size within 1.5x
# of its yardstick. The repetitions of all the benchmarks run in one random
# interleaved order, so that a spell of load on the machine falls on the
# backend and its yardstick alike instead of on whichever ran then; the
# results are listed by name.
#   bench/storage_services.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-3}
cmake --build "$build" --target quodra_bench >/dev/null
"$root/scripts/test-services.sh" "$build/bench/quodra_bench" --benchmark_filter=StorageService \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>&1 | grep -v -e "^AUDIT:" -e "configured successfully" |
  awk '/^BM_/ { print | "sort -s -k1,1"; next } { print }'  # results by name, after the header
