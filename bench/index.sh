#!/usr/bin/env bash
# Times an index rebuild (index_bench) beside find over the same store of
# 10,000 packages (20 repositories x 500 packages, one version directory with
# a file each), alternating the two for five rounds, and prints the medians
# and their ratio. Both are timed as whole processes; the rebuild's own time,
# measured inside index_bench, is printed beside it.
# The store is built under /korvel, so this runs only inside the sandbox:
#   tests/sandbox/kvsandbox bench/index.sh [BUILD_DIR]   (default: build beside the sources)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
ours=$build/bench/index_bench
rounds=5
[ -x "$ours" ] || { echo "index.sh: $ours is missing; build the target index_bench first" >&2; exit 1; }
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "index.sh: run me inside tests/sandbox/kvsandbox (I write below /korvel)" >&2
  exit 1
fi

work=/korvel/bench-index
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
"$ours" build "$work"
store=$work/store

# The rebuild lists exactly the package directories that find prints.
"$ours" run "$work" >/dev/null
listed=$(sed -n 's/^listed = //p' "$work/index/current")
found=$(find "$store" -mindepth 2 -maxdepth 2 -type d | wc -l)
[ "$listed" = "$found" ] || { echo "index.sh: the index lists $listed packages, find $found" >&2; exit 1; }

seconds() {  # runs "$@", prints the wall-clock seconds
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | sed -n "$(( (rounds + 1) / 2 ))p"; }

ours_times=() find_times=() inner_times=()
for ((r = 1; r <= rounds; r++)); do
  t0=$EPOCHREALTIME
  inner=$("$ours" run "$work")
  t1=$EPOCHREALTIME
  ours_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
  inner_times+=("$inner")
  find_times+=("$(seconds find "$store" -mindepth 3 -maxdepth 3)")
  echo "round $r: index_bench ${ours_times[-1]} s (rebuild $inner s), find ${find_times[-1]} s"
done
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
inner_median=$(printf '%s\n' "${inner_times[@]}" | median)
find_median=$(printf '%s\n' "${find_times[@]}" | median)

echo "store: $found packages"
echo "index_bench: median $ours_median s (kv_rebuild_index alone: $inner_median s)"
echo "find:        median $find_median s"
awk -v a="$ours_median" -v b="$find_median" -v c="$inner_median" 'BEGIN {
  printf "ratio index_bench / find: %.2f (goal: at most 1.2); rebuild alone / find: %.2f\n", a / b, c / b }'
