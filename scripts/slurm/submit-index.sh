#!/usr/bin/env bash
# Submits the indexing of a gallery in shards to Slurm: a job array of N
# tasks (index-gallery.sbatch), each on C CPUs, then the merge
# (merge-shards.sbatch) once every task has succeeded. Prints the two job
# ids. The logs go to OUT_DIR/logs/.
#
#   submit-index.sh --shards N --cpus C --out-dir OUT_DIR --merged MERGED.db \
#       [--merge-option OPTION]... [--wait] [--sbatch-option OPTION]... \
#       -- IMAGE_RETRIEVAL_OPTIONS...
#
# --wait returns when the merge has ended, with its exit code.
# --merge-option passes one argument to gallery-merge (--index hnsw, say);
# --sbatch-option one to both sbatch calls (--partition=big, say).
# IMAGE_RETRIEVAL and GALLERY_MERGE name the programs (default: on PATH).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shards="" cpus="" out_dir="" merged="" wait=()
merge_options=() sbatch_options=()
usage() {
  echo "usage: submit-index.sh --shards N --cpus C --out-dir DIR --merged DB [--merge-option OPT]... [--sbatch-option OPT]... [--wait] -- IMAGE_RETRIEVAL_OPTIONS..." >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --shards) shards=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --out-dir) out_dir=$2; shift 2 ;;
    --merged) merged=$2; shift 2 ;;
    --merge-option) merge_options+=("$2"); shift 2 ;;
    --sbatch-option) sbatch_options+=("$2"); shift 2 ;;
    --wait) wait=(--wait); shift ;;
    --) shift; break ;;
    *) echo "submit-index.sh: unknown argument: $1" >&2; usage ;;
  esac
done
[[ $shards =~ ^[1-9][0-9]*$ ]] || { echo "submit-index.sh: --shards must be a whole number of 1 or more" >&2; usage; }
[[ $cpus =~ ^[1-9][0-9]*$ ]] || { echo "submit-index.sh: --cpus must be a whole number of 1 or more" >&2; usage; }
[[ -n $out_dir && -n $merged ]] || usage

mkdir -p "$out_dir/logs"
array_job=$(sbatch --parsable "${sbatch_options[@]}" --array="0-$((shards - 1))" --cpus-per-task="$cpus" \
  --output="$out_dir/logs/index-%A_%a.out" "$here/index-gallery.sbatch" "$out_dir" "$@")
array_job=${array_job%%;*}
echo "index job array: $array_job"
merge_job=$(sbatch --parsable "${sbatch_options[@]}" "${wait[@]}" --dependency="afterok:$array_job" \
  --kill-on-invalid-dep=yes --output="$out_dir/logs/merge-%j.out" \
  "$here/merge-shards.sbatch" "$out_dir" "$shards" "$merged" "${merge_options[@]}")
echo "merge job: ${merge_job%%;*}"
