#!/usr/bin/env bash
# Checks the published binary interface of the built libraries:
#   - each lib<name>.so exports exactly the names of its modules' export
#     lists (src/exports/*.list), as the build gathered them into
#     EXPORTS/<lib>.syms;
#   - its SONAME is versioned and its RUNPATH is $ORIGIN;
#   - its NEEDED entries of this project and of libconfig/libarchive are
#     exactly those in NEEDED/<lib>.needed;
#   - buildenv.o is a relocatable object whose only global definition is
#     parse_buildenv and which needs nothing of the C++ runtime.
set -u
libdir=$1; expect=$2; exports=$3
fail=0
err() { echo "FAIL: $*"; fail=1; }

for syms in "$exports"/*.syms; do
  lib=$(basename "$syms" .syms)
  so="$libdir/$lib.so"
  if [ ! -e "$so" ]; then err "$so was not built"; continue; fi
  got=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
  want=$(grep -v '^#' "$syms" | sed '/^$/d' | sort)
  if [ "$got" != "$want" ]; then
    err "$lib exports differ from $syms:"
    diff <(echo "$want") <(echo "$got") | sed 's/^/    /'
  fi
  dyn=$(readelf -d "$so")
  soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")
  [[ "$soname" =~ ^$lib\.so\.[0-9]+$ ]] || err "$lib has SONAME '$soname'"
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
  [ "$runpath" = '$ORIGIN' ] || err "$lib has RUNPATH '$runpath'"
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn" |
           grep -E '^lib(korvel|config|archive)' | sed 's/\.so.*//' | sort)
  want_needed=""
  [ -f "$expect/$lib.needed" ] && want_needed=$(grep -v '^#' "$expect/$lib.needed" | sed '/^$/d' | sort)
  if [ "$needed" != "$want_needed" ]; then
    err "$lib NEEDED differ from $lib.needed:"
    diff <(echo "$want_needed") <(echo "$needed") | sed 's/^/    /'
  fi
done

obj="$libdir/buildenv.o"
if [ -e "$obj" ]; then
  type=$(readelf -h "$obj" | awk -F: '/Type:/ {gsub(/^ +/, "", $2); print $2}')
  [[ "$type" == REL* ]] || err "buildenv.o has type '$type'"
  globals=$(nm --defined-only -g "$obj" | awk '{print $3}' | sort)
  [ "$globals" = parse_buildenv ] || err "buildenv.o defines globals: $globals"
  cxx=$(nm -u "$obj" | awk '{print $2}' | grep -E '^(_Z|__cxa|__gxx)' || true)
  [ -z "$cxx" ] || err "buildenv.o needs the C++ runtime: $cxx"
else
  err "buildenv.o was not built"
fi

[ $fail = 0 ] && echo "abi: all libraries and buildenv.o match"
exit $fail
