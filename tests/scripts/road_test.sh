#!/usr/bin/env bash
# The road of one installation end to end, as the main job runs it: pack the
# sample package with tar, then (in the sandbox) create a user store, stage,
# install, commit, run the linked tool, remove and commit again.
set -euo pipefail
road=$1; src=$2; sandbox=$3
work=$(mktemp -d /tmp/kvroad.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -czf "$work/foo-1.0.0.tar.gz" -C "$src/examples/foo" .
out=$("$sandbox" "$road" "$work/foo-1.0.0.tar.gz")
echo "$out"
for want in "Committed the transaction" "  main::foo::1.0.0" \
            "/korvel/usr/links/1000/bin/foo -> /korvel/usr/store/1000/main/foo/foo-1.0.0/usr/bin/foo" \
            "foo 1.0.0 from the Korvel sample package" "Index of uid 1000: 0 package(s)"; do
  grep -qF -- "$want" <<<"$out" || { echo "road: missing '$want'"; exit 1; }
done
# After the removal no link is left.
tail -n1 <<<"$out" | grep -q "after the removal:" || { echo "road: links left after the removal"; exit 1; }
echo "road: installed, linked, ran and removed"
