// The index file kept in step with a real database: built when missing,
// loaded when its header matches, rebuilt with its reason when it does not
// (another model, a row added by hand with the sqlite3 shell, a truncated
// file), followed through an update; and a run's search through it giving
// the store's own hits at full breadth, in both table forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "search/gallery_search.h"
#include "store/database_file.h"
#include "search_fixtures.h"
#include "store_test_support.h"
#include "testsupport/run_process.h"

namespace {

using searchtest::clusteredVectors;
using searchtest::pathOf;

class IndexInStep : public StoreTest {
 protected:
  void fill(std::size_t rows, int dimension = 32) {
    vectors = clusteredVectors(rows, dimension, 13);
    store = openStore();
    captureConsole([&] { searchtest::fillStore(*store, vectors); });
    store::StoreMetadata model;
    model.modelSha256 = std::string(64, '1');
    model.modelSize = 99;
    model.vectorLength = dimension;
    model.tableForm = store->vectorExtensionMode() ? "vec0" : "plain";
    ASSERT_TRUE(store->writeMetadata(model));
  }

  // The index in step, and the lines it printed.
  std::string inStep(search::SearchSettings settings = {}) {
    std::ostringstream lines;
    search::indexInStep(*store, settings, true, lines);
    return lines.str();
  }

  std::string indexPath() const { return store::indexFilePath(dbPath()); }

  // The saved header says what the database is now.
  void expectHeaderMatches() {
    EXPECT_EQ(search::staleReason(search::HnswIndex::readStamp(indexPath()), search::stampOf(*store)), "");
  }

  std::vector<FeatureVector> vectors;
  std::unique_ptr<store::VecManager> store;
};

TEST_F(IndexInStep, BuiltWhenMissingThenLoaded) {
  fill(120);
  const std::string name = std::filesystem::path(indexPath()).filename().string();
  const std::string first = inStep();
  EXPECT_EQ(first.rfind("Index " + name + " does not exist; building it from 120 rows (m 16)\n", 0), 0u) << first;
  EXPECT_NE(first.find("Index " + name + " saved (120 rows, "), std::string::npos) << first;
  expectHeaderMatches();
  EXPECT_EQ(inStep(), "Index " + name + " loaded (120 rows, m 16)\n");
}

TEST_F(IndexInStep, StaleFilesAreRebuiltWithTheirReason) {
  fill(60);
  const std::string name = std::filesystem::path(indexPath()).filename().string();
  const std::string shell = "/usr/bin/sqlite3";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
  };
  const std::string extension = SQLITE_VEC_DEFAULT_PATH;
  const std::string extensionStem = extension.substr(0, extension.size() - 3);  // .load adds ".so"
  const Case cases[] = {
      {"another model",
       [&] {
         store::StoreMetadata other;
         other.modelSha256 = std::string(64, '2');
         other.modelSize = 99;
         other.vectorLength = 32;
         other.tableForm = "vec0";
         ASSERT_TRUE(store->writeMetadata(other));
       },
       "was built for another model"},
      {"a row added with the sqlite3 shell",
       [&] {
         // The shell, as a person would use it, with the extension loaded.
         std::string vector = "[";
         for (int i = 0; i < 32; ++i) vector += (i > 0 ? ",0.5" : "0.5");
         vector += "]";
         const testsupport::ProcessResult result = testsupport::runProcess(
             {shell, dbPath(), ".load " + extensionStem,
              "INSERT INTO image_features(id, image_path, feature_vector) VALUES (61, 'by-hand.jpg', '" + vector +
                  "');"});
         ASSERT_EQ(result.exitCode, 0) << result.err;
       },
       "holds 60 rows, the database 61"},
      {"a row deleted and another added by hand",
       [&] {
         const testsupport::ProcessResult result = testsupport::runProcess(
             {shell, dbPath(), ".load " + extensionStem,
              "DELETE FROM image_features WHERE id = 3; INSERT INTO image_features(id, image_path, feature_vector) "
              "SELECT 62, 'again.jpg', feature_vector FROM image_features WHERE id = 4;"});
         ASSERT_EQ(result.exitCode, 0) << result.err;
       },
       "has largest row id 61, the database 62"},
      {"a vector replaced in place",
       [&] {
         const testsupport::ProcessResult result = testsupport::runProcess(
             {shell, dbPath(), ".load " + extensionStem,
              "UPDATE image_features SET feature_vector = (SELECT feature_vector FROM image_features WHERE id = 5) "
              "WHERE id = 6;"});
         ASSERT_EQ(result.exitCode, 0) << result.err;
       },
       "is older than the database's last change"},
      {"a truncated file",
       [&] { std::filesystem::resize_file(indexPath(), std::filesystem::file_size(indexPath()) / 2); }, "is truncated"},
      {"a file that is no index", [&] { std::ofstream(indexPath()) << "these are notes, not an index\n"; },
       "is not an index file"},
  };
  for (const Case& c : cases) {
    inStep();
    c.change();
    const std::string lines = inStep();
    EXPECT_EQ(lines.rfind("Index " + name + " " + c.reason + "; building it from ", 0), 0u) << c.name << "\n" << lines;
    expectHeaderMatches();
  }
}

