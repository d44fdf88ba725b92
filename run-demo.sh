#!/usr/bin/env bash
# Installs the dependencies, builds everything, lays out the demo main
# directory (network, class names, a gallery of real photos, a query image)
# and runs image-retrieval on it without the closing pause. Further arguments
# go to image-retrieval.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
build=${BUILD_DIR:-build}
scripts/build.sh "$build"
scripts/prepare-demo.sh "$build" "$build/demo"
"$build/bin/image-retrieval" --main-dir "$build/demo" --no-pause "$@"
