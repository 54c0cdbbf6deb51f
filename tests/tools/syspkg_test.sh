#!/usr/bin/env bash
# The system store is for every user and the loader learns of its shared
# libraries: syspkg run under root's umask 077 still makes what every user
# can list, read and run, and after a commit that adds or removes a shared
# library below /usr it refreshes the loader cache with ldconfig -X (the
# cache only: it makes no links in /usr), warning when that fails.
# ldconfig is wrapped to log its calls.
# Runs inside kvsandbox.
#
#   syspkg_test.sh BINDIR SRCDIR
set -uo pipefail
bin=$1; src=$2
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "syspkg_test: must run inside kvsandbox" >&2; exit 1
fi
syspkg=$bin/syspkg
. "$(dirname "$0")/toolcheck.sh"
command -v cc >/dev/null || { echo "syspkg_test: no C compiler; skipping"; exit 77; }
[ -x /usr/sbin/ldconfig ] || { echo "syspkg_test: no /usr/sbin/ldconfig; skipping"; exit 77; }
nobody=$(id -u nobody 2>/dev/null || echo 65534)

work=$(mktemp -d /tmp/kvsyspkg.XXXXXX)
chmod 0755 "$work"
umask 022

# make_package NAME REPO [lib]: NAME 1.0.0 with bin/NAME and a doc file;
# with "lib", libNAME.so.1.0.0 (soname libNAME.so.1), its soname link,
# bin/NAME linked against it, and libNAMEx.so.2.0.0 without its soname link.
make_package() {
  local name=$1 repo=$2 d=$work/pkg f
  rm -rf "$d"; f=$d/$name-1.0.0/files/usr
  mkdir -p "$f/bin" "$f/lib" "$f/share/doc/$name"
  echo "$name's documentation" > "$f/share/doc/$name/README"
  if [ "${3:-}" = lib ]; then
    echo "const char* greeting(void) { return \"hello from lib$name\"; }" > "$work/lib.c"
    printf '#include <stdio.h>\nconst char* greeting(void);\nint main(void) { puts(greeting()); return 0; }\n' \
      > "$work/main.c"
    cc -shared -fPIC -Wl,-soname,lib$name.so.1 -o "$f/lib/lib$name.so.1.0.0" "$work/lib.c" || return 1
    ln -s "lib$name.so.1.0.0" "$f/lib/lib$name.so.1"
    cc -shared -fPIC -Wl,-soname,lib${name}x.so.2 -o "$f/lib/lib${name}x.so.2.0.0" "$work/lib.c" || return 1
    cc -o "$f/bin/$name" "$work/main.c" -L"$f/lib" -l:"lib$name.so.1.0.0" || return 1
  else
    printf '#!/bin/sh\necho "hello from %s"\n' "$name" > "$f/bin/$name"; chmod 0755 "$f/bin/$name"
  fi
  sed "s/\"foo\"/\"$name\"/; s/\"main\"/\"$repo\"/" "$src/examples/foo/manifest.kpm.cfg" > "$d/manifest.kpm.cfg"
  tar -czf "$work/$name.tar.gz" -C "$d" manifest.kpm.cfg "$name-1.0.0" && chmod 0644 "$work/$name.tar.gz"
}
make_package kvtest base lib && make_package kvdoc base && make_package kvmain main lib \
  || { fail "cannot build the packages"; exit 1; }
tar -czf "$work/foo.tar.gz" -C "$src/examples/foo" . && chmod 0644 "$work/foo.tar.gz"
echo "this is not an archive" > "$work/junk.tar.gz"

