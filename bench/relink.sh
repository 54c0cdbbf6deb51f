#!/usr/bin/env bash
# Times kv_relink_store of a live store of 100,000 files in about 10,000
# directories (made by relink_bench setup) against `cp -as` of the same store tree, which
# makes the same directories and one symbolic link per file. Alternates the
# two for three rounds and prints the medians and their ratio, for a relink by
# the store's own user (no owner change per link) and by root for the user.
# It writes to /korvel, so it runs only inside the sandbox:
#   tests/sandbox/kvsandbox bench/relink.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ "${KORVEL_SANDBOX:-}" = 1 ] || { echo "relink.sh: run it inside tests/sandbox/kvsandbox" >&2; exit 1; }

rounds=3
"$build/bench/relink_bench" setup 1000
# The same tree for uid 0, so that a relink by the store's own user is timed too.
cp -al /korvel/usr/store/1000 /korvel/usr/store/0
copy=/korvel/cpas

seconds() { local t0=$EPOCHREALTIME; "$@" >/dev/null; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'; }
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
own=() root=() cp=()
for ((r = 1; r <= rounds; r++)); do
  rm -rf /korvel/usr/links/0;    own+=("$(seconds "$build/bench/relink_bench" 0)")
  rm -rf /korvel/usr/links/1000; root+=("$(seconds "$build/bench/relink_bench" 1000)")
  rm -rf "$copy";                cp+=("$(seconds cp -as /korvel/usr/store/1000 "$copy")")
  echo "round $r: relink (own user) ${own[-1]} s, relink (root for uid 1000) ${root[-1]} s, cp -as ${cp[-1]} s"
done
links=$(find /korvel/usr/links/1000 -type l | wc -l)
cplinks=$(find "$copy" -type l | wc -l)
[ "$links" = "$cplinks" ] || { echo "relink.sh: $links links against cp's $cplinks" >&2; exit 1; }
o=$(printf '%s\n' "${own[@]}" | median); t=$(printf '%s\n' "${root[@]}" | median); c=$(printf '%s\n' "${cp[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "links: $links"
echo "relink by the store's user: $o s, ratio to cp -as $(ratio "$o" "$c") (goal: at most 1.0)"
echo "relink by root for uid 1000: $t s, ratio to cp -as $(ratio "$t" "$c")"
echo "cp -as: $c s"
rm -rf "$copy"
