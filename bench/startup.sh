#!/usr/bin/env bash
# Start-up cost of quodra: the medians of `quodra --version`, of an empty
# program linked with exactly the same shared libraries, and of /bin/true.
# The first two differ by quodra's own start-up work; the last two by the
# cost of loading the libraries.
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$root/build}
runs=${2:-200}
cmake --build "$build" --target quodra startup_timer >/dev/null 2>&1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
libs=$(readelf -d "$build/quodra" | sed -n 's/.*Shared library: \[\(.*\)\].*/-l:\1/p')
echo 'int main() { return 0; }' > "$tmp/empty.cpp"
# shellcheck disable=SC2086
g++ -O2 "$tmp/empty.cpp" -o "$tmp/same-link-empty" -Wl,--no-as-needed $libs

echo "median of $runs runs each:"
"$build/bench/startup_timer" "$runs" -- "$build/quodra" --version -- "$tmp/same-link-empty" -- /bin/true
