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
  libopencv-dev opencv-doc
  libcli11-dev
  libhnswlib-dev sqlite3
  libgtest-dev googletest libbenchmark-dev
  python3-onnx python3-numpy
  pocl-opencl-icd ocl-icd-libopencl1 clinfo
  xvfb xauth xdotool
  pandoc man-db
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
  local tarball="$cache_dir/$(echo "$package" | sed 's/@\([^@]*\)$/-\1/').tgz"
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
echo "Dependencies ready (cache: $cache_dir)"
