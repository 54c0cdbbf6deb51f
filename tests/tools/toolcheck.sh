# The checks that the tools' shell suites share (sourced). Each failed check
# prints one FAIL line and counts it in $failures.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# setpriv would exec PROGRAM itself with root's capabilities still in effect;
# through env, PROGRAM starts as a plain process of the user. No call may
# hang the suite: a planted FIFO must be refused, not waited on.
as_user() { local u=$1; shift; timeout 120 setpriv --reuid="$u" --regid="$u" --clear-groups -- env "$@"; }

# check WANT_RC WANT_TEXT CMD...: the exit status and a piece of the output.
check() {
  local want_rc=$1 want=$2; shift 2
  out=$("$@" 2>&1); local rc=$?
  [ "$rc" = "$want_rc" ] || fail "'$*' exited $rc, wanted $want_rc: $out"
  grep -qF -- "$want" <<<"$out" || fail "'$*' printed no '$want': $out"
}
# The same for a command run as an ordinary user.
check_as() { local u=$1; shift; local rc=$1 t=$2; shift 2; check "$rc" "$t" as_user "$u" "$@"; }
# says TEXT: the output of the last check holds TEXT as well.
says() { grep -qF -- "$1" <<<"$out" || fail "no '$1' in: $out"; }
mode_is() { [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), wanted $2"; }
owner_is() { [ "$(stat -c %u "$1")" = "$2" ] || fail "$1 belongs to $(stat -c %u "$1"), wanted $2"; }
exists() { [ -e "$1" ] || fail "$1 is missing"; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 should not exist"; }
