// A search with a saved index starts without reading the gallery: from the
// opening of the database to the last hit it steps through as many rows
// (SQLite's own count, the extension's reads included) for a gallery four
// times larger, far fewer than the gallery holds. Reading every row's path
// or vector before the first query, as a start-up once did, shows here.
#include <gtest/gtest.h>

#include <sstream>

#include "search/gallery_search.h"
#include "search_fixtures.h"
#include "store_test_support.h"

namespace {

using searchtest::clusteredVectors;

class StartUp : public StoreTest {
 protected:
  // A database of `rows` rows with its model record and its index saved.
  void makeGallery(std::size_t rows) {
    std::filesystem::remove(dbPath());
    std::filesystem::remove(search::indexFilePath(dbPath()));
    auto store = openStore();
    captureConsole([&] { searchtest::fillStore(*store, clusteredVectors(rows, kDimension, 5)); });
    store::StoreMetadata model;
    model.modelSha256 = std::string(64, 'a');
    model.modelSize = 7;
    model.vectorLength = kDimension;
    model.tableForm = "vec0";
    ASSERT_TRUE(store->writeMetadata(model));
    std::ostringstream lines;
    search::indexInStep(*store, settings(), true, lines);
  }

  static search::SearchSettings settings() {
    search::SearchSettings settings;
    settings.index = search::IndexChoice::Hnsw;
    return settings;
  }

  // Rows stepped through by a run's start-up and three searches of five
  // hits on a fresh connection: the kept database's checks, the index
  // loaded, the hits' paths.
  std::uint64_t rowsReadBySearching() {
    auto store = openStore();
    const std::uint64_t before = store->rowsRead();
    EXPECT_EQ(store->checkIntegrity(), "");
    EXPECT_TRUE(store->tableExists());
    std::optional<store::StoreMetadata> recorded;
    EXPECT_TRUE(store->readMetadata(recorded));
    EXPECT_GT(store->getCount(), 0);
    std::ostringstream lines;
    const auto search = search::GallerySearch::open(*store, settings(), false, lines);
    EXPECT_NE(lines.str().find(" loaded ("), std::string::npos) << lines.str();
    for (const FeatureVector& query : clusteredVectors(3, kDimension, 17)) {
      EXPECT_EQ(search->search(query, 5).size(), 5u);
    }
    return store->rowsRead() - before;
  }

  static constexpr int kDimension = 16;
};

TEST_F(StartUp, ASavedIndexReadsOnlyTheHitsRows) {
  makeGallery(1000);
  const std::uint64_t small = rowsReadBySearching();
  makeGallery(4000);
  const std::uint64_t large = rowsReadBySearching();
  EXPECT_EQ(large, small);
  // Three searches: the extension's distance to each of the 64 candidates
  // (a row each), then each of the five hits' paths (a lookup of a few rows).
  EXPECT_LT(large, 3u * (64 + 5 * 10) + 50);
}

}  // namespace
