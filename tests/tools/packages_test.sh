#!/usr/bin/env bash
# Real software installs and runs: a package built here with the compiler (a
# shared library with a soname, its soname and development links, a program
# linked against it, a hard link, a 0555 directory and a relative link into
# share/) is installed with kpkg into a user's store and with syspkg into
# /usr, and the program runs as uid 1000 and as nobody, through the user's
# link tree and from /usr/bin. The installed version directory equals tar -x
# of the payload. Runs inside kvsandbox.
#
#   packages_test.sh BINDIR SRCDIR
set -uo pipefail
bin=$1; src=$2
. "$src/scripts/manifest.sh"
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "packages_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; syspkg=$bin/syspkg; kstore=$bin/kstore
. "$(dirname "$0")/toolcheck.sh"
command -v cc >/dev/null || { echo "packages_test: no C compiler; skipping"; exit 77; }
nobody=$(id -u nobody 2>/dev/null || echo 65534)

work=$(mktemp -d /tmp/kvpackages.XXXXXX)
chmod 0755 "$work"
umask 022

# The package: libdemo.so.1.2.3 with its soname link and development link, a
# program that needs it, a second name of the program, a 0555 directory and
# a relative link into share/.
make_package() {  # NAME VERSION REPO
  local name=$1 ver=$2 repo=$3 top="$1-$2" f
  f="$work/$repo/$top/files/usr"
  mkdir -p "$f/lib" "$f/bin" "$f/share/demo" "$f/share/readonly"
  cat > "$work/demo.c" <<'C'
const char* demo_greeting(void) { return "hello from libdemo"; }
C
  cat > "$work/main.c" <<'C'
#include <stdio.h>
const char* demo_greeting(void);
int main(void) { puts(demo_greeting()); return 0; }
C
  cc -shared -fPIC -Wl,-soname,libdemo.so.1 -o "$f/lib/libdemo.so.1.2.3" "$work/demo.c" || return 1
  ln -s libdemo.so.1.2.3 "$f/lib/libdemo.so.1"
  ln -s libdemo.so.1 "$f/lib/libdemo.so"
  cc -o "$f/bin/demo" "$work/main.c" -L"$f/lib" -ldemo || return 1
  ln "$f/bin/demo" "$f/bin/demo-again"
  echo "demo data" > "$f/share/demo/data.txt"
  ln -s ../share/demo/data.txt "$f/lib/data-link"
  echo "frozen" > "$f/share/readonly/file"
  chmod 0555 "$f/share/readonly"
  write_manifest "$work/$repo/manifest.kpm.cfg" "$name" "$ver" "A package built by the test" "$repo"
  tar -czf "$work/$top-$repo.tar.gz" -C "$work/$repo" manifest.kpm.cfg "$top"
  chmod 0644 "$work/$top-$repo.tar.gz"
}

# Type, path, mode, link target, content and hard-link group of every entry
# below a directory, as tar -x of the payload leaves it; the version's own
# install stamp is not the payload's.
tree_of() {
  (cd "$1" && find . -mindepth 1 ! -path ./.korvel-stamp ! -path ./.korvel-pkg -printf '%y %p %m %l\n' | sort
   find . -type f ! -path ./.korvel-stamp ! -path ./.korvel-pkg -printf '%i %p\n' | sort -n | awk '{ if ($1 == last) print "same " prev " " $2; last = $1; prev = $2 }'
   find . -type f ! -path ./.korvel-stamp ! -path ./.korvel-pkg -exec sha256sum {} + | sort -k 2)
}

make_package demo 1.2.3 main || { fail "cannot build the package"; exit 1; }
make_package demo 1.2.3 base || { fail "cannot build the package"; exit 1; }
mkdir -p "$work/reference"
tar -xzf "$work/demo-1.2.3-main.tar.gz" -C "$work/reference"

echo "== the user's store"
"$kstore" -n 1000 >/dev/null || fail "kstore -n 1000"
check 0 "1 package(s) merged" as_user 1000 "$kpkg" -f "$work/demo-1.2.3-main.tar.gz"
v=/korvel/usr/store/1000/main/demo/demo-1.2.3
diff <(tree_of "$work/reference/demo-1.2.3/files") <(tree_of "$v") >"$work/diff" ||
  fail "the installed version directory differs from tar -x of the payload: $(cat "$work/diff")"
L=/korvel/usr/links/1000
check 0 "hello from libdemo" as_user 1000 LD_LIBRARY_PATH=$L/lib $L/bin/demo
check 0 "hello from libdemo" as_user 1000 LD_LIBRARY_PATH=$L/lib $L/bin/demo-again
check 0 "demo data" as_user 1000 cat $L/lib/data-link
[ "$(readlink $L/lib/libdemo.so.1)" = "$v/usr/lib/libdemo.so.1" ] || fail "no link to the soname link"
check 0 "1 package(s) removed" as_user 1000 "$kpkg" -x demo
[ -e $L/lib/libdemo.so.1 ] || [ -L $L/lib/libdemo.so.1 ] && fail "the soname link's link stayed after removal"
[ -e "$v" ] && fail "the version directory stayed after removal"

echo "== the system store, linked into /usr"
check 0 "1 package(s) merged" "$syspkg" -f "$work/demo-1.2.3-base.tar.gz"
for u in 1000 "$nobody"; do
  check 0 "hello from libdemo" as_user "$u" /usr/bin/demo
  check 0 "demo data" as_user "$u" cat /usr/lib/data-link
done
[ "$(stat -c %a /usr/share/readonly)" = 755 ] || fail "/usr/share/readonly has mode $(stat -c %a /usr/share/readonly)"
[ "$(stat -c %a /korvel/sys/store/base/demo/demo-1.2.3/usr/share/readonly)" = 555 ] || fail "the 0555 directory lost its mode"
check 0 "1 package(s) removed" "$syspkg" -x demo
[ -L /usr/bin/demo ] && fail "/usr/bin/demo stayed after removal"
check 127 "" as_user 1000 sh -c 'demo 2>/dev/null'

rm -rf "$work"
[ $failures = 0 ] && echo "packages_test: all checks passed"
exit $(( failures > 0 ))
