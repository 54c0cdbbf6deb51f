#!/usr/bin/env bash
# Times dag_tsort_bench against tsort on one random DAG of 1,000,000 nodes and
# 4,000,000 edges, alternating the two for three rounds (both read the file,
# output goes to /dev/null), then checks that each output honours every edge.
# Usage: bench/dag.sh [BUILD_DIR]   (default: build beside the sources)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
ours=$build/bench/dag_tsort_bench
if [ ! -x "$ours" ]; then
  echo "dag.sh: $ours is missing; build the target dag_tsort_bench first" >&2
  exit 1
fi
command -v tsort >/dev/null || { echo "dag.sh: tsort not found" >&2; exit 1; }

nodes=1000000
edges=4000000
rounds=3
work=$(mktemp -d /tmp/dag-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
input=$work/edges.txt

# Node i is named by a bijection of i, so name order says nothing about rank.
# Each pair puts the lower rank first, which makes the graph acyclic; the first
# $nodes pairs give every node an edge. The lines are then shuffled.
echo "generating $nodes nodes, $edges edges ..."
awk -v n=$nodes -v m=$edges 'BEGIN {
  srand(6101)
  for (k = 0; k < m; k++) {
    a = k < n ? k : int(rand() * n)
    do b = int(rand() * n); while (b == a)
    if (a > b) { t = a; a = b; b = t }
    printf "p%06d p%06d\n", (a * 7919 + 12345) % n, (b * 7919 + 12345) % n
  }
}' | shuf --random-source=<(yes) >"$input"

seconds() {  # runs "$@" on the input, prints the wall-clock seconds
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" "$input" >/dev/null
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }

ours_times=() tsort_times=()
for ((r = 1; r <= rounds; r++)); do
  ours_times+=("$(seconds "$ours")")
  tsort_times+=("$(seconds tsort)")
  echo "round $r: dag_tsort_bench ${ours_times[-1]} s, tsort ${tsort_times[-1]} s"
done
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
tsort_median=$(printf '%s\n' "${tsort_times[@]}" | median)

# An order is valid when it lists every input name exactly once and puts the
# first name of each pair before the second.
check_order() {  # check_order OUTPUT
  awk '
    FNR == NR { if ($0 in pos) dup++; pos[$0] = FNR; listed = FNR; next }
    {
      for (i = 1; i <= NF; i++) {
        if (!have) { prev = $i; have = 1; continue }
        have = 0
        if (!(prev in seen)) { seen[prev]; names++ }
        if (!($i in seen)) { seen[$i]; names++ }
        if (!(prev in pos) || !($i in pos)) missing++
        else if (prev != $i && pos[prev] >= pos[$i]) wrong++
      }
    }
    END {
      if (dup || missing || wrong || names != listed) {
        printf "invalid (%d duplicates, %d pairs with unlisted names, %d pairs out of order, %d names listed for %d)\n", dup, missing, wrong, listed, names
        exit 1
      }
      print "valid"
    }' "$1" "$input"
}
"$ours" "$input" >"$work/ours.txt"
tsort "$input" >"$work/tsort.txt"
ours_check=$(check_order "$work/ours.txt") || true
tsort_check=$(check_order "$work/tsort.txt") || true

ratio=$(awk -v a="$tsort_median" -v b="$ours_median" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
echo "dag_tsort_bench: median $ours_median s"
echo "tsort:           median $tsort_median s"
echo "speed ratio (tsort / dag_tsort_bench): $ratio (goal: at least 5)"
echo "order of dag_tsort_bench: $ours_check"
echo "order of tsort:           $tsort_check"
[ "$ours_check" = valid ]