TEST_F(IndexInStep, AnotherMIsRebuiltOnlyWhenAskedFor) {
  fill(50);
  search::SearchSettings eight;
  eight.m = 8;
  eight.mGiven = true;
  inStep(eight);
  EXPECT_NE(inStep().find(" loaded (50 rows, m 8)"), std::string::npos);
  search::SearchSettings twelve;
  twelve.m = 12;
  twelve.mGiven = true;
  EXPECT_NE(inStep(twelve).find(" was built with m 8; building it from 50 rows (m 12)"), std::string::npos);
}

TEST_F(IndexInStep, AnUpdateIsFollowedAndSaved) {
  fill(80);
  inStep();
  std::ostringstream lines;
  search::SearchSettings settings;
  settings.index = search::IndexChoice::Hnsw;
  search::IndexUpdate update(settings, lines);
  update.begin(*store);
  // Row 81 added, row 10 replaced by row 20's vector, row 30 removed, as
  // updateDatabase writes them.
  const FeatureVector added = clusteredVectors(1, 32, 99).front();
  ASSERT_TRUE(store->insertFeature(added, "new.jpg"));
  update.stored(store->lastInsertedId(), added);
  ASSERT_TRUE(store->replaceFeature(10, vectors[19], pathOf(9)));
  update.stored(10, vectors[19]);
  ASSERT_TRUE(store->removeRow(30, pathOf(29)));
  update.removed(30);
  search::InStepIndex index = update.finish(*store);
  ASSERT_TRUE(index.graph);
  const std::string name = std::filesystem::path(indexPath()).filename().string();
  EXPECT_NE(lines.str().find("Index " + name + " updated: 1 added, 1 replaced, 1 deleted; 80 rows\n"),
            std::string::npos)
      << lines.str();
  expectHeaderMatches();

  std::ostringstream quiet;
  const auto search = search::GallerySearch::open(*store, settings, true, quiet, std::move(index));
  EXPECT_EQ(search->search(added, 1).front().imagePath, "new.jpg");
  const std::vector<SearchResult> twins = search->search(vectors[19], 2);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].similarity, 1.0f);
  EXPECT_EQ(twins[1].similarity, 1.0f);
  // Equal similarities by path.
  EXPECT_EQ(twins[0].imagePath, pathOf(9));
  EXPECT_EQ(twins[1].imagePath, pathOf(19));
  for (const SearchResult& hit : search->search(vectors[29], 80)) EXPECT_NE(hit.imagePath, pathOf(29));
}

