// Similarity search in both modes, on three hand-made vectors whose answers
// are written down below (distances and cosines computed by hand).
#include <cmath>

#include "store_test_support.h"

namespace {

// Runs searchSimilar on small tables and compares path, similarity and order with hits written
// down by hand, for vec0 tables and for plain ones. SearchTest supplies the common rows and a
// search helper, which also insists on the right mode line and a silent error stream; a test that
// expects a failure therefore calls searchSimilar itself. Expected numbers differ between the
// modes because vec0 hits carry one minus the distance and plain hits carry the cosine. The last
// tests check those two formulas directly and read stored rows back.
const std::string kVecSearchLine = "使用sqlite-vec扩展进行向量搜索\n";
// A mode line is expected even for k = 0 or a missing table, so it tells which way the search went
// and not that it found anything.
const std::string kPlainSearchLine = "使用传统方法进行向量搜索\n";

struct Hit {
  std::string path;
  float similarity;
};

// The size check returns from this helper on a mismatch, which keeps the loop from indexing past
// the shorter list. The calling test goes on, so what must name the case.
void expectHits(const std::vector<SearchResult>& actual, const std::vector<Hit>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].imagePath, expected[i].path) << what << " hit " << i;
    EXPECT_NEAR(actual[i].similarity, expected[i].similarity, 1e-6) << what << " hit " << i;
  }
}

class SearchTest : public StoreTest {
 protected:
  // a = (1, 0), b = (0, 1), c = (0.6, 0.8).
  void fill(store::VecManager& store) {
    // All three vectors have length 1 (0.36 + 0.64 = 1 for c), so distance and cosine rank them
    // alike and the modes can share these rows.
    ASSERT_TRUE(store.insertFeature({1.0f, 0.0f}, "a.jpg"));
    ASSERT_TRUE(store.insertFeature({0.0f, 1.0f}, "b.jpg"));
    ASSERT_TRUE(store.insertFeature({0.6f, 0.8f}, "c.jpg"));
  }

  std::vector<SearchResult> search(store::VecManager& store, const FeatureVector& query, int k,
                                   const std::string& modeLine) {
    std::vector<SearchResult> hits;
    // Each hit list is returned only after both streams were compared, so a warning about a
    // skipped row would fail the calling test.
    Console console = captureConsole([&] { hits = store.searchSimilar(query, k); });
    EXPECT_EQ(console.out, modeLine) << "k=" << k;
    EXPECT_EQ(console.err, "") << "k=" << k;
    return hits;
  }
};

TEST_F(SearchTest, ExtensionRanksByEuclideanDistance) {
  auto store = openStore();
  captureConsole([&] { store->createTable(2); });
  fill(*store);
  // Query (1, 0): distances 0, sqrt(0.8) = 0.894427, sqrt(2) = 1.414214.
  const std::vector<Hit> all = {{"a.jpg", 1.0f}, {"c.jpg", 0.105573f}, {"b.jpg", -0.414214f}};
  // 4096 is the largest k that vec0 accepts, as the next test shows. A k beyond the row count
  // gives all rows, and 0 or a negative k gives none, without an error.
  struct Case {
    int k;
    std::size_t hits;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {10, 3}, {4096, 3}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    // The expected hits are the first entries of the full ranking: k = 2 must give a.jpg and c.jpg
    // with unchanged similarities.
    auto expected = std::vector<Hit>(all.begin(), all.begin() + static_cast<long>(c.hits));
    expectHits(search(*store, {1.0f, 0.0f}, c.k, kVecSearchLine), expected, "k=" + std::to_string(c.k));
  }
}

TEST_F(SearchTest, AFailedQueryIsReportedWithSQLiteText) {
  auto store = openStore();
  captureConsole([&] { store->createTable(2); });
  fill(*store);
  struct Case {
    FeatureVector query;
    int k;
    std::string sqliteText;
  } cases[] = {
      {{1.0f, 0.0f}, 4097, "k value in knn query too large, provided 4097 and the limit is 4096"},
      {{1.0f, 0.0f, 0.0f}, 5,
       "Dimension mismatch for query vector for the \"feature_vector\" column. Expected 2 dimensions but received 3."},
  };
  for (const Case& c : cases) {
    std::vector<SearchResult> hits;
    Console console = captureConsole([&] { hits = store->searchSimilar(c.query, c.k); });
    EXPECT_TRUE(hits.empty()) << c.sqliteText;
    // The mode line comes out although the query fails, so it is printed without waiting for the
    // result.
    EXPECT_EQ(console.out, kVecSearchLine);
    EXPECT_EQ(console.err, "读取数据库失败: " + dbPath() + ": " + c.sqliteText + "\n");
    EXPECT_EQ(store->lastError(), c.sqliteText);
  }
  // The next successful operation clears the failure.
  search(*store, {1.0f, 0.0f}, 1, kVecSearchLine);
  EXPECT_EQ(store->lastError(), "");
}

