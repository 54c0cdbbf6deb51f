#!/usr/bin/env bash
# The front-end tools end to end, from an empty /korvel: kstore makes the
# layout and a user's store, kpkg runs as that ordinary user, syspkg as root.
# Runs inside kvsandbox (a private /korvel and an overlay over /usr and /tmp).
#
#   tools_test.sh BINDIR SRCDIR
set -uo pipefail
bin=$1; src=$2
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "tools_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; syspkg=$bin/syspkg; kstore=$bin/kstore
. "$(dirname "$0")/toolcheck.sh"

# Hostile manifests: the tools must refuse them before they cost disk or
# memory. A run is held to files of 1 MiB, the manifest reader's bound (a
# larger write kills it with SIGXFSZ, so the temporary copy can never grow
# past it), and its peak resident size is measured (GNU time, the last line
# of its report).
# The tools peak near 6 MiB (13 under the sanitizers); a reader that held
# the 64 MiB "big" manifest whole would pass the limit.
rss_limit_kib=$((64 * 1024))
export -f as_user
bounded() { (ulimit -f 1024; exec /usr/bin/time -f %M -o "$work/rss" bash -c '"$@"' bounded "$@"); }
listing() { find /korvel -printf '%p %y %m %u:%g %s %l\n' | sort; }
# kpkg_manifest_* is the reader's name; any other would be as wrong.
temp_manifests() { ls -d /tmp/*manifest* 2>/dev/null; }
# refuses_hostile CMD...: CMD (ending in -f or -u) refuses every hostile
# archive with status 1 and the reader's reason, within the bounds, with the
# store as it was and no temporary manifest left in /tmp.
refuses_hostile() {
  local name want before temps peak
  for name in "${!hostile[@]}"; do
    want=${hostile[$name]}
    before=$(listing); temps=$(temp_manifests)
    check 1 "$want" bounded "$@" "$work/$name.tar.gz"
    grep -qF "transaction aborted" <<<"$out" || fail "'$* $name' did not abort: $out"
    [ "$(listing)" = "$before" ] || fail "'$* $name' changed /korvel: $(diff <(echo "$before") <(listing))"
    [ "$(temp_manifests)" = "$temps" ] || fail "'$* $name' left in /tmp: $(temp_manifests | tr "\n" " ")"
    peak=$(tail -n 1 "$work/rss")
    [ "$peak" -le "$rss_limit_kib" ] 2>/dev/null || fail "'$* $name' peaked at $peak KiB of memory"
  done
}
# refuses_foreign CMD...: CMD (ending in -f or -u) refuses each archive whose
# payload lies below another directory than its manifest names, naming
# both (the archive's text with its control characters escaped), with the
# store as it was.
refuses_foreign() {
  local name before
  for name in "${!foreign[@]}"; do
    before=$(listing)
    check 1 "${foreign[$name]}" "$@" "$work/$name.tar.gz"
    says "transaction aborted"
    grep -qF $'\e[2J' <<<"$out" && fail "'$* $name' passed the archive's escape sequence to the terminal"
    [ "$(listing)" = "$before" ] || fail "'$* $name' changed /korvel: $(diff <(echo "$before") <(listing))"
  done
}

work=$(mktemp -d /tmp/kvtools.XXXXXX)
chmod 0755 "$work"
tar -czf "$work/foo-1.0.0.tar.gz" -C "$src/examples/foo" .
tar -czf "$work/foo-1.1.0.tar.gz" -C "$src/examples/foo-1.1.0" .
echo "this is not an archive" > "$work/junk.tar.gz"
# big: foo's manifest, valid as it is, padded with 64 MiB of blanks (gzip
# makes that 64 KiB); include: a manifest that pulls in another readable
# one, which names another package.
declare -A hostile=(
  [big]="the archive's manifest is larger than 1 MiB"
  [include]="the archive's manifest uses @include, which is not allowed"
)
sed 's/^PKG_NAME = "foo";/PKG_NAME = "renamed";/' "$src/examples/foo/manifest.kpm.cfg" > "$work/renamed.kpm.cfg"
cp -r "$src/examples/foo" "$work/hostile"
{ cat "$src/examples/foo/manifest.kpm.cfg"; head -c 64M /dev/zero | tr '\0' ' '; } > "$work/hostile/manifest.kpm.cfg"
tar -czf "$work/big.tar.gz" -C "$work/hostile" .
printf '@include "%s"\n' "$work/renamed.kpm.cfg" > "$work/hostile/manifest.kpm.cfg"
tar -czf "$work/include.tar.gz" -C "$work/hostile" .
rm -rf "$work/hostile"
# foreign: a packer's payload below x-2.10-3/files/, where the manifest's
# version "2.10-3" reads as 2.10.0 and so selects x-2.10.0/files/;
# foreign-esc: one below a directory whose name clears the screen.
declare -A foreign=(
  [foreign]="its payload lies below x-2.10-3/files/, but its manifest names x 2.10.0 (x-2.10.0/files/)"
  [foreign-esc]='its payload lies below x\x1b[2J-1/files/, but its manifest names x 2.10.0'
)
for name in foreign foreign-esc; do
  top=x-2.10-3; [ $name = foreign-esc ] && top=x$'\e'[2J-1
  mkdir -p "$work/$name/$top/files/bin"
  echo x > "$work/$name/$top/files/bin/x"
  sed 's/"foo"/"x"/; s/"1.0.0"/"2.10-3"/' "$src/examples/foo/manifest.kpm.cfg" > "$work/$name/manifest.kpm.cfg"
  tar -czf "$work/$name.tar.gz" -C "$work/$name" .
  rm -rf "${work:?}/$name"
done
chmod 0644 "$work"/*.tar.gz
chmod 0644 "$work/renamed.kpm.cfg"
id -u 1001 >/dev/null 2>&1 || useradd -u 1001 -M -N -g 1000 kvother 2>/dev/null \
  || fail "cannot create a second user"
ustore=/korvel/usr/store/1000/main/foo
ulink=/korvel/usr/links/1000/bin/foo

echo "== help, version and command-line errors"
check 0 "kpkg: Install, update, and remove packages" "$kpkg" --help
check 0 "{-u --update} PKG..." "$kpkg" -h
check 0 "kpkg 0.1.0" "$kpkg" --version
check 0 "syspkg: Manage the system package index" "$syspkg" -h
check 0 "syspkg 0.1.0" "$syspkg" -v
check 0 "syspkg: Manage the system package index" "$syspkg" --help
check 0 "syspkg 0.1.0" "$syspkg" --version
check 0 "{-b --backup} UID OUTFILE" "$kstore" --help
check 0 "kstore 0.1.0" "$kstore" -v
for cmd in "$kpkg -q" "$kpkg -f" "$kpkg --update" "$kpkg" "$kpkg -f -x a"; do
  check 2 "usage: kpkg [-hv] [-fux PKG...] [--force]" $cmd
done
for cmd in "$syspkg -z" "$syspkg -x" "$syspkg --merge" "$syspkg --bogus"; do
  check 2 "usage: syspkg [-hv] [-fux PKG...] [--force]" $cmd
done
for cmd in "$kstore -n" "$kstore -b 1000" "$kstore -q" "$kstore" "$kstore -s 1000 extra" \
           "$kstore -n 10x0" "$kstore -n 1000 -x 1000"; do
  check 2 "usage: kstore [-hv] [-snbrx UID] [-V]" $cmd
done

echo "== refusals on an empty /korvel"
check_as 1000 1 "UID 1000 has no store; ask the administrator to run 'kstore -n 1000'" "$kpkg" -f "$work/foo-1.0.0.tar.gz"
check 1 "does not run as root; use syspkg" "$kpkg" -f "$work/foo-1.0.0.tar.gz"
check_as 1000 1 "must run as root" "$syspkg" -f "$work/foo-1.0.0.tar.gz"
check_as 1000 1 "must run as root" "$kstore" -n 1000
for opt in -n -x -s; do check 1 "UID 999 is below 1000" "$kstore" $opt 999; done
check 1 "UID 999 is below 1000" "$kstore" -b 999 "$work/b.tar.gz"
check 1 "UID 1000 has no store" "$kstore" -s 1000
absent /korvel/usr
check_as 999 1 "UID 999 is below 1000 and has no store of its own" "$kpkg" -f "$work/foo-1.0.0.tar.gz"

echo "== kstore -n: the layout, the store and the user's lock file"
check 0 "Created the store of UID 1001" "$kstore" -n 1001
mode_is /korvel 755; mode_is /korvel/usr 755; mode_is /korvel/sys 755
for d in index store links lock stage old; do mode_is /korvel/usr/$d 1777; owner_is /korvel/usr/$d 0; done
# Another user plants the lock file of 1000; -n replaces it with the user's own.
as_user 1001 sh -c 'umask 077; : > /korvel/usr/lock/1000.lock'
owner_is /korvel/usr/lock/1000.lock 1001
check 0 "Created the store of UID 1000" "$kstore" -V -n 1000
says "Removed /korvel/usr/lock/1000.lock: it was not UID 1000's own"
grep -qF "Attempting to create index directory at /korvel/usr/index/1000" <<<"$out" \
  || fail "kstore -V did not make the library verbose: $out"
owner_is /korvel/usr/lock/1000.lock 1000; mode_is /korvel/usr/lock/1000.lock 600
for d in index store links; do owner_is /korvel/usr/$d/1000 1000; mode_is /korvel/usr/$d/1000 700; done
check 1 "cannot create the store of UID 1000" "$kstore" -n 1000
# The sticky bit: the other user cannot move 1000's store aside.
as_user 1001 mv /korvel/usr/store/1000 /korvel/usr/store/stolen 2>/dev/null \
  && fail "user 1001 renamed the store of 1000"
exists /korvel/usr/store/1000

# An account without a passwd entry: its files get the uid as their group.
check 0 "UID 1005 has no passwd entry; using GID 1005" "$kstore" -n 1005
[ "$(stat -c %u:%g /korvel/usr/lock/1005.lock)" = 1005:1005 ] || fail "lock file of 1005 not 1005:1005"
check 0 "Synced the store of UID 1005" "$kstore" -s 1005

echo "== kpkg as the user: merge"
check_as 1000 1 "is not a package archive" "$kpkg" -f "$work/junk.tar.gz"
check_as 1000 1 "transaction aborted; the store of UID 1000 is unchanged" "$kpkg" -f "$work/junk.tar.gz"
check_as 1000 1 "missing.tar.gz: No such file or directory" "$kpkg" -f "$work/missing.tar.gz"
check_as 1000 0 "[1/1] Merging $work/foo-1.0.0.tar.gz" "$kpkg" -f "$work/foo-1.0.0.tar.gz"
exists $ustore/foo-1.0.0; owner_is $ustore/foo-1.0.0 1000
check_as 1000 0 "foo 1.0.0 from the Korvel sample package" $ulink
check_as 1000 0 "sample package" cat /korvel/usr/links/1000/share/doc/foo/README
grep -q foo /korvel/usr/index/1000/current || fail "the index does not list foo"
check_as 1000 1 "this version is installed already" "$kpkg" --merge "$work/foo-1.0.0.tar.gz"
# One failing package aborts the whole call: 1.1.0 does not arrive either.
check_as 1000 1 "transaction aborted" "$kpkg" -f "$work/foo-1.1.0.tar.gz" "$work/junk.tar.gz"
grep -qF "[2/2] Merging $work/junk.tar.gz" <<<"$out" || fail "no progress line for the second package: $out"
absent $ustore/foo-1.1.0
check_as 1000 0 "foo 1.0.0" $ulink

echo "== kpkg as the user: hostile manifests"
refuses_hostile as_user 1000 "$kpkg" -f
refuses_hostile as_user 1000 "$kpkg" --update
check_as 1000 0 "foo 1.0.0" $ulink

echo "== kpkg as the user: a payload below another directory than the manifest names"
refuses_foreign as_user 1000 "$kpkg" -f
refuses_foreign as_user 1000 "$kpkg" -u

# The stage and the old directory are 1000's from kstore -n on: another
# user cannot take their names.
for d in stage old; do owner_is /korvel/usr/$d/1000 1000; mode_is /korvel/usr/$d/1000 700; done
as_user 1001 mkdir -m 0777 /korvel/usr/stage/1000 2>/dev/null && fail "user 1001 made the stage of 1000"
# A store made before they were has none, and what another user made under
# their names is not used: the call fails, naming it, the live store is
# untouched, and kstore -s clears it.
rmdir /korvel/usr/stage/1000 /korvel/usr/old/1000
as_user 1001 mkdir -m 0777 /korvel/usr/stage/1000 /korvel/usr/old/1000
check_as 1000 1 "cannot begin a transaction on the store of UID 1000" "$kpkg" -x foo
says "/korvel/usr/stage/1000 is not UID 1000's own"; says "'kstore -s 1000' clears it"
exists $ustore/foo-1.0.0
check 0 "Removed /korvel/usr/stage/1000: it was not UID 1000's own" "$kstore" -s 1000
says "Removed /korvel/usr/old/1000: it was not UID 1000's own"
for d in stage old; do owner_is /korvel/usr/$d/1000 1000; mode_is /korvel/usr/$d/1000 700; done
check_as 1000 0 "foo 1.0.0" $ulink

echo "== held lock"
for cmd in "$kpkg -x foo" "$kpkg -f $work/foo-1.1.0.tar.gz"; do
  check_as 1000 1 "another transaction is running for UID 1000" flock -n /korvel/usr/lock/1000.lock $cmd
done
check 1 "another transaction is running for UID 1000" flock -n /korvel/usr/lock/1000.lock "$kstore" -s 1000
check 1 "another transaction is running for UID 1000" flock -n /korvel/usr/lock/1000.lock "$kstore" -x 1000
exists $ustore/foo-1.0.0; exists /korvel/usr/index/1000

echo "== kpkg -u"
check_as 1000 1 "version 1.0.0 is not newer than the installed 1.0.0" "$kpkg" -u "$work/foo-1.0.0.tar.gz"
check_as 1001 1 "foo is not installed (use -f to merge it)" "$kpkg" -u "$work/foo-1.1.0.tar.gz"
check_as 1000 1 "is not a package archive" "$kpkg" -u "$work/junk.tar.gz"
check_as 1000 0 "[1/1] Updating" "$kpkg" -V --update "$work/foo-1.1.0.tar.gz"
absent $ustore/foo-1.0.0; exists $ustore/foo-1.1.0
check_as 1000 0 "foo 1.1.0 from the Korvel sample package" $ulink
check_as 1000 1 "not newer than the installed 1.1.0" "$kpkg" -u "$work/foo-1.0.0.tar.gz"

echo "== kstore -s and -b"
rm -f $ulink
check 0 "Synced the store of UID 1000" "$kstore" --sync 1000
check_as 1000 0 "foo 1.1.0" $ulink
owner_is "$(readlink -f /korvel/usr/index/1000/current)" 1000
mkdir -m 0777 "$work/out"
check 0 "Backed up the store of UID 1000" "$kstore" -b 1000 "$work/out/b.tar.gz"
# Root makes the archive and keeps it: it holds all of the user's files.
owner_is "$work/out/b.tar.gz" 0; mode_is "$work/out/b.tar.gz" 600
tar -tzf "$work/out/b.tar.gz" | grep '^1000/store/main/foo/foo-1.1.0/usr/bin/foo$' >/dev/null \
  || fail "the backup lacks the installed file"
# Root makes the file, so a directory only root may write takes it.
mkdir -m 0755 "$work/rootonly"
check 0 "Backed up the store of UID 1000" "$kstore" -b 1000 "$work/rootonly/b.tar.gz"
owner_is "$work/rootonly/b.tar.gz" 0; mode_is "$work/rootonly/b.tar.gz" 600

echo "== kpkg -x"
check_as 1000 0 "[1/1] Removing foo" "$kpkg" --remove foo
absent $ustore; absent $ulink
check_as 1000 1 "cannot remove foo: no package of that name is installed" "$kpkg" -x foo

echo "== kstore -x"
check 0 "Successfully removed Korvel directories for UID 1000." "$kstore" --delete 1000
for d in index store links; do absent /korvel/usr/$d/1000; done
check 1 "UID 1000 has no store" "$kstore" -x 1000
check_as 1000 1 "UID 1000 has no store" "$kpkg" -f "$work/foo-1.0.0.tar.gz"

echo "== syspkg from an empty /korvel"
rm -rf /korvel/* 
sstore=/korvel/sys/store/main/foo
check 0 "[1/1] Merging" "$syspkg" -f "$work/foo-1.0.0.tar.gz"
exists $sstore/foo-1.0.0; exists /korvel/sys/index/current
mode_is /korvel/usr/lock 1777
check 0 "foo 1.0.0" /korvel/sys/links/bin/foo
check 1 "is not a package archive" "$syspkg" -f "$work/junk.tar.gz"
check 1 "another transaction is running on the system store" flock -n /korvel/usr/lock/sys.lock "$syspkg" -x foo
check 0 "[1/1] Updating" "$syspkg" -u "$work/foo-1.1.0.tar.gz"
absent $sstore/foo-1.0.0; exists $sstore/foo-1.1.0
check 0 "[1/1] Removing foo" "$syspkg" -x foo
absent $sstore
check 1 "no package of that name is installed" "$syspkg" -x foo

echo "== syspkg: long options, -V and hostile manifests"
check 0 "Staged the system store in /korvel/sys/stage" "$syspkg" --verbose --merge "$work/foo-1.0.0.tar.gz"
exists $sstore/foo-1.0.0
refuses_hostile "$syspkg" -f
refuses_hostile "$syspkg" -V --update
refuses_foreign "$syspkg" -f
refuses_foreign "$syspkg" -u
check 0 "[1/1] Updating" "$syspkg" -V --update "$work/foo-1.1.0.tar.gz"
grep -qF "Staged the system store" <<<"$out" || fail "syspkg -V did not say where it staged: $out"
absent $sstore/foo-1.0.0; exists $sstore/foo-1.1.0
check 0 "[1/1] Removing foo" "$syspkg" --remove foo
absent $sstore

rm -rf "$work"
if [ "$failures" -ne 0 ]; then echo "tools_test: $failures failure(s)"; exit 1; fi
echo "tools_test: all checks passed"
