#!/usr/bin/env bash
# The evaluation demo with both models: lays out the labelled gallery
# (scripts/prepare-eval-demo.sh) in OUT_DIR and prints retrieval-eval's table
# for the real network (the MobileNetV2, fed as its file declares: 64x64) and
# for the hand-set
# demo descriptor (fed at 640x640), each with both baselines, then the two
# compared on the same queries with 95 % bootstrap intervals. Further
# arguments go to both runs of retrieval-eval (for example --engine
# onnxruntime).
#
# Usage: scripts/run-eval-demo.sh BUILD_DIR OUT_DIR [retrieval-eval options]
set -euo pipefail

if [ "$#" -lt 2 ] || [ -z "$1" ] || [ -z "$2" ]; then
  echo "usage: scripts/run-eval-demo.sh BUILD_DIR OUT_DIR [retrieval-eval options]" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
out_dir=$2
shift 2

"$repo_dir/scripts/prepare-eval-demo.sh" "$build_dir" "$out_dir"
echo "== real network: $build_dir/models/mobilenet_v2.onnx, its own input contract =="
"$build_dir/bin/retrieval-eval" --model "$build_dir/models/mobilenet_v2.onnx" --gallery "$out_dir/gallery" \
  --quiet "$@"
echo "== hand-set descriptor: $build_dir/models/demo_descriptor.onnx at 640x640 =="
"$build_dir/bin/retrieval-eval" --model "$build_dir/models/demo_descriptor.onnx" --gallery "$out_dir/gallery" \
  --quiet "$@"
echo "== both compared on the same queries, with 95 % bootstrap intervals =="
"$build_dir/bin/retrieval-eval" --model "$build_dir/models/mobilenet_v2.onnx" \
  --model "$build_dir/models/demo_descriptor.onnx@640x640" --gallery "$out_dir/gallery" --quiet "$@" |
  sed -n '/^comparison on the same queries/,$p'
