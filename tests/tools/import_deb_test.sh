#!/usr/bin/env bash
# scripts/import-deb on small Debian packages made here with dpkg-deb
# --build: its help, the version rule, the dependencies and conflicts it
# carries into the manifest (alternatives, operators, the host's packages
# left out and named unless imported alongside or -k), the maintainer
# scripts it names and never runs; the archives install with kpkg. Runs
# inside kvsandbox.
#
#   import_deb_test.sh BINDIR SRCDIR
set -uo pipefail
bin=$1; src=$2
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "import_deb_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; kstore=$bin/kstore
import=$src/scripts/import-deb
. "$(dirname "$0")/toolcheck.sh"
command -v dpkg-deb >/dev/null || { echo "import_deb_test: no dpkg-deb; skipping"; exit 77; }
# The relation rules need a package the host surely has.
dpkg-query -W -f='${Status}' libc6 2>/dev/null | grep -q 'install ok installed' \
  || { echo "import_deb_test: the host has no libc6 package; skipping"; exit 77; }

work=$(mktemp -d /tmp/kvimportdeb.XXXXXX)
chmod 0755 "$work"
umask 022
marker=$work/script-ran

# make_deb NAME VERSION [FIELD: VALUE]...: $work/NAME.deb with usr/bin/NAME,
# a link to it and a doc file; the fields go to its control file.
make_deb() {
  local name=$1 version=$2 d=$work/src/$1
  shift 2
  mkdir -p "$d/DEBIAN" "$d/usr/bin" "$d/usr/share/doc/$name"
  printf '#!/bin/sh\necho "%s %s"\n' "$name" "$version" > "$d/usr/bin/$name"
  chmod 0755 "$d/usr/bin/$name"
  ln -s "$name" "$d/usr/bin/$name-again"
  echo "$name" > "$d/usr/share/doc/$name/copyright"
  { echo "Package: $name"; echo "Version: $version"; echo "Architecture: all"
    echo "Maintainer: Korvel developers <dev@korvel.invalid>"
    local f desc=0
    for f; do echo "$f"; [[ $f == Description:* ]] && desc=1; done
    [ $desc = 1 ] || echo "Description: $name for the test"
  } > "$d/DEBIAN/control"
  build_deb "$name"
}
build_deb() { dpkg-deb --root-owner-group -Zgzip --build "$work/src/$1" "$work/$1.deb" >/dev/null || fail "cannot build $1.deb"; }
# A maintainer script that leaves a trace if anything ran it.
script() { printf '#!/bin/sh\necho %s >> "%s"\n' "$2" "$marker" > "$work/src/$1/DEBIAN/$2"; chmod 0755 "$work/src/$1/DEBIAN/$2"; }
# The relations of an archive's manifest, "name[ version]" joined by ",".
relations() {
  tar -xzOf "$1" manifest.kpm.cfg | tr '\n' ' ' | grep -o "$2 = ([^)]*)" | grep -o '{[^}]*}' |
    sed -E 's/\{ PKG_NAME = "([^"]*)";( PKG_VER = "([^"]*)";)? \}/\1 \3/; s/ $//' | paste -sd,
}
field() { tar -xzOf "$1" manifest.kpm.cfg | sed -n "s/^$2 = \"\(.*\)\";\$/\1/p"; }

echo "== help and usage"
check 0 '"1:5.44-3" is 5.44.0' "$import" -h
says "-r REPO"; says "Maintainer scripts"
[ "$("$import" -h 2>/dev/null)" = "$out" ] || fail "import-deb -h does not print its help on standard output"
for cmd in "$import" "$import -q x.deb" "$import -r"; do
  check 2 "[-r REPO] [-o OUTDIR] [-k] PACKAGE.deb..." $cmd
done
echo "not a package" > "$work/junk.deb"
check 1 "junk.deb is not a Debian binary package" "$import" -o "$work/out" "$work/junk.deb"

echo "== versions"
# Debian version | Korvel version
versions=(
  '2.10-3|2.10.0' '1:5.44-3|5.44.0' '1.6-2.1|1.6.0' '1.6-2.1+deb12u1|1.6.0' '6.9.8-1|6.9.8'
  '1.2.3.4-1|1.2.3' '08.09-1|8.9.0' '3|3.0.0' '1.0~rc1-1|1.0.0' '1.6+git20200101-2|1.6.0'
)
debs=()
for i in "${!versions[@]}"; do
  make_deb "kvver$i" "${versions[$i]%|*}" && debs+=("$work/kvver$i.deb")
