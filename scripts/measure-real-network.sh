#!/usr/bin/env bash
# Measures which layer of the MobileNetV2 makes the best retrieval vector:
# for each candidate layer the converter writes a network whose vector is
# that layer's pooled, L2-normalised output, and retrieval-eval scores it on
# the evaluation demo and on the harder gallery, at 224x224 and 640x640, with
# the hand-set demo descriptor and both baselines beside it. Prints one
# Markdown table per gallery (R@1 and mAP); keeps every JSON in OUT_DIR.
# The build and the install (scripts/build.sh BUILD_DIR) must have run.
#
# Usage: scripts/measure-real-network.sh BUILD_DIR OUT_DIR [LAYER...]
set -euo pipefail

if [ "$#" -lt 2 ]; then
  echo "usage: scripts/measure-real-network.sh BUILD_DIR OUT_DIR [LAYER...]" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
out_dir=$2
shift 2
layers=("$@")
if [ "${#layers[@]}" -eq 0 ]; then
  layers=(block_5_add block_9_add block_10_expand_relu block_10_project_BN block_12_add block_13_expand_relu
          block_15_add block_16_project_BN out_relu)
fi
sizes=(224x224 640x640)
threads=${THREADS:-4}

eval_program="$build_dir/bin/retrieval-eval"
model_dir="$build_dir/deps/nsfwjs-mobilenet_v2/layers"
mkdir -p "$out_dir/networks" "$out_dir/json"
"$repo_dir/scripts/prepare-eval-demo.sh" "$build_dir" "$out_dir/eval-demo" >/dev/null
"$repo_dir/scripts/prepare-hard-eval.sh" "$build_dir" "$out_dir/harder" >/dev/null

for layer in "${layers[@]}"; do
  network="$out_dir/networks/$layer.onnx"
  [ -f "$network" ] || /usr/bin/python3 "$repo_dir/models/real_network/convert_layers_model.py" "$model_dir" \
    "$network" --output "$layer"
done

# run GALLERY NAME MODEL [OPTIONS...]: retrieval-eval's JSON as OUT_DIR/json/GALLERY-NAME.json
run() {
  local gallery=$1 name=$2 model=$3
  shift 3
  local json="$out_dir/json/$gallery-$name.json"
  [ -f "$json" ] && return
  "$eval_program" --model "$model" --gallery "$out_dir/$gallery/gallery" --engine onnxruntime --threads "$threads" \
    --quiet --json "$json.tmp" "$@" >/dev/null
  mv "$json.tmp" "$json"
}

for gallery in eval-demo harder; do
  run "$gallery" descriptor "$build_dir/models/demo_descriptor.onnx"
  for layer in "${layers[@]}"; do
    for size in "${sizes[@]}"; do
      run "$gallery" "$layer-$size" "$out_dir/networks/$layer.onnx" --input-size "$size"
    done
  done
done

/usr/bin/python3 - "$out_dir/json" "${layers[*]}" "${sizes[*]}" <<'PY'
import json, os, sys
folder, layers, sizes = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
def figures(path, method="model"):
    with open(path) as f:
        report = json.load(f)
    for m in report["methods"]:
        if m["name"] == method:
            return "%.3f" % m["recall_at_1"], "%.3f" % m["map"], report["model"].get("vector_length", "")
    return "", "", ""
for gallery in ["eval-demo", "harder"]:
    print("\n%s\n" % gallery)
    print("| method | input | R@1 | mAP |")
    print("|---|---|---|---|")
    for layer in layers:
        for size in sizes:
            r1, m, _ = figures(os.path.join(folder, "%s-%s-%s.json" % (gallery, layer, size)))
            print("| MobileNetV2 %s | %s | %s | %s |" % (layer, size, r1, m))
    descriptor = os.path.join(folder, "%s-descriptor.json" % gallery)
    r1, m, _ = figures(descriptor)
    print("| demo descriptor | 640x640 | %s | %s |" % (r1, m))
    for baseline in ["hsv-hist", "tiny-image"]:
        r1, m, _ = figures(descriptor, baseline)
        print("| %s baseline | | %s | %s |" % (baseline, r1, m))
PY
