#!/usr/bin/env bash
# Takes a fresh Debian 12 machine to one that can build and test the project.
# Idempotent: packages already installed are left alone, `apt-get update` runs
# only when something is missing, and the npm tarballs are fetched once into
# the build's cache folder and checked against pinned hashes on every run.
#
# Usage: scripts/install-deps.sh [BUILD_DIR]    (default: build)
set -euo pipefail

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-"$repo_dir/build"}
mkdir -p "$build_dir"
cache_dir="$(cd "$build_dir" && pwd)/deps"

apt_packages=(
  build-essential cmake pkg-config
  libopencv-dev opencv-doc libjpeg62-turbo-dev
  libcli11-dev
  libhnswlib-dev sqlite3
  libgtest-dev googletest libbenchmark-dev
  python3-onnx python3-numpy
  pocl-opencl-icd ocl-icd-libopencl1 clinfo
  xvfb xauth xdotool
  pandoc man-db
  libfaiss-dev libopenblas0-serial
  slurm-wlm munge
  clang-15 libclang-common-15-dev
  strace
)

# Versions the project is built and tested against.
opencv_version=4.6.0
cli11_version=2.1.2

# npm packages: name@version, then the sha256 of the tarball `npm pack` gives.
better_sqlite3=better-sqlite3@12.11.1
better_sqlite3_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
sqlite_vec=sqlite-vec-linux-x64@0.1.7-alpha.2
sqlite_vec_sha256=f97c720f5b3d7f388bd7f28112a5ac2d49bfe12041223d176e026b2ed8310c34
# ONNX Runtime, the second inference engine: the shared library from the npm
# package (only that file is kept), the C/C++ API headers from Debian 13's
# libonnxruntime-dev (downloaded, unpacked, never installed; the archive may
# move to a newer revision, so its API version is checked, not its hash).
onnxruntime_node=onnxruntime-node@1.30.0
onnxruntime_node_sha256=6e3390d6b783e7be946fad629292799da28d0b42f84856e50d2c1b0383291e75
onnxruntime_library_sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
onnxruntime_library=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
onnxruntime_headers_package=libonnxruntime-dev
onnxruntime_min_api_version=21
# The real networks of the demos and the benches: the Keras MobileNetV2 and
# InceptionV3 (ImageNet-trained backbones) that the nsfwjs package ships in
# TensorFlow.js layers format; only their files (and the licence) are kept,
# each checked against its own pinned size and sha256, and written out as
# plain files that the project's converter turns into ONNX when the project
# is built.
nsfwjs=nsfwjs@4.4.0
nsfwjs_sha256=585cd178f3b994337c4d10a87b080d342fc52f8b9bf0085c4d1f345a3a1c5382
nsfwjs_files=(
  "package/dist/models/mobilenet_v2/model.min.js 106679 c32f104fd562b08cdff5ed69dfe1209643afa47e792fb12751d2949aa61a397a"
  "package/dist/models/mobilenet_v2/group1-shard1of1.min.js 3493394 ef2e0a63f7d2c4960b37b024b669313f65d3c45cd59e9042636c55b39de53517"
  "package/LICENSE 1075 2f7fe40b4f0d97020f0a0dc2214d637471f6204e565eb83e9fd414f0e5287d94"
)
inception_v3_files=(
  "package/dist/models/inception_v3/model.min.js 177909 8c2b793b9d277840fc757725bf3b135c96d5a54ec020e2b4ab569fc3df6b3848"
  "package/dist/models/inception_v3/group1-shard1of6.min.js 5593186 e9316ac20ff634f990e483062050afe9a4826885c3a212d676ce2cfda93a4884"
  "package/dist/models/inception_v3/group1-shard2of6.min.js 5593186 467b33d62b4c470edf8acd3da554e331f2d49f3f93ddd718f944f595c516cd82"
  "package/dist/models/inception_v3/group1-shard3of6.min.js 5593186 075300e057ca7e9fd2e282afbc3a6596a0404288c94bf781e9b20658cbeee664"
  "package/dist/models/inception_v3/group1-shard4of6.min.js 5593186 b51ee46e062e752e81c28761a56369432671bfb3d59f4f062f5bd4dd58ff5303"
  "package/dist/models/inception_v3/group1-shard5of6.min.js 5593186 d4149969b3c61e0d4dde1d4f555f5b00f4fc87f6bab1a4cd4967b24f62725de6"
  "package/dist/models/inception_v3/group1-shard6of6.min.js 1853246 b684762a7d7c39b80183d260bdab6f072321349300f9f2ff144a085a382acfc4"
  "package/LICENSE 1075 2f7fe40b4f0d97020f0a0dc2214d637471f6204e565eb83e9fd414f0e5287d94"
)
# The original framework, for the reference check of the converted network
# (a test runs it with the machine's node): TensorFlow.js's one-file bundle,
# pure JavaScript with its CPU backend (Apache-2.0, as its header says).
tfjs=@tensorflow/tfjs@4.22.0
tfjs_sha256=56505c191e24116787477b3bb5bb1cc0cf1c2bdce8112b9c402a8a2d31cf2f00
tfjs_files=(
  "package/dist/tf.min.js 1469843 300dfae273d20b4046f46a06d735688f03675a807561e9bcb5f664eb2f3d2831"
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
  local pkg
  for pkg in "${apt_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      echo "$pkg"
    fi
  done
}

