#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite,
# builds the Debian packages and checks their file lists (scripts/debs.sh),
# then builds and runs the suite again under AddressSanitizer and UBSan, and
# runs each libFuzzer target for a short while (fuzz/run.sh) and the
# benchmarks once on small fixtures (bench/run --quick). The valgrind
# pass is its own command (scripts/valgrind.sh build), being slow.
#
#   scripts/test.sh [--quick]     --quick skips the packages, the sanitizer
#                                 pass, fuzzing and the benchmark smoke run
#
# Tests that use /korvel or /usr run in a private mount namespace
# (tests/sandbox/kvsandbox), which needs root; without root they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = --quick ] && quick=1
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DKORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ $quick = 0 ]; then
  scripts/debs.sh
  cmake -S . -B build-asan -DKORVEL_WERROR=ON -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
  fuzz/run.sh 20   # each fuzz target 20 s; longer runs: fuzz/run.sh 3600
  # The benchmark command must keep working; its figures come from the full run.
  bench/run --quick --out build/bench-smoke >/dev/null
fi
