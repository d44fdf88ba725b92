// What keeps a database worth keeping: finite vectors only, rows replaced
// and removed under their ids, file facts and the model record, batches,
// failures carrying SQLite's text, which files may be deleted, and the
// one-writer lock. Real database files with the real extension.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "store/database_file.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;

// Opens real database files through store::VecManager and checks three things: the values
// returned, the text lastError keeps, and what reaches the captured console. A second connection,
// RawDatabase, plays the outsider: it plants rows the store would refuse, looks at what has been
// committed, or holds a lock. Several tests run once per table form, where dimension 2 gives a
// vec0 table and one past kMaxVecDimension gives a plain one. The DatabaseFile tests need no store
// and call the file and lock functions on a temporary folder.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Binary mode keeps zero bytes and newlines as given. The stream is a temporary, so the file is
// closed and its bytes are written out when the statement ends, before the next line looks at it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads raw bytes, whitespace included. A file that cannot be opened also gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StoreTest, VectorsHoldingANaNOrAnInfinityAreNeverStored) {
  struct Case {
    const char* name;
    FeatureVector vector;
  } cases[] = {{"NaN", {1, kNaN}}, {"+inf", {kInf, 0}}, {"-inf", {0, -kInf}}};
  // The vectors keep two elements in the plain round too, although that table is created for a far
  // larger dimension: a plain table takes rows of differing length, so the refusal here comes from
  // the values alone.
  for (bool plain : {false, true}) {
    const std::string path = dir.file(plain ? "plain.db" : "vec.db");
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] {
      store = std::make_unique<store::VecManager>(path);
      store->createTable(plain ? store::VecManager::kMaxVecDimension + 1 : 2);
    });
    for (const Case& c : cases) {
      EXPECT_FALSE(store->insertFeature(c.vector, "bad.jpg")) << c.name << (plain ? " plain" : " vec0");
      EXPECT_EQ(store->lastError(), "vector holds a NaN or an infinity") << c.name;
      // A bad vector concerns one row, so a caller may go on with the next one. Compare the
      // unreadable and the locked database further down, where the same call must return true.
      EXPECT_FALSE(store->lastErrorIsFatal()) << c.name;
    }
    EXPECT_EQ(store->getCount(), 0);
  }
}

TEST_F(StoreTest, RowsWithoutAFiniteDistanceAreNeverHits) {
  // Written past the store, as an older build or another program could.
  const std::string nanBlob = "X'0000C07F0000803F'";  // (NaN, 1)
  // Both tables are built by hand in SQL, with the names and columns the store works with, so that
  // the NaN row gets in without passing insertFeature and its check.
  struct Case {
    const char* form;
    std::string create;
    std::string insertNaN;
    std::string insertGood;
  } cases[] = {
      {"vec0", "CREATE VIRTUAL TABLE image_features USING vec0(id INTEGER PRIMARY KEY,image_path TEXT,"
               "feature_vector FLOAT[2]);",
       "INSERT INTO image_features(id, image_path, feature_vector) VALUES (1, 'nan.jpg', vec_f32(" + nanBlob + "));",
       "INSERT INTO image_features(id, image_path, feature_vector) VALUES (2, 'good.jpg', vec_f32(X'0000803F00000000'));"},
      {"plain", "CREATE TABLE image_features (id INTEGER PRIMARY KEY, image_path TEXT UNIQUE NOT NULL, "
                "feature_vector BLOB NOT NULL);",
       "INSERT INTO image_features VALUES (1, 'nan.jpg', " + nanBlob + ");",
       "INSERT INTO image_features VALUES (2, 'good.jpg', X'0000803F00000000');"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.form) + ".db");
    {
      // The block ends the raw connection before the store opens the same file, so the two never
      // meet.
      RawDatabase raw(path);
      raw.exec(c.create);
      raw.exec(c.insertNaN);
      raw.exec(c.insertGood);
    }
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] { store = std::make_unique<store::VecManager>(path); });
    std::vector<SearchResult> hits;
    // With k = 5 and two rows, the cut at k cannot be what removes nan.jpg; it has to be dropped
    // for its similarity.
    Console console = captureConsole([&] { hits = store->searchSimilar({1, 0}, 5); });
    ASSERT_EQ(hits.size(), 1u) << c.form;
    EXPECT_EQ(hits[0].imagePath, "good.jpg") << c.form;
    // The good row equals the query, so both formulas agree: one minus a distance of 0 is 1, and
    // the cosine of a vector with itself is 1.
    EXPECT_FLOAT_EQ(hits[0].similarity, 1.0f) << c.form;
    EXPECT_EQ(console.err, "相似度不是有限数（库中向量含非有限值），不列出: nan.jpg\n") << c.form;
    // Leaving a row out is told on the console, but the search itself succeeded, so no error may
    // stay behind.
    EXPECT_EQ(store->lastError(), "") << c.form;
  }
}

