// The compressed index DB.ivfpq over a real database: its hits, re-ranked by
// the store, are exact search's when every cell is visited; a file that no
// longer matches the database is rebuilt with its reason; an update carries
// it along; a gallery too small to train it is refused in one line; and auto
// takes it only when the graph would not fit in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "search/gallery_search.h"
#include "search_fixtures.h"
#include "store_test_support.h"

namespace {

using searchtest::clusteredVectors;
using searchtest::pathOf;

// Shorter than kCodeBytes, so the largest code that divides the vector is 16 bytes, one per float.
constexpr int kDimension = 16;
// Exactly IvfPqIndex::kMinimumRows: with one row fewer the index could not be trained.
constexpr std::size_t kRows = 10000;

// A test calls fill() first, since the other helpers work on the store it opens. inStep() then
// builds or refreshes the index file, and the tests judge it by the lines printed, the stamp in
// its header and the hits it gives.
class CompressedIndex : public StoreTest {
 protected:
  // Returns void because the fatal ASSERT_TRUE at its end needs a void function. The model is
  // recorded as well as the rows, since the index file is checked against both.
  void fill(std::size_t rows) {
    vectors = clusteredVectors(rows, kDimension, 23, 40);
    store = openStore();
    captureConsole([&] { searchtest::fillStore(*store, vectors); });
    store::StoreMetadata model;
    model.modelSha256 = std::string(64, '3');
    model.modelSize = 12;
    model.vectorLength = kDimension;
    model.tableForm = "vec0";
    ASSERT_TRUE(store->writeMetadata(model));
  }

  // Names the compressed index outright, so the automatic choice by memory plays no part in the
  // fixture's tests.
  static search::SearchSettings settings() {
    search::SearchSettings settings;
    settings.index = search::IndexChoice::Ivfpq;
    return settings;
  }

  // Returns what was printed, which tells whether the file was built and for what reason.
  std::string inStep() {
    std::ostringstream lines;
    search::compressedInStep(*store, settings(), true, lines);
    return lines.str();
  }

  std::string indexPath() const { return search::compressedIndexFilePath(dbPath()); }
  std::string name() const { return std::filesystem::path(indexPath()).filename().string(); }

  // vectors[i] is stored as row i + 1 under pathOf(i); the update test relies on this numbering.
  std::vector<FeatureVector> vectors;
  std::unique_ptr<store::VecManager> store;
};

TEST_F(CompressedIndex, EveryCellVisitedGivesExactSearchsHits) {
  fill(kRows);
  search::SearchSettings all = settings();
  // Above kMostLists (1024), so no cell is left out however many the index was built with.
  all.probes = 4096;  // every cell
  all.ef = 2000;
  std::ostringstream lines;
  const auto search = search::GallerySearch::open(*store, all, true, lines);
  ASSERT_NE(search->compressedIndex(), nullptr) << lines.str();
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // figures after the bracket open.
  EXPECT_EQ(lines.str().rfind("Index " + name() + " does not exist; building it from 10000 rows (", 0), 0u)
      << lines.str();
  EXPECT_NE(lines.str().find("Index " + name() + " saved (10000 rows, "), std::string::npos) << lines.str();
  EXPECT_EQ(search->modeLine().rfind("Searching with the compressed index (10000 rows, ", 0), 0u)
      << search->modeLine();
  for (const FeatureVector& query : clusteredVectors(8, kDimension, 29, 40)) {
    const std::vector<SearchResult> expected = store->searchSimilarQuietly(query, 10);
    const std::vector<SearchResult> actual = search->search(query, 10);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].imagePath, expected[i].imagePath) << "place " << i;
      // Compared exactly, not within a tolerance: the similarity comes from the store's vectors,
      // not from the codes.
      EXPECT_EQ(actual[i].similarity, expected[i].similarity) << "place " << i;
    }
  }

  // Saved, it is loaded by the next search and gives the same hits.
  std::ostringstream again;
  // The first search stays open, so the index just built can be compared with the one read back
  // from its file.
  const auto loaded = search::GallerySearch::open(*store, all, false, again);
  EXPECT_EQ(again.str().rfind("Index " + name() + " loaded (10000 rows, ", 0), 0u) << again.str();
  const FeatureVector query = clusteredVectors(1, kDimension, 31, 40).front();
  const std::vector<SearchResult> first = search->search(query, 10);
  const std::vector<SearchResult> second = loaded->search(query, 10);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].imagePath, first[i].imagePath);
    EXPECT_EQ(second[i].similarity, first[i].similarity);
  }
}

