#include "indexing/gallery_shard.h"

#include <cctype>
#include <filesystem>

#include "common/sha256.h"

namespace indexing {

namespace {

// A whole number of decimal digits only, at most kMaxShards.
std::optional<long long> shardNumber(const std::string& digits) {
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<GalleryShard> parseShard(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<long long> index = shardNumber(text.substr(0, slash));
  const std::optional<long long> count = shardNumber(text.substr(slash + 1));
  if (!index || !count || *count < 1 || *count > kMaxShards || *index >= *count) return std::nullopt;
  return GalleryShard{static_cast<int>(*index), static_cast<int>(*count)};
}

std::string shardText(const GalleryShard& shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

std::uint64_t sha256First64(const std::string& text) {
  return std::stoull(sha256::hexOf(text).substr(0, 16), nullptr, 16);
}

std::string pathInGallery(const std::string& imagePath, const std::string& galleryDir) {
  // The scan joins the gallery folder as given with each entry's path, so
  // the prefix is taken off as text; then the parts are joined again with
  // one '/' each, whatever separators the gallery folder was given with.
  std::string rest = imagePath;
  if (!galleryDir.empty() && imagePath.compare(0, galleryDir.size(), galleryDir) == 0) {
    rest = imagePath.substr(galleryDir.size());
  } else {
    rest = std::filesystem::path(imagePath).lexically_normal().generic_string();
  }
  std::string joined;
  for (const auto& part : std::filesystem::path(rest)) {
    const std::string name = part.generic_string();
    if (name.empty() || name == "/" || name == ".") continue;
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

int shardOf(const std::string& pathInGallery, int count) {
  return static_cast<int>(sha256First64(pathInGallery) % static_cast<std::uint64_t>(count));
}

gallery::ScannedGallery sliceOfGallery(const gallery::ScannedGallery& gallery, const std::string& galleryDir,
                                       const GalleryShard& shard) {
  gallery::ScannedGallery slice;
  slice.unreachedPaths = gallery.unreachedPaths;
  for (const std::string& path : gallery.imagePaths) {
    if (shardOf(pathInGallery(path, galleryDir), shard.count) == shard.index) slice.imagePaths.push_back(path);
  }
  return slice;
}

}  // namespace indexing
