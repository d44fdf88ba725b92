// The in-memory ranking against the real store: the same rows written to a
// real database, searched with VecManager::searchSimilar, must come out in
// the same order with the same similarities, in both of the store's modes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/ranking.h"
#include "store/similarity.h"
#include "store/vec_manager.h"
#include "testsupport/temp_dir.h"

namespace {

// The seed fixes the whole sequence, so a failure repeats with the same rows. Gallery and queries
// of a test take different seeds: with one seed and one dimension, the queries would be exact
// copies of the first gallery rows.
std::vector<FeatureVector> randomVectors(std::size_t count, int dimension, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<FeatureVector> vectors(count, FeatureVector(static_cast<std::size_t>(dimension)));
  for (FeatureVector& v : vectors) {
    // Scaled so that 1 - L2 similarities spread over a few units.
    for (float& x : v) x = normal(random) * 0.1f;
  }
  return vectors;
}

// Takes the dimension from the first vector, so the list must not be empty. Row i of the table is
// vectors[i], which lets the tests use one index for both.
store::VectorTable tableOf(const std::vector<FeatureVector>& vectors) {
  store::VectorTable table(static_cast<int>(vectors.front().size()));
  for (const FeatureVector& v : vectors) table.add(v);
  return table;
}

// The store names a hit by its path and the ranker by its row index; this turns an index into the
// path it was inserted under, so the two can be compared.
std::string pathOf(std::size_t row) { return "gallery/" + std::to_string(row) + ".jpg"; }

// One way of running the store: the dimension given to createTable, the formula expected of its
// results, and what vectorExtensionMode must then report.
struct Mode {
  const char* name;
  int dimension;
  store::SimilarityKind kind;
  bool vectorExtension;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure instead of
// the bytes of the struct.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class RankingAgainstStore : public ::testing::TestWithParam<Mode> {};

TEST_P(RankingAgainstStore, TopHitsAreTheStoresHits) {
  const Mode mode = GetParam();
  constexpr std::size_t kRows = 120;
  constexpr int kTop = 25;
  const std::vector<FeatureVector> gallery = randomVectors(kRows, mode.dimension, 7);
  const std::vector<FeatureVector> queries = randomVectors(6, mode.dimension, 11);

  testsupport::TempDir dir;
  store::VecManager store(dir.file("ranking.db"));
  ASSERT_TRUE(store.createTable(mode.dimension));
  // Stops here if the store runs in the other mode, since mode.kind would then be compared with
  // results of a different formula.
  ASSERT_EQ(store.vectorExtensionMode(), mode.vectorExtension);
  for (std::size_t row = 0; row < kRows; ++row) ASSERT_TRUE(store.insertFeature(gallery[row], pathOf(row)));

  const store::VectorTable galleryTable = tableOf(gallery);
  const store::VectorTable queryTable = tableOf(queries);
  const store::SimilarityRanker ranker(mode.kind, galleryTable);
  std::vector<float> rows;
  // Fills one run of kRows similarities per query, back to back: query 2 starts at 2 * 120 = 240.
  ranker.similarities(queryTable, 0, queries.size(), rows);

  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::vector<SearchResult> expected = store.searchSimilar(queries[q], kTop);
    const std::vector<store::RankedHit> actual = store::topHits(rows.data() + q * kRows, kRows, kTop);
    // Must hold before the loop below, which indexes actual up to the size of expected.
    ASSERT_EQ(actual.size(), expected.size()) << mode.name << " query " << q;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(pathOf(actual[i].index), expected[i].imagePath) << mode.name << " query " << q << " place " << i;
      EXPECT_NEAR(actual[i].similarity, expected[i].similarity, 1e-5f) << mode.name << " query " << q;
    }
  }
}

TEST_P(RankingAgainstStore, SimilaritiesAreThoseOfTheStoresFormula) {
  const Mode mode = GetParam();
  // 300 rows: more than one block of gallery columns.
  const std::vector<FeatureVector> gallery = randomVectors(300, mode.dimension, 3);
  const std::vector<FeatureVector> queries = randomVectors(3, mode.dimension, 5);
  const store::VectorTable galleryTable = tableOf(gallery);
  const store::SimilarityRanker ranker(mode.kind, galleryTable);
  std::vector<float> rows;
  // The range is half open and the output starts at its first query: queries 1 and 2 give 2 * 300
  // = 600 values, and query 2 against row 5 is at (2 - 1) * 300 + 5 = 305.
  ranker.similarities(tableOf(queries), 1, 3, rows);
  ASSERT_EQ(rows.size(), 2 * gallery.size());
  for (std::size_t q = 1; q < 3; ++q) {
    for (std::size_t j = 0; j < gallery.size(); ++j) {
      // Summed in the store's order: the same float, bit for bit.
      ASSERT_EQ(rows[(q - 1) * gallery.size() + j], store::similarityOf(mode.kind, queries[q], gallery[j]))
          << mode.name << " query " << q << " row " << j;
    }
  }
}

// The last argument makes the mode's name part of the test's name, so it may hold only letters,
// digits and underscores and must differ between modes.
INSTANTIATE_TEST_SUITE_P(BothModes, RankingAgainstStore,
                         ::testing::Values(Mode{"vec0", 112, store::SimilarityKind::OneMinusL2, true},
                                           Mode{"plain", 9000, store::SimilarityKind::Cosine, false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

TEST(SimilarityRanker, ZeroVectorsHaveCosineZeroAndNanRanksLast) {
  store::VectorTable gallery(2);
  gallery.add({0.0f, 0.0f});
  gallery.add({1.0f, 0.0f});
  gallery.add({std::nanf(""), 0.0f});
  store::VectorTable queries(2);
  queries.add({1.0f, 1.0f});
  std::vector<float> cosine;
  store::SimilarityRanker(store::SimilarityKind::Cosine, gallery).similarities(queries, 0, 1, cosine);
  // The zero row has norm 0, so a bare division would give 0 / 0, a NaN; the result must be
  // exactly 0.
  EXPECT_EQ(cosine[0], 0.0f);
  EXPECT_NEAR(cosine[1], 1 / std::sqrt(2.0f), 1e-6f);
  std::vector<float> l2;
  store::SimilarityRanker(store::SimilarityKind::OneMinusL2, gallery).similarities(queries, 0, 1, l2);
  const std::vector<store::RankedHit> hits = store::topHits(l2.data(), 3, 3);
  ASSERT_EQ(hits.size(), 3u);
  // The distances are sqrt(2) for row 0 and 1 for row 1, giving about -0.41 and 0. Row 2 gives
  // NaN, which compares false with every number, so its place at the end needs a rule of its own
  // in the ordering.
  EXPECT_EQ(hits[2].index, 2u);
  EXPECT_THROW(gallery.add({1.0f}), std::invalid_argument);
}

}  // namespace
