// Shards of a gallery: which part of a gallery one indexing run takes when
// the work is split over many (a job array on a cluster, say). A file
// belongs to shard `sha256First64(path relative to the gallery) mod count`, so a
// file never moves to another shard when others are added or removed, and
// the shards of one count together hold every file exactly once.
// Free functions without state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gallery/gallery.h"

namespace indexing {

// Shard `index` of `count` (0 <= index < count), as --shard K/N gives it.
struct GalleryShard {
  int index = 0;
  int count = 1;
};

// The name of the hash that places files, as databases record it.
inline constexpr const char* kShardHashName = "sha256-64";
// The most shards a gallery may be split into.
inline constexpr int kMaxShards = 1000000;

// "K/N" as --shard takes it: two whole numbers, 0 <= K < N <= kMaxShards.
// Nothing for anything else.
std::optional<GalleryShard> parseShard(const std::string& text);
// "K/N".
std::string shardText(const GalleryShard& shard);

// The first 8 bytes of the SHA-256 of `text`, as a big-endian number.
// (A hash that spreads similar names evenly over any count: FNV-1a, for
// one, gives 2,000 names "img_NNNNN.jpg" shards of 337 to 463 of 5.)
std::uint64_t sha256First64(const std::string& text);

// The path of `imagePath` inside `galleryDir`, with '/' between its parts:
// "shoes/a.jpg" for "photos/shoes/a.jpg" in "photos" (or "photos/",
// "photos//"). A path outside the gallery comes back in its own
// normalised form.
std::string pathInGallery(const std::string& imagePath, const std::string& galleryDir);

// The shard of `count` that holds the file at `pathInGallery`.
int shardOf(const std::string& pathInGallery, int count);

// The files of `gallery` (scanned from `galleryDir`) that belong to
// `shard`, in the scan's order; its unreached paths are kept as they are.
gallery::ScannedGallery sliceOfGallery(const gallery::ScannedGallery& gallery, const std::string& galleryDir,
                                       const GalleryShard& shard);

}  // namespace indexing
