#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
build=${BUILD_DIR:-build}
scripts/build.sh "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
