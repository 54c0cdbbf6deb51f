#!/usr/bin/env bash
# A commit stopped after one of its exchanges (as by a power cut), its file
# system mounted again from another device, as the next boot may number it:
# the next transaction still finds the store entirely old (stopped after the
# first exchange) or entirely new (after the second), the index listing what
# the store holds and the links exactly those a full relink makes. The same
# from the same device is the control. The store lies on an ext4 image over
# a loop device; without loop devices or mkfs.ext4 the test is skipped.
# Runs inside kvsandbox.
#
#   remount_test.sh BINDIR SRCDIR KVRACE_PRELOAD
set -uo pipefail
bin=$1; src=$2; preload=$3
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  echo "remount_test: must run inside kvsandbox" >&2; exit 1
fi
kpkg=$bin/kpkg; kstore=$bin/kstore
. "$src/tests/tools/toolcheck.sh"
command -v mkfs.ext4 >/dev/null && command -v losetup >/dev/null || { echo "no mkfs.ext4 or losetup: skipped"; exit 77; }

work=$(mktemp -d /tmp/kvremount.XXXXXX)
chmod 0755 "$work"
devices=()
finish() {
  mountpoint -q /korvel && umount /korvel
  for d in "${devices[@]}"; do losetup -d "$d" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT
attach() {
  local d
  d=$(losetup --find --show "$work/store.img" 2>/dev/null) || return 1
  devices+=("$d"); echo "$d"
}
detach() { losetup -d "$1"; devices=("${devices[@]/$1/}"); }

# make_pkg NAME FILE...: NAME 1.0.0 of repository main holding FILEs.
make_pkg() {
  local name=$1 d=$work/pkg f
  shift
  rm -rf "$d"; mkdir -p "$d"
  printf '%s\n' "PKG_NAME = \"$name\";" 'PKG_VER = "1.0.0";' 'PKG_DESC = "A test package";' \
    'PKG_MAINT = "Korvel developers <dev@korvel.invalid>";' 'PKG_COPYRIGHT = "MIT";' \
    'PKG_REPO = "main";' 'PKG_DEPS = ( );' 'PKG_CONFS = ( );' > "$d/manifest.kpm.cfg"
  for f; do mkdir -p "$d/$name-1.0.0/files/${f%/*}"; echo "$name $f" > "$d/$name-1.0.0/files/$f"; done
  tar -czf "$work/$name.tar.gz" -C "$d" . && chmod 0644 "$work/$name.tar.gz"
  rm -rf "$d"
}
make_pkg aaa bin/aaa share/kv/shared
make_pkg bbb bin/bbb share/kv/shared
make_pkg probe bin/probe

st=/korvel/usr/store/1000 ln=/korvel/usr/links/1000
versions() { (cd $st/main 2>/dev/null && ls -d */* | sed 's|.*/||' | sort | tr '\n' ' '); }
listed() { tail -n +4 /korvel/usr/index/1000/current | awk -F:: '{ print $2 "-" $3 }' | sort | tr '\n' ' '; }
pairs() { find $ln -type l -printf '%P %l\n' | sort; }
# whole LABEL WANT: the store holds WANT (and probe), the index lists it,
# no link dangles and the links are a full relink's.
whole() {
  local want=$2 got links
  got=$(versions)
  [ "$got" = "$want" ] || fail "$1: the store holds '$got', wanted '$want'"
  [ "$(listed)" = "$got" ] || fail "$1: the index lists '$(listed)', the store holds '$got'"
  [ -z "$(find -L $ln -type l)" ] || fail "$1: dangling links: $(find -L $ln -type l -printf '%P ')"
  [ ! -e /korvel/usr/old/1000/.commit ] || fail "$1: the intent marker is left"
  links=$(pairs)
  find $ln -mindepth 1 -delete
  "$kstore" -s 1000 >/dev/null 2>&1 || fail "$1: kstore -s failed"
  [ "$(pairs)" = "$links" ] || fail "$1: the links are not a full relink's: $(diff <(echo "$links") <(pairs))"
}

# CMD|SETUP|EXCHANGE|WANT: kpkg CMD stopped after its EXCHANGE-th exchange
# (1: the index, which is undone; 2: the store, after which the commit is
# finished) in a store holding SETUP; WANT is what the store holds after the
# next transaction, which installs probe.
cases=(
  "-f bbb.tar.gz|aaa|1|aaa-1.0.0 probe-1.0.0"
  "-f bbb.tar.gz|aaa|2|aaa-1.0.0 bbb-1.0.0 probe-1.0.0"
  "-x bbb|aaa bbb|1|aaa-1.0.0 bbb-1.0.0 probe-1.0.0"
  "-x bbb|aaa bbb|2|aaa-1.0.0 probe-1.0.0"
)
for device in same other; do
  for c in "${cases[@]}"; do
    IFS='|' read -r cmd setup k want <<<"$c"
    label="kpkg $cmd stopped after exchange $k, mounted from the $device device"
    rm -f "$work/store.img"; truncate -s 64M "$work/store.img"; mkfs.ext4 -q "$work/store.img"
    dev=$(attach) || { echo "no loop device: skipped"; exit 77; }
    mount "$dev" /korvel
    "$kstore" -n 1000 >/dev/null || fail "$label: kstore -n"
    # aaa and bbb share a path, which only --force lets kpkg install.
    for p in $setup; do as_user 1000 "$kpkg" --force -f "$work/$p.tar.gz" >/dev/null 2>&1 || fail "$label: setup $p"; done
    # shellcheck disable=SC2086  # CMD is words
    # A sanitized kpkg accepts a preloaded library ahead of its runtime.
    as_user 1000 LD_PRELOAD="$preload" KVRACE_KILL_AFTER="$k" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$kpkg" --force ${cmd/#-f /-f $work/} \
      >/dev/null 2>&1
    [ -e /korvel/usr/old/1000/.commit ] || fail "$label: the commit was not stopped"
    umount /korvel
    if [ $device = other ]; then
      again=$(attach) || { echo "no second loop device: skipped"; exit 77; }
      detach "$dev"; dev=$again
    fi
    mount "$dev" /korvel
    check_as 1000 0 "[1/1] Merging" "$kpkg" -f "$work/probe.tar.gz"
    whole "$label" "$want "
    umount /korvel
    detach "$dev"
  done
done

if [ "$failures" -ne 0 ]; then echo "remount_test: $failures failure(s)"; exit 1; fi
echo "remount_test: all checks passed"
