#!/usr/bin/env bash
# Lays out a demo main directory for image-retrieval:
#   MAIN_DIR/best.onnx   the real network: the MobileNetV2 the build converted
#                        (its file declares its input, 64x64, RGB in [0, 1],
#                        which the programs read)
#   MAIN_DIR/descriptor.onnx  the hand-set demo descriptor, a second model
#                        (image-retrieval --model MAIN_DIR/descriptor.onnx)
#   MAIN_DIR/cls.names   the class-names file
#   MAIN_DIR/images/     real photos from opencv-doc, some in subfolders
#   MAIN_DIR/3.jpg       a changed copy (cropped, rescaled, brighter) of
#                        images/produce/orange.jpg, the query the demo finds
# The build must have made the networks and demo-query-maker first
# (`cmake --build BUILD_DIR`). Running it again gives the same files: the five
# entries above are replaced, anything else in MAIN_DIR is left alone.
#
# Usage: scripts/prepare-demo.sh BUILD_DIR MAIN_DIR
set -euo pipefail

if [ "$#" -ne 2 ] || [ -z "$1" ] || [ -z "$2" ]; then
  echo "usage: scripts/prepare-demo.sh BUILD_DIR MAIN_DIR" >&2
  exit 2
fi
build_dir=$1
main_dir=$2

photos_dir=/usr/share/doc/opencv-doc/examples/data
model="$build_dir/models/mobilenet_v2.onnx"
descriptor="$build_dir/models/demo_descriptor.onnx"
query_maker="$build_dir/bin/demo-query-maker"
query_original=produce/orange.jpg

# Gallery photos, by their place below images/; each keeps the file name it
# has in photos_dir.
gallery=(
  smarties.png stuff.jpg board.jpg ela_original.jpg left.jpg right.jpg
  rubberwhale1.png butterfly.jpg squirrel_cls.jpg baboon.jpg messi5.jpg
  licenseplate_motion.jpg pca_test1.jpg sudoku.png
  produce/apple.jpg produce/orange.jpg produce/fruits.jpg
  scenes/aero1.jpg scenes/aero3.jpg scenes/building.jpg scenes/home.jpg
  scenes/leuvenA.jpg scenes/leuvenB.jpg scenes/graf1.png scenes/graf3.png
)

fail() {
  echo "prepare-demo: $*" >&2
  exit 1
}

[ -f "$model" ] || fail "missing network $model (build the project first)"
[ -f "$descriptor" ] || fail "missing network $descriptor (build the project first)"
[ -x "$query_maker" ] || fail "missing program $query_maker (build the project first)"
[ -d "$photos_dir" ] || fail "missing photo folder $photos_dir (install opencv-doc)"

mkdir -p "$main_dir"
cp "$model" "$main_dir/best.onnx"
cp "$descriptor" "$main_dir/descriptor.onnx"
# Neither network has classes; the run only loads this file.
printf 'product\n' > "$main_dir/cls.names"

rm -rf "$main_dir/images"
for entry in "${gallery[@]}"; do
  source="$photos_dir/$(basename "$entry")"
  [ -f "$source" ] || fail "missing photo $source"
  mkdir -p "$(dirname "$main_dir/images/$entry")"
  cp "$source" "$main_dir/images/$entry"
done

"$query_maker" "$main_dir/images/$query_original" "$main_dir/3.jpg" \
  || fail "could not make the query image $main_dir/3.jpg"

echo "Demo ready in $main_dir: ${#gallery[@]} gallery photos, query 3.jpg from images/$query_original"