// Finite vectors whose distance or cosine overflows are no hits either, and
// the line says so instead of blaming the stored values.
TEST_F(StoreTest, AnOverflowingDistanceIsReportedAsSuch) {
  for (const bool plain : {false, true}) {
    const char* form = plain ? "plain" : "vec0";
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] {
      store = std::make_unique<store::VecManager>(dir.file(std::string(form) + "-overflow.db"));
      store->createTable(plain ? store::VecManager::kMaxVecDimension + 1 : 2);
    });
    // Both numbers lie below the float limit of about 3.4e38, so the finite check lets them in.
    // Their squares, about 9e76, do not fit a float, so the trouble shows up in the search and not
    // in the insert.
    ASSERT_TRUE(store->insertFeature({3e38f, -3e38f}, "huge.jpg")) << form;
    ASSERT_TRUE(store->insertFeature({1, 0}, "good.jpg")) << form;
    std::vector<SearchResult> hits;
    Console console = captureConsole([&] { hits = store->searchSimilar({1, 0}, 5); });
    ASSERT_EQ(hits.size(), 1u) << form;
    EXPECT_EQ(hits[0].imagePath, "good.jpg") << form;
    // Same opening words as for the NaN row, but the bracket gives another reason: the values are
    // too large, not non-finite. The two cases must stay apart, since this row was accepted by the
    // store itself.
    EXPECT_EQ(console.err, "相似度不是有限数（向量值过大，距离超出浮点范围），不列出: huge.jpg\n") << form;
  }
}

TEST_F(StoreTest, ReplacedAndRemovedRowsKeepTheOtherIds) {
  for (bool plain : {false, true}) {
    const std::string path = dir.file(plain ? "plain.db" : "vec.db");
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] {
      store = std::make_unique<store::VecManager>(path);
      store->createTable(plain ? store::VecManager::kMaxVecDimension + 1 : 2);
    });
    const char* form = plain ? "plain" : "vec0";
    // The three rows share one vector, so what tells them apart later is id and path.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) ASSERT_TRUE(store->insertFeature({1, 0}, name)) << form;
    EXPECT_EQ(store->lastInsertedId(), 3) << form;
    ASSERT_TRUE(store->replaceFeature(2, {0, 1}, "b.jpg")) << form;
    ASSERT_TRUE(store->removeRow(1, "a.jpg")) << form;
    ASSERT_TRUE(store->insertFeature({1, 1}, "d.jpg")) << form;
    // The new row gets 4, one past the largest id. The 1 freed by removeRow is not handed out
    // again, so an id noted earlier cannot come to mean another picture here.
    EXPECT_EQ(store->lastInsertedId(), 4) << form;

    // Rows come back in rising id order: 2, 3, 4. The replaced row keeps its id and its place and
    // shows the new vector.
    const std::vector<store::StoredRow> rows = store->readAllRows();
    ASSERT_EQ(rows.size(), 3u) << form;
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_EQ(rows[0].imagePath, "b.jpg");
    EXPECT_EQ(rows[0].features, (FeatureVector{0, 1})) << form;
    EXPECT_EQ(rows[1].id, 3);
    EXPECT_EQ(rows[2].id, 4);
    EXPECT_EQ(rows[2].imagePath, "d.jpg");
  }
}

