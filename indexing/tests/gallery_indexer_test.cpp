// The indexing loop's batches, seen from a second connection while it runs,
// with the real classifier-shaped network and real photos.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "indexing/gallery_indexer.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace {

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
  const std::string photos = OPENCV_SAMPLE_DATA_DIR;
  std::vector<std::string> gallery;
  for (const char* name : {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg", "building.jpg", "home.jpg", "box.png"}) {
    gallery.push_back(photos + "/" + name);
  }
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
  FeatureExtractor extractor(std::string(MODELS_DIR) + "/classifier45.onnx", "");
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string db = dir.file("f.db");
    testsupport::StreamCapture quiet(std::cout);
    VecManager store(db);
    IndexingOptions options;
    options.commitEvery = c.commitEvery;
    options.commitInterval = c.interval;
    std::vector<int> seen;
    options.onStored = [&](std::size_t, const FeatureVector&) { seen.push_back(committedRows(db)); };
    const IndexingResult result = indexGallery(extractor, store, gallery, options);
    EXPECT_EQ(result.stored, 7) << "every " << c.commitEvery;
    EXPECT_EQ(seen, c.committedBefore) << "every " << c.commitEvery << ", " << c.interval.count() << " ms";
    EXPECT_EQ(committedRows(db), 7) << "the last batch is committed at the end";
  }
}

}  // namespace
