// Exact search in memory: the store's hits in both table forms, the same
// hits on one thread and on several, and ties broken by path.
#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "search/memory_gallery.h"
#include "search_fixtures.h"
#include "store/similarity.h"
#include "store_test_support.h"
#include "testsupport/thread_room.h"

namespace {

using searchtest::clusteredVectors;
using searchtest::pathOf;

class MemoryAgainstStore : public StoreTest, public testing::WithParamInterface<int> {};

TEST_P(MemoryAgainstStore, HitsAreTheStoresHits) {
  const int dimension = GetParam();
  auto store = openStore();
  captureConsole([&] { searchtest::fillStore(*store, clusteredVectors(700, dimension, 21)); });
  const std::unique_ptr<search::MemoryGallery> gallery = search::MemoryGallery::load(*store);
  ASSERT_EQ(gallery->rows(), 700u);
  EXPECT_EQ(gallery->kind(), search::storeKind(*store));
  for (const FeatureVector& query : clusteredVectors(8, dimension, 23)) {
    const std::vector<SearchResult> expected = store->searchSimilarQuietly(query, 12);
    const std::vector<search::RowHit> actual = gallery->search(query, 12, 3);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].imagePath, expected[i].imagePath) << dimension << " place " << i;
      // Summed in the store's order; the extension's own loop may differ in
      // the last bits.
      EXPECT_NEAR(actual[i].similarity, expected[i].similarity, 1e-5f) << dimension << " place " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothTableForms, MemoryAgainstStore,
                         testing::Values(48, store::VecManager::kMaxVecDimension + 4));

std::vector<store::StoredRow> rowsOf(const std::vector<FeatureVector>& vectors) {
  std::vector<store::StoredRow> rows;
  for (std::size_t row = 0; row < vectors.size(); ++row) {
    rows.push_back({static_cast<long long>(row + 1), pathOf(row), vectors[row]});
  }
  return rows;
}

TEST(MemoryGallery, SeveralThreadsGiveTheHitsOfOne) {
  // Enough rows for four slices of whole blocks, with a ragged last block.
  const std::vector<FeatureVector> vectors = clusteredVectors(70001, 8, 31);
  const search::MemoryGallery gallery(store::SimilarityKind::OneMinusL2, rowsOf(vectors));
  for (const FeatureVector& query : clusteredVectors(5, 8, 33)) {
    const std::vector<search::RowHit> one = gallery.search(query, 25, 1);
    const std::vector<search::RowHit> four = gallery.search(query, 25, 4);
    ASSERT_EQ(one.size(), 25u);
    ASSERT_EQ(four.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(four[i].id, one[i].id) << "place " << i;
      EXPECT_EQ(four[i].similarity, one[i].similarity) << "place " << i;
    }
    // And they are the best 25 by the store's formula, counted by hand.
    std::vector<float> all;
    for (const FeatureVector& vector : vectors)
      all.push_back(store::similarityOf(store::SimilarityKind::OneMinusL2, query, vector));
    std::sort(all.rbegin(), all.rend());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i].similarity, all[i]) << "place " << i;
  }
}

TEST(MemoryGallery, SearchThreadsThatCannotStartAreANamedFailure) {
  const std::vector<FeatureVector> vectors = clusteredVectors(70001, 8, 31);
  const search::MemoryGallery gallery(store::SimilarityKind::OneMinusL2, rowsOf(vectors));
  const FeatureVector query = clusteredVectors(1, 8, 33).front();
  try {
    const testsupport::ThreadRoom limit(1);
    gallery.search(query, 25, 4);
    ADD_FAILURE() << "room for 1 thread: all 3 helpers started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not start the in-memory search's threads (3 wanted, 1 started): Resource temporarily unavailable");
  }
  EXPECT_EQ(gallery.search(query, 25, 4).size(), 25u);
}

TEST(MemoryGallery, EqualSimilaritiesAreOrderedByPath) {
  // Three copies of one vector stored under ids in the reverse of their
  // paths' byte order ("B" < "a" < "b"), and a farther row.
  const FeatureVector same = {1.0f, 2.0f, 3.0f};
  std::vector<store::StoredRow> rows = {{1, "gallery/b.jpg", same},
                                        {2, "gallery/a.jpg", same},
                                        {3, "gallery/B.jpg", same},
                                        {4, "gallery/0.jpg", {9.0f, 9.0f, 9.0f}}};
  for (store::SimilarityKind kind : {store::SimilarityKind::OneMinusL2, store::SimilarityKind::Cosine}) {
    const search::MemoryGallery gallery(kind, rows);
    const std::vector<search::RowHit> hits = gallery.search(same, 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].imagePath, "gallery/B.jpg");
    EXPECT_EQ(hits[1].imagePath, "gallery/a.jpg");
    EXPECT_EQ(hits[2].imagePath, "gallery/b.jpg");
    EXPECT_EQ(hits[0].id, 3);
  }
}

}  // namespace
