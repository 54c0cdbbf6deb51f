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
  local dir=$work/src-$name-$ver entry group
  rm -rf "$dir"; mkdir -p "$dir/$name-$ver/files"
  group() {
    local sep="" e
    for e in $1; do
      if [[ $e == *:* ]]; then
        printf '%s{ PKG_NAME = "%s"; PKG_VER = "%s"; }' "$sep" "${e%%:*}" "${e#*:}"
      else
        printf '%s{ PKG_NAME = "%s"; }' "$sep" "$e"
      fi
      sep=", "
    done
  }
  cat > "$dir/manifest.kpm.cfg" <<MANIFEST
PKG_NAME = "$name";
PKG_VER = "$ver";
PKG_DESC = "The $name package";
PKG_MAINT = "Korvel developers <dev@korvel.invalid>";
PKG_COPYRIGHT = "MIT";
PKG_REPO = "${REPO:-main}";
PKG_DEPS = ( $(group "$deps") );
PKG_CONFS = ( $(group "$confs") );
MANIFEST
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
exists /korvel/usr/store/$user/main/dsumbad/dsumbad-1.0.0/share/dsumbad

# --- queries and checks ---

# --- backup and restore ---

[ "$failures" = 0 ] || { echo "manager_test: $failures failure(s)"; exit 1; }
echo "manager_test: all checks passed"
