#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# BUILD_DIR (default: build-sanitized) and runs the whole suite there, every
# finding a failure. The fetched dependencies are those of the normal build
# (DEPS_BUILD_DIR, default: build; scripts/build.sh fetches them).
#
# ONNX Runtime's threads are still running when the process exits, and
# ASan's alternate signal stack, freed by then, clashes with them:
# use_sigaltstack=0 keeps the sanitizer off that stack.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-sanitized}
deps=${DEPS_BUILD_DIR:-build}
scripts/install-deps.sh "$deps"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON -DDEPS_CACHE_DIR="$(cd "$deps" && pwd)/deps"
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}"
export ASAN_OPTIONS=use_sigaltstack=0:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "${TEST_JOBS:-$(nproc)}"
