# Sourced by the scripts that lay out a labelled gallery with demo-view-maker
# (prepare-eval-demo.sh, prepare-hard-eval.sh); not run on its own.
#
# start_labelled_gallery SCRIPT_NAME ARGUMENT...
#   checks the arguments (BUILD_DIR OUT_DIR; else the usage line and exit 2),
#   sets build_dir, out_dir, photos_dir, view_maker and gallery
#   (OUT_DIR/gallery), checks that demo-view-maker and the photos are there,
#   and leaves OUT_DIR/gallery empty; anything else in OUT_DIR stays.
# fail MESSAGE
#   prints "NAME: MESSAGE" (NAME: the script's name without .sh) to standard
#   error and exits 1.

start_labelled_gallery() {
  script_name=$1
  shift
  if [ "$#" -ne 2 ] || [ -z "$1" ] || [ -z "$2" ]; then
    echo "usage: scripts/$script_name BUILD_DIR OUT_DIR" >&2
    exit 2
  fi
  build_dir=$1
  out_dir=$2
  photos_dir=/usr/share/doc/opencv-doc/examples/data
  view_maker="$build_dir/bin/demo-view-maker"

  [ -x "$view_maker" ] || fail "missing program $view_maker (build the project first)"
  [ -d "$photos_dir" ] || fail "missing photo folder $photos_dir (install opencv-doc)"

  gallery="$out_dir/gallery"
  mkdir -p "$out_dir"
  rm -rf "$gallery"
  mkdir -p "$gallery"
}

fail() {
  echo "${script_name%.sh}: $*" >&2
  exit 1
}
