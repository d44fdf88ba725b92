#!/usr/bin/env bash
# Measures indexing a gallery as a Slurm job array against one run: one
# image-retrieval --index-only on every allowed CPU, then the job of
# scripts/slurm/ (submit-index.sh: N tasks x C CPUs, then the merge), timed
# from submission to the end of the merge. Prints the machine line, both
# wall times and images/s. SLURM_CONF must name a running cluster (for one
# node of your own: scripts/tests/slurm_cluster.sh start DIR). The build
# must have run (scripts/build.sh BUILD_DIR).
#
# Usage: scripts/measure-sharded-indexing.sh BUILD_DIR GALLERY WORK_DIR [SHARDS [CPUS [ROUNDS]]] [-- OPTION...]
#   (defaults: 5 shards of 3 CPUs, 1 round; the model is BUILD_DIR/models/mobilenet_v2.onnx
#    at 224x224 unless MODEL and INPUT_SIZE say otherwise; options after "--", such as
#    --engine onnxruntime, go to every image-retrieval run, the one run and each task alike)
set -euo pipefail

positional=()
while [[ $# -gt 0 && $1 != -- ]]; do
  positional+=("$1")
  shift
done
[[ ${1:-} == -- ]] && shift
run_options=("$@")
set -- "${positional[@]}"
if [[ $# -lt 3 || $# -gt 6 ]]; then
  echo "usage: scripts/measure-sharded-indexing.sh BUILD_DIR GALLERY WORK_DIR [SHARDS [CPUS [ROUNDS]]] [-- OPTION...]" >&2
  exit 2
fi
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(cd "$1" && pwd)
gallery=$(cd "$2" && pwd)
mkdir -p "$3"
work=$(cd "$3" && pwd)
shards=${4:-5}
cpus=${5:-3}
rounds=${6:-1}
model=${MODEL:-$build_dir/models/mobilenet_v2.onnx}
input_size=${INPUT_SIZE:-224x224}
retrieval=$build_dir/bin/image-retrieval
images=$(find "$gallery" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | wc -l)
echo product > "$work/cls.names"
common=(--gallery "$gallery" --model "$model" --classes "$work/cls.names" --input-size "$input_size" ${run_options[@]+"${run_options[@]}"})

now() { date +%s.%N; }
# seconds A B: B - A with one decimal
seconds() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$@"; }
rate() { /usr/bin/python3 -c "import sys; n, t = int(sys.argv[1]), float(sys.argv[2]); print(f'{t:.1f} s, {n / t:.0f} images/s')" "$@"; }

echo "machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg); $images images, $(basename "$model") at $input_size${run_options[*]:+, ${run_options[*]}}"
for ((round = 1; round <= rounds; round++)); do
  start=$(now)
  "$retrieval" --index-only "${common[@]}" --db "$work/whole.db" --quiet > "$work/whole.log" 2>&1
  end=$(now)
  echo "round $round, one run on $(nproc) CPUs: $(rate "$images" "$(seconds "$start" "$end")") (load after: $(cut -d' ' -f1 /proc/loadavg))"

  rm -rf "$work/shards" "$work/merged.db"
  start=$(now)
  IMAGE_RETRIEVAL=$retrieval GALLERY_MERGE=$build_dir/bin/gallery-merge \
    "$repo_dir/scripts/slurm/submit-index.sh" --shards "$shards" --cpus "$cpus" --out-dir "$work/shards" \
    --merged "$work/merged.db" --wait -- "${common[@]}" > "$work/submit.log"
  merge_log=$(ls "$work"/shards/logs/merge-*.out)
  merge_start=$(sed -n 's/^merge of .* started //p' "$merge_log")
  merge_end=$(sed -n 's/^merge ended //p' "$merge_log")
  last_task_end=$(cat "$work"/shards/logs/index-*.out | sed -n 's/^shard .* ended //p' | sort -n | tail -n 1)
  # sbatch --wait polls at growing intervals: the job ends when the merge's log says so.
  echo "round $round, Slurm array of $shards x $cpus CPUs, merge included: $(rate "$images" "$(seconds "$start" "$merge_end")")" \
    "(tasks done $(seconds "$start" "$last_task_end") s after submission;" \
    "merge $(seconds "$merge_start" "$merge_end") s, started" \
    "$(seconds "$last_task_end" "$merge_start") s after the last task; load after: $(cut -d' ' -f1 /proc/loadavg))"
done
