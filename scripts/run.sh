#!/usr/bin/env bash
# Builds quodra and runs it with the given arguments (default: --help).
# Installs missing Debian packages first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh"
# Let ccache reuse objects compiled in another checkout of the project.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
build=${QUODRA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quodra -j "$(nproc)" >/dev/null
if [ $# -eq 0 ]; then set -- --help; fi
exec "$build/quodra" "$@"
