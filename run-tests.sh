#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the test suite; then
# builds everything again with AddressSanitizer and UndefinedBehaviorSanitizer
# (in BUILD_DIR-sanitized) and runs the suite there (docs/checking.md).
# SANITIZED=0 leaves the second build out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
build=${BUILD_DIR:-build}
scripts/build.sh "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
if [ "${SANITIZED:-1}" != 0 ]; then
  DEPS_BUILD_DIR="$build" scripts/build-sanitized.sh "$build-sanitized"
fi
