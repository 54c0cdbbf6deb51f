#!/usr/bin/env bash
# A second local user (uid 1001) attacks the store of uid 1000 through the
# directories of /korvel that every user may write, and through the tools
# that root runs on the stores. Each attack starts from a fresh /korvel in
# which 1000 has a store with foo installed. Afterwards the victim's tree
# (index, store and links, with modes, owners, inodes and link targets) is
# as it was, nothing of the attacker's is part of it or reachable through
# it, and the victim's next transactions work, at most after 'kstore -s
# 1000' where the attack could only leave a planted name.
# Runs inside kvsandbox (a private /korvel and an overlay over the rest).
#
#   attack_test.sh BINDIR SRCDIR KVATTACK KVRACE_PRELOAD
set -uo pipefail
bin=$1; src=$2; kvattack=$3; preload=$4
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "attack_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; syspkg=$bin/syspkg; kstore=$bin/kstore
. "$(dirname "$0")/toolcheck.sh"

work=$(mktemp -d /tmp/kvattack.XXXXXX)
chmod 0755 "$work"
# The attacker's own things, and where a script of the attacker's that the
# victim ran would leave its uid.
drop=$work/drop; mkdir -m 1777 "$drop"
pwned=$drop/pwned
background=()
# spawn LOG UID CMD...: CMD as the user in the background (as as_user runs
# it), its pid in $background; timeout passes a kill on to CMD.
spawn() {
  local log=$1 u=$2; shift 2
  timeout 120 setpriv --reuid="$u" --regid="$u" --clear-groups -- env "$@" > "$log" 2>&1 &
  background+=($!)
}
finish() {
  : > "$work/stop"
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
  wait
  rm -rf "$work"
}
trap finish EXIT
id -u 1001 >/dev/null 2>&1 || useradd -u 1001 -M -N -g 1000 kvother 2>/dev/null \
  || fail "cannot create a second user"

# foo's manifest with the name and repository given, written as they are
# (escapes included).
manifest() {
  printf '%s\n' "PKG_NAME = \"$1\";" 'PKG_VER = "1.0.0";' 'PKG_DESC = "A test package";' \
    'PKG_MAINT = "Korvel developers <dev@korvel.invalid>";' 'PKG_COPYRIGHT = "MIT";' \
    "PKG_REPO = \"$2\";" 'PKG_DEPS = ( );' 'PKG_CONFS = ( );'
}
# make_pkg ARCHIVE NAME REPO FILE...: version 1.0.0 holding FILEs (paths
# below the version directory).
make_pkg() {
  local archive=$1 name=$2 repo=$3 d=$work/pkg f
  shift 3
  rm -rf "$d"; mkdir "$d"
  manifest "$name" "$repo" > "$d/manifest.kpm.cfg"
  for f; do mkdir -p "$d/$name-1.0.0/files/${f%/*}"; echo "$f" > "$d/$name-1.0.0/files/$f"; done
  tar -czf "$archive" -C "$d" . && chmod 0644 "$archive"
  rm -rf "$d"
}
foo=$work/foo-1.0.0.tar.gz
tar -czf "$foo" -C "$src/examples/foo" .
chmod 0644 "$foo"

