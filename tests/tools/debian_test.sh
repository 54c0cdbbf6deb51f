#!/usr/bin/env bash
# Real Debian packages (hello, tree, jq with libjq1 and libonig5) imported with
# scripts/import-deb, installed with kpkg into a user's store and with syspkg
# into /usr, and run as uid 1000 and as nobody; each installed version
# directory equals the package's data tree. Skipped (77) when the packages
# cannot be downloaded. Runs inside kvsandbox.
#
#   debian_test.sh BINDIR SRCDIR
set -uo pipefail
bin=$1; src=$2
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "debian_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; syspkg=$bin/syspkg; kstore=$bin/kstore
. "$(dirname "$0")/toolcheck.sh"
nobody=$(id -u nobody 2>/dev/null || echo 65534)
pkgs=(libonig5 libjq1 jq hello tree)

work=$(mktemp -d /tmp/kvdebian.XXXXXX)
chmod 0755 "$work"
umask 022
if ! (cd "$work" && timeout 120 apt-get download "${pkgs[@]}" >/dev/null 2>&1); then
  echo "debian_test: the Debian packages cannot be downloaded here; skipping"
  rm -rf "$work"
  exit 77
fi
mkdir "$work/main" "$work/base"
"$src/scripts/import-deb" -o "$work/main" "$work"/*.deb 2>/dev/null >/dev/null || fail "import-deb (main)"
"$src/scripts/import-deb" -r base -o "$work/base" "$work"/*.deb 2>/dev/null >/dev/null || fail "import-deb (base)"
chmod 0644 "$work"/main/* "$work"/base/*
# In dependency order: the libraries before the programs.
archives() { for p in "${pkgs[@]}"; do ls "$1/$p"-[0-9]*.tar.gz; done; }

# The entries of a tree that an installation carries: every file and
# directory, and the links that stay inside it (one that leaves the version
# directory, or goes through another link, is passed over); the version's
# own install stamp is not the package's.
tree_of() {
  (cd "$1" && find . -mindepth 1 ! -path ./.korvel-stamp ! -path ./.korvel-pkg -printf '%y %p %m %l\n' | while read -r type path mode target; do
     if [ "$type" = l ]; then
       case $target in /*) continue ;; esac
       resolved=$(realpath -m --relative-base=. "$(dirname "$path")/$target")
       case $resolved in /*|..*) continue ;; esac
     fi
     echo "$type $path $mode $target"
   done | sort
   find . -type f ! -path ./.korvel-stamp ! -path ./.korvel-pkg -exec sha256sum {} + | sort -k 2)
}

# The host's own copies must not answer for ours.
for f in /usr/bin/jq /usr/bin/hello /usr/bin/tree /usr/lib/x86_64-linux-gnu/libjq.so.1* /usr/lib/x86_64-linux-gnu/libonig.so.5*; do
  rm -f "$f"
done
# Nor stand in the way: syspkg refuses a base package whose paths in /usr
# hold files it did not make (the host's package of the same name has its
# documentation there).
for p in "${pkgs[@]}"; do
  dpkg-query -L "$p" 2>/dev/null | while IFS= read -r f; do
    case $f in /usr/*) [ -d "$f" ] && [ ! -L "$f" ] || rm -f "$f" ;; esac
  done
done
ldconfig 2>/dev/null

echo "== the user's store"
"$kstore" -n 1000 >/dev/null || fail "kstore -n 1000"
mapfile -t main < <(archives "$work/main")
check 0 "package(s) merged" as_user 1000 "$kpkg" -f "${main[@]}"
for deb in "$work"/*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  v=$(ls -d /korvel/usr/store/1000/main/"$name"/"$name"-* 2>/dev/null | head -n 1)
  [ -n "$v" ] || { fail "$name is not installed"; continue; }
  rm -rf "$work/data" && mkdir "$work/data" && dpkg-deb -x "$deb" "$work/data"
  diff <(tree_of "$work/data") <(tree_of "$v") >"$work/diff" || fail "$name differs from its data tree: $(head -20 "$work/diff")"
done
L=/korvel/usr/links/1000
lib=$L/lib/x86_64-linux-gnu
check 0 '"b"' sh -c "echo '{\"a\":\"b\"}' | setpriv --reuid=1000 --regid=1000 --clear-groups env LD_LIBRARY_PATH=$lib $L/bin/jq .a"
check 0 "Hello, world!" as_user 1000 "$L/bin/hello"
check 0 "directories" as_user 1000 "$L/bin/tree" "$work"

echo "== the system store, linked into /usr"
mapfile -t base < <(archives "$work/base")
check 0 "package(s) merged" "$syspkg" -f "${base[@]}"
for u in 1000 "$nobody"; do
  check 0 '"b"' sh -c "echo '{\"a\":\"b\"}' | setpriv --reuid=$u --regid=$u --clear-groups env /usr/bin/jq .a"
  check 0 "Hello, world!" as_user "$u" /usr/bin/hello
  check 0 "directories" as_user "$u" /usr/bin/tree "$work"
done

rm -rf "$work"
[ $failures = 0 ] && echo "debian_test: all checks passed"
exit $(( failures > 0 ))
