#!/usr/bin/env bash
# What a power cut leaves of a commit on ext4. A store on an ext4 image
# (default options) on a loop device goes through `kstore -n 1000`, `kpkg -f`
# of a package of 306 files, `kpkg -u` to its next version, `kpkg -f` of a
# second package that shares a path with it, `kpkg -x` of that one, which
# hands the path back, and `kstore -r` of a backup taken after the first
# install, which takes the store back to it. While each command runs and at a series of delays
# after it returned, the image is copied, as a power cut at that moment would
# leave the device; each copy is mounted (ext4 replays its journal, as the
# next boot would) and checked: the store holds the versions of the state
# before or after with every file whole, "current" names a complete index
# file listing them, every link points at its file, the links are exactly
# those a full relink of that store makes (kstore -s on a second copy), and
# the shared path is the later package's. A copy that still holds the intent
# marker may be mid-way; then, and for every other copy too, the next
# transaction (kpkg -f of a one-file package) must leave a whole state, the
# same one for a copy without the marker.
#
#   powercut.sh BUILD_DIR [DELAY...]    one line per copy: old / new / pending / BROKEN,
#                                        then what the next transaction leaves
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
. "$src/scripts/manifest.sh"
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
# own. Prints what the copy holds (old, new, pending when an intent marker
# is there and the rest is mid-way, or BROKEN and what is wrong), what lies
# in the stage and the old directory, and what the next transaction (a kpkg
# -f of a one-file package) leaves: the state before or after, whole, with
# nothing left in the stage. Whole means: every version of the store is
# complete and stamped, the index lists exactly those versions, every link
# points at its file, the links are exactly what a full relink of that store
# makes and the shared path belongs to its most recently installed provider.
if [ "${1:-}" = --check ]; then
  phase=$2 copy=$3 pkgs=$4 bin=$5
  ix=/korvel/usr/index/$uid st=/korvel/usr/store/$uid ln=/korvel/usr/links/$uid
  shared=share/kvshared/SHARED
  as_user() { setpriv --reuid=$uid --regid=$uid --clear-groups -- env "$@"; }
  mount_copy() {
    local err
    err=$(mount -t ext4 -o loop "$1" /korvel 2>&1) || { echo "mount failed: $err"; return 1; }
  }

  # inspect PAIRS: sets $state (absent, or the versions the store holds,
  # "-" for none) and $problems; leaves the links as sorted
  # "path<TAB>target" lines in PAIRS.
  inspect() {
    local pairs=$1 s_has=() i_has=() l_has=() i_known=0 target file entries e dir v sums want have
    local wrong missing extra
    problems=()
    : >"$pairs"
    if [ ! -e $ix ] && [ ! -e $st ] && [ ! -e $ln ]; then
      state=absent
      return
    fi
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
            main::*::*) i_has+=("$(awk -F:: '{ print $2 "-" $3 }' <<<"$e")") ;;
            *) problems+=("the index lists $e") ;;
          esac
        done
      fi
    elif [ -d $ix ]; then
      problems+=("no current index")
    fi

    # Each version directory against the sums of its package; the hidden
    # install stamp is the store's, not the package's.
    declare -A stamp_of=()
    for dir in "$st"/main/*/*; do
      [ -d "$dir" ] || continue
      v=${dir##*/}
      sums=$pkgs/$v.sums
      if [ ! -f "$sums" ]; then
        problems+=("the store holds $v, no version of a package")
        continue
      fi
      want=$(wc -l <"$sums")
      have=$(cd "$dir" && find . -type f ! -name '.*' -print0 | xargs -0r sha256sum | sort)
      wrong=$(comm -23 "$sums" <(printf '%s\n' "$have" | sed '/^$/d') | wc -l)
      missing=$(comm -23 <(cut -c67- "$sums" | sort) <(cd "$dir" && find . -type f ! -name '.*' | sort) | wc -l)
      extra=$(comm -13 <(cut -c67- "$sums" | sort) <(cd "$dir" && find . -type f ! -name '.*' | sort) | wc -l)
      s_has+=("$v")
      if [ "$wrong" -ne 0 ]; then
        local how="$(find "$dir" -type f -empty | wc -l) empty"
        [ "$missing" -eq 0 ] || how+=", $missing missing"
        problems+=("$v: $wrong of $want files not whole ($how)")
      fi
      [ "$extra" -eq 0 ] || problems+=("$v: $extra files not of the package")
      if [[ $(cat "$dir/.korvel-stamp" 2>/dev/null) =~ ^([0-9]+)$ ]]; then
        stamp_of[$v]=${BASH_REMATCH[1]}
      else
        problems+=("$v: no install stamp")
      fi
    done

    declare -A per_version=()
    local links=0 dangling=0 astray=0 path others
    if [ -d $ln ]; then
      find $ln -type l -printf '%P\t%l\n' | sort >"$pairs"
      while IFS=$'\t' read -r path target; do
        links=$((links + 1))
        # A file's link lies at its path less a leading "usr/".
        if [[ $target =~ ^$st/main/([^/]+)/([^/]+)/(usr/)?(.*)$ ]] && [ "${BASH_REMATCH[4]}" = "$path" ] &&
          [[ ${BASH_REMATCH[2]} == "${BASH_REMATCH[1]}"-* ]]; then
          v=${BASH_REMATCH[2]}
          per_version[$v]=$((${per_version[$v]:-0} + 1))
          [ -f "$target" ] || dangling=$((dangling + 1))
        else
          astray=$((astray + 1))
        fi
      done <"$pairs"
      others=$(find $ln -mindepth 1 ! -type l ! -type d | wc -l)
      [ "$others" -eq 0 ] || problems+=("$others entries of the links tree are no links")
    fi
    mapfile -t l_has < <(printf '%s\n' "${!per_version[@]}" | sed '/^$/d' | sort)
    [ "$dangling" -eq 0 ] || problems+=("$dangling of $links links point at no file")
    [ "$astray" -eq 0 ] || problems+=("$astray links point outside their package's file")

    # The shared path: the provider whose package was stamped last owns it
    # (then the newest version), by the stamps alone.
    local owner want_owner
    want_owner=$(for v in "${!stamp_of[@]}"; do
        if grep -q "  ./$shared\$" "$pkgs/$v.sums"; then printf '%s %s\n' "${stamp_of[$v]}" "$v"; fi
      done | sort -k1,1n -k2,2V | tail -n 1 | cut -d' ' -f2)
    owner=$(awk -F'\t' -v p="$shared" '$1 == p { print $2 }' "$pairs")
    if [ -n "$want_owner" ] && [[ $owner != */$want_owner/* ]]; then
      problems+=("$shared -> ${owner:-nothing}, not $want_owner's")
    fi

    # One set of versions everywhere (or none anywhere) is a state; anything
    # else is a mixture.
    local s=${s_has[*]:--} i=${i_has[*]:--} l=${l_has[*]:--}
    s=$(tr ' ' '\n' <<<"$s" | sort | tr '\n' ' ' | sed 's/ $//')
    i=$(tr ' ' '\n' <<<"$i" | sort | tr '\n' ' ' | sed 's/ $//')
    [ $i_known = 1 ] || i=$s   # an unreadable index is a problem of its own
    if [ "$s" != "$i" ] || [ "$i" != "$l" ]; then
      problems+=("the store holds ${s/#-/nothing}, the index lists ${i/#-/nothing}, the links point into ${l/#-/nothing}")
    fi
    state=$s
  }

  # relinked COPY PAIRS: the links a full relink makes of the store on COPY
  # (its links tree emptied first), as sorted "path<TAB>target" lines. The
  # copy is used up.
  relinked() {
    : >"$2"
    mount_copy "$1" >/dev/null || return 1
    find $ln -mindepth 1 -delete
    local ok=0
    "$bin/kstore" -s $uid >/dev/null 2>&1 || ok=1
    [ $ok = 1 ] || find $ln -type l -printf '%P\t%l\n' | sort >"$2"
    umount /korvel
    return $ok
  }
  # as_relink COPY PAIRS: a problem when the links in PAIRS are not those a
  # full relink of COPY's store makes.
  as_relink() {
    local want=$2.relink
    if ! relinked "$1" "$want"; then
      problems+=("a full relink of the copy failed")
      return
    fi
    local differ
    differ=$(comm -3 "$2" "$want" | cut -f1 | sort -u | wc -l)
    [ "$differ" -eq 0 ] || problems+=("$differ link paths differ from a full relink: $(comm -3 "$2" "$want" | head -n 4 | tr '\t\n' '  ')")
  }
  leftovers() {
    left=()
    [ ! -e /korvel/usr/old/$uid/.commit ] || left+=("intent marker")
    [ -z "$(ls -A /korvel/usr/stage/$uid 2>/dev/null)" ] || left+=("stage/$uid")
    [ -z "$(find /korvel/usr/old/$uid -mindepth 1 ! -name .commit 2>/dev/null)" ] || left+=("old/$uid")
  }
  judge() {
    if [ ${#problems[@]} -eq 0 ] && [ "$state" = "$old" ]; then
      verdict=old
    elif [ ${#problems[@]} -eq 0 ] && [ "$state" = "$new" ]; then
      verdict=new
    else
      [ ${#problems[@]} -gt 0 ] || problems+=("${state/#-/nothing}, neither the state before nor after")
      verdict="BROKEN ($(printf '%s; ' "${problems[@]}" | sed 's/; $//'))"
    fi
  }

  case $phase in
    create)  old=absent new=- ;;
    install) old=- new=foo-1.0.0 ;;
    update)  old=foo-1.0.0 new=foo-1.1.0 ;;
    share)   old=foo-1.1.0 new="bar-1.0.0 foo-1.1.0" ;;
    unshare) old="bar-1.0.0 foo-1.1.0" new=foo-1.1.0 ;;
    restore) old=foo-1.1.0 new=foo-1.0.0 ;;
  esac
  scratch=$(mktemp -d /tmp/powercut-check.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT

  # The copy as the power cut left it. With the intent marker there, the
  # links may be mid-way: the next transaction finishes or undoes the commit.
  if ! m=$(mount_copy "$copy"); then echo "BROKEN ($m)"; exit 0; fi
  inspect "$scratch/pairs"
  leftovers
  marked=0
  [ ! -e /korvel/usr/old/$uid/.commit ] || marked=1
  umount /korvel
  if [ $marked = 0 ] && [ "$state" != absent ] && [ ${#problems[@]} -eq 0 ]; then
    cp --sparse=always "$copy" "$scratch/relink.img"
    as_relink "$scratch/relink.img" "$scratch/pairs"
    rm -f "$scratch/relink.img"
  fi
  judge
  [ $marked = 0 ] || [[ $verdict != BROKEN* ]] || verdict="pending (${verdict#BROKEN (}"
  line=$verdict
  [ ${#left[@]} -eq 0 ] || line+="; left: $(printf '%s, ' "${left[@]}" | sed 's/, $//')"

  # The next transaction on the copy.
  if [ "$state" = absent ]; then
    line+="; next: no store"
  else
    mount_copy "$copy" >/dev/null
    if ! out=$(as_user "$bin/kpkg" -f "$pkgs/probe-1.0.0.tar.gz" 2>&1); then
      line+="; next: FAILED ($(tr '\n' ' ' <<<"$out"))"
      umount /korvel
    else
      inspect "$scratch/pairs"
      leftovers
      [ ${#left[@]} -eq 0 ] || problems+=("left: $(printf '%s, ' "${left[@]}" | sed 's/, $//')")
      umount /korvel
      [ ${#problems[@]} -gt 0 ] || as_relink "$copy" "$scratch/pairs"
      before_next=$verdict
      old=$(tr ' ' '\n' <<<"${old/#-/} probe-1.0.0" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
      new=$(tr ' ' '\n' <<<"${new/#-/} probe-1.0.0" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
      judge
      # A whole copy stays what it was; a pending one becomes either.
      if [[ $verdict != BROKEN* ]] && [ $marked = 0 ] && [ "$verdict" != "$before_next" ]; then
        verdict="BROKEN (was $before_next, the next transaction made it $verdict)"
      fi
      line+="; next: $verdict"
    fi
  fi
  echo "$line"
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
# With SHARED, one of them is share/kvshared/SHARED, a path that every
# package made so shares.
make_package() {
  local name=$1 ver=$2 count=$3 dir=$pkgs/$1-$2 parts=$(($3 - 2))
  local files=$dir/$name-$ver/files
  mkdir -p "$files/usr/bin" "$files/share/doc/$name"
  printf '#!/bin/sh\necho "%s %s"\n' "$name" "$ver" >"$files/usr/bin/$name"
  chmod 0755 "$files/usr/bin/$name"
  printf '%s %s, made by powercut.sh\n' "$name" "$ver" >"$files/share/doc/$name/README"
  if [ "${4:-}" = shared ]; then
    mkdir -p "$files/share/kvshared"
    printf '%s %s\n' "$name" "$ver" >"$files/share/kvshared/SHARED"
    parts=$((parts - 1))
  fi
  local i d
  for ((i = 0; i < parts; i++)); do
    d=$files/share/$name/$((i % 16))
    mkdir -p "$d"
    head -c $((16384 + (i * 7919 % 241) * 1024)) /dev/urandom >"$d/part$i.dat"
  done
  write_manifest "$dir/manifest.kpm.cfg" "$name" "$ver" "Files for the power-cut measurement" main
  (cd "$files" && find . -type f -print0 | xargs -0 sha256sum) | sort >"$pkgs/$name-$ver.sums"
  tar -cf - -C "$dir" . | gzip -1 >"$pkgs/$name-$ver.tar.gz"
  rm -rf "$dir"
  chmod 0644 "$pkgs/$name-$ver.tar.gz"
}
export LC_ALL=C   # one collation for the sums and the comparison
make_package foo 1.0.0 306 shared
make_package foo 1.1.0 306 shared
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

# Runs one command and copies the image while it runs: the first
# $early_copies times as soon as a copy allows, then each time the intent
# marker is seen (at most $marked_copies times), so that cuts in the commit
# itself are among them; then at each delay after it returned. Then checks
# the copies.
early_copies=4 marked_copies=6
declare -A tally=()
measure() {
  local phase=$1 title=$2 t0 due now i pid n=0 m=0 names=() shown=()
  local marker=/korvel/usr/old/$uid/.commit
  shift 2
  sync -f /korvel   # what came before is on the device
  t0=$(now_us)
  "$@" >>"$log" 2>&1 &
  pid=$!
  while kill -0 $pid 2>/dev/null; do
    if [ $n -lt $early_copies ]; then
      n=$((n + 1))
      shown+=("(running) $(fmt_us $(($(now_us) - t0))) s")
    elif [ $m -lt $marked_copies ] && [ -e $marker ]; then
      m=$((m + 1))
      shown+=("(marker) $(fmt_us $(($(now_us) - t0))) s")
    else
      continue
    fi
    snapshot "$copies/d$((n + m)).img"
    names+=("d$((n + m))")
  done
  if ! wait $pid; then
    echo "powercut.sh: failed: $*" >&2
    cat "$log" >&2
    exit 1
  fi
  t0=$(now_us)
  for i in "${!delays[@]}"; do
    due=$((t0 + $(awk -v d="${delays[$i]}" 'BEGIN { printf "%d", d * 1000000 }')))
    now=$(now_us)
    [ "$now" -ge "$due" ] || sleep "$(fmt_us $((due - now)))"
    shown+=("${delays[$i]} s  $(fmt_us $(($(now_us) - t0))) s")
    snapshot "$copies/$i.img"
    names+=("$i")
  done
  echo
  echo "$title"
  printf '  %-22s %s\n' "delay  copied" result
  for i in "${!names[@]}"; do
    result=$(unshare --mount --propagation private -- "$self" --check "$phase" "$copies/${names[$i]}.img" \
      "$pkgs" "$bin" 2>"$tmp/check.err") ||
      result="(the check failed: $(tail -n 3 "$tmp/check.err" | tr '\n' ' '))"
    printf '  %-22s %s\n' "${shown[$i]}" "$result"
    rm -f "$copies/${names[$i]}.img"
    local kind=${result%%[ ;(]*}
    [ -n "$kind" ] || kind=BROKEN
    [[ $result != *"next: BROKEN"* && $result != *"next: FAILED"* ]] || kind=BROKEN
    tally[$kind]=$((${tally[$kind]:-0} + 1))
  done
}

make_package bar 1.0.0 100 shared
make_package probe 1.0.0 2
echo "ext4 (default options) on $dev; $writeback; ext4 commit=$commit"
echo "build: $build"
measure create "kstore -n $uid" "$bin/kstore" -n $uid
measure install "kpkg -f foo-1.0.0 (306 files, $mb MB; as uid $uid)" \
  as_user "$bin/kpkg" -f "$pkgs/foo-1.0.0.tar.gz"
# The backup lies beside the packages, off the store's file system.
run "$bin/kstore" -b $uid "$pkgs/backup.tar.gz"
measure update "kpkg -u foo-1.1.0 (306 files, $mb MB; as uid $uid)" \
  as_user "$bin/kpkg" -u "$pkgs/foo-1.1.0.tar.gz"
# A shared path is a collision that kpkg installs only with --force.
measure share "kpkg -f bar-1.0.0 (100 files, one of them foo's share/kvshared/SHARED; as uid $uid)" \
  as_user "$bin/kpkg" --force -f "$pkgs/bar-1.0.0.tar.gz"
measure unshare "kpkg -x bar (share/kvshared/SHARED goes back to foo; as uid $uid)" \
  as_user "$bin/kpkg" -x bar
measure restore "kstore -r $uid (the backup of foo-1.0.0 over foo-1.1.0)" \
  "$bin/kstore" -r $uid "$pkgs/backup.tar.gz"
echo
printf 'copies checked: %d;' "$(( $(printf '%s+' "${tally[@]}") 0 ))"
for k in old new pending BROKEN; do printf ' %s %d' "$k" "${tally[$k]:-0}"; done
echo
