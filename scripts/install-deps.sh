#!/usr/bin/env bash
# Installs the Debian packages quodra needs to build, test and benchmark.
# Idempotent and non-interactive: only missing packages are installed, and
# the package index is refreshed once, only when something is missing.
set -euo pipefail

packages=(
  # build and test
  g++ cmake ninja-build ccache pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libre2-dev
  libmsgpack-cxx-dev libicu-dev libboost-dev libcurl4-openssl-dev libcpp-httplib-dev
  libssl-dev libarchive-dev zlib1g-dev uuid-dev libsqlite3-dev libpq-dev
  libmariadb-dev freetds-dev
  # programs used at run time and by the tests
  git sqlite3 postgresql mariadb-server graphviz
  # the apply benchmark's tools (bench/apply_bench.sh)
  jq strace python3
  # the registry benchmark's load generator (bench/registry_bench.sh)
  apache2-utils curl
  # reference implementation for differential tests and benchmarks only
  golang-go golang-github-hashicorp-hcl-v2-dev golang-github-zclconf-go-cty-dev
)

# Node.js from other sources (nodesource) ships npm itself and conflicts
# with Debian's npm package: ask for Debian's only when npm is absent.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The S3, DynamoDB and Azure Blob emulators of the service-backed tests, at the versions
# the lock file pins; again only when node_modules is missing or older than
# the lock file (npm's cache makes a repeat install work offline).
emulators="$(cd "$(dirname "$0")/.." && pwd)/tests/emulators"
if [ ! -d "$emulators/node_modules" ] || [ "$emulators/package-lock.json" -nt "$emulators/node_modules" ]; then
  echo "install-deps: installing the test emulators (npm ci in tests/emulators)" >&2
  (cd "$emulators" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$emulators/node_modules"
fi
