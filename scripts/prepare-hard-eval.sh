#!/usr/bin/env bash
# Lays out a harder labelled gallery for retrieval-eval from the opencv-doc
# photos: 40 labels, each a folder with the photo and 11 random views of it
# made by `demo-view-maker --random` (turned by up to 30 degrees, cropped to
# 55-90% of each side, resized, colour-shifted per channel, half of them
# blurred, JPEG quality 25-90): 480 images, no distractors.
#   OUT_DIR/gallery/LABEL/PHOTO  and  OUT_DIR/gallery/LABEL/random-NN.jpg
# The build must have made demo-view-maker first. Running it again gives the
# same files: OUT_DIR/gallery is replaced, anything else in OUT_DIR is left
# alone.
#
# Usage: [VIEW_SEED=N] [VIEWS=N] scripts/prepare-hard-eval.sh BUILD_DIR OUT_DIR
#   (seed 17 and 11 views a photo by default; VIEWS=49 gives 2,000 images)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/labelled-gallery.sh"

views_per_photo=${VIEWS:-11}
seed=${VIEW_SEED:-17}  # another seed (VIEW_SEED=29) gives a second set of the same kind

photos=(
  Blender_Suzanne1.jpg HappyFish.jpg LinuxLogo.jpg WindowsLogo.jpg aero1.jpg aloeL.jpg apple.jpg baboon.jpg
  basketball1.png blox.jpg board.jpg box.png building.jpg butterfly.jpg cards.png chicky_512.png
  detect_blob.png ela_original.jpg ellipses.jpg fruits.jpg graf1.png home.jpg imageTextN.png left.jpg
  left01.jpg leuvenA.jpg licenseplate_motion.jpg messi5.jpg notes.png opencv-logo.png orange.jpg
  pca_test1.jpg pic1.png pic3.png rubberwhale1.png smarties.png squirrel_cls.jpg starry_night.jpg stuff.jpg
  sudoku.png
)

start_labelled_gallery prepare-hard-eval.sh "$@"

images=0
for photo in "${photos[@]}"; do
  [ -f "$photos_dir/$photo" ] || fail "missing photo $photos_dir/$photo"
  label=${photo%.*}
  mkdir -p "$gallery/$label"
  cp "$photos_dir/$photo" "$gallery/$label/$photo"
  "$view_maker" --random "$views_per_photo" --seed "$seed" "$photos_dir/$photo" "$gallery/$label" ||
    fail "could not make the views of $photo"
  images=$((images + 1 + views_per_photo))
done

echo "Harder evaluation gallery ready in $gallery: $images images, ${#photos[@]} labels"