# Every call of ldconfig goes to the log; $work/ldconfig.fails makes it fail.
mv /usr/sbin/ldconfig /usr/sbin/ldconfig.real
cat > /usr/sbin/ldconfig <<EOF
#!/bin/sh
echo "\$*" >> "$work/ldconfig.log"
[ -e "$work/ldconfig.fails" ] && exit 1
exec /usr/sbin/ldconfig.real "\$@"
EOF
chmod 0755 /usr/sbin/ldconfig
: > "$work/ldconfig.log"
# ran WANT: the calls of ldconfig since the last ran.
ran() {
  local calls; calls=$(cat "$work/ldconfig.log"); : > "$work/ldconfig.log"
  [ "$calls" = "$1" ] || fail "ldconfig was run as '$calls', wanted '$1'"
}
# grep reads the whole listing: with -q it would stop at the match, and
# ldconfig's SIGPIPE would fail the pipeline under pipefail.
cached() { /usr/sbin/ldconfig.real -p | grep -F "libkvtest.so.1 (" >/dev/null; }
v=/korvel/sys/store/base/kvtest/kvtest-1.0.0

echo "== under root's umask 077, what syspkg makes is every user's to list, read and run"
(umask 077; exec "$syspkg" -f "$work/kvtest.tar.gz" "$work/foo.tar.gz") >"$work/out" 2>&1 \
  || fail "syspkg -f under umask 077: $(cat "$work/out")"
found=$(find /korvel/sys -type d ! -perm 0755 -printf '%p %m ')
[ -z "$found" ] || fail "directories of the system store that are not 0755: $found"
found=$(find /korvel/sys/index -type f ! -perm 0644 -printf '%p %m ')
[ -z "$found" ] || fail "system index files that are not 0644: $found"
[ -n "$(find /korvel/sys/index -type f)" ] || fail "the system store has no index file"
mode_is /usr/share/doc/kvtest 755
for u in 1000 "$nobody"; do
  check_as "$u" 0 "kvtest" ls $v/usr/bin
  check_as "$u" 0 "kvtest" cat /korvel/sys/index/current
  check_as "$u" 0 "hello from libkvtest" /usr/bin/kvtest
  check_as "$u" 0 "kvtest's documentation" cat /usr/share/doc/kvtest/README
  check_as "$u" 0 "foo 1.0.0 from the Korvel sample package" /korvel/sys/links/bin/foo
done

echo "== ldconfig -X after a commit that adds or removes a shared library below /usr"
ran -X
cached || fail "the loader cache does not list libkvtest.so.1 after the merge"
# -X makes no links: one of ldconfig's own (libkvtestx.so.2, which the
# package does not have) would stay behind, dangling, after the removal.
# The package's soname link is still the link step's, to the store's link.
absent /usr/lib/libkvtestx.so.2
[ "$(readlink /usr/lib/libkvtest.so.1)" = $v/usr/lib/libkvtest.so.1 ] \
  || fail "/usr/lib/libkvtest.so.1 leads to $(readlink /usr/lib/libkvtest.so.1)"
[ "$(readlink $v/usr/lib/libkvtest.so.1)" = libkvtest.so.1.0.0 ] \
  || fail "the store's soname link leads to $(readlink $v/usr/lib/libkvtest.so.1)"
# No library below /usr, or none changed: ldconfig is not run.
check 0 "1 package(s) merged" "$syspkg" -f "$work/kvdoc.tar.gz"; ran ""
check 0 "1 package(s) merged" "$syspkg" -f "$work/kvmain.tar.gz"; ran ""
# An aborted removal of kvtest changes nothing either.
check 1 "transaction aborted" "$syspkg" -x kvtest nothing; ran ""
cached || fail "the loader cache lost libkvtest.so.1 in an aborted removal"
check 0 "1 package(s) removed" "$syspkg" -x kvtest; ran -X
cached && fail "the loader cache lists libkvtest.so.1 after the removal"
absent /usr/lib/libkvtest.so.1
# A failing ldconfig costs a warning, not the committed transaction.
: > "$work/ldconfig.fails"
check 0 "1 package(s) merged" "$syspkg" -f "$work/kvtest.tar.gz"; ran -X
says "the shared library cache could not be refreshed (ldconfig -X)"
exists $v/usr/lib/libkvtest.so.1.0.0
rm -f "$work/ldconfig.fails"

mv /usr/sbin/ldconfig.real /usr/sbin/ldconfig
rm -rf "$work"
if [ "$failures" -ne 0 ]; then echo "syspkg_test: $failures failure(s)"; exit 1; fi
echo "syspkg_test: all checks passed"
