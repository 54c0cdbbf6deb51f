#!/usr/bin/env bash
# The main job: builds the libraries and runs a short session with them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvel_session >/dev/null
build/bin/korvel_session examples/bar.kpm.cfg examples/build.cfg