TEST_F(StoreTest, FileFactsAndTheModelRecordReadBack) {
  auto store = openStore();
  captureConsole([&] { store->createTable(2); });
  std::optional<store::StoreMetadata> record;
  // The return value says whether the read worked, and the optional says whether a record was
  // found. A database without a record is therefore true with an empty optional, not a failure.
  ASSERT_TRUE(store->readMetadata(record));
  EXPECT_FALSE(record.has_value()) << "a new database has no record";

  ASSERT_TRUE(store->insertFeature({1, 0}, "a.jpg"));
  ASSERT_TRUE(store->insertFeature({0, 1}, "b.jpg"));
  auto files = store->readStoredFiles();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  // Listing the files has to work before recordFile has been called; the rows then simply come
  // without facts.
  EXPECT_FALSE((*files)[0].facts.has_value()) << "no facts table yet";

  // The time has 19 digits, which a 64-bit integer holds exactly. A double is exact only up to
  // about 9.0e15, so a detour through one would change the last digits and fail the comparison
  // below.
  ASSERT_TRUE(store->recordFile("a.jpg", 1, {1234, 1700000000123456789LL}));
  files = store->readStoredFiles();
  ASSERT_TRUE(files.has_value());
  ASSERT_TRUE((*files)[0].facts.has_value());
  EXPECT_EQ((*files)[0].facts->size, 1234);
  EXPECT_EQ((*files)[0].facts->modifiedNs, 1700000000123456789LL);
  EXPECT_EQ((*files)[1].imagePath, "b.jpg");
  // A row without recorded facts is still listed, so a caller must test the optional before using
  // size or time.
  EXPECT_FALSE((*files)[1].facts.has_value());

  store::StoreMetadata written;
  written.modelSha256 = "ab12";
  written.modelSize = 481;
  written.networkInput = "1x3x640x640";
  written.vectorLength = 2;
  written.tableForm = "vec0";
  written.preprocessing = "letterbox, BGR, mean 1,2,3, std 4,5,6";
  ASSERT_TRUE(store->writeMetadata(written));
  ASSERT_TRUE(store->readMetadata(record));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->modelSha256, "ab12");
  EXPECT_EQ(record->modelSize, 481);
  EXPECT_EQ(record->networkInput, "1x3x640x640");
  EXPECT_EQ(record->vectorLength, 2);
  EXPECT_EQ(record->tableForm, "vec0");
  EXPECT_EQ(record->preprocessing, "letterbox, BGR, mean 1,2,3, std 4,5,6");
  EXPECT_EQ(record->galleryDir, "") << "not recorded";
  EXPECT_FALSE(record->sameProductThreshold.has_value());

  // The gallery folder and an evaluation's threshold: written beside the
  // rest, kept when a later write does not name them.
  store::StoreMetadata evaluated = written;
  evaluated.galleryDir = "photos/";
  evaluated.sameProductThreshold = 0.66312f;
  evaluated.thresholdModelSha256 = "cd34";
  evaluated.thresholdModelSize = 99;
  ASSERT_TRUE(store->writeMetadata(evaluated));
  // This record leaves the folder and the threshold unset, and the values from the write before
  // must survive it. An empty field thus means "not named", so writing one cannot be used to clear
  // a stored value.
  ASSERT_TRUE(store->writeMetadata(written));
  ASSERT_TRUE(store->readMetadata(record));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->galleryDir, "photos/");
  ASSERT_TRUE(record->sameProductThreshold.has_value());
  EXPECT_EQ(*record->sameProductThreshold, 0.66312f) << "the float reads back exactly";
  EXPECT_EQ(record->thresholdModelSha256, "cd34");
  EXPECT_EQ(record->thresholdModelSize, 99);

  // Removing a row removes its facts; dropping the tables leaves none.
  ASSERT_TRUE(store->removeRow(1, "a.jpg"));
  // Facts were recorded for a.jpg alone, so the count falls from 1 to 0. It is read through a
  // connection of its own, which shows the removal reached the file.
  EXPECT_EQ(RawDatabase(dbPath()).rows("SELECT COUNT(*) FROM gallery_files;")[0][0], "0");
  ASSERT_TRUE(store->dropTables());
  EXPECT_FALSE(store->tableExists());
  // The model record goes with the tables, yet reading it still succeeds and resets the optional
  // that was filled above.
  ASSERT_TRUE(store->readMetadata(record));
  EXPECT_FALSE(record.has_value());
}

TEST_F(StoreTest, ABatchIsCommittedWholeOrNotAtAll) {
  auto store = openStore();
  captureConsole([&] { store->createTable(2); });
  ASSERT_TRUE(store->beginBatch());
  EXPECT_TRUE(store->inBatch());
  ASSERT_TRUE(store->insertFeature({1, 0}, "a.jpg"));
  // The insert had succeeded inside the batch, so the count of 0 below comes from the rollback and
  // not from a refused row.
  store->rollbackBatch();
  EXPECT_FALSE(store->inBatch());
  EXPECT_EQ(store->getCount(), 0);

  ASSERT_TRUE(store->beginBatch());
  ASSERT_TRUE(store->insertFeature({1, 0}, "a.jpg"));
  ASSERT_TRUE(store->insertFeature({0, 1}, "b.jpg"));
  // The raw connection is a temporary and is gone when the statement ends, so it holds no read
  // lock that could get in the way of commitBatch.
  EXPECT_EQ(RawDatabase(dbPath()).rows("SELECT COUNT(*) FROM image_features_rowids;")[0][0], "0")
      << "another connection sees nothing before the commit";
  ASSERT_TRUE(store->commitBatch());
  EXPECT_EQ(RawDatabase(dbPath()).rows("SELECT COUNT(*) FROM image_features;")[0][0], "2");
}

