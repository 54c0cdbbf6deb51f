#!/usr/bin/env bash
# A whole session with the tools, as a person would run it: create the store
# of uid 1000, install the sample package as that user, look at its links and
# run it, update it to the newer version, back the store up, remove the
# package. Needs root (kstore) and runs kpkg as uid 1000 through env after setpriv.
#
#   tools_session.sh BUILD_DIR        (scripts/demo.sh runs it in the sandbox)
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
work=$(mktemp -d /tmp/kvsession.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
chown 1000:1000 "$work"   # kstore -b writes the backup as the user
# Through env: setpriv would exec the program with root's capabilities.
as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups -- env "$@"; }
say() { printf '\n$ %s\n' "$*"; }

tar -czf "$work/foo-1.0.0.tar.gz" -C "$src/examples/foo" .
tar -czf "$work/foo-1.1.0.tar.gz" -C "$src/examples/foo-1.1.0" .
chmod 0644 "$work"/*.tar.gz

say kstore -n 1000;                         "$bin/kstore" -n 1000
say "kpkg -f foo-1.0.0.tar.gz   (as uid 1000)"; as_user "$bin/kpkg" -f "$work/foo-1.0.0.tar.gz"
say "the links kpkg made";                  find /korvel/usr/links/1000 -type l -printf '%p -> %l\n'
say "foo   (as uid 1000, through the links)";  as_user /korvel/usr/links/1000/bin/foo
say "kpkg -u foo-1.1.0.tar.gz   (as uid 1000)"; as_user "$bin/kpkg" -u "$work/foo-1.1.0.tar.gz"
say "foo   (as uid 1000)";                  as_user /korvel/usr/links/1000/bin/foo
say "kstore -b 1000 backup.tar.gz";         "$bin/kstore" -b 1000 "$work/backup.tar.gz"
tar -tzf "$work/backup.tar.gz" | sed 's/^/  /'
say "kpkg -x foo   (as uid 1000)";          as_user "$bin/kpkg" -x foo
say "the index after the removal";          cat /korvel/usr/index/1000/current
