#!/usr/bin/env bash
# Makes a large database for measuring start-up and search: the demo gallery
# indexed by the demo descriptor (112 floats, so the file's model record is
# the descriptor's and `image-retrieval --keep-db` takes it), then grown with
# generated rows to ROWS rows in all. Each generated row's vector is a stored
# photo's vector plus a little seeded noise, scaled back to unit length; its
# path (synthetic/N.jpg below the gallery; SYNTHETIC=NAME names that folder
# otherwise) names no file, so the database is for --keep-db searches, not
# for --update.
#
# Usage: [SYNTHETIC=NAME] scripts/make-large-database.sh BUILD_DIR OUT.db ROWS
# Writes OUT.db (replacing it) and uses BUILD_DIR/large-db-demo/ for the demo
# gallery. A million rows take a few minutes.
set -euo pipefail

if [ "$#" -ne 3 ] || [ -z "$1" ] || [ -z "$2" ] || ! [[ "$3" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/make-large-database.sh BUILD_DIR OUT.db ROWS" >&2
  exit 2
fi
build_dir=$1
out=$2
rows=$3
here=$(cd "$(dirname "$0")" && pwd)
demo="$build_dir/large-db-demo"
vec="$build_dir/deps/sqlite-vec/package/vec0"
synthetic=${SYNTHETIC:-synthetic}
if ! [[ "$synthetic" =~ ^[A-Za-z0-9_-]+$ ]]; then
  echo "SYNTHETIC must be a folder name of letters, digits, - and _" >&2
  exit 2
fi

"$here/prepare-demo.sh" "$build_dir" "$demo" >/dev/null
rm -f "$out" "$out".*
"$build_dir/bin/image-retrieval" --model "$build_dir/models/demo_descriptor.onnx" --input-size 640x640 \
  --main-dir "$demo" --gallery "$demo/images" --query "$demo/3.jpg" --db "$out" --index none \
  --no-pause --quiet >/dev/null

# Batches of 50,000 rows, each its own transaction. The noise is a hash of
# the row and the float's place, so every run makes the same vectors.
sqlite3 "$out" <<SQL
.load $vec
CREATE TEMP TABLE base AS
  SELECT row_number() OVER (ORDER BY id) - 1 AS n, vec_to_json(feature_vector) AS v FROM image_features;
SQL
base_rows=$(sqlite3 "$out" ".load $vec" "SELECT COUNT(*) FROM image_features;")
start=$(sqlite3 "$out" ".load $vec" "SELECT MAX(id) FROM image_features;")
while [ "$start" -lt "$rows" ]; do
  last=$(( start + 50000 < rows ? start + 50000 : rows ))
  sqlite3 "$out" <<SQL
.load $vec
CREATE TEMP TABLE base AS
  SELECT row_number() OVER (ORDER BY id) - 1 AS n, vec_to_json(feature_vector) AS v FROM image_features
  WHERE id <= $base_rows;
BEGIN;
WITH RECURSIVE ids(i) AS (SELECT $start + 1 UNION ALL SELECT i + 1 FROM ids WHERE i < $last)
INSERT INTO image_features(id, image_path, feature_vector)
SELECT i, '$demo/images/$synthetic/' || i || '.jpg',
  vec_normalize(vec_f32((
    SELECT json_group_array(CAST(e.value AS REAL) +
             ((((i * 2654435761 + CAST(e.key AS INTEGER) * 40503) % 1000003) / 1000003.0) - 0.5) * 0.05)
    FROM base b, json_each(b.v) e WHERE b.n = i % $base_rows)))
FROM ids;
COMMIT;
SQL
  start=$last
done
echo "$out: $(sqlite3 "$out" ".load $vec" "SELECT COUNT(*) FROM image_features_rowids;") rows"