TEST_F(StoreTest, FailedReadsCarrySQLiteTextAndThePath) {
  struct Case {
    const char* name;
    // Takes the pointer by reference so that a case can leave its connection open after setUp
    // returns. The loop owns it and deletes it.
    std::function<void(RawDatabase*&)> setUp;
    const char* sqliteText;
  } cases[] = {
      {"not a database", [&](RawDatabase*&) { writeFile(dbPath(), std::string(4096, 'x')); }, "file is not a database"},
      {"locked by another connection",
       [&](RawDatabase*& holder) {
         // The open transaction with an uncommitted insert keeps the file locked until the holder
         // is deleted at the end of the round.
         holder = new RawDatabase(dbPath());
         holder->exec("CREATE TABLE image_features (id INTEGER PRIMARY KEY, image_path TEXT, feature_vector BLOB);");
         holder->exec("BEGIN EXCLUSIVE;");
         holder->exec("INSERT INTO image_features VALUES (1, 'a', X'00');");
       },
       "database is locked"},
  };
  for (const Case& c : cases) {
    // The case before left its own file here, and the second case needs to create a real database
    // under the same name. Removing a file that does not exist is no error, which covers the first
    // round.
    fs::remove(dbPath());
    RawDatabase* holder = nullptr;
    c.setUp(holder);
    std::unique_ptr<store::VecManager> store;
    captureConsole([&] { store = std::make_unique<store::VecManager>(dbPath()); });
    // Starts as true so that the false expected below has to come from tableExists.
    bool exists = true;
    Console console = captureConsole([&] { exists = store->tableExists(); });
    EXPECT_FALSE(exists) << c.name;
    EXPECT_EQ(console.err, "读取数据库失败: " + dbPath() + ": " + c.sqliteText + "\n") << c.name;
    EXPECT_EQ(store->lastError(), c.sqliteText) << c.name;
    EXPECT_TRUE(store->lastErrorIsFatal()) << c.name;
    // A failed count also returns 0, the same as an empty table. A caller that must tell the two
    // apart has to look at the error.
    console = captureConsole([&] { EXPECT_EQ(store->getCount(), 0) << c.name; });
    EXPECT_NE(console.err.find(c.sqliteText), std::string::npos) << c.name;
    // The store is closed before the lock holder, and both before the next round removes the file.
    // In the first case holder is null, and deleting null does nothing.
    store.reset();
    delete holder;
  }
}

TEST(DatabaseFile, OnlyDatabasesAndEmptyFilesMayBeDeleted) {
  testsupport::TempDir dir;
  // The length is given because the header's sixteenth byte is a zero. Built from the literal
  // alone, the string would stop after 15 bytes, which is the very case refused below.
  const std::string sqliteHeader("SQLite format 3\0", 16);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool mayDelete;
  } cases[] = {
      {"missing", [](const std::string&) {}, true},
      {"empty", [](const std::string& p) { writeFile(p, ""); }, true},
      {"SQLite header", [&](const std::string& p) { writeFile(p, sqliteHeader + std::string(100, '\0')); }, true},
      {"text", [](const std::string& p) { writeFile(p, "notes about the gallery\n"); }, false},
      {"15 bytes of the header", [&](const std::string& p) { writeFile(p, sqliteHeader.substr(0, 15)); }, false},
      {"directory", [](const std::string& p) { fs::create_directories(p); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("case" + std::to_string(n++));
    c.make(path);
    // Nothing is lost by deleting a missing or empty file; anything else must show the full
    // 16-byte header. Fifteen matching bytes are not enough.
    EXPECT_EQ(store::mayHoldDatabase(path), c.mayDelete) << c.name;
  }

  const std::string db = dir.file("f.db");
  // A single "x" is no database header, yet the files are deleted: removeDatabaseFiles does not
  // look at the content. Asking mayHoldDatabase first is up to the caller.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) writeFile(db + suffix, "x");
  writeFile(db + ".lock", "");
  store::removeDatabaseFiles(db);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
  // If the lock file were deleted while someone held it, another process could create and lock a
  // new file of the same name, and both would believe they were alone.
  EXPECT_TRUE(fs::exists(db + ".lock")) << "the lock file stays";
}

// A rebuild empties the database file in place and deletes what SQLite kept
// beside it: a journal of the old file left there could be played back into
// the new one by the next connection that finds the file holding pages.
TEST(DatabaseFile, EmptyingForARebuildDeletesTheSideFilesAndKeepsTheLink) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target.db");
  const std::string link = dir.file("link.db");
  writeFile(target, "SQLite format 3");
  fs::create_symlink(target, link);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) writeFile(target + suffix, "old");
  // Emptying in place keeps the file under its name, so the link still leads to it. Deleting the
  // target would leave the link pointing at nothing.
  store::emptyDatabaseFiles(target);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(target + suffix)) << suffix;
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(DatabaseFile, OneLockHolderAtATime) {
  testsupport::TempDir dir;
  const std::string db = dir.file("f.db");
  {
    store::DatabaseLock first(db);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.lockPath(), db + ".lock");
    // Both locks live in one process, so the lock has to belong to the opened file. POSIX record
    // locks belong to the process, which never conflicts with itself, and would let the second one
    // in.
    store::DatabaseLock second(db);
    EXPECT_FALSE(second.held());
  }
  store::DatabaseLock again(db);
  EXPECT_TRUE(again.held()) << "the lock goes with its holder";

  // Two failures are kept apart: a lock someone else holds gives held() == false, while a lock
  // file that cannot be created, here because its folder is missing, throws with the system's
  // reason.
  try {
    store::DatabaseLock nowhere(dir.file("missing/f.db"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "无法创建数据库锁文件 " + dir.file("missing/f.db") + ".lock: No such file or directory");
  }
  EXPECT_EQ(readFile(db + ".lock"), "");
}

