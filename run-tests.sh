#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
build=${BUILD_DIR:-build}
scripts/install-deps.sh "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
