#!/usr/bin/env bash
# Times the building of a stage (kv_init_stage_context: lock, stage
# directories, hard-link snapshot of the live index and store) against
# `cp -al` of the same two trees, on a live store of 100,000 files in 10,000
# directories. Alternates the two for three rounds and takes medians, then
# counts the system calls of one run of each with strace -c -f.
# It writes to /korvel, so it runs only inside the sandbox:
#   tests/sandbox/kvsandbox bench/stage.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
ours=$build/bench/stage_bench
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "stage.sh: run it inside the sandbox: tests/sandbox/kvsandbox bench/stage.sh BUILD_DIR" >&2
  exit 1
fi
if [ ! -x "$ours" ]; then
  echo "stage.sh: $ours is missing; build the target stage_bench first" >&2
  exit 1
fi
command -v strace >/dev/null || { echo "stage.sh: strace not found (apt-get install strace)" >&2; exit 1; }

rounds=3
live_index=/korvel/usr/index/1000
live_store=/korvel/usr/store/1000
stage=/korvel/usr/stage/1000
copy=/korvel/cp   # cp -al needs the same file system as the live store

"$ours" setup

clean() { rm -rf "$stage" "$copy"; }
cp_al() { mkdir "$copy" && cp -al "$live_index" "$copy/index" && cp -al "$live_store" "$copy/store"; }
seconds() {  # runs "$@", prints the wall-clock seconds; its output goes to $work_out
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >"$work_out"
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
work_out=$(mktemp /tmp/stage-bench.XXXXXX)
trap 'rm -f "$work_out" "$work_out".*; clean' EXIT

ours_wall=() ours_call=() cp_wall=()
for ((r = 1; r <= rounds; r++)); do
  rm -rf "$stage"
  ours_wall+=("$(seconds "$ours" stage)")
  ours_call+=("$(cat "$work_out")")
  rm -rf "$copy"
  cp_wall+=("$(seconds cp_al)")
  echo "round $r: stage_bench ${ours_wall[-1]} s (call ${ours_call[-1]} s), cp -al ${cp_wall[-1]} s"
done

# Both must have made the same tree.
listing() { (cd "$1" && find . | sort); }
if [ "$(listing "$stage/index")$(listing "$stage/store")" != "$(listing "$copy/index")$(listing "$copy/store")" ]; then
  echo "stage.sh: the stage and the cp -al copy differ" >&2
  exit 1
fi

calls() {  # strace -c -f "$@"; prints the total number of system calls
  strace -c -f -o "$work_out.strace" "$@" >/dev/null
  awk '$NF == "total" { print $4 }' "$work_out.strace"
}
clean
ours_calls=$(calls "$ours" stage)
clean
mkdir "$copy"
cp_calls=$(( $(calls cp -al "$live_index" "$copy/index") + $(calls cp -al "$live_store" "$copy/store") ))

ours_wall_m=$(printf '%s\n' "${ours_wall[@]}" | median)
ours_call_m=$(printf '%s\n' "${ours_call[@]}" | median)
cp_wall_m=$(printf '%s\n' "${cp_wall[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "stage_bench: median $ours_wall_m s for the process, $ours_call_m s in kv_init_stage_context"
echo "cp -al:      median $cp_wall_m s"
echo "time ratio (stage_bench / cp -al): $(ratio "$ours_wall_m" "$cp_wall_m") for the process, $(ratio "$ours_call_m" "$cp_wall_m") for the call (goal: at most 0.6)"
echo "system calls: stage_bench $ours_calls, cp -al $cp_calls, ratio $(ratio "$ours_calls" "$cp_calls") (goal: at most 0.6)"