TEST(DatabaseFile, ReadersShareTheLockAndKeepAWriterAway) {
  testsupport::TempDir dir;
  const std::string db = dir.file("f.db");
  using Mode = store::DatabaseLock::Mode;
  {
    store::DatabaseLock reader(db, Mode::Shared);
    store::DatabaseLock otherReader(db, Mode::Shared);
    EXPECT_TRUE(reader.held());
    EXPECT_TRUE(otherReader.held()) << "readers do not keep each other away";
    // The writer asks while both readers are alive and is refused at once; it neither waits nor
    // throws.
    store::DatabaseLock writer(db, Mode::Exclusive);
    EXPECT_FALSE(writer.held()) << "a reader keeps a writer away";
  }
  {
    store::DatabaseLock writer(db, Mode::Exclusive);
    // Stops the test if the writer was refused, since the reader's refusal below would then prove
    // nothing. The readers had to go out of scope first.
    ASSERT_TRUE(writer.held());
    store::DatabaseLock reader(db, Mode::Shared);
    EXPECT_FALSE(reader.held()) << "a reader does not read what a writer is changing";
  }
}

// A lock another connection holds for a moment (300 ms, well inside the
// busy timeout) and then releases is waited out, not reported.
TEST_F(StoreTest, ABriefLockOfAnotherConnectionIsWaitedOut) {
  {
    // The block closes the store after creating the table, so that the holder thread can get its
    // exclusive lock.
    auto store = openStore();
    captureConsole([&] { store->createTable(2); });
  }
  struct Case {
    const char* name;
    std::function<bool(std::string& error)> action;  // true when it went through
  } cases[] = {
      {"the check before a rebuild",
       [&](std::string& error) {
         // An empty string means the database is free; otherwise the text says why not.
         error = store::sqliteLockRefusal(dbPath());
         return error.empty();
       }},
      {"a write of the store",
       [&](std::string& error) {
         // The store is opened while the lock is already held, so opening has to cope with it as
         // well as the insert and the count.
         auto store = openStore();
         bool written = false;
         captureConsole([&] { written = store->insertFeature({1, 0}, "a.jpg") && store->getCount() >= 1; });
         error = store->lastError();
         return written;
       }},
      {"a read of the store",
       [&](std::string& error) {
         auto store = openStore();
         bool read = false;
         captureConsole([&] { read = store->readStoredFiles().has_value() && store->tableExists(); });
         error = store->lastError();
         return read;
       }},
  };
  for (const Case& c : cases) {
    // Signals that the exclusive lock is really held. Without waiting for it, the action could
    // finish before the thread had locked anything, and the case would pass without testing the
    // wait.
    std::promise<void> locked;
    std::thread holder([&] {
      RawDatabase other(dbPath());
      other.exec("BEGIN EXCLUSIVE;");
      locked.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.exec("ROLLBACK;");
    });
    locked.get_future().wait();
    std::string error;
    const bool done = c.action(error);
    // Joined before the loop goes round: destroying a thread that is still joinable ends the
    // program.
    holder.join();
    EXPECT_TRUE(done) << c.name << ": " << error;
  }
}

}  // namespace
