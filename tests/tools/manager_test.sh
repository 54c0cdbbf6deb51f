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

# --- queries and checks ---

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
# rs_later takes share/shared from rs_doc; the restore takes it back.
check_as "$rs_uid" 0 "1 package(s) merged" "$kpkg" -f "$work/rs_later-1.0.0.tar.gz"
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
