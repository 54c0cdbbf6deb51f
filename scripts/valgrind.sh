#!/usr/bin/env bash
# Runs every GoogleTest binary of a build under valgrind memcheck: no errors
# and no definite leaks allowed. Binaries that use /korvel run in the sandbox.
#
#   scripts/valgrind.sh [BUILD_DIR]     (default: build; a non-sanitizer build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/deps.sh valgrind
sandboxed=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command", [])
    if len(cmd) >= 2 and cmd[0].endswith("kvsandbox"):
        print(cmd[1])
')
vg=(valgrind --quiet --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite
    --show-leak-kinds=definite --trace-children=no)
# Cases that cannot run under valgrind, which is no fault of the code: valgrind
# replaces malloc/realloc itself, so a test's allocation-failure interposer
# never fires, and its simulated CPU hides the SHA instructions from cpuid.
declare -A skip=(
  [buildenv_test]='BuildenvTest.FailedGrowthSkipsOnlyThatLine'
  [dag_test]='DagAllocation.*'
  [sha256_paths_test]='Sha256Cpu.DetectionAgreesWithKernel'
)
fail=0; ran=0
for t in "$build"/tests/*_test "$build"/tests/*/*_test; do
  [ -x "$t" ] || continue
  ran=$((ran + 1))
  if grep -qxF "$(realpath "$t")" <<<"$sandboxed" || grep -qxF "$t" <<<"$sandboxed"; then
    cmd=(tests/sandbox/kvsandbox "${vg[@]}" "$t")
  else
    cmd=("${vg[@]}" "$t")
  fi
  filter=()
  name=$(basename "$t")
  [ -n "${skip[$name]:-}" ] && filter=("--gtest_filter=-${skip[$name]}")
  if "${cmd[@]}" --gtest_brief=1 "${filter[@]}" >"$build/valgrind-$(basename "$t").log" 2>&1; then
    echo "valgrind: $(basename "$t") clean"
  else
    echo "valgrind: $(basename "$t") FAILED (see $build/valgrind-$(basename "$t").log)"
    fail=$((fail + 1))
  fi
done
echo "valgrind: $((ran - fail)) passed, $fail failed"
[ $fail = 0 ]