TEST_F(SearchTest, PlainTableRanksByCosine) {
  auto store = openPlainStore();
  fill(*store);
  // A plain table accepts a row of another length. It must then stay out of searches with two
  // elements, even with k = 10.
  ASSERT_TRUE(store->insertFeature({1.0f, 0.0f, 0.0f}, "longer.jpg"));
  // Query (2, 0): cosines 1, 0.6 and 0; the row of length 3 is left out.
  const std::vector<Hit> all = {{"a.jpg", 1.0f}, {"c.jpg", 0.6f}, {"b.jpg", 0.0f}};
  struct Case {
    int k;
    std::size_t hits;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {10, 3}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    auto expected = std::vector<Hit>(all.begin(), all.begin() + static_cast<long>(c.hits));
    expectHits(search(*store, {2.0f, 0.0f}, c.k, kPlainSearchLine), expected, "k=" + std::to_string(c.k));
  }
  // The length 3 row is now the one that fits, and the other three drop out. Its product with the
  // query is 1*0 + 0*0 + 0*5 = 0, and a similarity of 0 still counts as a hit.
  expectHits(search(*store, {0.0f, 0.0f, 5.0f}, 5, kPlainSearchLine), {{"longer.jpg", 0.0f}}, "length 3");
  EXPECT_TRUE(search(*store, {1.0f}, 5, kPlainSearchLine).empty()) << "no row of the query's length";

  // A zero vector has no direction, and dividing by its length would give NaN. The rows are listed
  // with similarity 0 instead, cut at k = 2 as usual.
  auto zero = search(*store, {0.0f, 0.0f}, 2, kPlainSearchLine);
  ASSERT_EQ(zero.size(), 2u) << "all-zero query";
  for (const auto& hit : zero) EXPECT_EQ(hit.similarity, 0.0f) << hit.imagePath;
}

// Equal similarities come in byte order of the paths, whatever order the
// rows were stored in, and also where the tie crosses the cut at k (vec0
// alone would pick the tied rows it meets first).
TEST_F(SearchTest, TiesRankByPathInBothModes) {
  for (const bool plain : {false, true}) {
    const std::string mode = plain ? "plain" : "vec0";
    // Both modes use the same path, so the second round must not find the first one's table. The
    // store of that round was closed when its loop body ended.
    std::filesystem::remove(dbPath());
    auto store = plain ? openPlainStore() : openStore();
    // Only the vec0 store needs this call; openPlainStore returns a store that already has its
    // table.
    if (!plain) captureConsole([&] { store->createTable(2); });
    // 45 rows equal to the query, stored out of order; one far row.
    for (int i = 39; i >= 0; --i) ASSERT_TRUE(store->insertFeature({1.0f, 0.0f}, "t" + std::to_string(10 + i) + ".jpg"));
    for (const char* name : {"d.jpg", "\xc3\xa9.jpg", "B.jpg", "a.jpg", "c.jpg"}) {
      ASSERT_TRUE(store->insertFeature({1.0f, 0.0f}, name));
    }
    // By its bytes "0far" would sort before all the others, but it is less similar. It must come
    // last, which shows that the path decides only between equal similarities.
    ASSERT_TRUE(store->insertFeature({0.0f, 1.0f}, "0far.jpg"));
    const std::string line = plain ? kPlainSearchLine : kVecSearchLine;
    // Byte order: "B" (0x42) < "a" < "c" < "d" < "t" < "\xc3\xa9" (UTF-8 e acute).
    expectHits(search(*store, {1.0f, 0.0f}, 1, line), {{"B.jpg", 1.0f}}, mode + " k=1");
    expectHits(search(*store, {1.0f, 0.0f}, 3, line), {{"B.jpg", 1.0f}, {"a.jpg", 1.0f}, {"c.jpg", 1.0f}},
               mode + " k=3");
    // One more than the 46 rows, so nothing is cut. Places 0 to 3 are B, a, c and d, places 4 to
    // 43 are t10 to t49, then the accented name, then the far row.
    const std::vector<SearchResult> all = search(*store, {1.0f, 0.0f}, 47, line);
    ASSERT_EQ(all.size(), 46u) << mode;
    EXPECT_EQ(all[3].imagePath, "d.jpg") << mode;
    EXPECT_EQ(all[4].imagePath, "t10.jpg") << mode;
    EXPECT_EQ(all[43].imagePath, "t49.jpg") << mode;
    EXPECT_EQ(all[44].imagePath, "\xc3\xa9.jpg") << mode;
    EXPECT_EQ(all[45].imagePath, "0far.jpg") << mode;
  }
}

