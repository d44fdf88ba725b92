#!/usr/bin/env bash
# The sweeps behind the real networks' chosen settings: lays out the four
# labelled galleries in OUT_DIR (the evaluation demo, the harder gallery of
# seed 17, the same of seed 29, and the near-identical products), then runs
# `retrieval-eval --sweep` on each with both trained networks' every-layer
# files: the MobileNetV2 over 6 layers x 4 sizes x 3 poolings, the
# InceptionV3 (its input fixed at 299x299) over 8 blocks x 3 poolings. Keeps
# each sweep's JSON in OUT_DIR/json and prints one line per setting and
# gallery ("network layer size pooling gallery R@1 mAP"), from which
# docs/figures/real-network.md's tables are made, then the machine line.
#
# Usage: [THREADS=4] scripts/sweep-real-networks.sh BUILD_DIR OUT_DIR
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: scripts/sweep-real-networks.sh BUILD_DIR OUT_DIR" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
out_dir=$2
threads=${THREADS:-4}
eval_program="$build_dir/bin/retrieval-eval"

mkdir -p "$out_dir/json"
[ -d "$out_dir/eval-demo/gallery" ] || "$repo_dir/scripts/prepare-eval-demo.sh" "$build_dir" "$out_dir/eval-demo" >/dev/null
[ -d "$out_dir/harder/gallery" ] || "$repo_dir/scripts/prepare-hard-eval.sh" "$build_dir" "$out_dir/harder" >/dev/null
[ -d "$out_dir/harder-seed29/gallery" ] ||
  VIEW_SEED=29 "$repo_dir/scripts/prepare-hard-eval.sh" "$build_dir" "$out_dir/harder-seed29" >/dev/null
[ -d "$out_dir/products/gallery" ] ||
  "$repo_dir/scripts/prepare-products-eval.sh" "$build_dir" "$out_dir/products" >/dev/null

sweep() {
  local name=$1 gallery=$2
  shift 2
  "$eval_program" --gallery "$out_dir/$gallery/gallery" --sweep --threads "$threads" --quiet \
    --json "$out_dir/json/$name-$gallery.json" "$@" >/dev/null
  /usr/bin/python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
for row in doc["rows"]:
    print(sys.argv[2], row["layer"], row["input_size"], row["pooling"], sys.argv[3],
          "%.3f" % row["recall_at_1"], "%.3f" % row["map"])
' "$out_dir/json/$name-$gallery.json" "$name" "$gallery"
}

for gallery in eval-demo harder harder-seed29 products; do
  sweep mobilenet_v2 "$gallery" --model "$build_dir/models/mobilenet_v2_head.onnx" \
    --layers block_9_add,block_10_expand_relu,block_12_add,block_13_expand_relu,block_15_add,block_16_project_BN \
    --input-sizes 64x64,96x96,160x160,224x224 --pooling avg,max,gem
  sweep inception_v3 "$gallery" --model "$build_dir/models/inception_v3_head.onnx" \
    --layers mixed2,mixed3,mixed4,mixed5,mixed6,mixed7,mixed8,mixed10 --pooling avg,max,gem
done
echo "machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), threads $threads"
