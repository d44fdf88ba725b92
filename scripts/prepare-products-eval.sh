#!/usr/bin/env bash
# Lays out a labelled gallery of near-identical products for retrieval-eval
# from the opencv-doc photos, a kind of change the other galleries do not
# have: from each of 16 photos, four products that differ only in their
# colours, a label or their framing (`demo-view-maker --products`: the
# photo, recoloured, relabelled, recropped), each a folder with the product
# and 5 mild views of it (turned a little, cropped, resized, relit, some
# blurred, JPEG 50-90): 64 labels, 384 images, no distractors. A search
# finds a product's own views only if it tells the products apart.
#   OUT_DIR/gallery/PHOTO-KIND/product.jpg  and  .../view-NN.jpg
# The build must have made demo-view-maker first. Running it again gives the
# same files: OUT_DIR/gallery is replaced, anything else in OUT_DIR is left
# alone.
#
# Usage: [VIEW_SEED=N] scripts/prepare-products-eval.sh BUILD_DIR OUT_DIR  (seed 41 by default)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/labelled-gallery.sh"

views_per_product=5
seed=${VIEW_SEED:-41}

photos=(
  apple.jpg baboon.jpg basketball1.png board.jpg box.png butterfly.jpg cards.png chicky_512.png
  fruits.jpg graf1.png HappyFish.jpg stuff.jpg messi5.jpg orange.jpg smarties.png starry_night.jpg
)

start_labelled_gallery prepare-products-eval.sh "$@"

images=0
for photo in "${photos[@]}"; do
  [ -f "$photos_dir/$photo" ] || fail "missing photo $photos_dir/$photo"
  "$view_maker" --products "$views_per_product" --seed "$seed" "$photos_dir/$photo" "$gallery" ||
    fail "could not make the products of $photo"
  images=$((images + 4 * (1 + views_per_product)))
done

echo "Near-identical products gallery ready in $gallery: $images images, $((4 * ${#photos[@]})) labels"