TEST_F(SearchTest, EmptyOrMissingTablesGiveNoHits) {
  auto vecStore = openStore();
  EXPECT_TRUE(search(*vecStore, {1.0f, 0.0f}, 5, kVecSearchLine).empty()) << "vec, no table";
  captureConsole([&] { vecStore->createTable(2); });
  EXPECT_TRUE(search(*vecStore, {1.0f, 0.0f}, 5, kVecSearchLine).empty()) << "vec, empty table";
  vecStore.reset();

  // Removes the empty vec0 table so that the next store can make a plain one under the same name.
  // The vec0 store was closed just before.
  RawDatabase(dbPath()).exec("DROP TABLE image_features;");
  auto plainStore = openPlainStore();
  EXPECT_TRUE(search(*plainStore, {1.0f, 0.0f}, 5, kPlainSearchLine).empty()) << "plain, empty table";
  // The table vanishes while plainStore is open. The search must take that as no hits, and the
  // helper also checks that nothing is reported as an error.
  RawDatabase(dbPath()).exec("DROP TABLE image_features;");
  EXPECT_TRUE(search(*plainStore, {1.0f, 0.0f}, 5, kPlainSearchLine).empty()) << "plain, no table";
}

TEST(VecManagerSimilarity, DistanceAndCosine) {
  EXPECT_EQ(store::distanceToSimilarity(0.0f), 1.0f);
  EXPECT_EQ(store::distanceToSimilarity(1.5f), -0.5f);

  const float nan = std::nanf("");
  // Lengths that differ, empty vectors and a zero vector on either side all give 0 instead of an
  // error or NaN. For (1, 0) and (-2, 0) the result is -2 / (1 * 2) = -1.
  struct Case {
    FeatureVector a, b;
    float expected;
  } cases[] = {
      {{1, 0}, {1, 0}, 1.0f},
      {{1, 0}, {0.6f, 0.8f}, 0.6f},
      {{1, 0}, {-2, 0}, -1.0f},
      {{1, 0}, {1, 0, 0}, 0.0f},
      {{}, {}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},
      {{1, 1}, {0, 0}, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(store::cosineSimilarity(c.a, c.b), c.expected, 1e-6) << c.a.size() << "/" << c.b.size();
  }
  // The NaN has to come through: turned into 0, it would look like an ordinary similarity, and a
  // search could no longer tell that the row must be left out.
  EXPECT_TRUE(std::isnan(store::cosineSimilarity({nan, 1}, {1, 1}))) << "a NaN sum is not a zero sum";
}

}  // namespace

namespace {

TEST_F(SearchTest, StoredDimensionAndRowsReadBackInBothForms) {
  struct Case {
    // The dimension alone picks the form: 2 gives vec0, and one past the limit gives the plain
    // table.
    int dimension;
    bool vec0;
  } cases[] = {{2, true}, {store::VecManager::kMaxVecDimension + 1, false}};
  for (const Case& c : cases) {
    const std::string path = dir.file("rows" + std::to_string(c.dimension) + ".db");
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] { store = std::make_unique<store::VecManager>(path); });
    EXPECT_EQ(store->storedDimension(), 0) << "no table yet";
    captureConsole([&] { store->createTable(c.dimension); });
    EXPECT_EQ(store->vectorExtensionMode(), c.vec0);
    // 0.5 and -1 are exact in binary, so the rows can be compared with == after the round trip.
    FeatureVector first(static_cast<std::size_t>(c.dimension), 0.5f);
    FeatureVector second(static_cast<std::size_t>(c.dimension), -1.0f);
    ASSERT_TRUE(store->insertFeature(first, "a.jpg"));
    ASSERT_TRUE(store->insertFeature(second, "b.jpg"));
    // Read after the inserts; before createTable the same call gave 0, which stands for no table.
    EXPECT_EQ(store->storedDimension(), c.dimension);
    const std::vector<store::StoredRow> rows = store->readAllRows();
    ASSERT_EQ(rows.size(), 2u) << c.dimension;
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].imagePath, "a.jpg");
    EXPECT_EQ(rows[0].features, first);
    EXPECT_EQ(rows[1].id, 2);
    EXPECT_EQ(rows[1].features, second);
  }
}

}  // namespace
