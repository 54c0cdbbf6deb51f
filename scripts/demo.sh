#!/usr/bin/env bash
# The main job: builds the libraries, runs a short session with the
# standalone modules, then installs the sample package through a transaction
# and removes it again. The installation changes /korvel, so it runs inside
# the test sandbox (a private mount namespace; needs root) and leaves the
# host's /korvel and /usr untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvel_session korvel_road >/dev/null

echo "== The standalone modules"
build/bin/korvel_session examples/bar.kpm.cfg examples/build.cfg

echo
echo "== A package through a transaction (in the sandbox)"
# A package archive is the manifest and <name>-<version>/files/ packed with tar.
tar -czf build/foo-1.0.0.tar.gz -C examples/foo .
tests/sandbox/kvsandbox build/bin/korvel_road build/foo-1.0.0.tar.gz
