#!/usr/bin/env bash
# Installs the dependencies, builds everything, lays out the demo main
# directory (network, class names, a gallery of real photos, a query image)
# and runs image-retrieval on it without the closing pause.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
build=${BUILD_DIR:-build}
scripts/install-deps.sh "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
scripts/prepare-demo.sh "$build" "$build/demo"
"$build/bin/image-retrieval" --main-dir "$build/demo" --no-pause "$@"
