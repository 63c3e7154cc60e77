#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing Debian packages
# first, and starts the servers the service-backed tests use.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# Let ccache reuse objects compiled in another checkout of the project.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}" CCACHE_NOHASHDIR=1
build=${QUODRA_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

# Service-backed tests fail instead of skipping when their servers are missing.
export QUODRA_TEST_REQUIRE_SERVICES=1
# Starts the test servers, exports their endpoints and stops them on exit.
source ./scripts/test-services.sh
ctest --test-dir "$build" --output-on-failure -j "$jobs"
quodra_stop_test_services

# The parser, formatter and evaluator under libFuzzer with sanitizers, for a
# bounded time each.
./fuzz/run.sh "${QUODRA_FUZZ_SECONDS:-60}" "$build-fuzz"