TEST_F(CompressedIndex, StaleFilesAreRebuiltWithTheirReason) {
  fill(kRows);
  // `change` spoils the match between file and database, from either side; `reason` is the wording
  // expected between the file's name and "; building it from".
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
  };
  // The cases share one database and run in this order. The row added by the first stays, so the
  // later rebuilds count 10001 rows.
  const Case cases[] = {
      {"a row added", [&] { ASSERT_TRUE(store->insertFeature(vectors[5], "added.jpg")); },
       "holds 10000 rows, the database 10001"},
      {"another model",
       [&] {
         // Differs from the model of fill() only in its hash, so that alone must make the file
         // stale.
         store::StoreMetadata other;
         other.modelSha256 = std::string(64, '4');
         other.modelSize = 12;
         other.vectorLength = kDimension;
         other.tableForm = "vec0";
         ASSERT_TRUE(store->writeMetadata(other));
       },
       "was built for another model"},
      {"a truncated file",
       [&] { std::filesystem::resize_file(indexPath(), std::filesystem::file_size(indexPath()) / 2); }, "is truncated"},
      {"a file that is no index", [&] { std::ofstream(indexPath()) << "notes, not an index\n"; },
       "is not an index file"},
      {"a graph file under its name",
       [&] {
         // Builds a real graph index of the same database and copies it over the compressed one,
         // so the file is a sound index of the wrong kind.
         std::ostringstream quiet;
         search::indexInStep(*store, {}, true, quiet);
         std::filesystem::copy_file(search::indexFilePath(dbPath()), indexPath(),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "is not an index file"},
  };
  for (const Case& c : cases) {
    // Puts the file in step before the change, so that the reason printed afterwards can come only
    // from this case.
    inStep();
    c.change();
    const std::string lines = inStep();
    EXPECT_EQ(lines.rfind("Index " + name() + " " + c.reason + "; building it from ", 0), 0u) << c.name << "\n"
                                                                                               << lines;
    // An empty reason means that the rebuilt file's header matches the database as it is after the
    // change.
    EXPECT_EQ(search::staleReason(search::IvfPqIndex::readStamp(indexPath()), search::stampOf(*store)), "")
        << c.name;
  }
}

TEST_F(CompressedIndex, AnUpdateCarriesItAlong) {
  fill(kRows);
  inStep();
  std::ostringstream lines;
  search::IndexUpdate update(settings(), lines);
  // The update is begun before the first write, told of each change after the store has made it,
  // and finished last, when the file is brought up to date.
  update.begin(*store);
  const FeatureVector added = clusteredVectors(1, kDimension, 97, 40).front();
  ASSERT_TRUE(store->insertFeature(added, "new.jpg"));
  update.stored(store->lastInsertedId(), added);
  // Row 10 takes the vector of row 20 (vectors[19]) but keeps its own path, which makes the pair
  // of equal hits looked for below.
  ASSERT_TRUE(store->replaceFeature(10, vectors[19], pathOf(9)));
  update.stored(10, vectors[19]);
  ASSERT_TRUE(store->removeRow(30, pathOf(29)));
  update.removed(30);
  search::InStepIndex ready = update.finish(*store);
  ASSERT_TRUE(ready.compressed);
  EXPECT_FALSE(ready.graph);
  // One row added and one deleted leave the count at 10000; the replacement does not alter it.
  EXPECT_EQ(lines.str(), "Index " + name() + " updated: 1 added, 1 replaced, 1 deleted; 10000 rows\n");
  EXPECT_EQ(search::staleReason(search::IvfPqIndex::readStamp(indexPath()), search::stampOf(*store)), "");

  search::SearchSettings all = settings();
  all.probes = 4096;
  all.ef = 500;
  std::ostringstream quiet;
  // Hands over the index that finish() returned, so the searches below run on the updated index
  // itself.
  const auto search = search::GallerySearch::open(*store, all, true, quiet, std::move(ready));
  EXPECT_EQ(search->search(added, 1).front().imagePath, "new.jpg");
  // Row 10 holds row 20's vector now: both come first, equal, by path.
  const std::vector<SearchResult> twins = search->search(vectors[19], 2);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].imagePath, pathOf(9));
  EXPECT_EQ(twins[1].imagePath, pathOf(19));
  // The query is the deleted row's own vector, so that row would be among the nearest if the index
  // still gave it.
  for (const SearchResult& hit : search->search(vectors[29], 50)) EXPECT_NE(hit.imagePath, pathOf(29));
}

// The refusal must come as a std::runtime_error with the exact text; another type would pass the
// handler and fail the test.
TEST_F(CompressedIndex, TooFewRowsToTrainIsOneLine) {
  fill(500);
  std::ostringstream lines;
  try {
    search::GallerySearch::open(*store, settings(), true, lines);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the compressed index of " + dbPath() +
                                         " needs at least 10000 rows to train, the database holds 500");
  }
  // The refused build must leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(indexPath()));
}

// Needs no fixture, as the choice is made from the figures alone. The vectors of the first gallery
// take 100,000 x 2048 bytes, about 205 MB; those of the second about 2 million GB.
TEST(CompressedIndexChoice, AutoTakesItOnlyWhenTheGraphWouldNotFit) {
  EXPECT_EQ(search::approximateIndexFor(100000, 512, 16), search::IndexChoice::Hnsw);
  // A thousand billion rows fit in no machine's memory.
  EXPECT_EQ(search::approximateIndexFor(1000000000000LL, 512, 16), search::IndexChoice::Ivfpq);
}

}  // namespace
