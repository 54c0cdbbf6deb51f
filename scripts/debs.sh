#!/usr/bin/env bash
# Builds the Debian binary packages from a copy of the tree (so that no
# debian/ build output lands in the checkout), checks the file list of each
# package against what it must hold, and builds a find_package consumer
# against the unpacked library and -dev packages.
#
#   scripts/debs.sh [OUTDIR]    OUTDIR keeps the .deb files (default: thrown away)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
keep=${1:-}

need=(debhelper dpkg-dev fakeroot)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "debs: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "debs: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
dpkg-checkbuilddeps

work=$(mktemp -d /tmp/kvdebs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/korvel"
# The working tree as git sees it (tracked and new files, no build dirs).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -cf - --null -T - | tar -xf - -C "$work/korvel"
else
  tar -cf - --exclude='./build*' --exclude=./.git . | tar -xf - -C "$work/korvel"
fi

echo "debs: dpkg-buildpackage -us -uc -b in $work/korvel"
if ! (cd "$work/korvel" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  echo "debs: dpkg-buildpackage failed" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
ma=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
soversion=$(sed -n 's/^project(korvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
libs=(korvel korvel_log korvel_pkg korvel_sha256 korvel_dag korvel_transaction korvel_istoreutils)
tools=(kpkg syspkg kstore)
with_tools=0
[ -f tools/CMakeLists.txt ] && grep -q '^ *add_subdirectory(tools' CMakeLists.txt && with_tools=1

# What each package must hold, files and links only (directories and
# usr/share/doc are left out).
expect_libkorvel0() {
  for l in "${libs[@]}"; do
    echo "usr/lib/$ma/lib$l.so.0"
    echo "usr/lib/$ma/lib$l.so.$soversion"
  done
}
expect_libkorvel_dev() {
  for h in include/korvel/*.h; do echo "usr/$h"; done
  for l in "${libs[@]}"; do
    echo "usr/lib/$ma/lib$l.so"
    echo "usr/lib/$ma/pkgconfig/lib$l.pc"
  done
  echo "usr/lib/$ma/korvel/buildenv.o"
  for f in KorvelConfig.cmake KorvelConfigVersion.cmake KorvelTargets.cmake KorvelTargets-none.cmake; do
    echo "usr/lib/$ma/cmake/Korvel/$f"
  done
}
expect_korvel_tools() {
  for t in "${tools[@]}"; do
    echo "usr/share/man/man1/$t.1.gz"
    # Until the build takes in tools/, the package has the pages alone.
    [ $with_tools = 1 ] && echo "usr/bin/$t"
  done
  return 0
}

contents() {  # the files and links of a .deb, one path a line, sorted
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { p = $6; sub(/^\.\//, "", p); print p }' |
    grep -v '^usr/share/doc/' | sort
}

fail=0
all="$work/all.list"
: >"$all"
for pkg in libkorvel0 libkorvel-dev korvel-tools; do
  deb="$work/${pkg}_${version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    echo "debs: $pkg: no package $deb" >&2
    fail=1
    continue
  fi
  contents "$deb" >"$work/$pkg.got"
  "expect_${pkg//-/_}" | sort >"$work/$pkg.want"
  if ! diff -u "$work/$pkg.want" "$work/$pkg.got" >"$work/$pkg.diff"; then
    echo "debs: $pkg: file list differs (- expected, + packaged):" >&2
    sed -n '3,$p' "$work/$pkg.diff" | grep '^[-+]' >&2
    fail=1
  fi
  if dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -E '^\./korvel(/|$)'; then
    echo "debs: $pkg: ships files under /korvel" >&2
    fail=1
  fi
  cat "$work/$pkg.got" >>"$all"
  printf 'debs: %-14s %3d files  %s\n' "$pkg" "$(wc -l <"$work/$pkg.got")" "$(basename "$deb")"
done
if dups=$(sort "$all" | uniq -d) && [ -n "$dups" ]; then
  echo "debs: files in more than one package:" >&2
  echo "$dups" >&2
  fail=1
fi
[ $fail = 0 ] || exit 1

# The unpacked library and -dev packages serve a CMake consumer (the package
# files locate everything relative to themselves).
root="$work/root"
for pkg in libkorvel0 libkorvel-dev; do dpkg-deb -x "$work/${pkg}_${version}_${arch}.deb" "$root"; done
cmake -S tests/consumer_cmake -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
(cd "$work/consumer" && LD_LIBRARY_PATH="$root/usr/lib/$ma" ./modules && ./combined) >/dev/null

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work"/*.deb "$keep"/
fi
echo "debs: libkorvel0, libkorvel-dev and korvel-tools $version built; file lists and the find_package consumer check out"
