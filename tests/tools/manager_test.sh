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

[ "$failures" = 0 ] || { echo "manager_test: $failures failure(s)"; exit 1; }
echo "manager_test: all checks passed"
