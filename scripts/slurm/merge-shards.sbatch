#!/usr/bin/env bash
# The job that follows an index-gallery.sbatch array of N tasks: joins
# OUT_DIR/shard-0-of-N.db ... shard-(N-1)-of-N.db into one database with
# gallery-merge, and builds the index file asked for there.
#
#   sbatch --dependency=afterok:ARRAY_JOB_ID merge-shards.sbatch OUT_DIR N MERGED.db [gallery-merge options]
#
# GALLERY_MERGE names the program (default: gallery-merge on PATH).
#SBATCH --job-name=merge-shards
set -euo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: sbatch --dependency=afterok:JOB merge-shards.sbatch OUT_DIR N MERGED.db [gallery-merge options...]" >&2
  exit 2
fi
out_dir=$1
count=$2
merged=$3
shift 3
shards=()
for ((k = 0; k < count; k++)); do shards+=("$out_dir/shard-$k-of-$count.db"); done
echo "merge of $count shards on $(hostname -s), $(nproc) CPUs, started $(date +%s.%N)"
"${GALLERY_MERGE:-gallery-merge}" "$@" "$merged" "${shards[@]}"
echo "merge ended $(date +%s.%N)"
