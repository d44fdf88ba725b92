#!/usr/bin/env bash
# Measures what `retrieval-eval --sweep` costs beside one evaluation: on a
# 2,000-image labelled gallery (scripts/prepare-hard-eval.sh with 49 views a
# photo), the sweep of the MobileNetV2's every-layer file over 6 layers x 3
# input sizes x 3 poolings (54 settings, every image decoded once per size
# and one forward pass per size feeding every layer), against one
# evaluation of a single setting at the largest size (with its baselines, as
# retrieval-eval runs by default). Prints both wall times, their ratio and
# the machine line; keeps both JSON files in OUT_DIR.
#
# Usage: [THREADS=4] [SIZES=64x64,160x160,224x224] scripts/measure-sweep.sh BUILD_DIR OUT_DIR
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: scripts/measure-sweep.sh BUILD_DIR OUT_DIR" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
out_dir=$2
threads=${THREADS:-4}
sizes=${SIZES:-64x64,160x160,224x224}
layers=block_9_add,block_10_expand_relu,block_12_add,block_13_expand_relu,block_15_add,block_16_project_BN
largest=${sizes##*,}
eval_program="$build_dir/bin/retrieval-eval"
network="$build_dir/models/mobilenet_v2_head.onnx"

mkdir -p "$out_dir"
[ -d "$out_dir/gallery" ] || VIEWS=49 "$repo_dir/scripts/prepare-hard-eval.sh" "$build_dir" "$out_dir" >/dev/null
images=$(find "$out_dir/gallery" -type f | wc -l)

seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }'
}

one=$(seconds_of "$eval_program" --model "$network" --gallery "$out_dir/gallery" --threads "$threads" --quiet \
  --layer block_13_expand_relu --input-size "$largest" --pooling gem --normalize --json "$out_dir/one.json")
sweep=$(seconds_of "$eval_program" --model "$network" --gallery "$out_dir/gallery" --threads "$threads" --quiet \
  --sweep --layers "$layers" --input-sizes "$sizes" --pooling avg,max,gem --json "$out_dir/sweep.json")

echo "gallery: $out_dir/gallery, $images images"
echo "one evaluation (block_13_expand_relu, gem, $largest, with baselines): $one s"
echo "sweep (6 layers x sizes $sizes x avg,max,gem = 54 settings): $sweep s"
echo "ratio: $(awk -v a="$sweep" -v b="$one" 'BEGIN { printf "%.2f", a / b }')"
echo "machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), threads $threads"
