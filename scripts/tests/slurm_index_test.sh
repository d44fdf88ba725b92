#!/usr/bin/env bash
# The Slurm job of scripts/slurm/ on the suite's own one-node cluster
# (slurm_cluster.sh): a gallery of real photos indexed as a job array of 3
# shards and merged by the dependent job. Every shard's database must hold
# its slice, and the merged database must give, for every query of a small
# set, the hits of one unsharded run.
#
#   slurm_index_test.sh CLUSTER_DIR WORK_DIR IMAGE_RETRIEVAL GALLERY_MERGE MODEL PHOTOS_DIR
# Exits 77 (skipped) when the cluster could not be started here.
set -euo pipefail

cluster=$1 work=$2 retrieval=$3 merge=$4 model=$5 photos=$6
if [[ -f $cluster/skip ]]; then
  echo "skipped: $(<"$cluster/skip")"
  exit 77
fi
export SLURM_CONF=$cluster/slurm.conf
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/shards/logs/*; do
    [[ -f $log ]] && { echo "--- $log"; grep -v '^ \|^CV_\|^$' "$log" | tail -n 15; } >&2
  done
  exit 1
}

rm -rf "$work"
mkdir -p "$work/gallery/fruit" "$work/gallery/scenes" "$work/queries"
work=$(cd "$work" && pwd)
echo product > "$work/cls.names"
for photo in apple.jpg orange.jpg fruits.jpg butterfly.jpg; do cp "$photos/$photo" "$work/gallery/fruit/"; done
for photo in building.jpg home.jpg aero1.jpg baboon.jpg box.png left01.jpg messi5.jpg pic1.png HappyFish.jpg starry_night.jpg; do
  cp "$photos/$photo" "$work/gallery/scenes/"
done
for photo in apple.jpg home.jpg box_in_scene.png graf1.png; do cp "$photos/$photo" "$work/queries/"; done
common=(--gallery "$work/gallery" --model "$model" --classes "$work/cls.names")

IMAGE_RETRIEVAL=$retrieval GALLERY_MERGE=$merge \
  "$here/../slurm/submit-index.sh" --shards 3 --cpus 2 --out-dir "$work/shards" --merged "$work/merged.db" --wait \
  -- "${common[@]}" || fail "the Slurm job did not end well"

# Each task ran on the CPUs Slurm gave it, and indexed its shard.
for k in 0 1 2; do
  log=$(ls "$work"/shards/logs/index-*_"$k".out)
  grep -q "^shard $k/3 on .*, 2 CPUs, started" "$log" || fail "task $k did not run on 2 CPUs: $log"
  grep -q "^indexed, no search: $work/shards/shard-$k-of-3.db holds [1-9][0-9]* rows of shard $k/3$" "$log" ||
    fail "task $k did not index its shard: $log"
done
grep -q "^merged $work/merged.db: 14 rows from 3 shards$" "$work"/shards/logs/merge-*.out || fail "the merge did not join 14 rows"

"$retrieval" --index-only "${common[@]}" --db "$work/whole.db" --quiet > "$work/whole.log" 2>&1 ||
  fail "the unsharded run failed: $(tail -n 3 "$work/whole.log")"
hits() {
  # query, rank, path and similarity of every hit (the timing columns differ from run to run)
  local databases=()
  for database in "$@"; do databases+=(--db "$database"); done
  "$retrieval" --keep-db "${databases[@]}" --model "$model" --classes "$work/cls.names" --queries "$work/queries" \
    --top-k 14 --csv - 2> /dev/null | cut -d, -f1,6-
}
hits "$work/whole.db" > "$work/whole.csv" || fail "searching the unsharded database failed"
hits "$work/merged.db" > "$work/merged.csv" || fail "searching the merged database failed"
[[ $(wc -l < "$work/whole.csv") -eq $((1 + 4 * 14)) ]] || fail "the unsharded search gave $(wc -l < "$work/whole.csv") lines"
diff "$work/whole.csv" "$work/merged.csv" || fail "the merged database's hits differ from the unsharded run's"
# The shards searched side by side, unmerged, give the same hits.
hits "$work"/shards/shard-{0,1,2}-of-3.db > "$work/side-by-side.csv" || fail "searching the three shards failed"
diff "$work/whole.csv" "$work/side-by-side.csv" || fail "the shards searched together differ from the unsharded run"
echo "3 shards indexed by Slurm, merged, and searched side by side: the hits of 4 queries equal those of one unsharded run"
