#!/usr/bin/env bash
# Registry server throughput against its own static file serving, in one run
# of one server seeded with the 31 catalogue providers:
#   1. requests per second of GET /api/v1/providers against the same reply
#      body saved under registry-web/ and served as a static file (ab -k);
#      goal: at least 0.5x.
#   2. download throughput of a 100 MB binary through the download route
#      against curl fetching the same bytes as a static file; goal: 0.8x.
# Usage: bench/registry_bench.sh [BUILD_DIR]   (loopback only)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/quodra" registry seed --storage d >/dev/null 2>&1
QUODRA_REGISTRY_AUTH_TOKEN=bench "$build/quodra" registry start --storage d --port "$port" \
  --allow-uploads --max-upload-size 200 >server.out 2>server.err &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done

mkdir -p registry-web
curl -sf "$base/api/v1/providers" >registry-web/providers.json
rps() { ab -q -k -n "${REQUESTS:-20000}" -c "${CONCURRENCY:-8}" "$1" | awk '/Requests per second/ {print $4}'; }
api=$(rps "$base/api/v1/providers")
static=$(rps "$base/providers.json")
echo "GET /api/v1/providers: $api req/s; static file: $static req/s; ratio $(python3 -c "print(round($api/$static, 2))") (goal >= 0.5)"

head -c 100000000 /dev/urandom >registry-web/big.bin
curl -sf -H "Authorization: Bearer bench" --data-binary @registry-web/big.bin \
  "$base/api/v1/providers/big/versions/1.0.0/upload/linux_amd64" >/dev/null
speed() {
  local best=0
  for _ in 1 2 3; do
    s=$(curl -sf -o /dev/null -w '%{speed_download}' "$1")
    best=$(python3 -c "print(max($best, $s))")
  done
  echo "$best"
}
dl=$(speed "$base/api/v1/providers/big/versions/1.0.0/download/linux_amd64")
st=$(speed "$base/big.bin")
echo "100 MB download route: $(python3 -c "print(round($dl/1e6))") MB/s; static file: $(python3 -c "print(round($st/1e6))") MB/s; ratio $(python3 -c "print(round($dl/$st, 2))") (goal >= 0.8)"
