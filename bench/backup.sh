#!/usr/bin/env bash
# Times kv_backup_istore of user 1000's store (100,000 files of 1 to 8 KiB,
# made by backup_bench setup) against `tar -czf` of the same three trees, and
# kv_restore_istore of our archive against `tar -xzf` of it, alternating for
# three rounds; prints the medians and ratios. tar -z runs gzip in a second
# process, so the backup's time is also split into what the walk costs
# (`tar -cf` without compression) and what deflate costs (`gzip -6` of the
# uncompressed tar, one process, as libarchive does it in-process).
# It writes to /korvel, so it runs only inside the sandbox:
#   tests/sandbox/kvsandbox bench/backup.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
ours=$build/bench/backup_bench
[ "${KORVEL_SANDBOX:-}" = 1 ] || { echo "backup.sh: run it inside tests/sandbox/kvsandbox" >&2; exit 1; }
[ -x "$ours" ] || { echo "backup.sh: $ours is missing; build the target backup_bench first" >&2; exit 1; }

rounds=3
work=/korvel/bench
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
echo "making the store..."
"$ours" setup "${FILES:-100000}"
trees=(index/1000 store/1000 links/1000)
echo "store: $(find /korvel/usr/store/1000 -type f | wc -l) files, $(du -sm /korvel/usr/store/1000 | cut -f1) MB"
tar -cf /dev/null -C /korvel/usr "${trees[@]}"  # warm the caches

seconds() { local t0=$EPOCHREALTIME; "$@" >/dev/null; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'; }
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

bk=() tc=() rs=() tx=()
for ((r = 1; r <= rounds; r++)); do
  rm -f "$work/ours.tgz" "$work/tar.tgz"
  bk+=("$(seconds "$ours" backup "$work/ours.tgz")")
  tc+=("$(seconds tar -czf "$work/tar.tgz" -C /korvel/usr "${trees[@]}")")
  rm -rf "$work/r-ours" "$work/r-tar"; mkdir "$work/r-tar"; sync
  rs+=("$(seconds "$ours" restore "$work/ours.tgz" "$work/r-ours")")
  tx+=("$(seconds tar -xzf "$work/ours.tgz" -C "$work/r-tar")")
  echo "round $r: backup ${bk[-1]} s, tar -czf ${tc[-1]} s, restore ${rs[-1]} s, tar -xzf ${tx[-1]} s"
done

# Both restores must hold the same files.
a=$(find "$work/r-ours/1000" -type f | wc -l); b=$(find "$work/r-tar" -type f | wc -l)
[ "$a" = "$b" ] || { echo "backup.sh: restore wrote $a files, tar $b" >&2; exit 1; }
diff -r "$work/r-ours/1000/1000/store" /korvel/usr/store/1000 >/dev/null ||
  { echo "backup.sh: the restored store differs from the original" >&2; exit 1; }
rm -rf "$work/r-ours" "$work/r-tar"

# Where the backup's time goes.
walk=$(seconds tar -cf "$work/plain.tar" -C /korvel/usr "${trees[@]}")
deflate=$(seconds sh -c "gzip -6 -c '$work/plain.tar' >/dev/null")
deflate1=$(seconds sh -c "gzip -1 -c '$work/plain.tar' >/dev/null")

b=$(printf '%s\n' "${bk[@]}" | median); t=$(printf '%s\n' "${tc[@]}" | median)
r=$(printf '%s\n' "${rs[@]}" | median); x=$(printf '%s\n' "${tx[@]}" | median)
echo "archive: ours $(du -m "$work/ours.tgz" | cut -f1) MB, tar's $(du -m "$work/tar.tgz" | cut -f1) MB, uncompressed $(du -m "$work/plain.tar" | cut -f1) MB"
echo "backup:  median $b s, tar -czf $t s, ratio $(ratio "$b" "$t") (goal: at most 1.1)"
echo "restore: median $r s, tar -xzf $x s, ratio $(ratio "$r" "$x") (goal: at most 1.1)"
echo "backup split: walk and tar format (tar -cf) $walk s, deflate alone (gzip -6) $deflate s, at gzip -1 $deflate1 s"