// A search reads the database's change counter while the run holds its
// locks: the run's own lock files (flock) and, in the middle of an update's
// batch, SQLite's lock on the database. Closing any descriptor of the file
// would drop that process's POSIX locks, SQLite's included; another process
// must still be refused afterwards.
TEST_F(IndexInStep, ASearchLeavesTheRunsLocksHeld) {
  fill(90);
  const store::DatabaseLock runLock(dbPath());
  const store::DatabaseLock fileLock(dbPath(), store::DatabaseLock::Mode::Exclusive,
                                     store::DatabaseLock::On::DatabaseFile);
  ASSERT_TRUE(runLock.held());
  ASSERT_TRUE(fileLock.held());
  ASSERT_TRUE(store->beginBatch());
  search::SearchSettings settings;
  settings.index = search::IndexChoice::Hnsw;
  std::ostringstream lines;
  const auto search = search::GallerySearch::open(*store, settings, true, lines);
  ASSERT_EQ(search->search(vectors[7], 1).front().imagePath, pathOf(7)) << lines.str();
  search::stampOf(*store);

  struct Writer {
    const char* name;
    std::vector<std::string> argv;
  };
  const Writer writers[] = {
      {"the sqlite3 shell taking the write lock", {"/usr/bin/sqlite3", dbPath(), "BEGIN IMMEDIATE;"}},
      {"flock on the lock file", {"/usr/bin/flock", "--nonblock", runLock.lockPath(), "true"}},
      {"flock on the database file", {"/usr/bin/flock", "--nonblock", dbPath(), "true"}},
  };
  for (const Writer& writer : writers) {
    const testsupport::ProcessResult result = testsupport::runProcess(writer.argv);
    EXPECT_NE(result.exitCode, 0) << writer.name << "\n" << result.out << result.err;
  }
  const testsupport::ProcessResult shell = testsupport::runProcess(writers[0].argv);
  EXPECT_NE(shell.err.find("database is locked"), std::string::npos) << shell.err;
  EXPECT_TRUE(store->commitBatch());
}

class SearchWays : public StoreTest, public testing::WithParamInterface<int> {};

TEST_P(SearchWays, EveryWayGivesTheStoresHits) {
  const int dimension = GetParam();
  auto store = openStore();
  captureConsole([&] { searchtest::fillStore(*store, clusteredVectors(200, dimension, 41)); });
  for (search::IndexChoice choice : {search::IndexChoice::None, search::IndexChoice::Memory,
                                     search::IndexChoice::Hnsw}) {
    search::SearchSettings settings;
    settings.index = choice;
    settings.ef = 200;  // the whole gallery: exact
    std::ostringstream lines;
    const auto search = search::GallerySearch::open(*store, settings, false, lines);
    EXPECT_FALSE(std::filesystem::exists(store::indexFilePath(dbPath())));
    for (const FeatureVector& query : clusteredVectors(5, dimension, 43)) {
      const std::vector<SearchResult> expected = store->searchSimilarQuietly(query, 10);
      const std::vector<SearchResult> actual = search->search(query, 10);
      ASSERT_EQ(actual.size(), expected.size()) << search->modeLine();
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].imagePath, expected[i].imagePath) << search->modeLine() << " place " << i;
        // The index's are the store's own; memory's are summed in the
        // store's order, and the extension's loop may differ in the last bits.
        if (choice == search::IndexChoice::Memory) {
          EXPECT_NEAR(actual[i].similarity, expected[i].similarity, 1e-5f);
        } else {
          EXPECT_EQ(actual[i].similarity, expected[i].similarity) << search->modeLine() << " place " << i;
        }
      }
    }
    // A query of another length finds nothing, as in the store.
    EXPECT_TRUE(search->search(FeatureVector(3, 0.5f), 5).empty()) << search->modeLine();
  }
}

INSTANTIATE_TEST_SUITE_P(BothTableForms, SearchWays, testing::Values(40, store::VecManager::kMaxVecDimension + 2));

}  // namespace

// Large galleries get a denser graph and a wider search unless the user
// says otherwise.
TEST(IndexDefaults, LargeGalleriesGetMoreLinksAndCandidates) {
  struct Case {
    long long rows;
    int m;
    int ef;
  };
  const Case cases[] = {
      {0, 16, 64}, {20000, 16, 64}, {499999, 16, 64}, {500000, 32, 128}, {1000000, 32, 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search::defaultMFor(c.rows), c.m) << c.rows;
    EXPECT_EQ(search::defaultEfFor(search::defaultMFor(c.rows)), c.ef) << c.rows;
  }
  EXPECT_EQ(search::defaultEfFor(4), 64) << "never below the default breadth";
}
