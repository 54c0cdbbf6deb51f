#!/usr/bin/env bash
# Times kv_remove_pkg of a live 50,000-file package with its 50,000 links
# against `rm -rf` of a copy of its package directory and of its links.
# Installs the package anew for each of three rounds, alternates the two and
# prints the medians and their ratio.
# It writes to /korvel, so it runs only inside the sandbox:
#   tests/sandbox/kvsandbox bench/remove.sh BUILD_DIR [ARCHIVE]
# (install.sh runs it with the archive it made.)
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
ours=$build/bench/install_bench
[ "${KORVEL_SANDBOX:-}" = 1 ] || { echo "remove.sh: run it inside tests/sandbox/kvsandbox" >&2; exit 1; }
[ -x "$ours" ] || { echo "remove.sh: $ours is missing; build the target install_bench first" >&2; exit 1; }

rounds=3
work=$(mktemp -d /tmp/remove-bench.XXXXXX)
copy=/korvel/rmcopy   # the same file system as the store
trap 'rm -rf "$work" "$copy"' EXIT
archive=${2:-}
if [ -z "$archive" ]; then
  archive=$work/bigpkg.tar.gz
  "$ours" archive "$archive"
fi
pkg=/korvel/usr/store/1000/main/bigpkg
links=/korvel/usr/links/1000

# Runs "$@" and prints its wall-clock seconds; its output goes to $work/out.
seconds() { local t0=$EPOCHREALTIME; "$@" >"$work/out"; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'; }
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ours_wall=() call=() rm_wall=()
for ((r = 1; r <= rounds; r++)); do
  "$ours" install "$archive" >/dev/null
  rm -rf "$copy"; mkdir "$copy"
  cp -a "$pkg" "$copy/pkg"; cp -a "$links" "$copy/links"
  rm_wall+=("$(seconds rm -rf "$copy")")
  ours_wall+=("$(seconds "$ours" remove)")
  call+=("$(cut -d' ' -f1 "$work/out")")
  [ ! -e "$pkg" ] || { echo "remove.sh: $pkg is still there" >&2; exit 1; }
  left=$(find "$links" -type l | wc -l)
  [ "$left" = 0 ] || { echo "remove.sh: $left links left" >&2; exit 1; }
  echo "round $r: install_bench remove ${ours_wall[-1]} s (call ${call[-1]} s), rm -rf ${rm_wall[-1]} s"
done
o=$(printf '%s\n' "${ours_wall[@]}" | median); c=$(printf '%s\n' "${call[@]}" | median)
t=$(printf '%s\n' "${rm_wall[@]}" | median)
echo "remove (kv_remove_pkg, live): median $o s for the process, $c s in the call"
echo "rm -rf of a copy of the package directory and its links: median $t s"
echo "time ratio (remove / rm -rf): $(ratio "$o" "$t") for the process, $(ratio "$c" "$t") for the call"
