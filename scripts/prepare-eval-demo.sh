#!/usr/bin/env bash
# Lays out a labelled demo gallery for retrieval-eval from the opencv-doc photos:
#   OUT_DIR/gallery/LABEL/   one folder per label: the photo, seven changed
#                            views of it made by demo-view-maker (crop, half
#                            size, lighter, darker, turned, blurred, JPEG 12)
#                            and, for the photos that have one in opencv-doc,
#                            a second real photo of the same thing (another
#                            angle, another light, the other stereo camera)
#   OUT_DIR/gallery/*.jpg    the other photos, unlabelled: distractors
# The build must have made demo-view-maker first (`cmake --build BUILD_DIR`).
# Running it again gives the same files: OUT_DIR/gallery is replaced, anything
# else in OUT_DIR is left alone.
#
# Usage: scripts/prepare-eval-demo.sh BUILD_DIR OUT_DIR
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/labelled-gallery.sh"

# label:photo[:second photo of the same thing]
labelled=(
  aerial:aero1.jpg:aero3.jpg
  street:leuvenA.jpg:leuvenB.jpg
  graffiti:graf1.png:graf3.png
  whale:rubberwhale1.png:rubberwhale2.png
  monkey-head:Blender_Suzanne1.jpg:Blender_Suzanne2.jpg
  aloe:aloeL.jpg:aloeR.jpg
  basketball:basketball1.png:basketball2.png
  desk:left.jpg:right.jpg
  fruits:fruits.jpg
  baboon:baboon.jpg
  butterfly:butterfly.jpg
  smarties:smarties.png
  football:messi5.jpg
  squirrel:squirrel_cls.jpg
  painting:starry_night.jpg
  building:building.jpg
)
distractors=(
  stuff.jpg board.jpg sudoku.png apple.jpg orange.jpg home.jpg HappyFish.jpg
  pca_test1.jpg licenseplate_motion.jpg ela_original.jpg box.png box_in_scene.png
  chicky_512.png cards.png notes.png ellipses.jpg detect_blob.png LinuxLogo.jpg
  WindowsLogo.jpg pic1.png
)

start_labelled_gallery prepare-eval-demo.sh "$@"

images=0
for entry in "${labelled[@]}"; do
  IFS=: read -r label photo second <<< "$entry"
  [ -f "$photos_dir/$photo" ] || fail "missing photo $photos_dir/$photo"
  mkdir -p "$gallery/$label"
  cp "$photos_dir/$photo" "$gallery/$label/$photo"
  "$view_maker" "$photos_dir/$photo" "$gallery/$label" || fail "could not make the views of $photo"
  images=$((images + 8))
  if [ -n "${second:-}" ]; then
    [ -f "$photos_dir/$second" ] || fail "missing photo $photos_dir/$second"
    cp "$photos_dir/$second" "$gallery/$label/$second"
    images=$((images + 1))
  fi
done
for photo in "${distractors[@]}"; do
  [ -f "$photos_dir/$photo" ] || fail "missing photo $photos_dir/$photo"
  cp "$photos_dir/$photo" "$gallery/$photo"
  images=$((images + 1))
done

echo "Evaluation demo ready in $gallery: $images images, ${#labelled[@]} labels, ${#distractors[@]} distractors"
