#!/usr/bin/env bash
# What a power cut leaves of a commit on ext4. A store on an ext4 image
# (default options) on a loop device goes through `kstore -n 1000`, `kpkg -f`
# of a package of 306 files and `kpkg -u` to its next version. After each
# command returns, the image is copied at a series of delays, as a power cut at
# that moment would leave the device; each copy is mounted (ext4 replays its
# journal, as the next boot would) and checked: the store holds exactly one
# version with every file whole, "current" names a complete index file
# listing it, and every link points at its file.
#
#   powercut.sh BUILD_DIR [DELAY...]    one line per delay: old / new / BROKEN
#                                        (default delays 0 0.5 1 2 3 5 7 10 15 20 30 45 s)
#   powercut.sh --cost BUILD_DIR [RUNS] median times of the commands, 5 runs by default
#
# Builds nothing: BUILD_DIR/bin holds kstore and kpkg. Needs root and three
# free loop devices; the tools run in tests/sandbox/kvsandbox, so the host's
# /korvel and /usr stay untouched. Scratch images go to ${TMPDIR:-/var/tmp}
# and are removed at the end. Not part of CI.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
src=$(cd "$(dirname "$0")/.." && pwd)
uid=1000
fmt_us() { printf '%d.%03d' $(($1 / 1000000)) $(($1 % 1000000 / 1000)); }
now_us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }
usage() {
  echo "usage: powercut.sh BUILD_DIR [DELAY...] | powercut.sh --cost BUILD_DIR [RUNS]" >&2
  exit 2
}