done
mkdir "$work/versions"
printed=$("$import" -o "$work/versions" "${debs[@]}" 2>"$work/err") || fail "import-deb of the versions: $(cat "$work/err")"
for i in "${!versions[@]}"; do
  want=${versions[$i]#*|} a=$work/versions/kvver$i-${versions[$i]#*|}.tar.gz
  grep -qxF "$a" <<<"$printed" || { fail "${versions[$i]%|*}: no $a among: $printed"; continue; }
  [ "$(field "$a" PKG_VER)" = "$want" ] || fail "${versions[$i]%|*}: the manifest says $(field "$a" PKG_VER)"
  tar -tzf "$a" | grep -x "kvver$i-$want/files/usr/bin/kvver$i" >/dev/null || fail "${versions[$i]%|*}: no payload below kvver$i-$want/files/"
done

echo "== dependencies, conflicts and maintainer scripts"
make_deb kvtool 2.10-3 \
  'Pre-Depends: kvpre (>= 1.0)' \
  'Depends: libc6 (>= 2.34), kvlib (>= 1:5.44-3), kvalt | kvother (>= 9), kvany:any (<< 3), kvexact (= 1.6-2.1), kvnewer (>> 2.10-3), kvmax (<= 4.0)' \
  'Conflicts: kvold (<= 1.0-1), kvall' 'Breaks: kvbroken (<< 2.0), kveq (= 3.1-1), kvgt (>= 4)'
script kvtool postinst; script kvtool prerm
build_deb kvtool
# Its description names scripts it does not have.
make_deb kvlib 1:5.44-3 'Description: a library with no postinst, prerm or config scripts'
make_deb libc6 2.99-1
rest='kvlib 5.44.0,kvalt,kvany,kvexact 1.6.0,kvnewer 2.10.0,kvmax'
confs='kvold 1.0.0,kvall,kvbroken 2.0.0,kveq 3.1.0,kvgt'
# OPTIONS | DEBS | PKG_DEPS of kvtool (Pre-Depends first) | whether libc6
# is named as left out
cases=(
  "|kvtool kvlib|kvpre 1.0.0,$rest|yes"
  "-k|kvtool|kvpre 1.0.0,libc6 2.34.0,$rest|no"
  "|kvtool libc6|kvpre 1.0.0,libc6 2.34.0,$rest|no"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r opts names want named <<<"$c"
  n=$((n + 1)); o=$work/deps$n; mkdir "$o"
  files=(); for p in $names; do files+=("$work/$p.deb"); done
  "$import" $opts -o "$o" "${files[@]}" >/dev/null 2>"$work/err" || fail "import-deb $opts $names: $(cat "$work/err")"
  got=$(relations "$o/kvtool-2.10.0.tar.gz" PKG_DEPS)
  [ "$got" = "$want" ] || fail "import-deb $opts $names: PKG_DEPS is '$got', wanted '$want'"
  got=$(relations "$o/kvtool-2.10.0.tar.gz" PKG_CONFS)
  [ "$got" = "$confs" ] || fail "import-deb $opts $names: PKG_CONFS is '$got', wanted '$confs'"
  said=no; grep -qF "kvtool: leaving out the dependency on libc6, which the host system provides" "$work/err" && said=yes
  [ "$said" = "$named" ] || fail "import-deb $opts $names: libc6 named as left out: $said, wanted $named: $(cat "$work/err")"
  [ "$(grep -c "leaving out" "$work/err")" = "$([ "$named" = yes ] && echo 1 || echo 0)" ] \
    || fail "import-deb $opts $names: left out more than libc6: $(cat "$work/err")"
  grep -qxF "import-deb: kvtool: its maintainer scripts are not run: postinst prerm" "$work/err" \
    || fail "import-deb $opts $names did not name kvtool's maintainer scripts: $(cat "$work/err")"
  grep -q "kvlib: its maintainer scripts" "$work/err" && fail "import-deb named scripts kvlib does not have: $(cat "$work/err")"
done
[ "$(field "$work/deps1/kvtool-2.10.0.tar.gz" PKG_REPO)" = main ] || fail "the default repository is not main"

echo "== the archives install with kpkg, links included"
mkdir "$work/base"
"$import" -r base -o "$work/base" "$work/kvtool.deb" >/dev/null 2>&1 || fail "import-deb -r base"
[ "$(field "$work/base/kvtool-2.10.0.tar.gz" PKG_REPO)" = base ] || fail "-r base did not set the repository"
chmod 0644 "$work"/deps1/*.tar.gz
"$kstore" -n 1000 >/dev/null || fail "kstore -n 1000"
# kvtool needs packages that are nowhere: refused, then forced.
check_as 1000 1 "cannot merge kvtool 2.10.0: it needs kvpre 1.0.0 or newer, which is neither installed nor given" \
  "$kpkg" -f "$work/deps1/kvtool-2.10.0.tar.gz" "$work/deps1/kvlib-5.44.0.tar.gz"
check_as 1000 0 "2 package(s) merged" "$kpkg" --force -f "$work/deps1/kvtool-2.10.0.tar.gz" "$work/deps1/kvlib-5.44.0.tar.gz"
v=/korvel/usr/store/1000/main/kvtool/kvtool-2.10.0
[ "$(readlink $v/usr/bin/kvtool-again)" = kvtool ] || fail "the package's link was not carried"
check_as 1000 0 "kvtool 2.10-3" /korvel/usr/links/1000/bin/kvtool-again
check_as 1000 0 "kvlib" cat /korvel/usr/links/1000/share/doc/kvlib/copyright
[ ! -e "$marker" ] || fail "a maintainer script ran: $(cat "$marker")"

rm -rf "$work"
if [ "$failures" -ne 0 ]; then echo "import_deb_test: $failures failure(s)"; exit 1; fi
echo "import_deb_test: all checks passed"
