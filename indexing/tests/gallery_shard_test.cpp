// Which shard a gallery file falls in: the hash against published values,
// the K/N text, paths inside the gallery however the gallery was spelled,
// and the slices of a listing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "indexing/gallery_shard.h"

namespace {

TEST(GalleryShard, HashIsTheFirst64BitsOfSha256) {
  // The digests of FIPS 180-4's examples ("abc") and of the empty text.
  const struct {
    const char* text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xe3b0c44298fc1c14ULL},
      {"abc", 0xba7816bf8f01cfeaULL},
  };
  for (const auto& c : cases) EXPECT_EQ(indexing::sha256First64(c.text), c.hash) << '"' << c.text << '"';
}

TEST(GalleryShard, NumberedNamesSpreadEvenly) {
  // 2,000 names as a camera or a generator numbers them, in 5 shards: each
  // within 4 standard deviations (about 18 files) of 400.
  std::vector<int> sizes(5);
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img_%05d.jpg", i);
    ++sizes[indexing::shardOf(name, 5)];
  }
  for (int size : sizes) EXPECT_NEAR(size, 400, 72);
}

TEST(GalleryShard, ParsesKOfN) {
  const struct {
    const char* text;
    bool valid;
    int index;
    int count;
  } cases[] = {
      {"0/1", true, 0, 1},   {"2/3", true, 2, 3},   {"999999/1000000", true, 999999, 1000000},
      {"3/3", false, 0, 0},  {"0/0", false, 0, 0},  {"-1/3", false, 0, 0},
      {"1", false, 0, 0},    {"1/", false, 0, 0},   {"/3", false, 0, 0},
      {"1/3/4", false, 0, 0}, {" 1/3", false, 0, 0}, {"0/1000001", false, 0, 0},
      {"0x1/3", false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<indexing::GalleryShard> shard = indexing::parseShard(c.text);
    ASSERT_EQ(shard.has_value(), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(shard->index, c.index) << c.text;
    EXPECT_EQ(shard->count, c.count) << c.text;
    EXPECT_EQ(indexing::shardText(*shard), c.text);
  }
}

TEST(GalleryShard, PathInGalleryIsTheSameHoweverTheGalleryIsSpelled) {
  const struct {
    const char* image;
    const char* gallery;
    const char* inside;
  } cases[] = {
      {"photos/shoes/a.jpg", "photos", "shoes/a.jpg"},
      {"photos/shoes/a.jpg", "photos/", "shoes/a.jpg"},
      {"photos//shoes/a.jpg", "photos//", "shoes/a.jpg"},
      {"/data/photos/a.jpg", "/data/photos", "a.jpg"},
      {"./photos/a.jpg", "./photos", "a.jpg"},
      {"/a.jpg", "/", "a.jpg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(indexing::pathInGallery(c.image, c.gallery), c.inside) << c.image << " in " << c.gallery;
}

std::vector<std::string> listing(const std::string& gallery, int files) {
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) paths.push_back(gallery + "/" + std::to_string(i % 7) + "/" + std::to_string(i) + ".jpg");
  return paths;
}

TEST(GalleryShard, ShardsTogetherHoldEveryFileOnce) {
  const gallery::ScannedGallery gallery{listing("g", 500), {"g/unreadable"}};
  for (int count : {1, 2, 3, 7}) {
    std::multiset<std::string> union_;
    for (int index = 0; index < count; ++index) {
      const gallery::ScannedGallery slice = indexing::sliceOfGallery(gallery, "g", {index, count});
      EXPECT_EQ(slice.unreachedPaths, gallery.unreachedPaths);
      // Not all in one: with 500 files each shard gets some.
      EXPECT_FALSE(slice.imagePaths.empty()) << index << "/" << count;
      union_.insert(slice.imagePaths.begin(), slice.imagePaths.end());
    }
    EXPECT_EQ(union_, std::multiset<std::string>(gallery.imagePaths.begin(), gallery.imagePaths.end())) << count;
  }
}

TEST(GalleryShard, AFileKeepsItsShardWhenOthersComeOrGoAndWhereverTheGalleryLies) {
  const std::vector<std::string> before = listing("g", 300);
  std::vector<std::string> after = listing("g", 600);
  after.erase(after.begin(), after.begin() + 100);  // the first hundred are gone
  std::map<std::string, int> shardBefore;
  for (const std::string& path : before)
    shardBefore[indexing::pathInGallery(path, "g")] = indexing::shardOf(indexing::pathInGallery(path, "g"), 5);
  for (const std::string& path : after) {
    const std::string inside = indexing::pathInGallery(path, "g");
    const auto found = shardBefore.find(inside);
    if (found != shardBefore.end()) EXPECT_EQ(indexing::shardOf(inside, 5), found->second) << path;
    // The same gallery mounted elsewhere places its files alike.
    EXPECT_EQ(indexing::shardOf(indexing::pathInGallery("/mnt/shared/" + path, "/mnt/shared/g"), 5),
              indexing::shardOf(inside, 5))
        << path;
  }
}

}  // namespace