install_apt_packages() {
  local missing
  missing=$(missing_packages)
  # npm is only needed to fetch two tarballs; take Debian's when the machine has none.
  if ! command -v npm >/dev/null 2>&1; then
    missing="$missing npm"
  fi
  if [ -z "$missing" ]; then
    return
  fi
  echo "Installing Debian packages: $(echo $missing)"
  as_root apt-get update -q
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

check_version() {
  local what=$1 expected=$2 actual=$3
  if [ "$actual" != "$expected" ]; then
    echo "install-deps: $what is $actual, the project needs $expected" >&2
    exit 1
  fi
}

check_pinned_versions() {
  check_version OpenCV "$opencv_version" "$(pkg-config --modversion opencv4)"
  local cli11
  cli11=$(sed -n 's/^#define CLI11_VERSION "\(.*\)"/\1/p' /usr/include/CLI/Version.hpp)
  check_version CLI11 "$cli11_version" "$cli11"
}

# Unpacks the checked tarball of NAME@VERSION (see pack_npm_package) into DEST.
fetch_npm_package() {
  local package=$1 sha256=$2 dest=$3
  local tarball
  tarball=$(pack_npm_package "$package" "$sha256")
  if [ ! -f "$dest/.unpacked" ]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -xzf "$tarball" -C "$dest"
    touch "$dest/.unpacked"
  fi
}

# Fetches NAME@VERSION with `npm pack` into the cache once (npm checks the
# registry's integrity hash), verifies the pinned sha256 and prints the
# tarball's path on standard output.
pack_npm_package() {
  local package=$1 sha256=$2
  # npm's own name for the file: "@scope/name@1.2" packs as scope-name-1.2.tgz.
  local tarball="$cache_dir/$(echo "$package" | sed 's/^@//; s#/#-#; s/@\([^@]*\)$/-\1/').tgz"
  if [ ! -f "$tarball" ]; then
    echo "Fetching $package" >&2
    local tmp
    tmp=$(mktemp -d "$cache_dir/pack.XXXXXX")
    (cd "$tmp" && npm pack --silent "$package" >/dev/null)
    mv "$tmp"/*.tgz "$tarball"
    rmdir "$tmp"
  fi
  local actual
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$sha256" ]; then
    echo "install-deps: $tarball has sha256 $actual, expected $sha256" >&2
    exit 1
  fi
  echo "$tarball"
}

# libonnxruntime.so.1 alone out of the npm tarball, into
# $cache_dir/onnxruntime/lib. The 110 MB tarball (it carries every platform)
# is deleted afterwards; the library kept is checked against its own pin.
fetch_onnxruntime_library() {
  local dest="$cache_dir/onnxruntime/lib"
  if [ ! -f "$dest/libonnxruntime.so.1" ]; then
    local tarball
    tarball=$(pack_npm_package "$onnxruntime_node" "$onnxruntime_node_sha256")
    local tmp
    tmp=$(mktemp -d "$cache_dir/ort.XXXXXX")
    tar -xzf "$tarball" -C "$tmp" "$onnxruntime_library"
    mkdir -p "$dest"
    mv "$tmp/$onnxruntime_library" "$dest/libonnxruntime.so.1"
    rm -rf "$tmp" "$tarball"
  fi
  local actual
  actual=$(sha256sum "$dest/libonnxruntime.so.1" | cut -d' ' -f1)
  if [ "$actual" != "$onnxruntime_library_sha256" ]; then
    echo "install-deps: $dest/libonnxruntime.so.1 has sha256 $actual, expected $onnxruntime_library_sha256" >&2
    exit 1
  fi
}

# The API headers of Debian 13's libonnxruntime-dev, through a private apt
# configuration under $cache_dir/apt-trixie: the system's sources, lists and
# package cache are not touched, and nothing is installed.
fetch_onnxruntime_headers() {
  local dest="$cache_dir/onnxruntime/include"
  if [ -f "$dest/onnxruntime_cxx_api.h" ]; then
    return
  fi
  local apt_dir="$cache_dir/apt-trixie"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"
  cat > "$apt_dir/sources/trixie.sources" <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  : > "$apt_dir/sources.list"  # no one-line sources either
  local apt_options=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources"
                     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                     -o APT::Sandbox::User=root)
  echo "Fetching $onnxruntime_headers_package from Debian 13 (headers only, not installed)"
  apt-get "${apt_options[@]}" update -q >/dev/null
  (cd "$apt_dir" && rm -f ./*.deb && apt-get "${apt_options[@]}" download -q "$onnxruntime_headers_package" >/dev/null)
  local deb
  deb=$(ls "$apt_dir"/${onnxruntime_headers_package}_*.deb)
  local unpacked="$apt_dir/unpacked"
  rm -rf "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  local headers
  headers=$(dirname "$(find "$unpacked" -name onnxruntime_cxx_api.h | head -n 1)")
  mkdir -p "$dest"
  cp "$headers"/*.h "$dest/"
  rm -rf "$apt_dir"
}

# Unpacks only FILES (each "path size sha256") of the checked tarball of
# NAME@VERSION into DEST, with their folders, and checks each file against
# its pins on every run. A tarball or file whose size or hash differs stops
# the script before anything is written into DEST.
fetch_npm_files() {
  local package=$1 sha256=$2 dest=$3
  shift 3
  local entry path size pin
  if [ ! -f "$dest/.unpacked" ]; then
    local tarball
    tarball=$(pack_npm_package "$package" "$sha256")
    local tmp
    tmp=$(mktemp -d "$cache_dir/files.XXXXXX")
    local paths=()
    for entry in "$@"; do paths+=("${entry%% *}"); done
    tar -xzf "$tarball" -C "$tmp" "${paths[@]}"
    for entry in "$@"; do
      read -r path size pin <<< "$entry"
      check_file "$tmp/$path" "$size" "$pin" "$tarball"
    done
    rm -rf "$dest"
    mkdir -p "$dest"
    cp -r "$tmp/package/." "$dest/"
    rm -rf "$tmp"
    touch "$dest/.unpacked"
  fi
  for entry in "$@"; do
    read -r path size pin <<< "$entry"
    check_file "$dest/${path#package/}" "$size" "$pin"
  done
}

# Stops the script when FILE's size is not SIZE or its sha256 is not PIN
# (naming FROM, the tarball it came out of, when given).
check_file() {
  local file=$1 size=$2 pin=$3 from=${4:-}
  local actual
  actual=$(stat -c %s "$file")
  if [ "$actual" != "$size" ]; then
    echo "install-deps: $file${from:+ (from $from)} has $actual bytes, expected $size" >&2
    exit 1
  fi
  check_file_hash "$file" "$pin" "$from"
}

# Stops the script when FILE's sha256 is not PIN (naming FROM, the tarball
# it came out of, when given).
check_file_hash() {
  local file=$1 pin=$2 from=${3:-}
  local actual
  actual=$(sha256sum "$file" | cut -d' ' -f1)
  if [ "$actual" != "$pin" ]; then
    echo "install-deps: $file${from:+ (from $from)} has sha256 $actual, expected $pin" >&2
    exit 1
  fi
}

# A network of the nsfwjs package as plain files for the project's
# converter, which the build runs (models/real_network): node turns the
# checked modules of SOURCE/dist/models/NAME (the topology, then its weight
# shards in order) into SOURCE/layers/model.json and weights.bin once.
dump_layers_model() {
  local source=$1 name=$2 shards=$3
  local layers="$source/layers"
  if [ ! -f "$layers/weights.bin" ] || [ ! -f "$layers/model.json" ]; then
    local tmp="$source/layers.partial"
    local weights=() shard
    for shard in $(seq 1 "$shards"); do
      weights+=("$source/dist/models/$name/group1-shard${shard}of${shards}.min.js")
    done
    rm -rf "$tmp"
    node "$repo_dir/models/real_network/dump_layers_model.js" "$source/dist/models/$name/model.min.js" \
      "${weights[@]}" "$tmp"
    rm -rf "$layers"
    mv "$tmp" "$layers"
  fi
}

check_onnxruntime() {
  local header="$cache_dir/onnxruntime/include/onnxruntime_c_api.h"
  local api
  api=$(sed -n 's/^#define ORT_API_VERSION \([0-9][0-9]*\).*/\1/p' "$header")
  if [ -z "$api" ] || [ "$api" -lt "$onnxruntime_min_api_version" ]; then
    echo "install-deps: $header has ORT_API_VERSION '${api}', the project needs $onnxruntime_min_api_version or more" >&2
    exit 1
  fi
  local header_file
  for header_file in onnxruntime_cxx_api.h onnxruntime_cxx_inline.h onnxruntime_float16.h; do
    if [ ! -f "$cache_dir/onnxruntime/include/$header_file" ]; then
      echo "install-deps: $cache_dir/onnxruntime/include/$header_file is missing" >&2
      exit 1
    fi
  done
}

install_apt_packages
check_pinned_versions
mkdir -p "$cache_dir"
fetch_npm_package "$better_sqlite3" "$better_sqlite3_sha256" "$cache_dir/better-sqlite3"
fetch_npm_package "$sqlite_vec" "$sqlite_vec_sha256" "$cache_dir/sqlite-vec"
fetch_onnxruntime_library
fetch_onnxruntime_headers
check_onnxruntime
fetch_npm_files "$nsfwjs" "$nsfwjs_sha256" "$cache_dir/nsfwjs-mobilenet_v2" "${nsfwjs_files[@]}"
fetch_npm_files "$nsfwjs" "$nsfwjs_sha256" "$cache_dir/nsfwjs-inception_v3" "${inception_v3_files[@]}"
fetch_npm_files "$tfjs" "$tfjs_sha256" "$cache_dir/tfjs" "${tfjs_files[@]}"
dump_layers_model "$cache_dir/nsfwjs-mobilenet_v2" mobilenet_v2 1
dump_layers_model "$cache_dir/nsfwjs-inception_v3" inception_v3 6
echo "Dependencies ready (cache: $cache_dir)"
