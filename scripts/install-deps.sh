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
cache_dir="$build_dir/deps"

apt_packages=(
  build-essential cmake pkg-config
  libopencv-dev opencv-doc
  libcli11-dev
  libgtest-dev googletest libbenchmark-dev
  python3-onnx python3-numpy
  pocl-opencl-icd ocl-icd-libopencl1 clinfo
  xvfb xauth xdotool
)

# Versions the project is built and tested against.
opencv_version=4.6.0
cli11_version=2.1.2

# npm packages: name@version, then the sha256 of the tarball `npm pack` gives.
better_sqlite3=better-sqlite3@12.11.1
better_sqlite3_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
sqlite_vec=sqlite-vec-linux-x64@0.1.7-alpha.2
sqlite_vec_sha256=f97c720f5b3d7f388bd7f28112a5ac2d49bfe12041223d176e026b2ed8310c34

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

# Fetches NAME@VERSION with `npm pack` into the cache (npm checks the registry's
# integrity hash), verifies the pinned sha256 and unpacks it into DEST.
fetch_npm_package() {
  local package=$1 sha256=$2 dest=$3
  local tarball="$cache_dir/$(echo "$package" | sed 's/@\([^@]*\)$/-\1/').tgz"
  if [ ! -f "$tarball" ]; then
    echo "Fetching $package"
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
  if [ ! -f "$dest/.unpacked" ]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -xzf "$tarball" -C "$dest"
    touch "$dest/.unpacked"
  fi
}

install_apt_packages
check_pinned_versions
mkdir -p "$cache_dir"
fetch_npm_package "$better_sqlite3" "$better_sqlite3_sha256" "$cache_dir/better-sqlite3"
fetch_npm_package "$sqlite_vec" "$sqlite_vec_sha256" "$cache_dir/sqlite-vec"
echo "Dependencies ready (cache: $cache_dir)"
