#!/usr/bin/env bash
# Measures a kept database's search run from start to last hit: for each
# way of searching, `image-retrieval --keep-db --queries QUERIES --index WAY`
# on DB (made by scripts/make-large-database.sh, whose demo descriptor it
# uses), ROUNDS times. Prints the machine line, then per run the wall time,
# the peak resident memory and when (seconds after the start) the index was
# ready, the first query began and the first and last hits were printed.
# The first `hnsw` run builds and saves DB.hnsw when it is missing or stale;
# that run is reported as a build and not counted.
#
# Usage: scripts/measure-start-up.sh BUILD_DIR DB [QUERIES [ROUNDS [WAYS]]]
#   (defaults: the first 40 photos by name of opencv-doc's examples/data,
#   3 rounds of "hnsw none memory"; IMAGE_RETRIEVAL names another build of
#   the program, to compare)
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: scripts/measure-start-up.sh BUILD_DIR DB [QUERIES [ROUNDS [WAYS]]]" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
db=$2
queries=${3:-}
rounds=${4:-3}
ways=${5:-hnsw none memory}
retrieval=${IMAGE_RETRIEVAL:-$build_dir/bin/image-retrieval}
demo=$build_dir/large-db-demo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $queries ]]; then
  queries=$work/queries
  mkdir -p "$queries"
  find /usr/share/doc/opencv-doc/examples/data -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.png' \) |
    sort | head -n 40 | xargs -I{} cp {} "$queries/"
fi

# Stamps each line of standard input with the seconds since START (a
# time.monotonic() value) and prints the moments the summary names.
summarise() {
  /usr/bin/python3 -c '
import sys, time
start = float(sys.argv[1])
marks = {}
hits = 0
for line in sys.stdin:
    at = time.monotonic() - start
    if line.startswith("Index ") and (" loaded (" in line or " saved (" in line or " built, not saved (" in line):
        marks.setdefault("index", at)
        if "loaded" not in line:
            marks["built"] = 1
    if line.startswith("正在提取查询图片特征"):
        marks.setdefault("first query", at)
    if line[:1].isdigit() and "(相似度: " in line:
        hits += 1
        marks.setdefault("first hit", at)
        marks["last hit"] = at
parts = [f"{name} {marks[name]:.2f} s" for name in ("index", "first query", "first hit", "last hit") if name in marks]
print(("built the index; " if "built" in marks else "") + ", ".join(parts) + f"; {hits} hits")
' "$@"
}

echo "machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg); $(basename "$db"):" \
  "$(du -m "$db" | cut -f1) MB, DB.hnsw $( [[ -f $db.hnsw ]] && du -m "$db.hnsw" | cut -f1 || echo 0) MB;" \
  "$(find "$queries" -maxdepth 1 -type f | wc -l) queries"
for ((round = 1; round <= rounds; round++)); do
  for way in $ways; do
    start=$(/usr/bin/python3 -c 'import time; print(time.monotonic())')
    set +e
    /usr/bin/time -f "%e %M" -o "$work/time" "$retrieval" --model "$build_dir/models/demo_descriptor.onnx" \
      --main-dir "$demo" --db "$db" --keep-db --queries "$queries" --index "$way" --no-pause \
      2> "$work/err" | summarise "$start" > "$work/summary"
    status=${PIPESTATUS[0]}
    set -e
    read -r wall rss < "$work/time"
    if [[ $status -ne 0 ]]; then
      echo "round $round, --index $way: exit $status: $(tail -n 1 "$work/err")"
      continue
    fi
    echo "round $round, --index $way: $wall s in all, $((rss / 1024)) MB resident; $(cat "$work/summary")" \
      "(load $(cut -d' ' -f1 /proc/loadavg))"
  done
done
