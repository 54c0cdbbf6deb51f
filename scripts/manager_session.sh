#!/usr/bin/env bash
# The tools as a package manager, as a person would use them: packages with
# dependencies given in the wrong order, a removal refused because another
# package needs it, a file collision, the queries, a check after a file was
# changed, and the backup made before it restored. Needs root (kstore) and runs kpkg as uid
# 1000 through env after setpriv; every step's output is shown, refusals included.
#
#   manager_session.sh BUILD_DIR      (scripts/demo.sh runs it in the sandbox)
set -uo pipefail
build=$(cd "$1" && pwd)
bin=$build/bin
. "$(dirname "$0")/manifest.sh"
work=$(mktemp -d /tmp/kvmanager.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
chown 1000:1000 "$work"   # kstore -b writes the backup as the user
# Through env: setpriv would exec the program with root's capabilities.
as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups -- env "$@"; }
# The command line, its output and, when it is not 0, its exit status.
step() {
  printf '\n$ %s\n' "$1"; shift
  "$@" 2>&1; local rc=$?
  [ $rc = 0 ] || printf '(exit status %d)\n' $rc
}

# pkg NAME VERSION DEPS FILE...: an archive in $work (DEPS: "name:version ...").
pkg() {
  local name=$1 ver=$2 deps=$3 e; shift 3
  local dir=$work/src; rm -rf "$dir"; mkdir -p "$dir/$name-$ver/files"
  write_manifest "$dir/manifest.kpm.cfg" "$name" "$ver" "The $name sample" main "$deps"
  for e in "$@"; do
    mkdir -p "$(dirname "$dir/$name-$ver/files/$e")"
    echo "$name $ver: $e" >"$dir/$name-$ver/files/$e"
  done
  tar -czf "$work/$name-$ver.tar.gz" -C "$dir" . && chmod 0644 "$work/$name-$ver.tar.gz"
  rm -rf "$dir"
}
pkg libjson 1.2.0 "" lib/libjson.so.1 share/doc/libjson/README
pkg jtool 2.0.0 "libjson:1.2.0" bin/jtool share/doc/jtool/README
pkg jview 1.0.0 "jtool:2.0.0" bin/jview
pkg otherjson 1.0.0 "" lib/libjson.so.1
cd "$work" || exit 1

"$bin/kstore" -n 1000 >/dev/null
step "kpkg -f jview-1.0.0.tar.gz jtool-2.0.0.tar.gz libjson-1.2.0.tar.gz" \
  as_user "$bin/kpkg" -f jview-1.0.0.tar.gz jtool-2.0.0.tar.gz libjson-1.2.0.tar.gz
step "kpkg -x libjson" as_user "$bin/kpkg" -x libjson
step "kpkg -f otherjson-1.0.0.tar.gz" as_user "$bin/kpkg" -f otherjson-1.0.0.tar.gz
step "kpkg -l" as_user "$bin/kpkg" -l
step "kpkg -i jtool" as_user "$bin/kpkg" -i jtool
step "kpkg --files jtool" as_user "$bin/kpkg" --files jtool
step "kpkg -o bin/jtool" as_user "$bin/kpkg" -o bin/jtool
step "kstore -b 1000 backup.tar.gz" "$bin/kstore" -b 1000 "$work/backup.tar.gz"
step "echo changed > /korvel/usr/store/1000/main/jtool/jtool-2.0.0/bin/jtool" \
  as_user sh -c "echo changed > /korvel/usr/store/1000/main/jtool/jtool-2.0.0/bin/jtool"
step "kpkg -c" as_user "$bin/kpkg" -c
step "kpkg -x jview jtool libjson" as_user "$bin/kpkg" -x jview jtool libjson
step "kstore -r 1000 backup.tar.gz" "$bin/kstore" -r 1000 "$work/backup.tar.gz"
step "kpkg -l" as_user "$bin/kpkg" -l
step "kpkg -c" as_user "$bin/kpkg" -c
exit 0
