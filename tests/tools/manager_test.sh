#!/usr/bin/env bash
# kpkg, syspkg and kstore as a package manager, end to end: dependencies,
# conflicts and file collisions (each refusal and its --force), the queries,
# the integrity checks and the restore of a backup. Each table row is one
# command with the exit status and a piece of the output it must give.
# Runs inside kvsandbox (a private /korvel and an overlay over /usr and /tmp).
#
#   manager_test.sh BINDIR SRCDIR
set -uo pipefail
bin=$1; src=$2
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "manager_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; syspkg=$bin/syspkg; kstore=$bin/kstore
. "$(dirname "$0")/toolcheck.sh"
. "$src/scripts/manifest.sh"

user=1000
work=$(mktemp -d /tmp/kvmanager.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

# mkpkg NAME VERSION DEPS CONFS FILE...: $work/NAME-VERSION.tar.gz, a package
# whose payload holds each FILE (a path below the version directory, its
# content naming package and path). DEPS and CONFS are "name:version ..."
# (a bare name for 0.0.0); REPO overrides the repository (main).
mkpkg() {
  local name=$1 ver=$2 deps=$3 confs=$4; shift 4
  local dir=$work/src-$name-$ver entry
  rm -rf "$dir"; mkdir -p "$dir/$name-$ver/files"
  write_manifest "$dir/manifest.kpm.cfg" "$name" "$ver" "The $name package" "${REPO:-main}" "$deps" "$confs"
  for entry in "$@"; do
    mkdir -p "$(dirname "$dir/$name-$ver/files/$entry")"
    echo "$name $ver $entry" > "$dir/$name-$ver/files/$entry"
  done
  tar -czf "$work/$name-$ver.tar.gz" -C "$dir" .
  rm -rf "$dir"
}

# run_table ROWS: each row "RC|TEXT|COMMAND" (COMMAND word-split, run by
# check; "as_user" at its start runs it as $user).
run_table() {
  local row rc text cmd
  while IFS= read -r row; do
    [ -n "$row" ] || continue
    [[ $row == \#* ]] && continue
    IFS='|' read -r rc text cmd <<<"$row"
    # shellcheck disable=SC2086
    check "$rc" "$text" $cmd
  done <<<"$1"
}

"$kstore" -n "$user" >/dev/null || fail "kstore -n $user failed"

# --- dependencies, conflicts, file collisions, --force, archive digests ---

# dep_table ROWS: rows as run_table's; a refused one (1) leaves /korvel and
# the host's /usr files of these rows as they were.
dep_state() { find /korvel /usr/share/dforeign -printf '%p %y %l\n' 2>/dev/null | sort; }
dep_table() {
  local row rc text cmd before
  while IFS= read -r row; do
    [ -n "$row" ] || continue
    [[ $row == \#* ]] && continue
    IFS='|' read -r rc text cmd <<<"$row"
    before=$(dep_state)
    # shellcheck disable=SC2086
    check "$rc" "$text" $cmd
    [ "$rc" != 1 ] || [ "$(dep_state)" = "$before" ] || fail "'$cmd' changed: $(diff <(echo "$before") <(dep_state))"
  done <<<"$1"
}
k="as_user $user $kpkg"
a() { echo "$work/$1.tar.gz"; }
UL=/korvel/usr/links/$user
mkpkg dlib 1.0.0 "" "" share/dlib/data
mkpkg dlib 2.0.0 "" "" share/dlib/data
mkpkg dapp 1.0.0 "dlib:1.0.0" "" bin/dapp
mkpkg dtool 1.0.0 "dapp:1.0.0 dlib:2.0.0" "" bin/dtool
mkpkg dorphan 1.0.0 "dnothere:1.2.0" "" bin/dorphan
mkpkg dcyca 1.0.0 "dcycb" "" bin/dcyca
mkpkg dcycb 1.0.0 "dcycc" "" bin/dcycb
mkpkg dcycc 1.0.0 "dcyca:1.0.0" "" bin/dcycc
mkpkg dsys 1.0.0 "" "" share/dsys/data
mkpkg duse 1.0.0 "dsys:1.0.0" "" bin/duse
mkpkg dold 1.0.0 "" "" bin/dold
mkpkg dold 3.0.0 "" "" bin/dold
mkpkg dnew 1.0.0 "" "dold:1.0.0" bin/dnew
mkpkg dnew 2.0.0 "" "dold:1.0.0" bin/dnew
mkpkg dany 1.0.0 "" "dold" bin/dany
mkpkg dcola 1.0.0 "" "" bin/dshared bin/dcola
mkpkg dcola 1.1.0 "" "" bin/dshared bin/dcola
mkpkg dcolb 1.0.0 "" "" usr/bin/dshared
mkpkg dcolc 1.0.0 "" "" share/dsame
mkpkg dcold 1.0.0 "" "" share/dsame/inner
REPO=base mkpkg dbase 1.0.0 "" "" usr/share/dforeign/README usr/share/dbase/README
for n in dsum dsumbad dsumnone dsumjunk; do mkpkg $n 1.0.0 "" "" share/$n; done
chmod 0644 "$work"/*.tar.gz
(cd "$work" && sha256sum dlib-1.0.0.tar.gz > dsum-1.0.0.tar.gz.sha256 && sha256sum -b dsum-1.0.0.tar.gz >> dsum-1.0.0.tar.gz.sha256)
sum=$(sha256sum "$(a dsumbad-1.0.0)" | cut -d' ' -f1)
bad=$(sha256sum "$(a dlib-1.0.0)" | cut -d' ' -f1)
echo "$bad  dsumbad-1.0.0.tar.gz" > "$(a dsumbad-1.0.0).sha256"
(cd "$work" && sha256sum dlib-1.0.0.tar.gz > dsumnone-1.0.0.tar.gz.sha256)
echo "not a digest  dsumjunk-1.0.0.tar.gz" > "$(a dsumjunk-1.0.0).sha256"

dep_table "
# Dependencies: on nothing installed, on a version of the call too old, a cycle.
1|kpkg: cannot merge dapp 1.0.0: it needs dlib 1.0.0 or newer, which is neither installed nor given|$k -f $(a dapp-1.0.0)
1|kpkg: cannot merge dtool 1.0.0: it needs dlib 2.0.0 or newer, which is neither installed nor given|$k -f $(a dtool-1.0.0) $(a dapp-1.0.0) $(a dlib-1.0.0)
1|kpkg: cannot merge dcycb, dcycc, dcyca: their dependencies form a cycle (dcycb -> dcycc -> dcyca -> dcycb)|$k -f $(a dcycb-1.0.0) $(a dcyca-1.0.0) $(a dcycc-1.0.0)
0|kpkg: cannot merge dorphan 1.0.0: it needs dnothere 1.2.0 or newer, which is neither installed nor given (--force: going on)|$k --force -f $(a dorphan-1.0.0)
"
exists $UL/bin/dorphan
# Given in reverse: installed dependencies first.
check_as $user 0 "kpkg: 3 package(s) merged" "$kpkg" -f "$(a dtool-1.0.0)" "$(a dapp-1.0.0)" "$(a dlib-2.0.0)"
for step in "1/3] Merging $(a dlib-2.0.0)" "2/3] Merging $(a dapp-1.0.0)" "3/3] Merging $(a dtool-1.0.0)"; do says "[$step"; done
# Forced, a cycle goes in the order given.
check_as $user 0 "their dependencies form a cycle (dcycb -> dcycc -> dcyca -> dcycb) (--force: going on)" \
  "$kpkg" --force -f "$(a dcycb-1.0.0)" "$(a dcyca-1.0.0)" "$(a dcycc-1.0.0)"
says "[1/3] Merging $(a dcycb-1.0.0)"; says "[3/3] Merging $(a dcycc-1.0.0)"

dep_table "
# Removals: of what another package needs, unless that one goes too.
1|kpkg: cannot remove dlib: dapp 1.0.0 needs dlib 1.0.0 or newer|$k -x dlib
1|kpkg: cannot remove dlib: dtool 1.0.0 needs dlib 2.0.0 or newer|$k -x dlib dapp
0|kpkg: 3 package(s) removed|$k -x dtool dlib dapp
0|kpkg: cannot remove dcyca: dcycc 1.0.0 needs dcyca 1.0.0 or newer (--force: going on)|$k --force -x dcyca
# A user's package that needs a system package: the system store serves it,
# and syspkg will not take it away.
0|syspkg: 1 package(s) merged|$syspkg -f $(a dsys-1.0.0)
0|kpkg: 1 package(s) merged|$k -f $(a duse-1.0.0)
1|syspkg: cannot remove dsys: duse 1.0.0 in the store of UID $user needs dsys 1.0.0 or newer|$syspkg -x dsys
"
# A store that is not its user's own is passed over with a warning.
mkdir -m 0777 /korvel/usr/store/1002
check 0 "syspkg: cannot remove dsys: duse 1.0.0 in the store of UID $user needs dsys 1.0.0 or newer (--force: going on)" \
  "$syspkg" --force -x dsys
says "syspkg: the store of UID 1002 is not the user's own or others may write it; the needs of its packages are not checked"
rmdir /korvel/usr/store/1002
absent /korvel/sys/store/main/dsys

dep_table "
# Conflicts: with an installed version at or below the limit, either way;
# without a version with every one; with another package of the call.
0|kpkg: 1 package(s) merged|$k -f $(a dold-1.0.0)
1|kpkg: cannot merge dnew 1.0.0: it conflicts with dold 1.0.0 or older, and dold 1.0.0 is installed|$k -f $(a dnew-1.0.0)
0|kpkg: 1 package(s) updated|$k -u $(a dold-3.0.0)
0|kpkg: 1 package(s) merged|$k -f $(a dnew-1.0.0)
1|kpkg: cannot merge dany 1.0.0: it conflicts with every version of dold, and dold 3.0.0 is installed|$k -f $(a dany-1.0.0)
0|kpkg: 1 package(s) removed|$k -x dold
1|kpkg: cannot merge dold 1.0.0: dnew 1.0.0, which is installed, conflicts with dold 1.0.0 or older|$k -f $(a dold-1.0.0)
0|kpkg: 1 package(s) merged|$k -f $(a dany-1.0.0)
1|kpkg: cannot merge dold 3.0.0: dany 1.0.0, which is installed, conflicts with every version of dold|$k -f $(a dold-3.0.0)
0|kpkg: 2 package(s) removed|$k -x dnew dany
1|kpkg: cannot merge dnew 1.0.0: it conflicts with dold 1.0.0 or older, and dold 1.0.0 is given too|$k -f $(a dnew-1.0.0) $(a dold-1.0.0)
0|kpkg: cannot merge dnew 1.0.0: it conflicts with dold 1.0.0 or older, and dold 1.0.0 is given too (--force: going on)|$k --force -f $(a dnew-1.0.0) $(a dold-1.0.0)
# An update's old version is gone: the new dold is above dnew's limit.
0|kpkg: 2 package(s) updated|$k -u $(a dnew-2.0.0) $(a dold-3.0.0)
"
exists /korvel/usr/store/$user/main/dold/dold-3.0.0; exists /korvel/usr/store/$user/main/dnew/dnew-2.0.0

dep_table "
# Collisions: a path of another package (its usr/bin is bin), one shared
# inside the call, a foreign file in /usr; another version of the same
# package is none.
0|kpkg: 1 package(s) merged|$k -f $(a dcola-1.0.0)
1|kpkg: cannot merge dcolb 1.0.0: $UL/bin/dshared is a file of dcola 1.0.0|$k -f $(a dcolb-1.0.0)
0|kpkg: 1 package(s) merged|$k -f $(a dcola-1.1.0)
1|kpkg: cannot merge dcolc 1.0.0: $UL/share/dsame is a directory of dcold 1.0.0, which is given too|$k -f $(a dcold-1.0.0) $(a dcolc-1.0.0)
0|kpkg: cannot merge dcolb 1.0.0: $UL/bin/dshared is a file of dcola 1.1.0 (--force: going on)|$k --force -f $(a dcolb-1.0.0)
"
[ "$(readlink $UL/bin/dshared)" = /korvel/usr/store/$user/main/dcolb/dcolb-1.0.0/usr/bin/dshared ] \
  || fail "the forced package does not hold its path: $(readlink $UL/bin/dshared)"
mkdir -p /usr/share/dforeign && echo host > /usr/share/dforeign/README
dep_table "
1|syspkg: cannot merge dbase 1.0.0: /usr/share/dforeign/README exists and is not the store's|$syspkg -f $(a dbase-1.0.0)
0|Refusing to overwrite non-korvel path: /usr/share/dforeign/README|$syspkg --force -f $(a dbase-1.0.0)
"
says "syspkg: cannot merge dbase 1.0.0: /usr/share/dforeign/README exists and is not the store's (--force: going on)"
[ "$(cat /usr/share/dforeign/README)" = host ] || fail "the host's file in /usr was replaced"
[ -L /usr/share/dbase/README ] || fail "the forced base package's other file is not linked"
check 0 "syspkg: 1 package(s) removed" "$syspkg" -x dbase
rm -rf /usr/share/dforeign

dep_table "
# Digests beside the archive: a list naming it (among others, in either
# form) must match; one that differs is refused even with --force, and so is
# a list without its line or no list at all.
0|kpkg: 1 package(s) merged|$k -f $(a dsum-1.0.0)
1|kpkg: cannot merge $(a dsumbad-1.0.0): its SHA-256 is $sum, but dsumbad-1.0.0.tar.gz.sha256 says $bad|$k --force -f $(a dsumbad-1.0.0)
1|kpkg: cannot merge $(a dsumnone-1.0.0): dsumnone-1.0.0.tar.gz.sha256 has no line for dsumnone-1.0.0.tar.gz|$k -f $(a dsumnone-1.0.0)
1|kpkg: cannot merge $(a dsumjunk-1.0.0): dsumjunk-1.0.0.tar.gz.sha256 is no list of SHA-256 digests (line 1)|$k -f $(a dsumjunk-1.0.0)
"
# A pipe is read once, into a copy no one can change, and installed from it.
check_as $user 0 "kpkg: 1 package(s) merged" sh -c "cat '$(a dsumbad-1.0.0)' | '$kpkg' -f /dev/stdin"
# A device is no archive: /dev/zero would be copied into memory without end.
check_as $user 1 "it is a device, socket or directory, not an archive" "$kpkg" -f /dev/zero
exists /korvel/usr/store/$user/main/dsumbad/dsumbad-1.0.0/share/dsumbad

# --- queries and checks ---
# Their own users, so that the packages of the other sections stay out of
# every answer: qq_user's store holds the qq* packages, qq_empty's none.
qq_user=1107; qq_empty=1108
qq_store=/korvel/usr/store/$qq_user; qq_links=/korvel/usr/links/$qq_user
"$kstore" -n "$qq_user" >/dev/null && "$kstore" -n "$qq_empty" >/dev/null || fail "kstore -n for the queries failed"
# answers WANT_RC WANT CMD...: the status and the whole standard output
# (messages go to standard error, left in $qq_err).
answers() {
  local want_rc=$1 want=$2; shift 2
  local got rc
  got=$("$@" 2>"$work/qq-err"); rc=$?
  qq_err=$(cat "$work/qq-err")
  [ "$rc" = "$want_rc" ] || fail "'$*' exited $rc, wanted $want_rc: $got $qq_err"
  [ "$got" = "$want" ] || fail "'$*' answered [$got], wanted [$want] ($qq_err)"
}
# The lines of CMD's answer about the qq* packages.
only_qq() { "$@" | grep -F "$T"qq; }
err_says() { grep -qF -- "$1" <<<"$qq_err" || fail "no '$1' on standard error: $qq_err"; }
T=$'\t'

mkpkg qqbase 0.1.0 "" "" usr/bin/qqbase
mkpkg qqlib 1.1.0 "" "" usr/lib/libqq.so.2
mkpkg qqtool 1.2.0 "qqlib:1.0.0 qqbase" "qqold:2.0.0 qqgone" usr/bin/qqtool share/doc/qqtool/README
mkpkg qqbare 1.0.0 "" "" usr/bin/qqbare
# qqlib 1.0.0 by hand: a version with a tag, a symbolic link, a hidden
# directory, a tab in its description.
d=$work/qq-src; mkdir -p "$d/qqlib-1.0.0/files/usr/lib" "$d/qqlib-1.0.0/files/share/.cache"
cat > "$d/manifest.kpm.cfg" <<'MANIFEST'
PKG_NAME = "qqlib";
PKG_VER = "1.0.0-r2";
PKG_DESC = "Library\tof qq";
PKG_REPO = "main";
MANIFEST
echo lib > "$d/qqlib-1.0.0/files/usr/lib/libqq.so.1"
ln -s libqq.so.1 "$d/qqlib-1.0.0/files/usr/lib/libqq.so"
echo cache > "$d/qqlib-1.0.0/files/share/.cache/x"
tar -czf "$work/qqlib-1.0.0.tar.gz" -C "$d" . && rm -rf "$d"
for p in qqbase-0.1.0 qqlib-1.0.0 qqlib-1.1.0 qqtool-1.2.0 qqbare-1.0.0; do
  as_user "$qq_user" "$kpkg" -f "$work/$p.tar.gz" >/dev/null || fail "kpkg -f $p failed"
done
# qqbare as a version installed before records were kept.
rm -f "$qq_store/main/qqbare/qqbare-1.0.0/.korvel-pkg"
REPO=base mkpkg qqsys 1.0.0 "" "" usr/bin/qqsys
mkpkg qqsysx 1.0.0 "" "" bin/qqsysx
"$syspkg" -f "$work/qqsys-1.0.0.tar.gz" "$work/qqsysx-1.0.0.tar.gz" >/dev/null || fail "syspkg -f failed"

k="as_user $qq_user $kpkg"
s="as_user $qq_user $syspkg"
answers 0 "" as_user "$qq_empty" "$kpkg" -l
answers 0 "main${T}qqbare${T}1.0.0${T}
main${T}qqbase${T}0.1.0${T}The qqbase package
main${T}qqlib${T}1.0.0${T}Library\\x09of qq
main${T}qqlib${T}1.1.0${T}The qqlib package
main${T}qqtool${T}1.2.0${T}The qqtool package" $k --list
# Every dependency and conflict, the tag, and a block for each version.
answers 0 "name${T}qqtool
version${T}1.2.0
description${T}The qqtool package
maintainer${T}Korvel developers <dev@korvel.invalid>
copyright${T}MIT
repository${T}main
depends${T}qqlib 1.0.0
depends${T}qqbase 0.0.0
conflicts${T}qqold 2.0.0
conflicts${T}qqgone 0.0.0" $k -i qqtool
answers 0 "name${T}qqlib
version${T}1.0.0-r2
description${T}Library\\x09of qq
maintainer${T}
copyright${T}
repository${T}main

name${T}qqlib
version${T}1.1.0
description${T}The qqlib package
maintainer${T}Korvel developers <dev@korvel.invalid>
copyright${T}MIT
repository${T}main" $k --info qqlib
answers 0 "name${T}qqbare
version${T}1.0.0
repository${T}main" $k -i qqbare
err_says "qqbare 1.0.0 (main) has no record"
# Link paths, the package's own symbolic link among them, hidden files not;
# a version without a record lists its version directory.
answers 0 "$qq_links/lib/libqq.so
$qq_links/lib/libqq.so.1
$qq_links/lib/libqq.so.2" $k --files qqlib
answers 0 "$qq_links/bin/qqtool
$qq_links/share/doc/qqtool/README" $k --files qqtool
answers 0 "$qq_links/bin/qqbare" $k --files qqbare
answers 0 "qqtool${T}1.2.0${T}main" $k -o "$qq_links/bin/qqtool"
answers 0 "qqlib${T}1.0.0${T}main" $k --owns lib/libqq.so
answers 0 "qqlib${T}1.1.0${T}main" $k -o lib/.//libqq.so.2
# A link into the store that the store did not put there is no package's.
ln -s "$qq_store/main/qqtool/qqtool-1.2.0/usr/bin/qqtool" "$qq_links/bin/qqfake"
run_table "
1|is not a link of any installed package|$k -o $qq_links/share/doc
1|is not a link of any installed package|$k -o share/doc/qqtool/missing
1|is not a link of any installed package|$k -o bin/qqfake
1|is not a link of any installed package|$k -o /etc/passwd
1|is not a link of any installed package|$k -o ../1000/bin/foo
1|no package named nosuch is installed|$k -i nosuch
1|no package named nosuch is installed|$k --files nosuch
1|no package named nosuch is installed|$k -c nosuch
1|no package named qqsys is installed|$k -i qqsys
"
# The system store as an ordinary user: base below /usr, the others below
# /korvel/sys/links.
answers 0 "base${T}qqsys${T}1.0.0${T}The qqsys package
main${T}qqsysx${T}1.0.0${T}The qqsysx package" only_qq $s -l
answers 0 "/usr/bin/qqsys" $s --files qqsys
answers 0 "/korvel/sys/links/bin/qqsysx" $s --files qqsysx
answers 0 "qqsys${T}1.0.0${T}base" $s -o /usr/bin/qqsys
answers 0 "qqsysx${T}1.0.0${T}main" $s -o bin/qqsysx
answers 1 "" $s -o /usr/bin/env
answers 0 "name${T}qqsys
version${T}1.0.0
description${T}The qqsys package
maintainer${T}Korvel developers <dev@korvel.invalid>
copyright${T}MIT
repository${T}base" $s -i qqsys
answers 0 "" $s -c qqsys

# Checks: clean (qqbare unchecked, not failed), then a file changed and one
# removed, then the other packages still clean.
answers 0 "" $k -c
err_says "qqbare 1.0.0 (main) has no record"
echo changed >> "$qq_store/main/qqtool/qqtool-1.2.0/usr/bin/qqtool"
rm "$qq_store/main/qqtool/qqtool-1.2.0/share/doc/qqtool/README"
want="qqtool${T}1.2.0${T}missing${T}share/doc/qqtool/README
qqtool${T}1.2.0${T}modified${T}usr/bin/qqtool"
answers 1 "$want" $k -c
answers 1 "$want" $k --check qqtool
answers 0 "" $k -c qqlib
echo changed >> "/korvel/sys/store/base/qqsys/qqsys-1.0.0/usr/bin/qqsys"
answers 1 "qqsys${T}1.0.0${T}modified${T}usr/bin/qqsys" $s -c qqsys

# A store its user may not read, or that is not its user's, answers nothing.
chmod 0700 /korvel/sys/store
answers 1 "" $s -l
err_says "the system store (/korvel/sys/store) cannot be read: Permission denied"
chmod 0755 /korvel/sys/store
chown "$qq_empty" "$qq_store"
answers 1 "" $k -l
err_says "$qq_store is not UID $qq_user's own"
chown "$qq_user" "$qq_store"

# --- backup and restore ---

# The store of its own user (rs_uid), so that the packages and checks of the
# sections above cannot change what the round trip compares.
rs_uid=1002
rs_store=/korvel/usr/store/$rs_uid
rs_links=/korvel/usr/links/$rs_uid
"$kstore" -n "$rs_uid" >/dev/null || fail "kstore -n $rs_uid failed"
# rs_pkg NAME VERSION SCRIPT: $work/NAME-VERSION.tar.gz, its payload made by
# SCRIPT run in the payload directory.
rs_pkg() {
  local dir=$work/rs-src-$1
  rm -rf "$dir"; mkdir -p "$dir/$1-$2/files"
  printf 'PKG_NAME = "%s";\nPKG_VER = "%s";\nPKG_DESC = "%s";\nPKG_MAINT = "Korvel developers <dev@korvel.invalid>";\nPKG_COPYRIGHT = "MIT";\nPKG_REPO = "main";\nPKG_DEPS = ( );\nPKG_CONFS = ( );\n' \
    "$1" "$2" "$1" > "$dir/manifest.kpm.cfg"
  (cd "$dir/$1-$2/files" && eval "$3") || fail "rs_pkg $1: $3"
  tar -czf "$work/$1-$2.tar.gz" -C "$dir" .
  rm -rf "$dir"
}
# A program, a hard link pair, a library with its soname links, a directory
# of 0750 and an empty one.
rs_pkg rs_tool 1.0.0 'mkdir -p bin lib share/empty etc && chmod 0750 etc && printf "#!/bin/sh\necho rs_tool\n" > bin/rs_tool &&
  chmod 0755 bin/rs_tool && echo one > lib/a && ln lib/a lib/b && echo elf > lib/librs.so.1.2 &&
  ln -s librs.so.1.2 lib/librs.so.1 && ln -s librs.so.1 lib/librs.so && echo conf > etc/rs.conf &&
  chmod 0640 etc/rs.conf'
rs_pkg rs_doc 2.0.0 'mkdir -p share/doc && echo doc > share/doc/rs && echo doc > share/shared'
rs_pkg rs_later 1.0.0 'mkdir -p share && echo later > share/shared && echo later > share/rs_later'
check_as "$rs_uid" 0 "2 package(s) merged" "$kpkg" -f "$work/rs_tool-1.0.0.tar.gz" "$work/rs_doc-2.0.0.tar.gz"

# What a restore must give back: every entry of the store with its type,
# mode, size and link text, the content of every file, the links tree and
# the packages the index lists. Hard links are not compared here: they come
# back as separate files.
rs_listing() {
  (cd "$rs_store" && find . -printf '%p %y %m %s %l\n' | sort && find . -type f -exec sha256sum {} + | sort -k 2)
  (cd "$rs_links" && find . -printf '%p %y %m %l\n' | sort)
  grep :: "/korvel/usr/index/$rs_uid/current" | sort
}
# All of /korvel with inode numbers: a refused restore changes nothing, not
# even by an exchange of equal trees.
rs_all() { find /korvel -printf '%p %i %y %m %u:%g %s %l\n' | sort; }
rs_dir=$work/rs-backups
mkdir -m 0700 "$rs_dir"   # root's only: kstore -r opens the archive before it drops
umask 022
check 0 "Backed up the store of UID $rs_uid" "$kstore" -b "$rs_uid" "$rs_dir/b.tar.gz"
rs_before=$(rs_listing)

echo "== kstore -r: round trip"
run_table "
1|cannot create the store of UID $rs_uid: it exists already|$kstore -n $rs_uid
1|UID 1003 has no store; run 'kstore -n 1003' first|$kstore -r 1003 $rs_dir/b.tar.gz
1|cannot restore from $rs_dir/none.tar.gz: No such file or directory|$kstore -r $rs_uid $rs_dir/none.tar.gz
1|cannot restore from /dev/zero: it is not a regular file|$kstore -r $rs_uid /dev/zero
1|another transaction is running for UID $rs_uid|flock -n /korvel/usr/lock/$rs_uid.lock $kstore -r $rs_uid $rs_dir/b.tar.gz
0|Successfully removed|$kstore -x $rs_uid
0|Created the store of UID $rs_uid|$kstore -n $rs_uid
0|Restored the store of UID $rs_uid from $rs_dir/b.tar.gz (2 packages)|$kstore -r $rs_uid $rs_dir/b.tar.gz
"
[ "$(rs_listing)" = "$rs_before" ] || fail "the round trip differs: $(diff <(echo "$rs_before") <(rs_listing))"
[ "$(stat -c %u "$rs_store/main/rs_tool/rs_tool-1.0.0/lib/a")" = "$rs_uid" ] || fail "a restored file is not the user's"
[ "$(stat -c %h "$rs_store/main/rs_tool/rs_tool-1.0.0/lib/a")" = 1 ] || fail "a hard link came back as one"
[ -z "$(ls -A "/korvel/usr/stage/$rs_uid")" ] || fail "the stage was left full: $(ls -A "/korvel/usr/stage/$rs_uid")"
check_as "$rs_uid" 0 "rs_tool" env "$rs_links/bin/rs_tool"
# The commit's link edits leave the links as a full relink would.
check 0 "Synced the store of UID $rs_uid" "$kstore" -s "$rs_uid"
[ "$(rs_listing)" = "$rs_before" ] || fail "a relink after the restore changed: $(diff <(echo "$rs_before") <(rs_listing))"

echo "== kstore -r: which archives root reads"
# Only one that no one but root and the user can change, named itself.
for f in mine theirs group linked; do cp "$rs_dir/b.tar.gz" "$work/rs-$f.tar.gz"; done
chown "$rs_uid" "$work/rs-mine.tar.gz"; chown 1003 "$work/rs-theirs.tar.gz"; chmod 0664 "$work/rs-group.tar.gz"
ln "$work/rs-linked.tar.gz" "$work/rs-linked2.tar.gz"
ln -s "$rs_dir/b.tar.gz" "$work/rs-symlink.tar.gz"
rs_trust="must be root's or UID $rs_uid's, with one name, and writable by nobody else"
run_table "
0|(2 packages)|$kstore -r $rs_uid $work/rs-mine.tar.gz
1|$rs_trust|$kstore -r $rs_uid $work/rs-theirs.tar.gz
1|$rs_trust|$kstore -r $rs_uid $work/rs-group.tar.gz
1|$rs_trust|$kstore -r $rs_uid $work/rs-linked.tar.gz
1|it is a symbolic link; name the file itself|$kstore -r $rs_uid $work/rs-symlink.tar.gz
"
[ "$(rs_listing)" = "$rs_before" ] || fail "the restore of the user's copy differs: $(diff <(echo "$rs_before") <(rs_listing))"

echo "== kstore -r over a store that changed since the backup"
# rs_later takes share/shared from rs_doc (a collision, forced); the restore takes it back.
check_as "$rs_uid" 0 "1 package(s) merged" "$kpkg" --force -f "$work/rs_later-1.0.0.tar.gz"
[ "$(readlink "$rs_links/share/shared")" = "$rs_store/main/rs_later/rs_later-1.0.0/share/shared" ] \
  || fail "rs_later did not take share/shared"
check 0 "(2 packages)" "$kstore" -r "$rs_uid" "$rs_dir/b.tar.gz"
[ "$(rs_listing)" = "$rs_before" ] || fail "the restore over a changed store differs: $(diff <(echo "$rs_before") <(rs_listing))"

echo "== kstore -r of damaged and hostile backups"
rs_size=$(stat -c %s "$rs_dir/b.tar.gz")
head -c $((rs_size / 2)) "$rs_dir/b.tar.gz" > "$rs_dir/cut.tar.gz"
head -c $((rs_size - 3)) "$rs_dir/b.tar.gz" > "$rs_dir/tail.tar.gz"
# One byte flipped inside the deflated data, and one in the gzip trailer's
# CRC-32 (libarchive does not compare it).
rs_flip() {
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); i = int(sys.argv[2]) % len(d); d[i] ^= 0x10; open(sys.argv[3], "wb").write(d)' "$rs_dir/b.tar.gz" "$1" "$2"
}
rs_flip $((rs_size / 2)) "$rs_dir/flip.tar.gz"
rs_flip $((rs_size - 7)) "$rs_dir/crc.tar.gz"
echo "not a backup" > "$rs_dir/text.tar.gz"
# rs_hostile NAME MEMBER...: the backup with more members after its own,
# each "KIND PATH [ARG]": file (ARG its mode, octal), link (ARG its target),
# hard (ARG the name it links), dev, fifo, many (ARG empty files below
# PATH); or a change of its own: data (PATH gets other bytes), drop (PATH
# is left out).
rs_hostile() {
  local name=$1; shift
  python3 - "$rs_dir/b.tar.gz" "$rs_dir/$name.tar.gz" "$@" <<'PY'
import io, sys, tarfile
src, out, members = sys.argv[1], sys.argv[2], sys.argv[3:]
extra = [m.split(" ", 2) for m in members]
own = {path: kind for kind, path, *arg in extra if kind in ("data", "drop")}
with tarfile.open(src, "r:gz") as t, tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as o:
    for m in t.getmembers():
        if own.get(m.name) == "drop":
            continue
        data = t.extractfile(m).read() if m.isfile() else b""
        if own.get(m.name) == "data":
            data = data.upper()
        m.size = len(data)
        o.addfile(m, io.BytesIO(data) if m.isfile() else None)
    for kind, path, *arg in extra:
        if kind in ("data", "drop"):
            continue
        m = tarfile.TarInfo(path)
        if kind == "link":
            m.type, m.linkname = tarfile.SYMTYPE, arg[0]
        elif kind == "hard":
            m.type, m.linkname = tarfile.LNKTYPE, arg[0]
        elif kind == "dev":
            m.type, m.devmajor, m.devminor = tarfile.CHRTYPE, 1, 3
        elif kind == "fifo":
            m.type = tarfile.FIFOTYPE
        elif kind == "many":
            for i in range(int(arg[0])):
                f = tarfile.TarInfo("%s/%d" % (path, i))
                o.addfile(f, io.BytesIO())
            continue
        data = b"owned\n"
        m.mode = int(arg[0], 8) if kind == "file" and arg else 0o644
        m.size = len(data) if kind == "file" else 0
        o.addfile(m, io.BytesIO(data) if kind == "file" else None)
PY
}
rs_v=$rs_uid/store/main/rs_tool/rs_tool-1.0.0
rs_hostile dotdot "file $rs_uid/store/../../links/$rs_uid/bin/rs_evil"
rs_hostile absolute "file /tmp/rs_evil"
rs_hostile foreign "file 1003/store/main/rs_evil/rs_evil-1.0.0/x"
rs_hostile tree "file $rs_uid/rs_evil"
rs_hostile escape "link $rs_v/out /tmp" "file $rs_v/out/rs_evil"
rs_hostile climb "link $rs_v/up ../../../../../../../../../tmp" "file $rs_v/up/rs_evil"
rs_hostile sideways "link $rs_v/side ../../../../index/current"
rs_hostile chain "link $rs_v/self ." "link $rs_v/far self/self/../lib/a"
rs_hostile shadow "hard $rs_v/shadow /etc/shadow"
rs_hostile setuid "file $rs_v/bin/rs_su 4755"
rs_hostile device "dev $rs_v/null"
rs_hostile fifo "fifo $rs_v/pipe"
rs_hostile twice "file $rs_v/lib/a"
rs_hostile modified "data $rs_v/bin/rs_tool"
rs_hostile missing "drop $rs_v/lib/librs.so.1.2"
rs_hostile many "many $rs_v/many 20000" "file $rs_uid/store/../rs_evil"
rs_was=$(rs_all)
shadow_was=$(stat -c '%i %h %s %Y' /etc/shadow)
run_table "
1|the archive is damaged or cut short|$kstore -r $rs_uid $rs_dir/cut.tar.gz
1|the archive is damaged or cut short|$kstore -r $rs_uid $rs_dir/tail.tar.gz
1|the archive is damaged or cut short|$kstore -r $rs_uid $rs_dir/flip.tar.gz
1|the archive is damaged or cut short|$kstore -r $rs_uid $rs_dir/crc.tar.gz
1|it is not a backup archive|$kstore -r $rs_uid $rs_dir/text.tar.gz
1|bin/rs_evil has a \"..\" component|$kstore -r $rs_uid $rs_dir/dotdot.tar.gz
1|/tmp/rs_evil is an absolute path|$kstore -r $rs_uid $rs_dir/absolute.tar.gz
1|x lies outside the user's index, store and links|$kstore -r $rs_uid $rs_dir/foreign.tar.gz
1|rs_evil lies outside the user's index, store and links|$kstore -r $rs_uid $rs_dir/tree.tar.gz
1|out is a symbolic link that leads out of its package|$kstore -r $rs_uid $rs_dir/escape.tar.gz
1|up is a symbolic link that leads out of its package|$kstore -r $rs_uid $rs_dir/climb.tar.gz
1|side is a symbolic link that leads out of its package|$kstore -r $rs_uid $rs_dir/sideways.tar.gz
1|one of its symbolic links leads through another|$kstore -r $rs_uid $rs_dir/chain.tar.gz
1|shadow is a hard link|$kstore -r $rs_uid $rs_dir/shadow.tar.gz
1|rs_su has a set-user-ID, set-group-ID or sticky bit|$kstore -r $rs_uid $rs_dir/setuid.tar.gz
1|null is a device, FIFO or socket|$kstore -r $rs_uid $rs_dir/device.tar.gz
1|pipe is a device, FIFO or socket|$kstore -r $rs_uid $rs_dir/fifo.tar.gz
1|lib/a appears twice|$kstore -r $rs_uid $rs_dir/twice.tar.gz
1|bin/rs_tool is not as recorded|$kstore -r $rs_uid $rs_dir/modified.tar.gz
1|lib/librs.so.1.2 is missing|$kstore -r $rs_uid $rs_dir/missing.tar.gz
1|rs_evil has a \"..\" component|$kstore -r $rs_uid $rs_dir/many.tar.gz
"
check 1 "kstore: transaction aborted; the store of UID $rs_uid is unchanged" "$kstore" -r "$rs_uid" "$rs_dir/crc.tar.gz"
[ "$(rs_all)" = "$rs_was" ] || fail "a refused restore changed /korvel: $(diff <(echo "$rs_was") <(rs_all))"
[ "$(stat -c '%i %h %s %Y' /etc/shadow)" = "$shadow_was" ] || fail "a restore touched /etc/shadow"
# The hostile members' own names, wherever the user may write.
rs_new=$(find /tmp /var/tmp /dev/shm /korvel -xdev -path "$work" -prune -o -name 'rs_evil*' -print 2>/dev/null)
[ -z "$rs_new" ] || fail "a refused restore wrote outside the stage: $rs_new"

[ "$failures" = 0 ] || { echo "manager_test: $failures failure(s)"; exit 1; }
echo "manager_test: all checks passed"
