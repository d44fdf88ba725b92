#!/usr/bin/env bash
# Measures which descriptor of the MobileNetV2 retrieves best: for each
# candidate layer and pooling the converter writes a network whose vector is
# that layer's output pooled (avg, max or GeM) and L2-normalised, fed RGB in
# [0, 1] as the network was trained, and retrieval-eval scores it at each
# input size on the evaluation demo, on the harder gallery (views of seed 17)
# and on a second harder gallery made with another seed (29), the hand-set
# demo descriptor and both baselines beside them. Prints one Markdown table
# per gallery, best mAP first; keeps every JSON in OUT_DIR.
# The build and the install (scripts/build.sh BUILD_DIR) must have run.
#
# Usage: [LAYERS="A B"] [POOLINGS="avg gem:3"] [SIZES="224x224"] [JOBS=3]
#        scripts/measure-real-network.sh BUILD_DIR OUT_DIR
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: scripts/measure-real-network.sh BUILD_DIR OUT_DIR" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
out_dir=$2
read -r -a layers <<<"${LAYERS:-block_9_add block_10_expand_relu block_12_add block_13_expand_relu block_15_add block_16_project_BN}"
read -r -a poolings <<<"${POOLINGS:-avg max gem:3}"
read -r -a sizes <<<"${SIZES:-160x160 224x224 288x288}"
jobs=${JOBS:-3}
threads=${THREADS:-2}
galleries=(eval-demo harder harder-seed29)

eval_program="$build_dir/bin/retrieval-eval"
model_dir="$build_dir/deps/nsfwjs-mobilenet_v2/layers"
mkdir -p "$out_dir/networks" "$out_dir/json"
[ -d "$out_dir/eval-demo/gallery" ] || "$repo_dir/scripts/prepare-eval-demo.sh" "$build_dir" "$out_dir/eval-demo" >/dev/null
[ -d "$out_dir/harder/gallery" ] || "$repo_dir/scripts/prepare-hard-eval.sh" "$build_dir" "$out_dir/harder" >/dev/null
[ -d "$out_dir/harder-seed29/gallery" ] ||
  VIEW_SEED=29 "$repo_dir/scripts/prepare-hard-eval.sh" "$build_dir" "$out_dir/harder-seed29" >/dev/null

for layer in "${layers[@]}"; do
  for pooling in "${poolings[@]}"; do
    network="$out_dir/networks/$layer-${pooling/:/}.onnx"
    [ -f "$network" ] || /usr/bin/python3 "$repo_dir/models/real_network/convert_layers_model.py" "$model_dir" \
      "$network" --output "$layer" --pooling "$pooling"
  done
done

# One line per run: GALLERY NAME MODEL [OPTIONS...]
runs="$out_dir/runs.txt"
: >"$runs"
for gallery in "${galleries[@]}"; do
  echo "$gallery descriptor $build_dir/models/demo_descriptor.onnx" >>"$runs"
  for layer in "${layers[@]}"; do
    for pooling in "${poolings[@]}"; do
      for size in "${sizes[@]}"; do
        echo "$gallery $layer-${pooling/:/}-$size $out_dir/networks/$layer-${pooling/:/}.onnx --input-size $size" >>"$runs"
      done
    done
  done
done

run_one() {
  set -- $1
  local gallery=$1 name=$2 model=$3
  shift 3
  local json="$out_dir/json/$gallery-$name.json"
  [ -f "$json" ] && return
  "$eval_program" --model "$model" --gallery "$out_dir/$gallery/gallery" --engine onnxruntime --threads "$threads" \
    --quiet --json "$json.tmp" "$@" >/dev/null
  mv "$json.tmp" "$json"
}
export -f run_one
export out_dir eval_program threads
xargs -P "$jobs" -d '\n' -n 1 bash -c 'run_one "$1"' _ <"$runs"

/usr/bin/python3 - "$out_dir/json" "${layers[*]}" "${poolings[*]}" "${sizes[*]}" "${galleries[*]}" <<'PY'
import json, os, sys
folder, layers, poolings, sizes, galleries = sys.argv[1], *[a.split() for a in sys.argv[2:]]
def figures(path, method="model"):
    with open(path) as f:
        report = json.load(f)
    for m in report["methods"]:
        if m["name"] == method:
            return m["recall_at_1"], m["map"]
    return float("nan"), float("nan")
for gallery in galleries:
    rows = []
    for layer in layers:
        for pooling in poolings:
            for size in sizes:
                name = "%s-%s-%s-%s.json" % (gallery, layer, pooling.replace(":", ""), size)
                r1, m = figures(os.path.join(folder, name))
                rows.append(("MobileNetV2 %s, %s" % (layer, pooling), size, r1, m))
    descriptor = os.path.join(folder, "%s-descriptor.json" % gallery)
    rows.append(("demo descriptor", "640x640") + figures(descriptor))
    for baseline in ["hsv-hist", "tiny-image"]:
        rows.append(("%s baseline" % baseline, "") + figures(descriptor, baseline))
    rows.sort(key=lambda r: (-r[3], -r[2]))
    print("\n%s\n" % gallery)
    print("| method | input | R@1 | mAP |")
    print("|---|---|---|---|")
    for method, size, r1, m in rows:
        print("| %s | %s | %.3f | %.3f |" % (method, size, r1, m))
PY
