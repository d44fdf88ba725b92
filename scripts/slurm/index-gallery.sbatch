#!/usr/bin/env bash
# One task of a Slurm job array that indexes a gallery in shards: task K of
# an array of N (--array=0-(N-1)) runs
#   image-retrieval --index-only --shard K/N --db OUT_DIR/shard-K-of-N.db ...
# on the CPUs Slurm gave it (image-retrieval sizes its threads and streams
# from the processors it may run on). OUT_DIR must be on storage every node
# sees, and so must the gallery and the model. merge-shards.sbatch, run
# after the array (submit-index.sh sets that up), joins the shards.
#
#   sbatch --array=0-4 --cpus-per-task=3 index-gallery.sbatch OUT_DIR \
#       --gallery /shared/photos --model /shared/mobilenet_v2.onnx --input-size 224x224
#
# Every argument after OUT_DIR goes to image-retrieval as it is (add
# --update to bring existing shards in step instead of rebuilding them).
# IMAGE_RETRIEVAL names the program (default: image-retrieval on PATH).
#SBATCH --job-name=index-gallery
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: sbatch --array=0-(N-1) index-gallery.sbatch OUT_DIR [image-retrieval options...]" >&2
  exit 2
fi
out_dir=$1
shift
if [[ -z ${SLURM_ARRAY_TASK_ID:-} || -z ${SLURM_ARRAY_TASK_COUNT:-} ]]; then
  echo "index-gallery.sbatch: not a task of a job array (submit it with sbatch --array=0-(N-1))" >&2
  exit 2
fi
shard=$SLURM_ARRAY_TASK_ID
count=$SLURM_ARRAY_TASK_COUNT
if [[ ${SLURM_ARRAY_TASK_MIN:-0} -ne 0 || ${SLURM_ARRAY_TASK_MAX:-0} -ne $((count - 1)) ]]; then
  echo "index-gallery.sbatch: the array must be 0-$((count - 1)) with no gaps, not ${SLURM_ARRAY_TASK_MIN}-${SLURM_ARRAY_TASK_MAX} of $count" >&2
  exit 2
fi
mkdir -p "$out_dir"
echo "shard $shard/$count on $(hostname -s), $(nproc) CPUs, started $(date +%s.%N)"
"${IMAGE_RETRIEVAL:-image-retrieval}" --index-only --shard "$shard/$count" \
  --db "$out_dir/shard-$shard-of-$count.db" --quiet --no-pause "$@"
echo "shard $shard/$count ended $(date +%s.%N)"
