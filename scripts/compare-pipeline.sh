#!/usr/bin/env bash
# Sets a whole image-retrieval run beside the plain single-session pipeline
# (benchmarks/node_pipeline: sharp decodes and resizes, one ONNX Runtime
# session with every allowed processor runs the network, brute-force cosine)
# on the same gallery and network, and prints both wall times and their
# ratio. Both runs include their start-up and the loading of the network.
# The network's input contract (--input-size, --mean, --std, --bgr; the
# image stretched to the size) goes to both, so that any network either
# reads is fed alike: the real MobileNetV2 at 224x224 as well as the
# generated classifier at 640x640.
#
# The pipeline's npm packages are installed from the npm registry into
# BUILD/node_pipeline on first use, by the lock file's integrity hashes and
# without their install scripts (onnxruntime-node's would fetch CUDA
# libraries from NuGet; the CPU library is in its npm package).
#
# Usage: scripts/compare-pipeline.sh [--build DIR] [--images N] [--model FILE]
#          [--input-size WxH] [--mean R,G,B] [--std R,G,B] [--bgr]
#          [--engine opencv|onnxruntime] [--gallery DIR] [-- IMAGE-RETRIEVAL-OPTION...]
# Options after "--" go to image-retrieval (e.g. -- --streams 3 --threads 1);
# without them it runs with its defaults. Run it under taskset to set the
# allowed processors of both runs.
set -euo pipefail

usage="usage: scripts/compare-pipeline.sh [--build DIR] [--images N] [--model FILE] [--input-size WxH] [--mean R,G,B] [--std R,G,B] [--bgr] [--engine opencv|onnxruntime] [--gallery DIR] [-- IMAGE-RETRIEVAL-OPTION...]"
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$repo_dir/build"
images=100
model=""
engine=onnxruntime
gallery_dir=""
contract=()  # the input contract, given to both runs alike
while [ "$#" -gt 0 ]; do
  case "$1" in
    --build) build_dir=${2:?$usage}; shift 2 ;;
    --images) images=${2:?$usage}; shift 2 ;;
    --model) model=${2:?$usage}; shift 2 ;;
    --engine) engine=${2:?$usage}; shift 2 ;;
    --gallery) gallery_dir=${2:?$usage}; shift 2 ;;
    --input-size|--mean|--std) contract+=("$1" "${2:?$usage}"); shift 2 ;;
    --bgr) contract+=("$1"); shift ;;
    --help) echo "$usage"; exit 0 ;;
    --) shift; break ;;
    *) echo "compare-pipeline: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
model=${model:-$build_dir/models/classifier_heavy.onnx}
gallery_dir=${gallery_dir:-$build_dir/compare-gallery}
retrieval="$build_dir/bin/image-retrieval"
bench="$build_dir/bin/index-bench"
for program in "$retrieval" "$bench"; do
  [ -x "$program" ] || { echo "compare-pipeline: no program $program (build first)" >&2; exit 1; }
done
[ -f "$model" ] || { echo "compare-pipeline: no network $model" >&2; exit 1; }
command -v node >/dev/null || { echo "compare-pipeline: node is not installed: the pipeline cannot run" >&2; exit 1; }
command -v npm >/dev/null || { echo "compare-pipeline: npm is not installed: the pipeline cannot be installed" >&2; exit 1; }

# The pipeline's packages, installed again when the lock file changed.
node_dir="$build_dir/node_pipeline"
if ! cmp -s "$repo_dir/benchmarks/node_pipeline/package-lock.json" "$node_dir/package-lock.json" ||
   [ ! -d "$node_dir/node_modules/onnxruntime-node" ]; then
  mkdir -p "$node_dir"
  cp "$repo_dir/benchmarks/node_pipeline/package.json" "$repo_dir/benchmarks/node_pipeline/package-lock.json" "$node_dir/"
  echo "compare-pipeline: installing the pipeline's npm packages into $node_dir" >&2
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --registry=https://registry.npmjs.org/ >&2)
fi

"$bench" --gallery-only --gallery "$gallery_dir" --images "$images" >/dev/null 2>&1 ||
  { echo "compare-pipeline: index-bench could not make the gallery in $gallery_dir" >&2; exit 1; }
# Only the gallery's first N images (a folder made for more holds more),
# copied: the gallery scan does not follow symbolic links.
run_gallery=$(mktemp -d)
trap 'rm -rf "$run_gallery" "$run_gallery".*' EXIT
for file in $(ls "$gallery_dir" | grep -E '^img_[0-9]+\.jpg$' | sort | head -n "$images"); do
  cp "$gallery_dir/$file" "$run_gallery/$file"
done
query="$run_gallery/$(ls "$run_gallery" | head -n 1)"

seconds_since() { awk -v now="$(date +%s.%N)" -v start="$1" 'BEGIN { printf "%.3f", now - start }'; }

start=$(date +%s.%N)
"$retrieval" --model "$model" --gallery "$run_gallery" --query "$query" --db "$run_gallery.db" --engine "$engine" \
  --no-pause ${contract[@]+"${contract[@]}"} "$@" > "$run_gallery.out" 2>&1 ||
  { echo "compare-pipeline: image-retrieval failed:" >&2; tail -n 5 "$run_gallery.out" >&2; exit 1; }
retrieval_seconds=$(seconds_since "$start")
engine_line=$(grep -m 1 -E '^(推理引擎|Inference engine)' "$run_gallery.out" || true)
rm -f "$run_gallery.db" "$run_gallery.out"

start=$(date +%s.%N)
pipeline_output=$(NODE_PATH="$node_dir/node_modules" node "$repo_dir/benchmarks/node_pipeline/pipeline.js" \
  --model "$model" --gallery "$run_gallery" ${contract[@]+"${contract[@]}"}) ||
  { echo "compare-pipeline: the pipeline failed" >&2; exit 1; }
pipeline_line=${pipeline_output%%$'\n'*}
pipeline_seconds=$(seconds_since "$start")

echo "gallery: $images images in $gallery_dir; network: $model${contract[*]:+ (${contract[*]})}; CPUs allowed: $(nproc)"
echo "image-retrieval --engine $engine${*:+ $*}: $retrieval_seconds s${engine_line:+ ($engine_line)}"
echo "pipeline: $pipeline_seconds s ($pipeline_line)"
awk -v a="$retrieval_seconds" -v b="$pipeline_seconds" \
  'BEGIN { printf "ratio of wall times, image-retrieval / pipeline: %.2f\n", a / b }'
