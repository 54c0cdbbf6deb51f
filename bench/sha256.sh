#!/usr/bin/env bash
# Whole-file SHA-256 throughput of kv_sha256_file beside sha256sum and
# openssl dgst on a 1 GiB file of random data.
#   usage: bench/sha256.sh [BUILD_DIR]   (default: build beside bench/)
# The tools run alternately, so that drift in the machine's load hits them
# alike; the file is read once first so that every run finds it cached.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
kv=$build/bench/sha256_file_bench
rounds=3
size_mib=1024

[ -x "$kv" ] || { echo "sha256.sh: $kv not built (target sha256_file_bench)" >&2; exit 1; }
for tool in sha256sum openssl; do
  command -v "$tool" >/dev/null || { echo "sha256.sh: $tool not found" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/kvsha256bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
data=$tmp/random.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$data"
bytes=$(stat -c %s "$data")
cat "$data" >/dev/null

names=(kv sha256sum openssl)
run() {
  case $1 in
    kv) "$kv" "$data" ;;
    sha256sum) sha256sum "$data" ;;
    openssl) openssl dgst -sha256 "$data" ;;
  esac
}
hex_of() { grep -oE '[0-9a-f]{64}' <<<"$1"; }

# The digests must agree before their speed means anything.
want=$(hex_of "$(run sha256sum)")
for n in kv openssl; do
  got=$(hex_of "$(run $n)")
  [ "$got" = "$want" ] || { echo "sha256.sh: $n gives $got, sha256sum $want" >&2; exit 1; }
done

declare -A times
for ((r = 1; r <= rounds; r++)); do
  for n in "${names[@]}"; do
    t0=$(date +%s.%N)
    run $n >/dev/null
    t1=$(date +%s.%N)
    times[$n]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }') "
  done
done

median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A med
for n in "${names[@]}"; do med[$n]=$(median "${times[$n]}"); done

echo "SHA-256 of a ${size_mib} MiB file, median of $rounds runs (MB = 10^6 bytes)"
printf '%-10s %10s %10s %12s\n' tool seconds MB/s 'kv ratio'
for n in "${names[@]}"; do
  awk -v n="$n" -v s="${med[$n]}" -v k="${med[kv]}" -v b="$bytes" 'BEGIN {
    printf "%-10s %10.3f %10.1f %11.2fx\n", n, s, b / s / 1e6, s / k }'
done
