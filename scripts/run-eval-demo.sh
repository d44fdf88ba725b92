#!/usr/bin/env bash
# The evaluation demo with the project's networks: lays out the labelled
# gallery (scripts/prepare-eval-demo.sh) in OUT_DIR and prints
# retrieval-eval's table for each of the two trained networks, the
# MobileNetV2 (the real network) and the InceptionV3 of the same package,
# each fed as its file declares, and for the hand-set demo descriptor (fed at
# 640x640), each with both baselines; then the three compared on the same
# queries with 95 % bootstrap intervals and paired differences. Further
# arguments go to every run of retrieval-eval (for example --engine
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

mobilenet="$build_dir/models/mobilenet_v2.onnx"
inception="$build_dir/models/inception_v3.onnx"
descriptor="$build_dir/models/demo_descriptor.onnx"

"$repo_dir/scripts/prepare-eval-demo.sh" "$build_dir" "$out_dir"
echo "== real network: $mobilenet, its own input contract =="
"$build_dir/bin/retrieval-eval" --model "$mobilenet" --gallery "$out_dir/gallery" --quiet "$@"
echo "== second trained network: $inception, its own input contract =="
"$build_dir/bin/retrieval-eval" --model "$inception" --gallery "$out_dir/gallery" --quiet "$@"
echo "== hand-set descriptor: $descriptor at 640x640 =="
"$build_dir/bin/retrieval-eval" --model "$descriptor" --gallery "$out_dir/gallery" --quiet "$@"
echo "== the three compared on the same queries, with 95 % bootstrap intervals =="
"$build_dir/bin/retrieval-eval" --model "$mobilenet" --model "$inception" --model "$descriptor@640x640" \
  --gallery "$out_dir/gallery" --quiet "$@" |
  sed -n '/^comparison on the same queries/,$p'
