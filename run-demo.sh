#!/usr/bin/env bash
# Installs the dependencies, builds everything, lays out the demo main
# directory (network, class names, a gallery of real photos, a query image)
# and runs image-retrieval on it without the closing pause, with the real
# network (a MobileNetV2) fed as its file declares (64x64, RGB in [0, 1]).
# Further arguments go to image-retrieval (for the hand-set descriptor:
# --model build/demo/descriptor.onnx --input-size 640x640).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
build=${BUILD_DIR:-build}
scripts/build.sh "$build"
scripts/prepare-demo.sh "$build" "$build/demo"
"$build/bin/image-retrieval" --main-dir "$build/demo" --no-pause "$@"
