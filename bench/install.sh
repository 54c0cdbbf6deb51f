#!/usr/bin/env bash
# Times the installation of a 50,000-file package archive (about 500 MB of
# 10 KB files in 500 directories, the manifest first) through a stage, the
# installation and the commit, against `tar -xzf` of the same archive into an
# empty directory of the same file system. Alternates the two for three
# rounds and prints the medians, their ratio and the peak resident sets; a
# 500-file archive shows that the peak does not grow with the archive.
# Then bench/remove.sh times the removal of that package.
# It writes to /korvel, so it runs only inside the sandbox:
#   tests/sandbox/kvsandbox bench/install.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
ours=$build/bench/install_bench
[ "${KORVEL_SANDBOX:-}" = 1 ] || { echo "install.sh: run it inside tests/sandbox/kvsandbox" >&2; exit 1; }
[ -x "$ours" ] || { echo "install.sh: $ours is missing; build the target install_bench first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "install.sh: /usr/bin/time not found (apt-get install time)" >&2; exit 1; }

rounds=3
work=$(mktemp -d /tmp/install-bench.XXXXXX)
untar=/korvel/untar
trap 'rm -rf "$work" "$untar"' EXIT
big=$work/bigpkg.tar.gz
small=$work/smallpkg.tar.gz
echo "making the archives..."
"$ours" archive "$big"
"$ours" archive "$small" 5
echo "archive: $(du -m "$big" | cut -f1) MB compressed, $(tar -tzf "$big" | wc -l) members"

# Runs "$@" under /usr/bin/time; prints "wall-seconds peak-KiB" and leaves
# the command's output in $work/out.
measure() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out"
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v m="$(cat "$work/rss")" 'BEGIN { printf "%.4f %d\n", b - a, m }'
}
remove_ours() { "$ours" remove >/dev/null; }
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ours_wall=() ours_rss=() call=() tar_wall=() tar_rss=()
for ((r = 1; r <= rounds; r++)); do
  read -r w m < <(measure "$ours" install "$big")
  read -r total stage inst commit _ <"$work/out"
  ours_wall+=("$w"); ours_rss+=("$m"); call+=("$total")
  if [ "$r" -lt "$rounds" ]; then remove_ours; fi
  rm -rf "$untar"; mkdir "$untar"
  read -r w m < <(measure tar -xzf "$big" -C "$untar")
  tar_wall+=("$w"); tar_rss+=("$m")
  echo "round $r: install_bench ${ours_wall[-1]} s (stage $stage s, install $inst s, commit $commit s), tar -xzf ${tar_wall[-1]} s"
done

# Both must have written the same files.
ours_files=$(find /korvel/usr/store/1000/main/bigpkg -type f | wc -l)
tar_files=$(find "$untar/bigpkg-1.0.0/files" -type f | wc -l)
links=$(find /korvel/usr/links/1000 -type l | wc -l)
[ "$ours_files" = "$tar_files" ] && [ "$links" = "$ours_files" ] ||
  { echo "install.sh: $ours_files files and $links links against tar's $tar_files" >&2; exit 1; }
rm -rf "$untar"

remove_ours
read -r _ small_rss < <(measure "$ours" install "$small")
remove_ours

o=$(printf '%s\n' "${ours_wall[@]}" | median); c=$(printf '%s\n' "${call[@]}" | median)
t=$(printf '%s\n' "${tar_wall[@]}" | median)
orss=$(printf '%s\n' "${ours_rss[@]}" | median); trss=$(printf '%s\n' "${tar_rss[@]}" | median)
echo "files: $ours_files, links: $links"
echo "install (stage + kv_install_pkg + commit): median $o s for the process, $c s in the calls"
echo "tar -xzf:                                  median $t s"
echo "time ratio (install / tar -xzf): $(ratio "$o" "$t") for the process, $(ratio "$c" "$t") for the calls (goal: at most 1.2)"
echo "peak resident set: install $orss KiB ($small_rss KiB for a 500-file archive), tar -xzf $trss KiB (goal: at most 16384 KiB)"

"$here/remove.sh" "$build" "$big"
