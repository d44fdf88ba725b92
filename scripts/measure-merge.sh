#!/usr/bin/env bash
# Measures gallery-merge: SHARDS shard databases of ROWS rows in all (each
# made by scripts/make-large-database.sh: the demo descriptor's 112 floats,
# its generated rows under a folder of its own, the demo photos' rows in the
# first shard only; every row with file facts, as indexing records them)
# joined into one, without an index. Prints the machine
# line, then the wall time, rows/s and peak resident memory of each merge
# program given: BUILD_DIR/bin/gallery-merge, and GALLERY_MERGE_BEFORE when
# set (another build's, for a comparison). Runs under taskset -c CPUS when
# CPUS is set (e.g. CPUS=0-9).
#
# Usage: [GALLERY_MERGE_BEFORE=PROGRAM] [CPUS=LIST] scripts/measure-merge.sh BUILD_DIR WORK_DIR ROWS [SHARDS]
#   (default 4 shards; the shards stay in WORK_DIR for another run)
set -euo pipefail

if [[ $# -lt 3 ]] || ! [[ "$3" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/measure-merge.sh BUILD_DIR WORK_DIR ROWS [SHARDS]" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
rows=$3
shards=${4:-4}
vec="$build_dir/deps/sqlite-vec/package/vec0"
pinned=()
[[ -n "${CPUS:-}" ]] && pinned=(taskset -c "$CPUS")

shard_files=()
for ((k = 0; k < shards; k++)); do
  shard="$work/shard-$k-of-$shards-$rows.db"
  shard_files+=("$shard")
  [[ -f "$shard" ]] && continue
  SYNTHETIC="shard-$k" "$here/make-large-database.sh" "$build_dir" "$shard" $(( rows / shards )) >/dev/null
  if ((k > 0)); then
    # The demo photos' rows belong to the first shard alone.
    sqlite3 "$shard" ".load $vec" \
      "DELETE FROM gallery_files; DELETE FROM image_features WHERE image_path NOT LIKE '%/shard-$k/%';"
  fi
  # Every row with its file's facts, as an indexing run records them.
  sqlite3 "$shard" ".load $vec" "INSERT OR REPLACE INTO gallery_files (path, size, mtime_ns, id)
    SELECT image_path, 100000 + id, 1700000000000000000 + id, id FROM image_features;"
done
total=0
for shard in "${shard_files[@]}"; do
  total=$(( total + $(sqlite3 "$shard" ".load $vec" "SELECT COUNT(*) FROM image_features_rowids;") ))
done

echo "machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg); $shards shards, $total rows of 112 floats"
measure() {
  local name=$1 program=$2
  rm -f "$work/merged.db" "$work/merged.db".*
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "${pinned[@]}" "$program" --index none "$work/merged.db" \
    "${shard_files[@]}" >"$work/merge.log" 2>&1
  read -r seconds kilobytes <"$work/time.txt"
  /usr/bin/python3 -c "import sys; n, t, kb = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]); \
print(f'{sys.argv[1]}: {t:.1f} s, {n / t:,.0f} rows/s, peak resident {kb / 1024:.0f} MB')" \
    "$name" "$total" "$seconds" "$kilobytes"
}
if [[ -n "${GALLERY_MERGE_BEFORE:-}" ]]; then measure "before" "$GALLERY_MERGE_BEFORE"; fi
measure "gallery-merge" "$build_dir/bin/gallery-merge"
echo "(load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
