#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan)
# straight from the library sources and runs each for SECONDS on its seed
# corpus in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      SECONDS defaults to 60
#
# Targets: index buildenv semver kpm pkgrecord install restore restore_store. The
# install and the two restore targets run inside tests/sandbox/kvsandbox (root).
# Findings are written to fuzz/build/findings/<target>/; new inputs found go
# to fuzz/build/corpus/ (the seeds in the repository are only read). A crash
# fails the script.
set -euo pipefail
cd "$(dirname "$0")"
secs=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(index buildenv semver kpm pkgrecord install restore restore_store)

if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'ok installed'; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
  else
    echo "fuzz: needs clang and libclang-rt-14-dev (run as root to install them)" >&2
    exit 1
  fi
fi

out=build
mkdir -p "$out/obj"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I../include -I../src)
deps=$(pkg-config --cflags --libs libconfig libarchive)

# The units of the module libraries (their own forms, not the combined
# library's), compiled once. buildenv.cpp is built apart, as in the real
# build (no exceptions).
lib_objs=()
for src in ../src/internal/*.cpp ../src/log/*.cpp ../src/pkg/*.cpp ../src/sha256/*.cpp ../src/istore/*.cpp \
           ../src/transaction/*.cpp; do
  u=${src#../src/}; u=${u%.cpp}; o=$out/obj/${u//\//_}.o
  if [ ! -e "$o" ] || [ "$src" -nt "$o" ] || [ -n "$(find ../src ../include -newer "$o" -name '*.h' | head -1)" ]; then
    clang++ "${flags[@]}" -c "$src" -o "$o" $(pkg-config --cflags libconfig libarchive)
  fi
  lib_objs+=("$o")
done
clang++ "${flags[@]}" -fno-exceptions -fno-rtti -c ../src/buildenv.cpp -o "$out/obj/buildenv.o"

status=0
for t in "${targets[@]}"; do
  bin=$out/${t}_fuzz
  if [ "$t" = buildenv ]; then objs=("$out/obj/buildenv.o"); else objs=("${lib_objs[@]}"); fi
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" -fsanitize=fuzzer "${t}_fuzz.cpp" "${objs[@]}" -o "$bin" $deps
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  run=("$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1
       -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" "corpus/$t")
  # What the sandbox writes is thrown away with it: the new inputs and the
  # findings come back as a tar stream on descriptor 3.
  case $t in install|restore|restore_store)
    run=(../tests/sandbox/kvsandbox bash -c 'o=$0 t=$1; shift; "$@"; rc=$?; tar -cf - -C "$o" "corpus/$t" "findings/$t" >&3; exit $rc'
         "$out" "$t" "${run[@]}") ;;
  esac
  echo "fuzz: $t for ${secs}s"
  ok=1
  if ! ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/lsan.supp \
       UBSAN_OPTIONS=print_stacktrace=1 "${run[@]}" >"$out/$t.log" 2>&1 3>"$out/$t.tar"; then
    echo "fuzz: $t FAILED, see fuzz/$out/$t.log and fuzz/$out/findings/$t/" >&2
    tail -40 "$out/$t.log" >&2
    status=1 ok=0
  fi
  [ -s "$out/$t.tar" ] && tar -xf "$out/$t.tar" -C "$out"
  rm -f "$out/$t.tar"
  if [ $ok = 1 ]; then
    grep -E '^stat::number_of_executed_units' "$out/$t.log" | sed "s/^/fuzz: $t: /" || true
  fi
done
exit $status
