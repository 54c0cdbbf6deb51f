#!/usr/bin/env bash
# The measuring half of bench/run; it runs inside tests/sandbox/kvsandbox
# because it writes to /korvel. Every operation and its peer tool run in the
# same loop, alternately (the first to run swaps each round), both timed as
# whole processes; each result is one CSV row on descriptor 3:
#   op,size,n,ours_s,peer,peer_s,goal,ours_calls,peer_calls,ours_kib,call_s
# (seconds are medians of whole processes; goal is the largest ratio
# ours/peer allowed, empty when none; calls are system calls per file,
# counted with strace -c -f at the largest size only; ours_kib is our
# largest peak resident set; call_s is the median time of the library call
# alone, as kvbench measures it, empty for the other programs).
#   bench/suite.sh BUILD_DIR
# Environment: KVB_SIZES (store sizes in files), KVB_ROUNDS, KVB_BIG (the
# package archive's files), KVB_SMALL (files of the small-file store),
# KVB_USR_EXTRA (files planted below /usr), KVB_DIGEST_MIB, KVB_NODES,
# KVB_EDGES, KVB_PARTS (which groups of rows: "store small sys package digest
# graph", all by default).
set -euo pipefail
export LC_ALL=C
build=$1
[ "${KORVEL_SANDBOX:-}" = 1 ] || { echo "suite.sh: run it through bench/run" >&2; exit 1; }
read -r -a sizes <<<"${KVB_SIZES:-1000 10000 100000}"
rounds=${KVB_ROUNDS:-5}
big=${KVB_BIG:-50000}
small=${KVB_SMALL:-100000}
usr_extra=${KVB_USR_EXTRA:-100000}
kb=$build/bench/kvbench
work=/korvel/bench
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
largest=${sizes[-1]}
for s in "${sizes[@]}"; do ((s > largest)) && largest=$s; done

say() { printf '%s\n' "$*" >&2; }
die() { say "suite.sh: $*"; exit 1; }

# Prints the wall-clock microseconds of "$@"; its standard output is left in
# $work/out.
elapsed() {
  local t0=$EPOCHREALTIME t1
  "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; die "failed: $*"; }
  t1=$EPOCHREALTIME
  echo $((${t1/./} - ${t0/./}))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# System calls of one run of "$@", all its processes counted.
calls() {
  strace -c -f -o "$work/strace" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; die "failed under strace: $*"; }
  awk '$NF == "total" { print $4 }' "$work/strace"
}

noop() { :; }

