#!/usr/bin/env bash
# `quodra providers install --all --force` of eight providers from a registry
# server on loopback, each archive holding the SQLite plug-in (about 26 MB)
# with its signature record and SBOM, against the floor measured in the same
# run: curl fetching the same archives five at a time, then sha256sum and
# tar -xzf of each. Goal: within 1.5x of the floor's wall time.
# Usage: bench/providers_install_bench.sh [BUILD_DIR] [RUNS]   (loopback only)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"' EXIT
cd "$work"
mkdir -p server/registry-web home keys floor
platform=$(uname -s | tr 'A-Z' 'a-z')_$(uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/')
repo=corvelstrand/quodra-providers-bench
version=v1.0.0
binary="$build/plugins/quodra-provider-sqlite"

# A signing key made for this run, trusted through QUODRA_TRUSTED_KEYS.
openssl genpkey -algorithm ed25519 -out keys/k.pem
pub=$(openssl pkey -in keys/k.pem -pubout -outform DER | tail -c 32 | base64 -w0)
hash=$(openssl dgst -sha256 -binary "$binary" | base64 -w0)

names="p1 p2 p3 p4 p5 p6 p7 p8"
index='{"version":"1","providers":{'
for name in $names; do
  dir=server/registry-web/releases/$repo/releases/download/$version
  stage=stage/$name
  mkdir -p "$dir" "$stage"
  cp "$binary" "$stage/quodra-provider-$name"
  printf '%s' "$name:$version:$platform:$hash" >"$stage/msg"
  sig=$(openssl pkeyutl -sign -inkey keys/k.pem -rawin -in "$stage/msg" | base64 -w0)
  printf '{"provider":"%s","version":"%s","platform":"%s","file_hash":"%s","signature":"%s","signing_key":"%s","signed_at":"2026-01-01T00:00:00Z","signer_id":"bench"}' \
    "$name" "$version" "$platform" "$hash" "$sig" "$pub" >"$stage/quodra-provider-$name.sig"
  printf '{"bomFormat":"CycloneDX"}' >"$stage/quodra-provider-$name.sbom.json"
  tar -C "$stage" -czf "$dir/quodra-provider-${name}_${version}_${platform}.tar.gz" \
    "quodra-provider-$name" "quodra-provider-$name.sig" "quodra-provider-$name.sbom.json"
  index+="\"$name\":{\"name\":\"$name\",\"repository\":\"$repo\",\"latest_version\":\"$version\",\"security\":{\"signed\":true,\"sbom\":true}},"
done
index="${index%,}}}"
mkdir -p server/registry-web/index/api/v1/providers
printf '%s' "$index" >server/registry-web/index/api/v1/providers/registry
size=$(stat -c %s "server/registry-web/releases/$repo/releases/download/$version/quodra-provider-p1_${version}_${platform}.tar.gz")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd server && exec "$build/quodra" registry start --port "$port" >../server.out 2>../server.err) &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$base/health" >/dev/null && break; sleep 0.1; done

now() { date +%s.%N; }
floor() {
  rm -rf floor && mkdir floor && cd floor
  for name in $names; do
    echo "$base/releases/$repo/releases/download/$version/quodra-provider-${name}_${version}_${platform}.tar.gz"
  done | xargs -P5 -n1 curl -sfO
  for f in *.tar.gz; do sha256sum "$f" >/dev/null; mkdir "${f%.tar.gz}"; tar -C "${f%.tar.gz}" -xzf "$f"; done
  cd ..
}
install() {
  # The setting names hold dots, which the shell does not take as variable
  # names: env passes them.
  env HOME="$work/home" PATH=/usr/bin:/bin QUODRA_TRUSTED_KEYS="{\"bench\":\"$pub\"}" \
    QUODRA_SERVICES.REGISTRY.BASE_URL="$base/index" QUODRA_SERVICES.RELEASES.BASE_URL="$base/releases" \
    "$build/quodra" providers install --all --force >install.out 2>install.err
}
install  # warm the page cache and check that it works
test "$(ls home/.quodra/providers/bin | wc -l)" = 8

echo "archive: $((size / 1000000)) MB each, 8 providers; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$runs"); do
  t0=$(now); floor; t1=$(now); install; t2=$(now)
  python3 -c "f=$t1-$t0; q=$t2-$t1; print(f'run $i: floor {f:.2f} s, install --all --force {q:.2f} s, ratio {q/f:.2f} (goal <= 1.5)')"
done
