#!/usr/bin/env bash
# The main job: builds everything, runs a short session with the standalone
# modules, then a whole session with the tools (scripts/tools_session.sh).
# The tools change /korvel, so by default they run inside the test sandbox (a
# private mount namespace; needs root) and the host's /korvel and /usr stay
# untouched. With --host they run for real on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
host=0
[ "${1:-}" = --host ] && host=1
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

echo "== The standalone modules"
build/bin/korvel_session examples/bar.kpm.cfg examples/build.cfg

echo
if [ $host = 1 ]; then
  echo "== The tools, for real on this machine"
  scripts/tools_session.sh build
else
  echo "== The tools (in the sandbox: the host's /korvel and /usr stay untouched)"
  tests/sandbox/kvsandbox scripts/tools_session.sh build
fi

# The package manager's session always runs in the sandbox: it makes and
# removes packages of its own in the store of uid 1000.
echo
echo "== The tools as a package manager (in the sandbox)"
tests/sandbox/kvsandbox scripts/manager_session.sh build
