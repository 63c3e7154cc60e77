#!/usr/bin/env bash
# Builds quodra and its SQLite provider plug-in, then runs the tool's main
# job: `quodra plan` on the example project in examples/quickstart/ (no
# server needed). With arguments, runs `quodra ARGS...` in the current
# directory instead. Installs missing Debian packages first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh"
# Let ccache reuse objects compiled in another checkout of the project.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
build=${QUODRA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quodra quodra-provider-sqlite quodra-provider-postgres -j "$(nproc)" >/dev/null
# Provider discovery finds the plug-in on the PATH.
export PATH="$build/plugins:$PATH"
if [ $# -eq 0 ]; then
  cd "$root/examples/quickstart"
  exec "$build/quodra" plan -c main.qd
fi
exec "$build/quodra" "$@"