# ---------------------------------------------------------------------------
# On the host: one loop device over a scratch file on the machine's disk, then
# everything else inside the sandbox.
if [ "${KORVEL_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "powercut.sh: needs root (loop devices, mounts)" >&2; exit 1; }
  mode=table
  [ "${1:-}" = --cost ] && { mode=cost; shift; }
  [ $# -ge 1 ] || usage
  build=$(cd "$1" && pwd); shift
  for t in kstore kpkg; do
    [ -x "$build/bin/$t" ] || { echo "powercut.sh: no $build/bin/$t" >&2; exit 1; }
  done
  if [ $mode = table ]; then
    for d in "$@"; do [[ $d =~ ^[0-9]+(\.[0-9]{1,3})?$ ]] || usage; done
  else
    if [ $# -gt 1 ] || ! [[ ${1:-5} =~ ^[1-9][0-9]*$ ]]; then usage; fi
  fi
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/powercut.XXXXXX")
  hold=
  cleanup() {
    if [ -n "$hold" ]; then
      # After a signal the sandbox may still be unmounting: the device goes
      # when they let it go.
      losetup -d "$hold" || true
      for _ in $(seq 100); do
        [ "$(losetup -n -O BACK-FILE "$hold" 2>/dev/null)" = "$work/disk.img" ] || break
        sleep 0.1
      done
    fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  truncate -s 4G "$work/disk.img"
  hold=$(losetup --direct-io=off --find --show "$work/disk.img")
  set +e
  "$src/tests/sandbox/kvsandbox" "$self" --inner $mode "$hold" "$build" "$@"
  exit $?
fi

# ---------------------------------------------------------------------------
# Checks one copy of the image, mounted over /korvel in a namespace of its
# own: prints old, new or BROKEN (what is wrong), and what lies in the stage.
if [ "${1:-}" = --check ]; then
  phase=$2 copy=$3 pkgs=$4
  if ! err=$(mount -t ext4 -o loop "$copy" /korvel 2>&1); then
    echo "BROKEN (mount failed: $err)"
    exit 0
  fi
  ix=/korvel/usr/index/$uid st=/korvel/usr/store/$uid ln=/korvel/usr/links/$uid
  foo=$st/main/foo
  problems=()
  # What the store, the index and the links each say is installed: "-" for
  # nothing, else the version of foo.
  s_has=() i_has=() l_has=() i_known=0

  if [ ! -e $ix ] && [ ! -e $st ] && [ ! -e $ln ]; then
    state=absent
  else
    for d in $ix $st $ln; do [ -d "$d" ] || problems+=("no $d"); done

    if [ -L $ix/current ]; then
      target=$(readlink $ix/current)
      file=$ix/$target
      if [ ! -f "$file" ]; then
        problems+=("current -> $target, which does not exist")
      elif [ ! -s "$file" ]; then
        problems+=("current -> $target, 0 bytes")
      elif ! entries=$(awk -v uid=$uid '
             NR == 1 { ok = $0 == "uid = " uid }
             NR == 2 { if ($0 ~ /^listed = [0-9]+$/) n = substr($0, 10) + 0; else ok = 0 }
             NR == 3 { if ($0 != "") ok = 0 }
             NR > 3  { if ($0 ~ /^[^:]+::[^:]+::[^:]+$/) e[++m] = $0; else ok = 0 }
             END     { if (!ok || NR < 3 || m != n) exit 1; for (i = 1; i <= m; i++) print e[i] }
           ' "$file") || [ -n "$(tail -c1 "$file")" ]; then
        problems+=("current -> $target, incomplete ($(stat -c %s "$file") bytes)")
      else
        i_known=1
        for e in $entries; do
          case $e in
            main::foo::*) i_has+=("${e#main::foo::}") ;;
            *) problems+=("the index lists $e") ;;
          esac
        done
      fi
    elif [ -d $ix ]; then
      problems+=("no current index")
    fi

    for dir in "$foo"/*; do
      [ -d "$dir" ] || continue
      v=${dir##*/foo-}
      sums=$pkgs/foo-$v.sums
      if [ ! -f "$sums" ]; then
        problems+=("the store holds ${dir##*/}, no version of the package")
        continue
      fi
      want=$(wc -l <"$sums")
      have=$(cd "$dir" && find . -type f -print0 | xargs -0r sha256sum | sort)
      wrong=$(comm -23 "$sums" <(printf '%s\n' "$have" | sed '/^$/d') | wc -l)
      missing=$(comm -23 <(cut -c67- "$sums" | sort) <(cd "$dir" && find . -type f | sort) | wc -l)
      extra=$(comm -13 <(cut -c67- "$sums" | sort) <(cd "$dir" && find . -type f | sort) | wc -l)
      s_has+=("$v")
      if [ "$wrong" -ne 0 ]; then
        empty=$(find "$dir" -type f -empty | wc -l)
        how="$empty empty"
        [ "$missing" -eq 0 ] || how+=", $missing missing"
        problems+=("foo-$v: $wrong of $want files not whole ($how)")
      fi
      [ "$extra" -eq 0 ] || problems+=("foo-$v: $extra files not of the package")
    done

    declare -A per_version=()
    links=0 dangling=0 astray=0
    if [ -d $ln ]; then
      while IFS=$'\t' read -r path target; do
        links=$((links + 1))
        # A file's link lies at its path less a leading "usr/".
        if [[ $target =~ ^$foo/foo-([^/]+)/(usr/)?(.*)$ ]] && [ "${BASH_REMATCH[3]}" = "$path" ]; then
          v=${BASH_REMATCH[1]}
          per_version[$v]=$((${per_version[$v]:-0} + 1))
          [ -f "$target" ] || dangling=$((dangling + 1))
        else
          astray=$((astray + 1))
        fi
      done < <(find $ln -type l -printf '%P\t%l\n')
    fi
    mapfile -t l_has < <(printf '%s\n' "${!per_version[@]}" | sed '/^$/d' | sort)
    [ "$dangling" -eq 0 ] || problems+=("$dangling of $links links point at no file")
    [ "$astray" -eq 0 ] || problems+=("$astray links point outside the package")
    for v in "${l_has[@]}"; do
      if [ -f "$pkgs/foo-$v.sums" ] && [ "${per_version[$v]}" -ne "$(wc -l <"$pkgs/foo-$v.sums")" ]; then
        problems+=("${per_version[$v]} links into foo-$v, of $(wc -l <"$pkgs/foo-$v.sums") files")
      fi
    done

    # One version everywhere (or none anywhere) is a state; anything else
    # is a mixture.
    s=${s_has[*]:--} i=${i_has[*]:--} l=${l_has[*]:--}
    [ $i_known = 1 ] || i=$s   # an unreadable index is a problem of its own
    if [ "$s" != "$i" ] || [ "$i" != "$l" ]; then
      said() { [ "$1" = - ] && echo nothing || echo "foo $1"; }
      problems+=("the store holds $(said "$s"), the index lists $(said "$i"), the links point at $(said "$l")")
    fi
    if [ ${#problems[@]} -eq 0 ] && [[ $s != *" "* ]]; then
      state=$s
    else
      state=mixed
    fi
  fi

  case $phase in
    create)  old=absent new=- ;;
    install) old=- new=1.0.0 ;;
    update)  old=1.0.0 new=1.1.0 ;;
  esac
  if [ "$state" = "$old" ]; then
    verdict=old
  elif [ "$state" = "$new" ]; then
    verdict=new
  else
    [ ${#problems[@]} -gt 0 ] || problems+=("foo $state, neither the state before nor after")
    verdict="BROKEN ($(printf '%s; ' "${problems[@]}" | sed 's/; $//'))"
  fi

  # What a recovery or the next transaction clears; shown, not judged.
  left=()
  [ ! -e /korvel/usr/old/$uid/.commit ] || left+=("intent marker")
  [ -z "$(ls -A /korvel/usr/stage/$uid 2>/dev/null)" ] || left+=("stage/$uid")
  [ -z "$(find /korvel/usr/old/$uid -mindepth 1 ! -name .commit 2>/dev/null)" ] || left+=("old/$uid")
  if [ ${#left[@]} -gt 0 ]; then
    printf '%-8s left: %s\n' "$verdict" "$(printf '%s, ' "${left[@]}" | sed 's/, $//')"
  else
    echo "$verdict"
  fi
  umount /korvel
  exit 0
fi

# ---------------------------------------------------------------------------
# In the sandbox.
[ "${1:-}" = --inner ] || usage
mode=$2 hold=$3 build=$4
shift 4
bin=$build/bin
tmp=$(mktemp -d /tmp/powercut.XXXXXX)
holdmnt=$tmp/hold pkgs=$tmp/pkgs copies=$tmp/copies
frozen=0 dev='' attached='' mounted=0
cleanup() {
  [ $frozen = 0 ] || fsfreeze --unfreeze "$holdmnt" 2>/dev/null || true
  [ $mounted = 0 ] || umount /korvel || true
  [ -z "$attached" ] || losetup -d "$attached" || true
  ! mountpoint -q "$holdmnt" || umount "$holdmnt" || true
  ! mountpoint -q "$tmp" || umount "$tmp" || true
  rmdir "$tmp" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount -t tmpfs -o mode=0755 powercut "$tmp"
mkdir "$holdmnt" "$pkgs" "$copies"
# Through env: setpriv would exec the program with root's capabilities.
as_user() { setpriv --reuid=$uid --regid=$uid --clear-groups -- env "$@"; }
log=$tmp/log
run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "powercut.sh: failed: $*" >&2
    cat "$log" >&2
    exit 1
  fi
}

# A package of COUNT files of distinct content (306 make 42 MB): its tar.gz
# and the list of the sums of its files, by which the check knows a version.
make_package() {
  local name=$1 ver=$2 count=$3 dir=$pkgs/$1-$2
  local files=$dir/$name-$ver/files
  mkdir -p "$files/usr/bin" "$files/share/doc/$name"
  printf '#!/bin/sh\necho "%s %s"\n' "$name" "$ver" >"$files/usr/bin/$name"
  chmod 0755 "$files/usr/bin/$name"
  printf '%s %s, made by powercut.sh\n' "$name" "$ver" >"$files/share/doc/$name/README"
  local i d
  for ((i = 0; i < count - 2; i++)); do
    d=$files/share/$name/$((i % 16))
    mkdir -p "$d"
    head -c $((16384 + (i * 7919 % 241) * 1024)) /dev/urandom >"$d/part$i.dat"
  done
  cat >"$dir/manifest.kpm.cfg" <<EOF
PKG_NAME = "$name";
PKG_VER = "$ver";
PKG_DESC = "Files for the power-cut measurement";
PKG_MAINT = "Korvel developers <dev@korvel.invalid>";
PKG_COPYRIGHT = "MIT";
PKG_REPO = "main";
PKG_DEPS = ( );
PKG_CONFS = ( );
EOF
  (cd "$files" && find . -type f -print0 | xargs -0 sha256sum) | sort >"$pkgs/$name-$ver.sums"
  tar -cf - -C "$dir" . | gzip -1 >"$pkgs/$name-$ver.tar.gz"
  rm -rf "$dir"
  chmod 0644 "$pkgs/$name-$ver.tar.gz"
}
export LC_ALL=C   # one collation for the sums and the comparison
make_package foo 1.0.0 306
make_package foo 1.1.0 306
mb=$(($(du -b "$pkgs/foo-1.0.0.tar.gz" | cut -f1) / 1000000))

writeback="dirty_expire_centisecs=$(cat /proc/sys/vm/dirty_expire_centisecs)"
writeback+=" dirty_writeback_centisecs=$(cat /proc/sys/vm/dirty_writeback_centisecs)"

# The store's file system: mounted over /korvel with default options.
mount_store() {
  mkfs.ext4 -q "$1"
  mount -t ext4 "$1" /korvel
  mounted=1
  local opts
  opts=$(cat "/proc/fs/ext4/$(basename "$1")/options")
  commit=$(sed -n 's/^commit=//p' <<<"$opts")
  commit=${commit:-5 (the default)}
}

if [ "$mode" = cost ]; then
  runs=${1:-5}
  dev=$hold
  mount_store "$dev"
  make_package bar 1.0.0 1
  run "$bin/kstore" -n $uid
  declare -A times=()
  # Each command starts with nothing left to write, so that none pays for
  # the one before.
  timed() {
    local key=$1 t
    shift
    sync -f /korvel
    t=$(now_us)
    run as_user "$bin/kpkg" "$@"
    times[$key]+=" $(($(now_us) - t))"
  }
  for ((r = 0; r < runs; r++)); do
    timed "kpkg -f foo-1.0.0 (306 files)" -f "$pkgs/foo-1.0.0.tar.gz"
    timed "kpkg -u foo-1.1.0 (306 files)" -u "$pkgs/foo-1.1.0.tar.gz"
    timed "kpkg -x foo" -x foo
    timed "kpkg -f bar (1 file)" -f "$pkgs/bar-1.0.0.tar.gz"
    timed "kpkg -x bar" -x bar
  done
  echo "ext4 (default options) on $dev, a loop device over the scratch file; $writeback; ext4 commit=$commit"
  echo "$build: median (min-max) of $runs runs, seconds"
  for key in "kpkg -f foo-1.0.0 (306 files)" "kpkg -u foo-1.1.0 (306 files)" "kpkg -x foo" \
    "kpkg -f bar (1 file)" "kpkg -x bar"; do
    read -r -a v <<<"$(tr ' ' '\n' <<<"${times[$key]}" | sed '/^$/d' | sort -n | tr '\n' ' ')"
    printf '  %-32s %s (%s-%s)\n' "$key" "$(fmt_us "${v[$((${#v[@]} / 2))]}")" \
      "$(fmt_us "${v[0]}")" "$(fmt_us "${v[-1]}")"
  done
  exit 0
fi

# The image lives on a second ext4 (the holder) that is frozen while it is
# copied: the copy then holds each write the store's loop device passed on
# wholly or not at all, as a device does at a power cut. The freeze flushes
# the holder, never the store's file system.
[ $# -gt 0 ] || set -- 0 0.5 1 2 3 5 7 10 15 20 30 45
delays=("$@")
mkfs.ext4 -q "$hold"
mount -t ext4 "$hold" "$holdmnt"
truncate -s 1G "$holdmnt/store.img"
dev=$(losetup --direct-io=off --find --show "$holdmnt/store.img")
attached=$dev
[ "$(cat "/sys/block/$(basename "$dev")/loop/dio")" = 0 ] || { echo "powercut.sh: $dev uses direct I/O" >&2; exit 1; }
mount_store "$dev"

snapshot() {
  frozen=1   # before the call: a signal may come as it returns
  fsfreeze --freeze "$holdmnt"
  cp --sparse=always "$holdmnt/store.img" "$1"
  fsfreeze --unfreeze "$holdmnt"
  frozen=0
}

# Runs one command, copies the image at each delay after it returned, then
# checks the copies.
measure() {
  local phase=$1 title=$2 t0 due now i
  shift 2
  sync -f /korvel   # what came before is on the device
  run "$@"
  t0=$(now_us)
  for i in "${!delays[@]}"; do
    due=$((t0 + $(awk -v d="${delays[$i]}" 'BEGIN { printf "%d", d * 1000000 }')))
    now=$(now_us)
    [ "$now" -ge "$due" ] || sleep "$(fmt_us $((due - now)))"
    at[i]=$(($(now_us) - t0))
    snapshot "$copies/$i.img"
  done
  echo
  echo "$title"
  printf '  %-7s %-9s %s\n' delay copied result
  for i in "${!delays[@]}"; do
    result=$(unshare --mount --propagation private -- "$self" --check "$phase" "$copies/$i.img" "$pkgs") ||
      result="(the check failed)"
    printf '  %-7s %-9s %s\n' "${delays[$i]} s" "$(fmt_us "${at[$i]}") s" "$result"
    rm -f "$copies/$i.img"
  done
}

echo "ext4 (default options) on $dev; $writeback; ext4 commit=$commit"
echo "build: $build"
measure create "kstore -n $uid" "$bin/kstore" -n $uid
measure install "kpkg -f foo-1.0.0 (306 files, $mb MB; as uid $uid)" \
  as_user "$bin/kpkg" -f "$pkgs/foo-1.0.0.tar.gz"
measure update "kpkg -u foo-1.1.0 (306 files, $mb MB; as uid $uid)" \
  as_user "$bin/kpkg" -u "$pkgs/foo-1.1.0.tar.gz"
