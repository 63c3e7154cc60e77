#!/usr/bin/env bash
# `quodra providers offline create` of a custom bundle of eight providers,
# each about 26 MB of executable code (so about 200 MB in all), signed with
# a key made for this run, against `tar -czf` of the same staged tree; then
# `providers offline install` of that bundle (signatures checked) against
# `tar -xzf` plus a copy of the executables. Goals: create within 1.3x,
# install within 1.5x of the floor measured in the same run.
# Usage: bench/providers_offline_bench.sh [BUILD_DIR] [RUNS] [PROVIDERS] [MB]   (PROVIDERS: 1 to 8)
# Each provider's executable is the first MB megabytes (default 26) of the
# quodra executable: the plug-ins themselves are smaller than the bundles the
# goal is about since builds keep line tables only, and the tool's own
# executable compresses as they do.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p src/bin home/.quodra/providers/keys
head -c "$((${4:-26} * 1048576))" "$build/quodra" >provider.bin
chmod 0755 provider.bin
binary="$work/provider.bin"

# The signing key pair in the form the signer reads (seed and public key,
# base64), and its public half trusted through QUODRA_TRUSTED_KEYS.
openssl genpkey -algorithm ed25519 -outform DER -out k.der
openssl pkey -inform DER -in k.der -pubout -outform DER | tail -c 32 >pub.raw
pub=$(base64 -w0 <pub.raw)
{ tail -c 32 k.der; cat pub.raw; } | base64 -w0 >home/.quodra/providers/keys/provider_signing.key
echo "$pub" >home/.quodra/providers/keys/provider_signing.pub

names=$(echo quodra p1 p2 p3 p4 p5 p6 p7 | cut -d" " -f1-"${3:-8}")
for name in $names; do ln "$binary" "src/bin/quodra-provider-$name" 2>/dev/null || cp "$binary" "src/bin/quodra-provider-$name"; done
include=$(echo $names | tr ' ' ,)

q() {
  env HOME="$work/home" PATH=/usr/bin:/bin QUODRA_TRUSTED_KEYS="{\"bench\":\"$pub\"}" "$build/quodra" "$@" \
    >q.out 2>q.err || { tail -n 3 q.out q.err >&2; return 1; }
}
now() { date +%s.%N; }
create() { q providers offline create --type=custom --include="$include" --source src -o b.tar.gz; }
install() { rm -rf home/.quodra/providers/bin; q providers offline install b.tar.gz; }
# The floor of create: tar -czf of the unpacked bundle (the same tree create stages).
floor_create() { tar -C staged -czf floor.tar.gz .; }
# The floor of install: tar -xzf of the bundle and a copy of its executables.
floor_install() {
  rm -rf floor floorbin && mkdir floor floorbin
  tar -C floor -xzf b.tar.gz
  cp floor/providers/*/quodra-provider-* floorbin/
}

create  # warm the page cache and check that it works
mkdir staged && tar -C staged -xzf b.tar.gz
install
test "$(ls home/.quodra/providers/bin | wc -l)" = "$(echo $names | wc -w)"

echo "bundle: $(($(stat -c %s b.tar.gz) / 1000000)) MB of $(($(stat -Lc %s src/bin/* | paste -sd+ | bc) / 1000000)) MB; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$runs"); do
  t0=$(now); floor_create; t1=$(now); create; t2=$(now); rm -f floor.tar.gz
  t3=$(now); floor_install; t4=$(now); install; t5=$(now); rm -rf floor floorbin
  python3 -c "
fc=$t1-$t0; c=$t2-$t1; fi=$t4-$t3; n=$t5-$t4
print(f'run $i: create {c:.2f} s vs tar -czf {fc:.2f} s, ratio {c/fc:.2f} (goal <= 1.3); '
      f'install {n:.2f} s vs tar -xzf + cp {fi:.2f} s, ratio {n/fi:.2f} (goal <= 1.5)')"
done
