// Which database paths a program may open and rebuild: real files in a
// fresh folder (real SQLite databases, images, text, empty files), inside
// and outside the gallery.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "indexing/database_guard.h"
#include "indexing/gallery_database.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A real SQLite database with one table.
void writeDatabase(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (x INTEGER);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST(DatabasePathRefusal, KeepsDatabasesInsideTheGalleryAndRefusesItsOtherFiles) {
  testsupport::TempDir dir;
  const std::string gallery = dir.file("images");
  const std::string model = dir.file("best.onnx");
  writeFile(model, "model bytes");
  fs::create_directories(gallery);
  fs::copy_file(std::string(OPENCV_SAMPLE_DATA_DIR) + "/apple.jpg", gallery + "/a.jpg");
  writeDatabase(gallery + "/kept.db");
  writeDatabase(gallery + "/sub/inner.db");
  writeDatabase(dir.file("outside.db"));
  writeFile(gallery + "/notes.txt", "gallery notes\n");
  writeFile(gallery + "/empty.dat", "");
  writeFile(gallery + "/sub/empty", "");
  writeFile(dir.file("empty.db"), "");
  writeFile(dir.file("notes.txt"), "notes\n");
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      // Inside the gallery: a database, or nothing yet, is used; an image
      // name and any other file are the gallery's own.
      {gallery + "/kept.db", false},
      {gallery + "/sub/inner.db", false},
      {gallery + "/new.db", false},
      {gallery + "/a.jpg", true},
      {gallery + "/missing.png", true},
      {gallery + "/notes.txt", true},
      {gallery + "/empty.dat", true},
      {gallery + "/sub/empty", true},
      {gallery + "/../images/empty.dat", true},
      // Outside it: a database, an empty file or nothing may be used.
      {dir.file("outside.db"), false},
      {dir.file("empty.db"), false},
      {dir.file("new.db"), false},
      {dir.file("notes.txt"), true},
      {dir.file("images"), true},
      // An input, however it is spelled.
      {model, true},
      {gallery + "/../best.onnx", true},
  };
  for (const Case& c : cases) {
    const std::string refusal = indexing::databasePathRefusal(c.path, {model}, gallery);
    EXPECT_EQ(refusal, c.refused ? "not an SQLite database, left as it is: " + c.path : "") << c.path;
  }
  // Without a gallery, only what the file holds counts.
  EXPECT_EQ(indexing::databasePathRefusal(gallery + "/empty.dat", {}, ""), "");
  EXPECT_EQ(indexing::databasePathRefusal(gallery + "/notes.txt", {}, ""),
            "not an SQLite database, left as it is: " + gallery + "/notes.txt");
}

// A write of the model record alone (the evaluation's threshold) goes
// through the same door as every other write: the path's refusals, the lock
// on the database's one spelling, the file lock.
TEST(RecordPolicy, TheRecordIsWrittenThroughTheSameRefusalsAndLocks) {
  testsupport::TempDir dir;
  const std::string model = dir.file("best.onnx");
  writeFile(model, "model bytes");
  const std::string real = dir.file("real.db");
  const std::string link = dir.file("link.db");
  store::StoreMetadata record;
  record.modelSha256 = "ab";
  record.vectorLength = 2;
  record.tableForm = "vec0";
  {
    testsupport::StreamCapture quiet(std::cout);
    store::VecManager store(real);
    ASSERT_TRUE(store.writeMetadata(record));
  }
  fs::create_symlink(real, link);

  indexing::DatabaseLines lines;
  lines.throwFailures = true;
  lines.missingDatabase = "no database ";
  const auto claimed = [&](const std::string& path) -> std::string {
    indexing::DatabaseRequest request;
    request.databasePath = path;
    request.policy = indexing::DatabasePolicy::Record;
    request.modelPath = model;
    try {
      testsupport::StreamCapture quiet(std::cout);
      std::unique_ptr<indexing::GalleryDatabase> database = indexing::GalleryDatabase::claim(request, lines);
      database->openRecord();
      store::StoreMetadata withThreshold = record;
      withThreshold.sameProductThreshold = 0.5f;
      if (!database->store()->writeMetadata(withThreshold)) return "write failed";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(claimed(dir.file("missing.db")), "no database " + dir.file("missing.db"));
  EXPECT_FALSE(fs::exists(dir.file("missing.db"))) << "a record is never written into a new file";
  EXPECT_EQ(claimed(model), "not an SQLite database, left as it is: " + model);
  {
    // Another run holds the database under its real name: the link meets its lock.
    const store::DatabaseLock other(store::resolvedDatabasePath(real));
    ASSERT_TRUE(other.held());
    EXPECT_EQ(claimed(link).rfind("数据库正被另一个运行使用: " + link, 0), 0u) << claimed(link);
  }
  EXPECT_EQ(claimed(link), "");
  std::optional<store::StoreMetadata> written;
  {
    testsupport::StreamCapture quiet(std::cout);
    store::VecManager store(real);
    ASSERT_TRUE(store.readMetadata(written));
  }
  ASSERT_TRUE(written && written->sameProductThreshold);
  EXPECT_EQ(*written->sameProductThreshold, 0.5f);
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
}

}  // namespace