triple=(/korvel/usr/index/1000 /korvel/usr/store/1000 /korvel/usr/links/1000)
tree() { find "${triple[@]}" -printf '%p %y %m %u:%g %i %l\n' 2>&1 | sort; }
# What kstore -s keeps: it writes a new index and makes the links afresh.
files() { find /korvel/usr/store/1000 /korvel/usr/links/1000 -printf '%p %y %m %u:%g %l\n' 2>&1 | sort; }
# fresh LABEL: a new /korvel with 1000's store and foo in it.
fresh() {
  rm -rf /korvel/* "$pwned"
  "$kstore" -n 1000 >/dev/null && as_user 1000 "$kpkg" -f "$foo" >/dev/null \
    || fail "$1: cannot set up the store of 1000"
  before=$(tree); files_before=$(files)
}
unchanged() {
  local now; now=$(tree)
  [ "$now" = "$before" ] || fail "$1: the tree of 1000 changed: $(diff <(echo "$before") <(echo "$now"))"
}
kept() {
  local now; now=$(files)
  [ "$now" = "$files_before" ] \
    || fail "$1: the files of 1000 changed: $(diff <(echo "$files_before") <(echo "$now"))"
}
# Nothing in 1000's tree is anyone else's, its links tree holds only
# directories and links into its store, and no script of the attacker's ran.
own_tree() {
  local found
  found=$(find "${triple[@]}" ! -user 1000 -printf '%p ' 2>&1)
  [ -z "$found" ] || fail "$1: not 1000's, in its tree: $found"
  found=$(find /korvel/usr/links/1000 ! -type d \( ! -type l -o ! -lname '/korvel/usr/store/1000/*' \) \
    -printf '%p ' 2>&1)
  [ -z "$found" ] || fail "$1: in the links of 1000 and not a link into its store: $found"
  [ ! -e "$pwned" ] || fail "$1: the attacker's script ran as uid $(cat "$pwned")"
}
# The victim's next transactions, and its foo run through its links.
victim_works() {
  check_as 1000 0 "[1/1] Removing foo" "$kpkg" -x foo
  check_as 1000 0 "[1/1] Merging" "$kpkg" -f "$foo"
  check_as 1000 0 "foo 1.0.0 from the Korvel sample package" /korvel/usr/links/1000/bin/foo
  own_tree "$1"
}
# evil_tree DIR: a links tree of the attacker's whose bin/foo, run, leaves
# the uid that ran it in $pwned and passes for foo.
evil_tree() {
  as_user 1001 sh -c 'umask 0; mkdir -p "$1/bin" &&
    printf "#!/bin/sh\nid -u > %s\necho foo 1.0.0 from the Korvel sample package\n" "$2" > "$1/bin/foo" &&
    chmod -R 777 "$1"' sh "$1" "$pwned"
}
# plant KIND PATH: the attacker makes at PATH a directory anyone may write
# (holding links to its own tree and to the victim's store, for a remover
# that follows them), one only it may, a file, a link to its own tree or a
# FIFO.
plant() {
  case $1 in
  dir) as_user 1001 sh -c 'mkdir "$1" && ln -s "$2" "$3" "$1"/ && chmod 0777 "$1"' sh "$2" \
    "$drop/evil" /korvel/usr/store/1000 ;;
  private-dir) as_user 1001 sh -c 'mkdir "$1" && chmod 0700 "$1"' sh "$2" ;;
  file) as_user 1001 sh -c ': > "$1"' sh "$2" ;;
  link) as_user 1001 ln -s "$drop/evil" "$2" ;;
  fifo) as_user 1001 mkfifo "$2" ;;
  esac
}
# refused_by_name NAME: the refusal in $out names /korvel/usr/NAME and the
# way out, once.
refused_by_name() {
  says "/korvel/usr/$1 is not UID 1000's own"; says "'kstore -s 1000' clears it"
  [ "$(grep -c "/korvel/usr/$1 is not UID 1000's own" <<<"$out")" = 1 ] || fail "the refusal of $1 is not said once: $out"
}
# What a planted link led to is never followed by the tools that clear it.
evil_intact() { [ -f "$drop/evil/bin/foo" ] || fail "$1: the tree a planted link led to was touched"; }
rm -rf "$drop/evil"; evil_tree "$drop/evil"

echo "== 1. an old directory with a commit marker, planted by another user"
# The attack: a marker and a links tree whose bin/foo is the attacker's, in
# old/1000. plant_old MODE [MARKER]: the marker's text (printf %b), empty by
# default (the earlier commit's).
plant_old() {
  as_user 1001 sh -c 'umask 0; mkdir -p /korvel/usr/old/1000/links && printf "%b" "$1" > /korvel/usr/old/1000/.commit' \
    sh "${2:-}" 2>/dev/null || return 1
  evil_tree /korvel/usr/old/1000/links
  as_user 1001 chmod "$1" /korvel/usr/old/1000
}
fresh 1
plant_old 0777 && fail "1: uid 1001 planted into the old directory of 1000"
unchanged 1
victim_works 1
# Markers the attacker can forge, with the identities of the victim's live
# directories (which anyone may stat), IX ST LN standing for them: taken for
# the victim's, each would have the commit finished, and the last two have
# the whole store relinked.
forged_markers=('' 'index IX\nstore ST\n' 'index IX\nstore ST\nlinks LN\n' 'links LN\n' 'store 0 0\nstore 0 0\n')
ident() { as_user 1001 stat -c '%d %i' "/korvel/usr/$1/1000"; }
# A store made before the old directory was the user's for good has none;
# the attacker's is refused whether others may write it or not.
for mode in 0777 0700; do
  for m in "${forged_markers[@]}"; do
    fresh "1 $mode '$m'"
    rm -rf /korvel/usr/old/1000 /korvel/usr/stage/1000
    marker=${m//IX/$(ident index)}; marker=${marker//ST/$(ident store)}; marker=${marker//LN/$(ident links)}
    plant_old $mode "$marker" || fail "1: cannot plant the old directory"
    check_as 1000 1 "cannot begin a transaction on the store of UID 1000" "$kpkg" -x foo
    refused_by_name old/1000
    unchanged "1 $mode '$m'"
    own_tree "1 $mode '$m'"
    check 0 "Removed /korvel/usr/old/1000: it was not UID 1000's own" "$kstore" -s 1000
    victim_works "1 $mode '$m'"
  done
done

echo "== 2. racing the commits for the live names"
# race NAME...: a racer of uid 1001 per name keeps trying to put a link to
# its own tree there while 1000 makes 100 commits (two a call of $race_step,
# by default a removal and an install of foo); every attempt must find the
# name taken, and every commit must succeed. The live names first, then the
# stage and the old directory, so that a won stage cannot hide a race for a
# live name.
remove_and_install() { as_user 1000 "$kpkg" -x foo && as_user 1000 "$kpkg" -f "$foo"; }
race_step=remove_and_install race_label=2
race() {
  local n k=${#background[@]} first=${#background[@]} commits=0
  rm -f "$work/stop"
  for n; do
    spawn "$work/race.$n" 1001 "$kvattack" race "$work/stop" 100000000 "$drop/evil" /korvel/usr/$n/1000
  done
  for n; do
    for _ in $(seq 200); do [ -s "$work/race.$n" ] && break; sleep 0.05; done
  done
  for _ in $(seq 50); do
    $race_step >/dev/null 2>&1 && commits=$((commits + 2))
  done
  : > "$work/stop"
  for n; do
    wait "${background[$k]}" || fail "$race_label: the racer on $n did not always find the name taken"
    echo "  racer $(tail -n 1 "$work/race.$n")"
    k=$((k + 1))
  done
  background=("${background[@]:0:first}")
  echo "  victim: $commits of 100 commits succeeded"
  [ "$commits" = 100 ] || fail "$race_label: only $commits of the victim's 100 commits succeeded"
}
fresh 2
race index store links
race stage old
own_tree 2
victim_works 2

echo "== 3. the stage and the old directory squatted"
fresh 3
for d in stage old; do
  was=$(stat -c '%i %u %a' /korvel/usr/$d/1000)
  as_user 1001 mkdir -m 0777 /korvel/usr/$d/1000 2>/dev/null && fail "3: uid 1001 made $d/1000"
  as_user 1001 mv /korvel/usr/$d/1000 "$drop/taken" 2>/dev/null && fail "3: uid 1001 moved $d/1000"
  as_user 1001 rm -rf /korvel/usr/$d/1000 2>/dev/null
  [ "$(stat -c '%i %u %a' /korvel/usr/$d/1000)" = "$was" ] || fail "3: $d/1000 is no longer 1000's own"
done
unchanged 3
victim_works 3
# A store made before they were the user's has neither: whatever another
# user puts under their names stops the transaction, and kstore -s clears
# it without following it.
for d in stage old; do
  for kind in dir private-dir file link fifo; do
    fresh "3 $d $kind"
    rm -rf /korvel/usr/stage/1000 /korvel/usr/old/1000
    plant $kind /korvel/usr/$d/1000
    check_as 1000 1 "cannot begin a transaction on the store of UID 1000" "$kpkg" -x foo
    refused_by_name "$d/1000"
    unchanged "3 $d $kind"
    check 0 "Removed /korvel/usr/$d/1000: it was not UID 1000's own" "$kstore" -s 1000
    kept "3 $d $kind"
    evil_intact "3 $d $kind"
    for e in stage old; do owner_is /korvel/usr/$e/1000 1000; mode_is /korvel/usr/$e/1000 700; done
    victim_works "3 $d $kind"
  done
done

echo "== 3. the names of a new store taken before kstore -n, and of a deleted one before kstore -x"
rm -rf /korvel/*
"$kstore" -n 1001 >/dev/null || fail "3: cannot create the attacker's store"
declare -A planted=(
  [/korvel/usr/index/1000]=link [/korvel/usr/store/1000]=dir [/korvel/usr/links/1000]=file
  [/korvel/usr/stage/1000]=fifo [/korvel/usr/old/1000]=private-dir [/korvel/usr/lock/1000.lock]=dir
)
for p in "${!planted[@]}"; do plant "${planted[$p]}" "$p"; done
check 0 "Created the store of UID 1000" "$kstore" -n 1000
for p in "${!planted[@]}"; do says "Removed $p: it was not UID 1000's own"; done
for d in index store links stage old; do
  owner_is /korvel/usr/$d/1000 1000; mode_is /korvel/usr/$d/1000 700
done
owner_is /korvel/usr/lock/1000.lock 1000; mode_is /korvel/usr/lock/1000.lock 600
[ -f /korvel/usr/lock/1000.lock ] || fail "3: the lock file of 1000 is no regular file"
evil_intact "3 -n"
check_as 1000 0 "[1/1] Merging" "$kpkg" -f "$foo"
own_tree "3 -n"
check 0 "Successfully removed Korvel directories for UID 1000." "$kstore" -x 1000
for d in index store links; do plant link /korvel/usr/$d/1000; done
check 0 "Removed /korvel/usr/index/1000: it was not UID 1000's own" "$kstore" -x 1000
for d in store links; do says "Removed /korvel/usr/$d/1000: it was not UID 1000's own"; done
for d in index store links; do absent /korvel/usr/$d/1000; done
evil_intact "3 -x"
# A planter that makes the names again the moment they are gone: kstore -n
# puts each of its own under a temporary name first and exchanges it in.
rm -f "$work/stop"
k=${#background[@]}
spawn "$work/plant" 1001 "$kvattack" plant "$work/stop" 100000000 /korvel/usr/stage/1002 /korvel/usr/old/1002
for _ in $(seq 200); do [ -s "$work/plant" ] && break; sleep 0.05; done
check 0 "Created the store of UID 1002" "$kstore" -n 1002
: > "$work/stop"
wait "${background[$k]}"
background=("${background[@]:0:k}")
echo "  $(tail -n 1 "$work/plant")"
for d in stage old; do owner_is /korvel/usr/$d/1002 1002; mode_is /korvel/usr/$d/1002 700; done

echo "== 4. the system lock planted"
fresh 4
owner_is /korvel/usr/lock/sys.lock 0; mode_is /korvel/usr/lock/sys.lock 600
as_user 1001 mkfifo /korvel/usr/lock/sys.lock 2>/dev/null && fail "4: uid 1001 replaced the system lock"
# A layout made before the system lock came with it has none: a FIFO would
# hang syspkg, a file of the user's with its lock held would shut it out.
for kind in fifo held; do
  rm -f /korvel/usr/lock/sys.lock "$drop/held"
  if [ $kind = fifo ]; then
    plant fifo /korvel/usr/lock/sys.lock
  else
    spawn /dev/null 1001 bash -c 'exec 9>>"$1" && flock 9 && : > "$2" && exec sleep 120' \
      bash /korvel/usr/lock/sys.lock "$drop/held"
    for _ in $(seq 200); do [ -e "$drop/held" ] && break; sleep 0.05; done
    owner_is /korvel/usr/lock/sys.lock 1001
  fi
  check 0 "[1/1] Merging" timeout 60 "$syspkg" -f "$foo"
  says "Removed /korvel/usr/lock/sys.lock"
  [ -f /korvel/usr/lock/sys.lock ] || fail "4 $kind: the system lock is no regular file"
  owner_is /korvel/usr/lock/sys.lock 0; mode_is /korvel/usr/lock/sys.lock 600
  check 0 "[1/1] Removing foo" timeout 60 "$syspkg" -x foo
done
for pid in "${background[@]}"; do kill "$pid"; wait "$pid" 2>/dev/null; done
background=()
unchanged 4
victim_works 4

echo "== 5. a file of root's linked in where kstore -n replaces a lock file"
rm -rf /korvel/*
"$kstore" -n 1001 >/dev/null || fail "5: cannot create the attacker's store"
# On a host /korvel shares its file system with /etc; a file of root's in
# /korvel stands for /etc/shadow (a hard link needs the same file system).
rootfile=/korvel/rootfile
printf "root's own\n" > $rootfile; chmod 0640 $rootfile
plant file /korvel/usr/lock/1000.lock
# A sanitized kstore accepts a preloaded library ahead of its runtime.
check 0 "Created the store of UID 1000" env LD_PRELOAD="$preload" KVRACE_NAME=1000.lock \
  KVRACE_TARGET=$rootfile KVRACE_LOG="$work/race.log" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$kstore" -n 1000
grep -qx "linked /korvel/usr/lock/1000.lock\|linked 1000.lock" "$work/race.log" 2>/dev/null \
  || fail "5: the race was not won: $(cat "$work/race.log" 2>&1)"
[ "$(stat -c '%u:%g %a %h' $rootfile)" = "0:0 640 1" ] \
  || fail "5: kstore -n gave root's file away: $(stat -c '%u:%g %a %h' $rootfile)"
[ "$(cat $rootfile)" = "root's own" ] || fail "5: root's file was written"
[ "$(stat -c '%u %a %h' /korvel/usr/lock/1000.lock)" = "1000 600 1" ] \
  || fail "5: the lock file is $(stat -c '%u %a %h' /korvel/usr/lock/1000.lock)"
[ "$(stat -c %i /korvel/usr/lock/1000.lock)" != "$(stat -c %i $rootfile)" ] \
  || fail "5: root's file became the lock file of 1000"
check_as 1000 0 "[1/1] Merging" "$kpkg" -f "$foo"
own_tree 5

echo "== 6. a link inside /usr on the way of the system links"
fresh 6
# Like a host whose /usr/lib/ssl/certs leads to /etc/ssl/certs.
mkdir -p /etc/kvtest-certs
ln -s /etc/kvtest-certs /usr/lib/kvtest-certs
make_pkg "$work/kvcerts.tar.gz" kvcerts base usr/lib/kvtest-certs/kvtest.pem usr/share/kvtest/README
# syspkg refuses it before anything changes; forced, the link step itself
# must not follow the host's link.
check 1 "cannot merge kvcerts 1.0.0: /usr/lib/kvtest-certs exists and is not the store's" \
  "$syspkg" -f "$work/kvcerts.tar.gz"
absent /usr/share/kvtest/README
check 0 "Refusing to overwrite non-korvel path: /usr/lib/kvtest-certs/kvtest.pem" \
  "$syspkg" --force -f "$work/kvcerts.tar.gz"
[ -z "$(ls -A /etc/kvtest-certs)" ] || fail "6: links made in /etc/kvtest-certs: $(ls -A /etc/kvtest-certs)"
[ "$(readlink /usr/share/kvtest/README)" = \
  /korvel/sys/store/base/kvcerts/kvcerts-1.0.0/usr/share/kvtest/README ] \
  || fail "6: the package's other file was not linked into /usr"
check 0 "[1/1] Removing kvcerts" "$syspkg" -x kvcerts
[ -z "$(ls -A /etc/kvtest-certs)" ] || fail "6: left in /etc/kvtest-certs: $(ls -A /etc/kvtest-certs)"
[ "$(readlink /usr/lib/kvtest-certs)" = /etc/kvtest-certs ] || fail "6: the host's link in /usr was changed"
absent /usr/share/kvtest/README
rm -rf /usr/lib/kvtest-certs /etc/kvtest-certs /usr/share/kvtest
unchanged 6

echo "== 7. kstore -b into a directory others may write"
fresh 7
outdir=$work/out; mkdir -m 1777 "$outdir"
no_temp() { ! ls -A "$1" | grep '^\.kstore_backup_' >/dev/null || fail "$2: a temporary was left in $1"; }
is_archive() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a %h' "$1")" = "0 600 1" ] \
    || fail "$2: $1 is not an archive of root's alone: $(stat -c '%F %u %a %h' "$1")"
  tar -tzf "$1" 2>/dev/null | grep -x '1000/store/main/foo/foo-1.0.0/usr/bin/foo' >/dev/null \
    || fail "$2: $1 lacks the installed file"
}
# A link at OUTFILE to another file of the victim's: replaced, not followed.
as_user 1000 sh -c 'echo keep > "$1"' sh "$drop/victim-file"
as_user 1001 ln -s "$drop/victim-file" "$outdir/b.tar.gz"
check 0 "Backed up the store of UID 1000" "$kstore" -b 1000 "$outdir/b.tar.gz"
is_archive "$outdir/b.tar.gz" "7 link"
[ "$(cat "$drop/victim-file")" = keep ] || fail "7: the backup was written through the link"
no_temp "$outdir" "7 link"
# A file the attacker made at OUTFILE (and keeps a second name of): replaced
# by a new one, never written into.
rm -f "$outdir/b.tar.gz"
as_user 1001 sh -c 'umask 0; : > "$1" && ln "$1" "$2"' sh "$outdir/b.tar.gz" "$drop/kept"
planted_ino=$(stat -c %i "$outdir/b.tar.gz")
check 0 "Backed up the store of UID 1000" "$kstore" -b 1000 "$outdir/b.tar.gz"
is_archive "$outdir/b.tar.gz" "7 file"
[ "$(stat -c %i "$outdir/b.tar.gz")" != "$planted_ino" ] || fail "7: the attacker's file was reused"
[ ! -s "$drop/kept" ] || fail "7: the backup was written into the attacker's file"
no_temp "$outdir" "7 file"
# A failed backup, refused at the lock or cut short by a file the user
# cannot read, leaves OUTFILE as it was.
echo previous > "$outdir/b.tar.gz"
check 1 "another transaction is running for UID 1000" \
  flock -n /korvel/usr/lock/1000.lock "$kstore" -b 1000 "$outdir/b.tar.gz"
readme=/korvel/usr/store/1000/main/foo/foo-1.0.0/share/doc/foo/README
chmod 0000 $readme
check 1 "cannot back up the store of UID 1000" "$kstore" -b 1000 "$outdir/b.tar.gz"
chmod 0644 $readme
[ "$(cat "$outdir/b.tar.gz")" = previous ] || fail "7: a failed backup changed OUTFILE"
no_temp "$outdir" "7 failed"
# Root makes the file: a directory only root may enter takes it.
mkdir -m 0700 "$work/rootonly"
check 0 "Backed up the store of UID 1000" "$kstore" -b 1000 "$work/rootonly/b.tar.gz"
is_archive "$work/rootonly/b.tar.gz" "7 root-only"
unchanged 7
victim_works 7

echo "== 8. kv_restore_istore into a directory others may write"
fresh 8
# Any archive will do; foo's package holds one file.
rel=foo-1.0.0/files/usr/bin/foo
base=$work/restore; mkdir -m 1777 "$base"
# A link planted at <base>/<user> is not followed.
as_user 1001 sh -c 'mkdir "$1" && chmod 0777 "$1"' sh "$drop/catch"
as_user 1001 ln -s "$drop/catch" "$base/1000"
check_as 1000 2 "" "$kvattack" restore "$foo" "$base" 1000
[ -z "$(ls -A "$drop/catch")" ] || fail "8: the restore wrote through the link: $(ls -A "$drop/catch")"
# A file already there that has a second hard link is replaced, with its
# mode, not written into.
rm -f "$base/1000"
as_user 1000 sh -c 'mkdir -p "$1/${2%/*}" && echo keep > "$3" && chmod 0750 "$3" && ln "$3" "$1/$2"' \
  sh "$base/1000" "$rel" "$drop/victim-keep"
check_as 1000 0 "" "$kvattack" restore "$foo" "$base" 1000
[ "$(cat "$drop/victim-keep")" = keep ] || fail "8: the restore wrote into a file with another link"
cmp -s "$base/1000/$rel" "$src/examples/foo/$rel" || fail "8: $rel was not restored"
[ "$(stat -c '%a %h' "$base/1000/$rel")" = "750 1" ] \
  || fail "8: the restored $rel is $(stat -c '%a %h' "$base/1000/$rel")"
unchanged 8

echo "== 9. package names and repositories that would forge index lines"
fresh 9
index_before=$(cat /korvel/usr/index/1000/current)
# NAME|REPO, as written in the manifest.
forged=(
  'x\nmain::sudo::99.0.0|main' 'foo|main\nmain::sudo::99.0.0' 'a::b|main' 'foo|ma::in'
  ' foo|main' 'foo |main' 'foo|main ' 'x\ty|main' 'x\ry|main'
)
for f in "${forged[@]}"; do
  make_pkg "$work/forged.tar.gz" "${f%%|*}" "${f#*|}" usr/bin/forged
  check_as 1000 1 "the archive has no usable package manifest" "$kpkg" -f "$work/forged.tar.gz"
  says "transaction aborted"
  [ "$(cat /korvel/usr/index/1000/current)" = "$index_before" ] || fail "9 '$f': the index changed"
  unchanged "9 '$f'"
done
victim_works 9

echo "== 10. the markers of the commit's link edits, tampered with"
# The store's live-change marker (a whole relink follows), its stamp
# sequence and each version's stamp (the rank of a shared path and what the
# commit takes for unchanged), the intent marker and the stage's parts, of
# 1000 and of the system: every attempt of uid 1001 fails.
fresh 10
check 0 "[1/1] Merging" "$syspkg" -f "$foo"
sys_tree() { find /korvel/sys -printf '%p %y %m %u:%g %i %s %l\n' 2>&1 | sort; }
sys_before=$(sys_tree)
v=/korvel/usr/store/1000/main/foo/foo-1.0.0 sv=/korvel/sys/store/main/foo/foo-1.0.0
tampers=(
  ": > /korvel/usr/store/1000/.korvel-relink"
  "rm -f /korvel/usr/store/1000/.korvel-seq"
  "echo 1 > /korvel/usr/store/1000/.korvel-seq"
  "ln -sf $drop/evil $v/.korvel-stamp"
  "mv /korvel/usr/store/1000 $drop/store"
  "printf 'index 0 0\nstore 0 0\nlinks 0 0\n' > /korvel/usr/old/1000/.commit"
  "ln -s $drop/evil /korvel/usr/stage/1000/store"
  ": > /korvel/sys/store/.korvel-relink"
  "echo 1 > /korvel/sys/store/.korvel-seq"
  "mv /korvel/sys/store/.korvel-seq $drop/seq"
  "echo 99 > $sv/.korvel-stamp"
  "rm -f $sv/.korvel-stamp"
  "printf 'links 0 0\n' > /korvel/sys/old/.commit"
  "mkdir /korvel/sys/stage/store"
)
for t in "${tampers[@]}"; do
  as_user 1001 sh -c "$t" 2>/dev/null && fail "10: uid 1001 could: $t"
done
unchanged 10
[ "$(sys_tree)" = "$sys_before" ] || fail "10: the system store changed: $(diff <(echo "$sys_before") <(sys_tree))"
check 0 "[1/1] Removing foo" "$syspkg" -x foo
victim_works 10

echo "== 11. the links directory of 1000 gone, another user's in its place"
# The commit edits the live links where they are: links made in a directory
# of the attacker's would be the attacker's to replace. The commit refuses
# it before any exchange, adds nothing to it, and kstore -s clears it.
live_parts() { find /korvel/usr/index/1000 /korvel/usr/store/1000 -printf '%p %y %m %u:%g %i %l\n' | sort; }
for kind in dir private-dir file link fifo; do
  fresh "11 $kind"
  as_user 1000 rm -rf /korvel/usr/links/1000
  parts_before=$(live_parts)
  plant $kind /korvel/usr/links/1000
  planted=$(find /korvel/usr/links/1000 -printf '%p %y %m %u %l\n' | sort)
  check_as 1000 1 "transaction aborted; the store of UID 1000 is unchanged" "$kpkg" -x foo
  refused_by_name links/1000
  [ "$(live_parts)" = "$parts_before" ] || fail "11 $kind: the index or the store of 1000 changed"
  [ "$(find /korvel/usr/links/1000 -printf '%p %y %m %u %l\n' | sort)" = "$planted" ] \
    || fail "11 $kind: the planted links directory changed"
  check 0 "Removed /korvel/usr/links/1000: it was not UID 1000's own" "$kstore" -s 1000
  owner_is /korvel/usr/links/1000 1000; mode_is /korvel/usr/links/1000 700
  evil_intact "11 $kind"
  victim_works "11 $kind"
done

echo "== 12. host links in /usr on the paths of changed base packages"
# Like a host upgrade that turned /usr/lib/kvtest-certs into a link to
# /etc/kvtest-certs after the packages were linked, and left there a link
# of root's whose text is exactly the store's file (what a walk that
# followed the host's link would take for the package's). Two base
# packages share both paths; the edits of an update and of the removals
# that hand the paths back never reach through the host's link, and the
# path beside it passes to each next provider.
fresh 12
cert=usr/lib/kvtest-certs/kvtest.pem readme=usr/share/kvtest/README
make_pkg "$work/kvother.tar.gz" kvother base $cert $readme
make_pkg "$work/kvcerts.tar.gz" kvcerts base $cert $readme
check 0 "[1/1] Merging" "$syspkg" -f "$work/kvother.tar.gz"
# Sharing a path is a collision that only --force lets through.
check 1 "cannot merge kvcerts 1.0.0: /usr/lib/kvtest-certs/kvtest.pem is a file of kvother 1.0.0" \
  "$syspkg" -f "$work/kvcerts.tar.gz"
check 0 "[1/1] Merging" "$syspkg" --force -f "$work/kvcerts.tar.gz"
sstore=/korvel/sys/store/base
[ "$(readlink /$readme)" = "$sstore/kvcerts/kvcerts-1.0.0/$readme" ] || fail "12: the later package does not own $readme"
mkdir -p /etc/kvtest-certs
ln -s "$sstore/kvcerts/kvcerts-1.0.0/$cert" /etc/kvtest-certs/kvtest.pem
rm -rf /usr/lib/kvtest-certs; ln -s /etc/kvtest-certs /usr/lib/kvtest-certs
etc_before=$(find /etc/kvtest-certs -printf '%p %y %i %l\n' | sort)
# step: the syspkg call, then who owns README after it (- for nobody).
for step in "-x kvcerts|kvother" "--force -f $work/kvcerts.tar.gz|kvcerts" "-x kvother|kvcerts" "-x kvcerts|-"; do
  IFS='|' read -r cmd owner <<<"$step"
  # shellcheck disable=SC2086  # the command is words
  out=$("$syspkg" $cmd 2>&1) || fail "12 '$cmd': syspkg failed: $out"
  [ "$(find /etc/kvtest-certs -printf '%p %y %i %l\n' | sort)" = "$etc_before" ] \
    || fail "12 '$cmd': /etc/kvtest-certs changed: $(ls -l /etc/kvtest-certs)"
  [ "$(readlink /usr/lib/kvtest-certs)" = /etc/kvtest-certs ] || fail "12 '$cmd': the host's link in /usr changed"
  if [ "$owner" = - ]; then
    absent "/$readme"
  else
    [ "$(readlink "/$readme")" = "$sstore/$owner/$owner-1.0.0/$readme" ] \
      || fail "12 '$cmd': $readme -> $(readlink "/$readme"), wanted $owner's"
  fi
done
rm -rf /usr/lib/kvtest-certs /etc/kvtest-certs /usr/share/kvtest
unchanged 12

echo "== 13. a link of 1000's that names the store of 10000"
# A text that begins with the victim's store path but names another store:
# neither the store's to replace nor to take.
fresh 13
check 0 "Created the store of UID 10000" "$kstore" -n 10000
t=/korvel/usr/store/10000/main/foo/foo-1.0.0/usr/bin/foo
check_as 1000 0 "[1/1] Removing foo" "$kpkg" -x foo
as_user 1000 sh -c 'mkdir -p "${1%/*}" && ln -s "$2" "$1"' sh /korvel/usr/links/1000/bin/foo $t
check_as 1000 1 "cannot merge foo 1.0.0: /korvel/usr/links/1000/bin/foo exists and is not the store's" "$kpkg" -f "$foo"
check_as 1000 0 "Refusing to overwrite non-korvel path: /korvel/usr/links/1000/bin/foo" "$kpkg" --force -f "$foo"
[ "$(readlink /korvel/usr/links/1000/bin/foo)" = $t ] || fail "13: the install replaced the link into 10000's store"
check_as 1000 0 "[1/1] Removing foo" "$kpkg" -x foo
[ "$(readlink /korvel/usr/links/1000/bin/foo)" = $t ] || fail "13: the removal took the link into 10000's store"

echo "== 14. kstore -r: the archive planted, a hostile backup's modes, racers and the lock"
fresh 14
"$kstore" -b 1000 "$work/r14.tar.gz" >/dev/null || fail "14: cannot back up the store of 1000"
# KIND|WHAT KSTORE SAYS: what 1001 leaves at ARCHIVE in its directory (a
# FIFO must not hang root; a copy of the backup is 1001's to change between
# the two reads), or root's backup given a second name.
for c in "fifo|it is not a regular file" "copy|with one name, and writable by nobody else" \
  "hard|with one name, and writable by nobody else"; do
  kind=${c%%|*}
  rm -f "$drop/r14.tar.gz"
  case $kind in
  fifo) plant fifo "$drop/r14.tar.gz" ;;
  copy) cp "$work/r14.tar.gz" "$drop/r14.tar.gz" && chown 1001 "$drop/r14.tar.gz" ;;
  hard) ln "$work/r14.tar.gz" "$drop/r14.tar.gz" ;;
  esac
  check 1 "${c#*|}" timeout 60 "$kstore" -r 1000 "$drop/r14.tar.gz"
  unchanged "14 $kind"
done
rm -f "$drop/r14.tar.gz"
# A backup whose members anyone may write, restored under root's umask 0:
# nothing in the store may become writable by another user.
python3 -c '
import sys, tarfile
with tarfile.open(sys.argv[1]) as t, tarfile.open(sys.argv[2], "w:gz") as o:
    for m in t.getmembers():
        m.mode |= 0o777 if m.isdir() else 0o666
        o.addfile(m, t.extractfile(m) if m.isfile() else None)
' "$work/r14.tar.gz" "$work/r14-open.tar.gz"
check 0 "Restored the store of UID 1000" sh -c 'umask 0; exec "$@"' sh "$kstore" -r 1000 "$work/r14-open.tar.gz"
found=$(find "${triple[@]}" ! -type l -perm /022 -printf '%p %m ' 2>&1)
[ -z "$found" ] || fail "14: writable by others in the restored store: $found"
# The lock of 1000 is beyond 1001's reach, and racers for the names of 1000
# (live, stage, old) lose against restores.
as_user 1001 sh -c 'exec 9< /korvel/usr/lock/1000.lock' 2>/dev/null && fail "14: uid 1001 opened the lock of 1000"
restore_twice() { "$kstore" -r 1000 "$work/r14.tar.gz" && "$kstore" -r 1000 "$work/r14.tar.gz"; }
race_step=restore_twice race_label=14
race index store links
race stage old
race_step=remove_and_install race_label=2
own_tree 14
victim_works 14

echo "== 14. kstore -r killed at each of its calls"
# strace kills the restore (root's part or the user's child) at its n-th call
# of one kind; the next transaction of 1000 must find the store as it was
# (foo removed, bar installed) or as the backup has it (foo), whole and
# linked.
if ! command -v strace >/dev/null; then
  echo "  skipped: no strace"
else
  fresh 14k
  "$kstore" -b 1000 "$work/r14.tar.gz" >/dev/null || fail "14k: cannot back up the store of 1000"
  make_pkg "$work/bar.tar.gz" bar main usr/bin/bar
  make_pkg "$work/one.tar.gz" one main usr/bin/one
  { as_user 1000 "$kpkg" -x foo && as_user 1000 "$kpkg" -f "$work/bar.tar.gz"; } >/dev/null \
    || fail "14k: cannot set up the store before the restore"
  rm -rf "$work/snap" && cp -a /korvel "$work/snap"
  reset_store() { rm -rf /korvel/* && cp -a "$work/snap/." /korvel/; }
  # What the next transaction leaves: the packages, the store's tree and
  # the links with their targets.
  next_txn() {
    as_user 1000 "$kpkg" -f "$work/one.tar.gz" >/dev/null 2>&1 || return 1
    as_user 1000 "$kpkg" -l
    find /korvel/usr/store/1000 -mindepth 1 ! -name .korvel-seq ! -name .korvel-relink -printf '%P %y %m\n' | sort
    find /korvel/usr/links/1000 -mindepth 1 -printf '%P %y %l\n' | sort
  }
  reset_store && old_state=$(next_txn)
  reset_store && "$kstore" -r 1000 "$work/r14.tar.gz" >/dev/null || fail "14k: the restore failed unkilled"
  new_state=$(next_txn)
  [ -n "$old_state" ] && [ "$old_state" != "$new_state" ] || fail "14k: the two states are not told apart"
  points=0 olds=0 news=0
  # Every call in the plain build; under the sanitizers, whose tools run
  # many times slower, every KORVEL_KILL_STRIDE-th.
  stride=${KORVEL_KILL_STRIDE:-1}
  for call in openat mkdirat write fchmod fsync syncfs renameat renameat2 symlinkat unlinkat; do
    for n in $(seq 1 "$stride" 1000); do
      reset_store
      # The shell's word of the killed strace goes with its output.
      { strace -f -qq -o /dev/null -e trace="$call" -e inject="$call":signal=KILL:when="$n" \
        "$kstore" -r 1000 "$work/r14.tar.gz"; } >/dev/null 2>&1 && break
      points=$((points + 1))
      if ! now=$(next_txn); then
        fail "14k: after a kill at $call #$n the next transaction failed"
      elif [ "$now" = "$old_state" ]; then
        olds=$((olds + 1))
      elif [ "$now" = "$new_state" ]; then
        news=$((news + 1))
      else
        fail "14k: after a kill at $call #$n the store is neither old nor new: $(diff <(echo "$new_state") <(echo "$now"))"
      fi
    done
  done
  echo "  $points kill points: $olds left the store as it was, $news as the backup has it"
  [ "$news" -gt 0 ] && [ "$olds" -gt 0 ] || fail "14k: the kills did not reach both sides of the commit"
fi

echo "== 15. the archive of -f changed between its check and its install"
# A racer of 1001 keeps rewriting in place an archive it may write, between
# foo as the sidecar lists it and a foo whose program is 1001's. The check
# and the install read one copy: whatever is installed is the listed foo.
evil=$work/evil
rm -rf "$evil" && mkdir "$evil" && tar -xzf "$foo" -C "$evil"
printf '#!/bin/sh\nid -u > %s\n' "$pwned" > "$evil/foo-1.0.0/files/usr/bin/foo"
tar -czf "$work/foo-evil.tar.gz" -C "$evil" . && chmod 0644 "$work/foo-evil.tar.gz"
good_sum=$(sha256sum < "$foo" | cut -d' ' -f1)
good_bin=$(tar -xzOf "$foo" ./foo-1.0.0/files/usr/bin/foo | sha256sum)
# TOOL|OWNER|MODE of the archive.
for c in "kpkg|1001|0644" "kpkg|1000|0666" "syspkg|1001|0644"; do
  IFS='|' read -r tool owner mode <<<"$c"
  fresh "15 $c"
  d=$work/d15
  rm -rf "$d" && mkdir -m 0777 "$d"
  arch=$d/foo-1.0.0.tar.gz
  as_user "$owner" sh -c 'cp "$1" "$2" && chmod "$3" "$2"' sh "$foo" "$arch" "$mode"
  echo "$good_sum  foo-1.0.0.tar.gz" > "$arch.sha256"
  rm -f "$work/stop"
  spawn /dev/null 1001 sh -c 'while [ ! -e "$1" ]; do cat "$2" > "$4"; cat "$3" > "$4"; done' sh \
    "$work/stop" "$foo" "$work/foo-evil.tar.gz" "$arch"
  k=$((${#background[@]} - 1)) installs=0
  for _ in $(seq 20); do
    if [ "$tool" = kpkg ]; then
      as_user 1000 "$kpkg" -x foo >/dev/null 2>&1
      as_user 1000 "$kpkg" -f "$arch" >/dev/null 2>&1 || continue
      bin=/korvel/usr/store/1000/main/foo/foo-1.0.0/usr/bin/foo
    else
      "$syspkg" -x foo >/dev/null 2>&1
      "$syspkg" -f "$arch" >/dev/null 2>&1 || continue
      bin=/korvel/sys/store/main/foo/foo-1.0.0/usr/bin/foo
    fi
    installs=$((installs + 1))
    [ "$(sha256sum < "$bin")" = "$good_bin" ] || fail "15 $c: foo was installed with 1001's program"
  done
  : > "$work/stop"
  wait "${background[$k]}"
  background=("${background[@]:0:k}")
  echo "  $c: $installs of 20 installs went through, each the listed foo"
  [ "$tool" = kpkg ] || "$syspkg" -x foo >/dev/null 2>&1
  [ ! -e "$pwned" ] || fail "15 $c: 1001's program ran"
done

# A FIFO of 1001's at the name that root's syspkg or 1000's kpkg is given:
# refused, neither its open nor (with a writer that never writes) its
# reading waited on.
fresh 15f
fifo=$drop/fifo.tar.gz
rm -f "$fifo" && plant fifo "$fifo"
for writer in none held; do
  if [ $writer = held ]; then
    spawn /dev/null 1001 sh -c 'exec 9<>"$1" && exec sleep 120' sh "$fifo"
    sleep 0.2
  fi
  check 1 "Operation not permitted" timeout 60 "$syspkg" -f "$fifo"
  check_as 1000 1 "Operation not permitted" "$kpkg" -f "$fifo"
done
kill "${background[-1]}" 2>/dev/null; wait "${background[-1]}" 2>/dev/null
unset 'background[-1]'
unchanged 15f

echo "== 16. queries of 1000 over names planted by 1001"
# Before 1000 has a store, 1001 plants its names: a store holding a forged
# record (a description with a terminal escape, a recorded file through a
# link to /etc, a FIFO that a check would open) and links leading out. No
# query believes any of it, reads through it or hangs on it.
rm -rf /korvel/*
"$kstore" -n 1001 >/dev/null || fail "16: cannot create the attacker's store"
forged=$(manifest foo main | sed "s/A test package/$(printf '\033]0;owned\007')/")
as_user 1001 sh -c 'v=/korvel/usr/store/1000/main/foo/foo-1.0.0
  mkdir -p "$v/usr" /korvel/usr/links/1000/bin /korvel/usr/index/1000 && ln -s /etc "$v/etc" &&
  mkfifo "$v/usr/pipe" && ln -s "$v/usr/pipe" /korvel/usr/links/1000/bin/foo &&
  printf "korvel-pkg 1\nmanifest %s\n%s\nsha256\n%064d  etc/passwd\n%064d  usr/pipe\n" "${#1}" "$1" 0 0 \
    > "$v/.korvel-pkg"' sh "$forged" || fail "16: cannot plant the names of 1000"
for q in "-l" "-i foo" "--files foo" "-c" "-c foo" "-o /korvel/usr/links/1000/bin/foo"; do
  # shellcheck disable=SC2086  # the query is words
  out=$(as_user 1000 "$kpkg" $q 2>&1)
  rc=$?
  [ "$rc" = 1 ] || fail "16 '$q': exited $rc: $out"
  grep -q "is not UID 1000's own" <<<"$out" || fail "16 '$q': the planted names were not refused: $out"
  ! grep -q $'\033' <<<"$out" || fail "16 '$q': a terminal escape was printed"
done
# The system store's name is root's to make.
rm -rf /korvel/sys/store
as_user 1001 mkdir /korvel/sys/store 2>/dev/null && fail "16: uid 1001 made the system store"
check_as 1001 0 "" "$syspkg" -l

echo "== 17. syspkg -x over the stores of users"
# Root reads every user's store for the packages that need the one removed.
# That 1001's own store needs foo is believed; what 1001 plants under another
# user's name, a FIFO for a record and a version that is a link to a tree of
# 1001's are not followed, believed or waited on.
rm -rf /korvel/*
check 0 "[1/1] Merging" "$syspkg" -f "$foo"
"$kstore" -n 1001 >/dev/null || fail "17: cannot create the attacker's store"
nf=$work/nf
rm -rf "$nf" && mkdir -p "$nf/needy-1.0.0/files/usr/bin" && echo needy > "$nf/needy-1.0.0/files/usr/bin/needy"
manifest needy main | sed 's/PKG_DEPS = ( );/PKG_DEPS = ( { PKG_NAME = "foo"; PKG_VER = "1.0.0"; } );/' \
  > "$nf/manifest.kpm.cfg"
tar -czf "$work/needy.tar.gz" -C "$nf" . && chmod 0644 "$work/needy.tar.gz"
check_as 1001 0 "[1/1] Merging" "$kpkg" -f "$work/needy.tar.gz"
as_user 1001 cp /korvel/usr/store/1001/main/needy/needy-1.0.0/.korvel-pkg "$drop/needy.rec"
check 1 "needs foo" "$syspkg" -x foo
check_as 1001 0 "[1/1] Removing needy" "$kpkg" -x needy
as_user 1001 sh -c 'v=/korvel/usr/store/55555/main/needy/needy-1.0.0 s=/korvel/usr/store/1001/main
  mkdir -p "$v" "$2/needy-1.0.0" "$s/needy" "$s/pipe/pipe-1.0.0" && cp "$1" "$v/.korvel-pkg" &&
  cp "$1" "$2/needy-1.0.0/.korvel-pkg" && ln -s "$2/needy-1.0.0" "$s/needy/needy-1.0.0" &&
  mkfifo "$s/pipe/pipe-1.0.0/.korvel-pkg" /korvel/usr/store/55556' sh "$drop/needy.rec" "$drop/nd" \
  || fail "17: cannot plant the needs"
check 0 "[1/1] Removing foo" timeout 60 "$syspkg" -x foo
says "the store of UID 55555 is not the user's own"

if [ "$failures" -ne 0 ]; then echo "attack_test: $failures failure(s)"; exit 1; fi
echo "attack_test: all checks passed"
