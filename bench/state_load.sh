#!/usr/bin/env bash
# Load and save of generated state documents with 1,000, 10,000 and 100,000
# resources: MB/s and peak memory of each, next to Python's json.load of the
# same file as a yardstick (Python's start-up time measured separately and
# subtracted). Prints one table for loading and one for saving, then whether
# the goals are met: load at least twice as fast as the yardstick, load peak
# under four times the file size.
#   bench/state_load.sh [BUILD_DIR] [RUNS]
# The files (up to about 300 MB) go to a temporary directory that is removed
# afterwards; the largest load needs about 1.2 GB of memory, the yardstick
# and the save somewhat more.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$root/build}
runs=${2:-5}
cmake --build "$build" --target state_bench >/dev/null
command -v python3 >/dev/null || { echo "state_load.sh: python3 is needed for the yardstick" >&2; exit 1; }
exec "$build/bench/state_bench" compare "$runs"