# pair OP SIZE N GOAL PEER_LABEL: times the array `ours` against the array
# `peer`, each after its own preparation (functions prep_ours and
# prep_peer, which are not timed), for $rounds rounds, and writes the row.
# With STRACE=1 it also counts both one more time.
pair() {
  local op=$1 size=$2 n=$3 goal=$4 label=$5 r kib=0 k c
  [[ $op$size$label != *,* ]] || die "no comma in a row's names: $op, $size, $label"
  local -a to=() tp=() tc=()
  for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
      prep_ours; to+=("$(elapsed "${ours[@]}")"); read -r c k <"$work/out"
      prep_peer; tp+=("$(elapsed "${peer[@]}")")
    else
      prep_peer; tp+=("$(elapsed "${peer[@]}")")
      prep_ours; to+=("$(elapsed "${ours[@]}")"); read -r c k <"$work/out"
    fi
    [[ ${k:-0} =~ ^[0-9]+$ ]] && ((k > kib)) && kib=$k
    [[ $c =~ ^[0-9]+\.[0-9]+$ ]] && tc+=("$c")
  done
  local mo mp co="" cp="" mc=""
  mo=$(median "${to[@]}"); mp=$(median "${tp[@]}")
  ((${#tc[@]} == 0)) || mc=$(printf '%s\n' "${tc[@]}" | sort -g | sed -n "$(((${#tc[@]} + 1) / 2))p")
  if [ "${STRACE:-0}" = 1 ]; then
    prep_ours; co=$(awk -v c="$(calls "${ours[@]}")" -v n="$n" 'BEGIN { printf "%.2f", c / n }')
    prep_peer; cp=$(awk -v c="$(calls "${peer[@]}")" -v n="$n" 'BEGIN { printf "%.2f", c / n }')
  fi
  ((kib > 0)) || kib=""
  awk -v a="$mo" -v b="$mp" -v op="$op" -v size="$size" -v n="$n" -v peer="$label" -v goal="$goal" \
      -v co="$co" -v cp="$cp" -v kib="$kib" -v mc="$mc" 'BEGIN {
    printf "%s,%s,%s,%.6f,%s,%.6f,%s,%s,%s,%s,%s\n", op, size, n, a / 1e6, peer, b / 1e6, goal, co, cp, kib, mc }' >&3
  say "$(printf '  %-22s %-9s ours %9.4f s   %-22s %9.4f s' "$op" "$size" "$(awk -v a="$mo" 'BEGIN { print a / 1e6 }')" \
    "$label" "$(awk -v b="$mp" 'BEGIN { print b / 1e6 }')")"
}

label() { awk -v n="$1" 'BEGIN { if (n >= 1000 && n % 1000 == 0) printf "%dk", n / 1000; else print n }'; }
count() { find "$@" | wc -l; }

# ---- stores: snapshot, relink, index rebuild, backup, restore -------------
store_ops() {
  local n=$1 sz st=0
  sz=$(label "$n")
  [ "$n" = "$largest" ] && st=1
  say "store of $n files"
  rm -rf /korvel/usr "$work"/*
  "$kb" store 1000 "$n"
  # The same store for uid 0, so that a relink by the store's own user is timed too.
  mkdir -p /korvel/usr/index/0 && cp -al /korvel/usr/store/1000 /korvel/usr/store/0

  ours=("$kb" stage 1000); peer=(cp -al /korvel/usr/index/1000 /korvel/usr/store/1000 "$work/cpal")
  prep_ours() { rm -rf /korvel/usr/stage/1000; }
  prep_peer() { rm -rf "$work/cpal"; mkdir "$work/cpal"; }
  STRACE=$st pair "stage snapshot" "$sz" "$n" 0.6 "cp -al"
  # One cp for both trees: both are named 1000, so cp merges them into
  # cpal/1000 (their entries never share a name), linking the same files.
  local a b
  a=$( (cd /korvel/usr/stage/1000/index && find .; cd ../store && find .) | sort -u | md5sum)
  b=$(cd "$work/cpal/1000" && find . | sort | md5sum)
  [ "$a" = "$b" ] || die "the stage and the cp -al copy differ"
  rm -rf /korvel/usr/stage/1000 "$work/cpal"

  # The clearing of a full stage (what a commit does to the previous state),
  # beside rm -rf of the same hard-link tree.
  ours=("$kb" clear 1000); peer=(rm -rf "$work/cpal")
  prep_ours() { "$kb" stage 1000 >/dev/null; }
  prep_peer() { rm -rf "$work/cpal"; mkdir "$work/cpal"; cp -al /korvel/usr/index/1000 /korvel/usr/store/1000 "$work/cpal"; }
  STRACE=$st pair "stage clearing" "$sz" "$n" "" "rm -rf"
  [ -z "$(ls -A /korvel/usr/stage/1000)" ] || die "the clearing left entries in the stage"
  rm -rf /korvel/usr/stage/1000 "$work/cpal"

  peer=(cp -as /korvel/usr/store/1000 "$work/cpas")
  prep_peer() { rm -rf "$work/cpas"; }
  ours=("$kb" relink 0)
  prep_ours() { rm -rf /korvel/usr/links/0; }
  STRACE=$st pair "relink (own store)" "$sz" "$n" 1.0 "cp -as"
  ours=("$kb" relink 1000)
  prep_ours() { rm -rf /korvel/usr/links/1000; }
  STRACE=$st pair "relink (root for uid)" "$sz" "$n" 1.0 "cp -as"
  [ "$(count /korvel/usr/links/1000 -type l)" = "$(count "$work/cpas" -type l)" ] || die "relink and cp -as made different numbers of links"
  rm -rf "$work/cpas" /korvel/usr/links/0

  ours=("$kb" index 1000); peer=(find /korvel/usr/store/1000 -maxdepth 3)
  prep_ours() { :; }; prep_peer() { :; }
  pair "index rebuild" "$sz" "$n" 1.2 "find -maxdepth 3"
  [ "$(sed -n 's/^listed = //p' /korvel/usr/index/1000/current)" = \
    "$(count /korvel/usr/store/1000 -mindepth 2 -maxdepth 2 -type d)" ] || die "the index does not list every package"

  ours=("$kb" backup 1000 "$work/ours.tgz")
  peer=(tar -czf "$work/tar.tgz" -C /korvel/usr index/1000 store/1000 links/1000)
  prep_ours() { rm -f "$work/ours.tgz"; }; prep_peer() { rm -f "$work/tar.tgz"; }
  pair "backup" "$sz" "$n" 1.1 "tar -czf"
  ours=("$kb" restore 1000 "$work/ours.tgz" "$work/r-ours")
  peer=(tar -xzf "$work/ours.tgz" -C "$work/r-tar")
  prep_ours() { rm -rf "$work/r-ours"; }; prep_peer() { rm -rf "$work/r-tar"; mkdir "$work/r-tar"; }
  pair "restore" "$sz" "$n" 1.1 "tar -xzf"
  [ "$(count "$work/r-ours" -type f)" = "$(count "$work/r-tar" -type f)" ] || die "restore and tar -xzf wrote different numbers of files"
  rm -rf "$work"/r-*

  # One transaction that installs a 1,000-file package (10 KB files, as the
  # package rows use) into the store, and one that removes it again: a
  # transaction should cost what it changes, not what the store holds. The
  # removal's goal holds from 10,000 files on; below that the package is as
  # big as the store.
  "$kb" archive "$work/small.tgz" 1000
  local goal_rm=""
  ((n >= 10000)) && goal_rm=0.25
  ours=("$kb" txn-install 1000 "$work/small.tgz"); peer=(tar -xzf "$work/small.tgz" -C "$work/untar")
  prep_ours() { if pkg_in_store; then "$kb" remove 1000 bigpkg main >/dev/null; fi; }
  prep_peer() { rm -rf "$work/untar"; mkdir "$work/untar"; }
  STRACE=$st pair "install 1k into store" "$sz" "$n" 4 "tar -xzf"
  grep -qx 'main::bigpkg::1.0.0' /korvel/usr/index/1000/current &&
    [ "$(count /korvel/usr/store/1000/main/bigpkg -type f ! -name '.korvel-*')" = "$(count "$work/untar/bigpkg-1.0.0/files" -type f)" ] ||
    die "the transaction did not install the package whole"
  rm -rf "$work/untar"

  ours=("$kb" txn-remove 1000 bigpkg main); peer=(cp -al /korvel/usr/index/1000 /korvel/usr/store/1000 "$work/cpal")
  prep_ours() { pkg_in_store || "$kb" txn-install 1000 "$work/small.tgz" >/dev/null; }
  prep_peer() { prep_ours; rm -rf "$work/cpal"; mkdir "$work/cpal"; }
  STRACE=$st pair "remove 1k from store" "$sz" "$n" "$goal_rm" "cp -al"
  [ -f "$work/cpal/1000/main/bigpkg/bigpkg-1.0.0/share/bigpkg/d0/f0" ] || die "cp -al did not copy the package"
  # The last round may have been the peer's, which put the package back.
  prep_ours; "${ours[@]}" >/dev/null
  ! pkg_in_store && ! grep -q '::bigpkg::' /korvel/usr/index/1000/current ||
    die "the transaction left the package behind"
  rm -rf /korvel/usr "$work"/*
}
pkg_in_store() { [ -d /korvel/usr/store/1000/main/bigpkg ]; }
unlink_base() { if [ -L /usr/bin/kvbbase-a ]; then "$kb" txn-remove-sys kvbbase base >/dev/null; fi; }

# ---- a backup of many small files ------------------------------------------
# Ten repositories of 1,000 packages of 10 files of 64 bytes (at 100,000
# files): the deflate has little to do, so the per-file work shows.
small_backup() {
  local n=$1 op st=0
  op="backup $(label "$n") small files"
  [ "$n" -ge 100000 ] && st=1
  say "store of $n small files"
  rm -rf /korvel/usr "$work"/*
  "$kb" store 1000 "$n" 64 10
  ours=("$kb" backup 1000 "$work/ours.tgz")
  peer=(tar -czf "$work/tar.tgz" -C /korvel/usr index/1000 store/1000 links/1000)
  prep_ours() { rm -f "$work/ours.tgz"; }; prep_peer() { rm -f "$work/tar.tgz"; }
  STRACE=$st pair "$op" "$(label "$n")" "$n" 1.1 "tar -czf"
  [ "$(tar -tvzf "$work/ours.tgz" | grep -c '^-')" = "$(tar -tvzf "$work/tar.tgz" | grep -c '^-')" ] ||
    die "the backup and tar -czf hold different numbers of files"
  rm -rf /korvel/usr "$work"/*
}

# ---- a system commit beside a big /usr -------------------------------------
# The sandbox's /usr is an overlay: files planted there vanish with it. They
# are planted once and moved in and out of /usr by rename between rounds.
sys_commit() {
  local n=$1 op d m left=$1 parked=/var/tmp/kvbench-extra planted=/usr/share/kvbench-extra
  op="sys commit with $(label "$n") extra /usr files"
  say "system commit beside $n extra files in /usr"
  rm -rf /korvel/sys "$parked" "$planted" "$work"/*
  for ((d = 0; left > 0; d++)); do
    m=$((left < 1000 ? left : 1000)) left=$((left - m))
    mkdir -p "$parked/d$d"
    (cd "$parked/d$d" && seq -f 'f%.0f' 0 $((m - 1)) | xargs touch)
  done
  [ "$(count "$parked" -type f)" = "$n" ] || die "planted the wrong number of files"
  "$kb" base-archive "$work/base.tgz"
  ours=("$kb" txn-install-sys "$work/base.tgz"); peer=("${ours[@]}")
  prep_ours() { unlink_base; if [ -d "$parked" ]; then mv "$parked" "$planted"; fi; }
  prep_peer() { unlink_base; if [ -d "$planted" ]; then mv "$planted" "$parked"; fi; }
  pair "$op" "$(label "$n")" "$n" 1.2 "the same without them"
  [ "$(readlink /usr/bin/kvbbase-a)" = /korvel/sys/store/base/kvbbase/kvbbase-1.0.0/usr/bin/kvbbase-a ] ||
    die "the system transaction did not link the base package into /usr"
  unlink_base
  [ ! -e /usr/bin/kvbbase-a ] || die "the system transaction left the base package's links in /usr"
  rm -rf /korvel/sys "$parked" "$planted" "$work"/*
}

# ---- a package: install (stage, install, commit) and live removal ---------
installed() { [ -d /korvel/usr/store/2000/main/bigpkg ]; }
package_ops() {
  local n=$1 sz st=0 arch=$work/pkg.tgz
  sz=$(label "$n")
  [ "$n" = "$big" ] && st=1
  say "package archive of $n files"
  rm -rf /korvel/usr "$work"/*
  "$kb" archive "$arch" "$n"
  local pkg=/korvel/usr/store/2000/main/bigpkg links=/korvel/usr/links/2000

  ours=("$kb" txn-install 2000 "$arch"); peer=(tar -xzf "$arch" -C "$work/untar")
  prep_ours() { if installed; then "$kb" remove 2000 bigpkg main >/dev/null; fi; }
  prep_peer() { rm -rf "$work/untar"; mkdir "$work/untar"; }
  STRACE=$st pair "install" "$sz" "$n" 1.2 "tar -xzf"
  [ "$(count "$pkg" -type f ! -name '.korvel-*')" = "$(count "$work/untar/bigpkg-1.0.0/files" -type f)" ] &&
    [ "$(count "$links" -type l)" = "$n" ] || die "install and tar -xzf wrote different files"
  rm -rf "$work/untar"

  # rm -rf gets real copies: unlinking a hard link would free no data.
  mkdir "$work/rmsrc"; cp -a "$pkg" "$work/rmsrc/pkg"; cp -a "$links" "$work/rmsrc/links"
  ours=("$kb" remove 2000 bigpkg main); peer=(rm -rf "$work/rm/pkg" "$work/rm/links")
  prep_ours() { if ! installed; then "$kb" txn-install 2000 "$arch" >/dev/null; fi; }
  prep_peer() { rm -rf "$work/rm"; cp -a "$work/rmsrc" "$work/rm"; }
  STRACE=$st pair "removal" "$sz" "$n" 1.2 "rm -rf"
  ! installed && [ "$(count "$links" -type l)" = 0 ] || die "the removal left the package or links behind"
  rm -rf /korvel/usr "$work"/*
}

# ---- file digest and graph order -------------------------------------------
digest() {
  local mib=${KVB_DIGEST_MIB:-1024} f=$work/random.bin
  say "file digest of $mib MiB"
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$f"
  local want
  want=$(sha256sum "$f" | cut -c1-64)
  [ "$("$build/bench/sha256_file_bench" "$f" | cut -c1-64)" = "$want" ] || die "kv_sha256_file disagrees with sha256sum"
  ours=("$build/bench/sha256_file_bench" "$f")
  prep_ours() { :; }; prep_peer() { :; }
  peer=(openssl dgst -sha256 "$f"); pair "file digest" "${mib} MiB" $((mib * 1048576)) 1.0 "openssl dgst -sha256"
  peer=(sha256sum "$f"); pair "file digest" "${mib} MiB" $((mib * 1048576)) "" "sha256sum"
  rm -f "$f"
}

graph() {
  local nodes=${KVB_NODES:-1000000} edges=${KVB_EDGES:-4000000} input=$work/edges.txt
  say "graph of $nodes nodes and $edges edges"
  # Node i is named by a bijection of i, so name order says nothing about
  # rank; each pair puts the lower rank first (acyclic); the first $nodes
  # pairs give every node an edge; the lines are shuffled.
  awk -v n="$nodes" -v m="$edges" 'BEGIN {
    srand(6101)
    for (k = 0; k < m; k++) {
      a = k < n ? k : int(rand() * n)
      do b = int(rand() * n); while (b == a)
      if (a > b) { t = a; a = b; b = t }
      printf "p%07d p%07d\n", (a * 7919 + 12345) % n, (b * 7919 + 12345) % n
    }
  }' | shuf --random-source=<(yes) >"$input"
  ours=("$build/bench/dag_tsort_bench" "$input"); peer=(tsort "$input")
  prep_ours() { :; }; prep_peer() { :; }
  pair "graph order" "$(label "$nodes") nodes" "$nodes" 0.2 "tsort"
  # The order must list every name once and put the first of each pair first.
  "${ours[@]}" >"$work/order"
  awk 'FNR == NR { if ($0 in pos) bad++; pos[$0] = FNR; next }
       { if (!($1 in pos) || !($2 in pos) || pos[$1] >= pos[$2]) bad++ }
       END { exit bad > 0 }' "$work/order" "$input" || die "dag_tsort_bench gave an invalid order"
  rm -f "$input" "$work/order"
}

parts=" ${KVB_PARTS:-store small sys package digest graph} "
has() { [[ $parts == *" $1 "* ]]; }
if has store; then for n in "${sizes[@]}"; do store_ops "$n"; done; fi
if has small; then small_backup "$small"; fi
if has sys; then sys_commit "$usr_extra"; fi
if has package; then for n in $(printf '%s\n' "${sizes[@]}" "$big" | sort -nu); do package_ops "$n"; done; fi
if has digest; then digest; fi
if has graph; then graph; fi
