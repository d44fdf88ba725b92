// The indexing loop's batches, seen from a second connection while it runs,
// and the update's view of the stored rows and their file facts, with the
// real classifier-shaped network, real photos and real database files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gallery/gallery.h"
#include "indexing/file_facts.h"
#include "indexing/gallery_indexer.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";

std::string photo(const std::string& name) { return std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + name; }

std::vector<std::string> sevenPhotos() {
  std::vector<std::string> gallery;
  for (const char* name : {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg", "building.jpg", "home.jpg", "box.png"}) {
    gallery.push_back(photo(name));
  }
  return gallery;
}

// A plain connection of the test's own (no extension: it touches only the
// ordinary tables).
class Connection {
 public:
  explicit Connection(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // True when every statement of `sql` ran.
  bool exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db = nullptr;
};

// Sets the modification time of `path` to `seconds` and `nanoseconds`.
void setModified(const std::string& path, long long seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Rows another connection sees committed.
int committedRows(const std::string& db) {
  sqlite3* connection = nullptr;
  sqlite3_open(db.c_str(), &connection);
  sqlite3_stmt* stmt = nullptr;
  int rows = -1;
  if (sqlite3_prepare_v2(connection, "SELECT COUNT(*) FROM gallery_files;", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    rows = sqlite3_column_int(stmt, 0);
  } else {
    rows = 0;  // no table committed yet
  }
  sqlite3_finalize(stmt);
  sqlite3_close(connection);
  return rows;
}

TEST(GalleryIndexer, RowsAreCommittedInBatches) {
  const std::vector<std::string> gallery = sevenPhotos();
  struct Case {
    int commitEvery;
    std::chrono::milliseconds interval;
    std::vector<int> committedBefore;  // rows committed when image i is stored
  } cases[] = {
      {3, std::chrono::milliseconds(60000), {0, 0, 0, 3, 3, 3, 6}},
      {1, std::chrono::milliseconds(60000), {0, 1, 2, 3, 4, 5, 6}},
      {64, std::chrono::milliseconds(0), {0, 1, 2, 3, 4, 5, 6}},  // the time limit alone
      {64, std::chrono::milliseconds(60000), {0, 0, 0, 0, 0, 0, 0}},
  };
  features::FeatureExtractor extractor(kClassifier, "");
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string db = dir.file("f.db");
    testsupport::StreamCapture quiet(std::cout);
    store::VecManager store(db);
    indexing::IndexingOptions options;
    options.commitEvery = c.commitEvery;
    options.commitInterval = c.interval;
    std::vector<int> seen;
    options.onStored = [&](std::size_t, const FeatureVector&) { seen.push_back(committedRows(db)); };
    const indexing::IndexingResult result = indexing::indexGallery(extractor, store, gallery, options);
    EXPECT_EQ(result.stored, 7) << "every " << c.commitEvery;
    EXPECT_EQ(seen, c.committedBefore) << "every " << c.commitEvery << ", " << c.interval.count() << " ms";
    EXPECT_EQ(committedRows(db), 7) << "the last batch is committed at the end";
  }
}

// The time limit runs from the batch's first row, not from the row before:
// rows 150 ms apart reach a 400 ms limit by the third row of a batch, though
// no two of them are 400 ms apart.
TEST(GalleryIndexer, TheCommitIntervalCountsFromTheBatchsFirstRow) {
  testsupport::TempDir dir;
  const std::string db = dir.file("f.db");
  features::FeatureExtractor extractor(kClassifier, "");
  testsupport::StreamCapture quiet(std::cout);
  store::VecManager store(db);
  indexing::IndexingOptions options;
  options.commitInterval = std::chrono::milliseconds(400);
  std::vector<int> seen;
  options.onStored = [&](std::size_t, const FeatureVector&) {
    seen.push_back(committedRows(db));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  const indexing::IndexingResult result = indexing::indexGallery(extractor, store, sevenPhotos(), options);
  EXPECT_EQ(result.stored, 7);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_GE(seen[3], 1) << "a batch open for three rows of 150 ms is past 400 ms";
  EXPECT_GE(seen[6], seen[3] + 1) << "the next batch is timed from its own first row";
}

// A batch whose commit the database refuses (a reader holds the file past
// the busy timeout) is lost, and its rows come off the printed count: the
// first batch of two was committed, the second was not.
TEST(GalleryIndexer, AFailedCommitTakesItsBatchOffTheSuccessCount) {
  testsupport::TempDir dir;
  const std::string db = dir.file("f.db");
  features::FeatureExtractor extractor(kClassifier, "");
  testsupport::StreamCapture out(std::cout);
  testsupport::StreamCapture err(std::cerr);
  Connection reader(db);
  bool readerHolds = false;
  {
    store::VecManager store(db);
    indexing::IndexingOptions options;
    options.commitEvery = 2;
    options.commitInterval = std::chrono::milliseconds(60000);
    options.onStored = [&](std::size_t index, const FeatureVector&) {
      // After the first batch is in: a read transaction that stays open.
      if (index == 2) readerHolds = reader.exec("BEGIN; SELECT COUNT(*) FROM gallery_files;");
    };
    EXPECT_FALSE(indexing::rebuildDatabase(extractor, store, sevenPhotos(), std::chrono::steady_clock::now(), options));
  }
  ASSERT_TRUE(readerHolds);
  reader.exec("COMMIT;");
  EXPECT_NE(out.text().find("成功处理图片数量: 2\n"), std::string::npos) << out.text();
  EXPECT_NE(err.text().find("数据库无法写入，最后一批未保存: " + db + ": database is locked"), std::string::npos)
      << err.text();
  EXPECT_EQ(committedRows(db), 2);
}

// Prefetch depth 0 reads no image ahead: each file is opened when its turn
// comes, so one removed while the image before it is stored is missed.
TEST(GalleryIndexer, NoPrefetchReadsEachImageInItsTurn) {
  testsupport::TempDir dir;
  std::vector<std::string> gallery;
  for (const char* name : {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg"}) {
    gallery.push_back(dir.file(name));
    fs::copy_file(photo(name), gallery.back());
  }
  features::FeatureExtractor extractor(kClassifier, "");
  testsupport::StreamCapture out(std::cout);
  testsupport::StreamCapture err(std::cerr);
  store::VecManager store(dir.file("f.db"));
  indexing::IndexingOptions options;
  options.prefetch = features::prefetchSettingsFor(0, 4);
  options.onStored = [&](std::size_t index, const FeatureVector&) {
    if (index == 0) fs::remove(gallery[1]);
  };
  const indexing::IndexingResult result = indexing::indexGallery(extractor, store, gallery, options);
  EXPECT_EQ(result.stored, 3);
  EXPECT_EQ(result.failed, 1);
  EXPECT_NE(err.text().find("处理失败 [2]: " + gallery[1] + " ("), std::string::npos) << err.text();
}

// The facts of a file as the update compares them: whole nanoseconds, so a
// rewrite within the same second still shows.
TEST(FileFacts, KeepTheNanosecondsOfTheModificationTime) {
  testsupport::TempDir dir;
  const std::string file = dir.file("a.jpg");
  fs::copy_file(photo("apple.jpg"), file);
  const long long seconds = 1700000000;
  const long nanoseconds[] = {0, 1, 250000000, 999999999};
  for (long ns : nanoseconds) {
    setModified(file, seconds, ns);
    const std::optional<store::FileFacts> facts = indexing::readFileFacts(file);
    ASSERT_TRUE(facts) << ns;
    EXPECT_EQ(facts->size, static_cast<long long>(fs::file_size(file))) << ns;
    EXPECT_EQ(facts->modifiedNs, seconds * 1000000000LL + ns) << ns;
  }
  EXPECT_FALSE(indexing::readFileFacts(dir.file("missing.jpg")));
}

std::string describe(const indexing::UpdateCounts& counts) {
  return "added " + std::to_string(counts.added) + ", updated " + std::to_string(counts.updated) + ", removed " +
         std::to_string(counts.removed) + ", unchanged " + std::to_string(counts.unchanged) + ", failed " +
         std::to_string(counts.failed);
}

// A gallery of three real photos, all modified at 1700000000.25 s, indexed
// into a fresh database; then changed as a case says and updated.
TEST(UpdateDatabase, ReExtractsWhatItCannotTrustAndDropsSecondRows) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db, const std::string& apple)> change;
    const char* counts;
  } cases[] = {
      {"nothing changed", [](const std::string&, const std::string&) {}, "added 0, updated 0, removed 0, unchanged 3, failed 0"},
      {"a row stored without file facts",
       [](const std::string& db, const std::string& apple) {
         ASSERT_TRUE(Connection(db).exec("DELETE FROM gallery_files WHERE path = '" + apple + "';"));
       },
       "added 0, updated 1, removed 0, unchanged 2, failed 0"},
      {"a same-size rewrite within the same second",
       [](const std::string&, const std::string& apple) {
         fs::copy_file(photo("apple.jpg"), apple, fs::copy_options::overwrite_existing);
         setModified(apple, 1700000000, 750000000);
       },
       "added 0, updated 1, removed 0, unchanged 2, failed 0"},
      {"a second row of one path",
       [](const std::string& db, const std::string& apple) {
         testsupport::StreamCapture quiet(std::cout);
         store::VecManager store(db);
         ASSERT_TRUE(store.insertFeature(FeatureVector(45, 0.5f), apple));
       },
       "added 0, updated 0, removed 1, unchanged 3, failed 0"},
  };
  features::FeatureExtractor extractor(kClassifier, "");
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string gallery = dir.file("gallery");
    const std::string db = dir.file("f.db");
    fs::create_directories(gallery);
    for (const char* name : {"apple.jpg", "baboon.jpg", "orange.jpg"}) {
      fs::copy_file(photo(name), gallery + "/" + name);
      setModified(gallery + "/" + name, 1700000000, 250000000);
    }
    const std::string apple = gallery + "/apple.jpg";
    std::map<std::string, long long> idsBefore;
    {
      testsupport::StreamCapture quiet(std::cout);
      store::VecManager store(db);
      ASSERT_EQ(indexing::indexGallery(extractor, store, gallery::scanGallery(gallery).imagePaths).stored, 3) << c.name;
      const std::optional<std::vector<store::StoredFile>> rows = store.readStoredFiles();
      ASSERT_TRUE(rows) << c.name;
      for (const store::StoredFile& file : *rows) idsBefore[file.imagePath] = file.id;
    }
    c.change(db, apple);

    testsupport::StreamCapture out(std::cout);
    testsupport::StreamCapture err(std::cerr);
    store::VecManager store(db);
    const std::optional<indexing::UpdateCounts> counts =
        indexing::updateDatabase(extractor, store, gallery::scanGallery(gallery));
    ASSERT_TRUE(counts) << c.name << err.text();
    EXPECT_EQ(describe(*counts), c.counts) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;
    // One row per file, under its first id, with the file's facts as they are now.
    const std::optional<std::vector<store::StoredFile>> rows = store.readStoredFiles();
    ASSERT_TRUE(rows) << c.name;
    std::map<std::string, long long> idsAfter;
    for (const store::StoredFile& file : *rows) {
      EXPECT_TRUE(idsAfter.emplace(file.imagePath, file.id).second) << c.name << ": a second row of " << file.imagePath;
      ASSERT_TRUE(file.facts) << c.name << ": " << file.imagePath;
      EXPECT_EQ(*file.facts, *indexing::readFileFacts(file.imagePath)) << c.name << ": " << file.imagePath;
    }
    EXPECT_EQ(idsAfter, idsBefore) << c.name;
  }
}

}  // namespace
