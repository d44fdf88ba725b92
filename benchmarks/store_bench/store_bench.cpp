// Prints what the store costs; not a test. Sections:
//   growth   insertion (one commit each) and k=5 search as the table grows to
//            1k, 10k and 50k rows, dimensions 45 and 1024, both table forms;
//   journal  per-image write cost under each SQLite journal mode, with one
//            commit per image and one per 64 images, on a connection of its
//            own making the store's statements (row, file facts, next id);
//   commit   the store's own write path (insertFeature + recordFile in
//            batches) with commits every 1 and 64 images at 1k and 50k rows;
//   update   an update of an unchanged gallery of N images (--images, default 20,000)
//            against a full indexing run of the same gallery (extraction
//            timed on 200 of the files and scaled to N).
// Figures are averages over the timed operations. Run it on the disk the
// databases will live on: a tmpfs makes every fsync free.
//
// Usage: store-bench [--work-dir DIR] [--section NAME] [--model FILE] [--images N]
#include "benchmarks/store_bench/store_bench.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "cli/program_cli.h"
#include "common/interruption.h"
#include "features/feature_extractor.h"
#include "gallery/gallery.h"
#include "indexing/file_facts.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "store/database_file.h"
#include "store/vec_manager.h"
#include "testsupport/raw_database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The initial values here are the defaults that stay in force for each option the command line
// leaves out.
struct Options {
  std::string directory = fs::temp_directory_path().string();
  std::string section = "all";
  std::string model = std::string(MODELS_DIR) + "/classifier45.onnx";
  int updateImages = 20000;  // --images: the gallery of the update section
};

// Draws from the caller's generator by reference, so successive calls give different vectors while
// a fixed seed gives the same sequence again in the next run.
FeatureVector randomVector(std::mt19937& random, int dimension) {
  std::normal_distribution<float> normal;
  FeatureVector v(static_cast<std::size_t>(dimension));
  for (float& x : v) x = normal(random);
  return v;
}

// Average per operation since `start`, so `operations` must not be zero: 50 insertions in 0.1 s
// give 2000 us. The clock is steady, so a change of the system time does not bend the figure.
double microsecondsSince(Clock::time_point start, int operations) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / operations;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using testsupport::RawDatabase;

// Fills the table up to `target` rows in one transaction on a connection of
// its own: the store commits every insertion on its own, which would make a
// 50k-row fill take minutes without telling anything new.
void fillTo(const std::string& dbPath, bool plainTable, int target, int dimension, std::mt19937& random,
            int& nextName) {
  RawDatabase raw(dbPath);
  // The count below and the inserts share this one transaction, so the rows reach the disk with a
  // single commit.
  raw.exec("BEGIN;");
  sqlite3_stmt* count = nullptr;
  // MAX(id) is NULL on an empty table; COALESCE turns it into 0, and the first row then gets id 1.
  sqlite3_prepare_v2(raw.handle(), "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM image_features;", -1, &count, nullptr);
  sqlite3_step(count);
  int rows = sqlite3_column_int(count, 0);
  int id = sqlite3_column_int(count, 1);
  sqlite3_finalize(count);

  sqlite3_stmt* insert = nullptr;
  // The vec0 form takes its vector through vec_f32, while the plain form stores the same bytes as
  // an ordinary blob.
  sqlite3_prepare_v2(raw.handle(),
                     plainTable ? "INSERT INTO image_features (id, image_path, feature_vector) VALUES (?, ?, ?);"
                                : "INSERT INTO image_features (id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));",
                     -1, &insert, nullptr);
  // Starts from the rows already there and does nothing when the table has reached `target`.
  for (; rows < target; ++rows) {
    interruption::stopIfRequested();
    std::string blob = store::VecManager::vectorToBlob(randomVector(random, dimension));
    std::string name = "img" + std::to_string(nextName++) + ".jpg";
    sqlite3_bind_int(insert, 1, ++id);
    // SQLITE_STATIC means SQLite makes no copy: `name` and `blob` must stay alive until the step
    // is done. Both live to the end of this pass, and the next pass binds new ones before it steps
    // again.
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  raw.exec("COMMIT;");
}

// Measures one table form at one dimension, growing a single database through the three sizes.
// Both forms of a dimension use the same file name, so they must run one after the other, each
// starting from removed files.
void growthMode(const fs::path& dir, int dimension, bool plainTable) {
  const std::string dbPath = (dir / ("bench-" + std::to_string(dimension) + ".db")).string();
  store::removeDatabaseFiles(dbPath);
  // The same seed for every call gives the vec0 and the plain table of one dimension the same
  // vectors.
  std::mt19937 random(42);
  int nextName = 0;
  {
    // Held by pointer so that the store outlives the quiet scope in which it is made, yet is
    // closed at the end of this block, before its files are removed.
    std::unique_ptr<store::VecManager> store;
    {
      const cli::QuietStdout quiet;
      store = std::make_unique<store::VecManager>(dbPath);
      // A dimension one past the vec0 limit makes the store choose its plain table. The vectors
      // inserted later still have `dimension` values.
      store->createTable(plainTable ? store::VecManager::kMaxVecDimension + 1 : dimension);
    }
    const int timedInsertions = 50;
    const int timedSearches = 20;
    for (int size : {1000, 10000, 50000}) {
      // Timed insertions of the earlier sizes count towards the target: after 1000 + 50 rows, the
      // fill to 10000 adds 8950, and the next one, to 50000, adds 39950.
      fillTo(dbPath, plainTable, size, dimension, random, nextName);
      auto start = Clock::now();
      for (int i = 0; i < timedInsertions; ++i) {
        interruption::stopIfRequested();
        // Each insertion is a commit of its own here, and the time includes drawing the vector.
        // The shared counter keeps every path different from those of the fill.
        store->insertFeature(randomVector(random, dimension), "timed" + std::to_string(nextName++) + ".jpg");
      }
      const double insertUs = microsecondsSince(start, timedInsertions);
      FeatureVector query = randomVector(random, dimension);
      double searchUs = 0;
      {
        // Standard output is silenced before the clock starts, so the switch is not timed. The
        // scope ends before the result line is printed, which must get through.
        const cli::QuietStdout quiet;
        start = Clock::now();
        for (int i = 0; i < timedSearches; ++i) store->searchSimilar(query, 5);
        searchUs = microsecondsSince(start, timedSearches);
      }
      std::printf("growth   %-6s dim %5d  rows %6d  insert %10.1f us/row  search(k=5) %10.1f us\n",
                  plainTable ? "plain" : "vec0", dimension, size, insertUs, searchUs);
      std::fflush(stdout);
    }
  }
  store::removeDatabaseFiles(dbPath);
}

void growthSection(const fs::path& dir) {
  // BenchFiles names the database of each of these dimensions, so a new dimension needs its file
  // added there as well.
  for (int dimension : {45, 1024}) {
    growthMode(dir, dimension, false);
    growthMode(dir, dimension, true);
  }
}

// The store's statements for one image, on a raw connection.
void writeLikeTheStore(RawDatabase& raw, std::mt19937& random, int& nextName) {
  // The next id comes from the rowids table that vec0 keeps beside image_features, so this works
  // on the vec0 form only. With ids 1 to 1000 filled in, the first image gets 1001.
  sqlite3_stmt* nextId = nullptr;
  sqlite3_prepare_v2(raw.handle(), "SELECT COALESCE(MAX(rowid), 0) FROM image_features_rowids;", -1, &nextId, nullptr);
  sqlite3_step(nextId);
  const long long id = sqlite3_column_int64(nextId, 0) + 1;
  sqlite3_finalize(nextId);
  const std::string blob = store::VecManager::vectorToBlob(randomVector(random, 45));
  const std::string name = "img" + std::to_string(nextName++) + ".jpg";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw.handle(), "INSERT INTO image_features(id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));",
                     -1, &insert, nullptr);
  sqlite3_bind_int64(insert, 1, id);
  sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(insert, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  sqlite3_stmt* facts = nullptr;
  // Size and modification time are constants, so no image file has to exist. The id ties this
  // record to the row inserted just above.
  sqlite3_prepare_v2(raw.handle(), "INSERT OR REPLACE INTO gallery_files (path, size, mtime_ns, id) VALUES (?, 1000, 1, ?);",
                     -1, &facts, nullptr);
  sqlite3_bind_text(facts, 1, name.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(facts, 2, id);
  sqlite3_step(facts);
  sqlite3_finalize(facts);
}

void journalSection(const fs::path& dir) {
  struct Mode {
    const char* journal;
    // WAL appears twice because NORMAL leaves out the sync at each commit and syncs around
    // checkpoints instead, while FULL syncs the log at every commit.
    const char* synchronous;
  } modes[] = {{"DELETE", "FULL"}, {"TRUNCATE", "FULL"}, {"PERSIST", "FULL"}, {"WAL", "FULL"}, {"WAL", "NORMAL"}};
  for (const Mode& mode : modes) {
    for (int commitEvery : {1, 64}) {
      const std::string dbPath = (dir / "bench-journal.db").string();
      store::removeDatabaseFiles(dbPath);
      std::mt19937 random(7);
      int nextName = 0;
      {
        const cli::QuietStdout quiet;
        store::VecManager store(dbPath);
        store.createTable(45);
        store.recordFile("seed", 0, {});
      }
      fillTo(dbPath, false, 1000, 45, random, nextName);
      RawDatabase raw(dbPath);
      raw.exec(std::string("PRAGMA journal_mode=") + mode.journal + ";");
      raw.exec(std::string("PRAGMA synchronous=") + mode.synchronous + ";");
      // The count must be a multiple of commitEvery, or the last transaction would stay open: 640
      // images make 10 batches of 64, the last committed at i = 639.
      const int images = commitEvery == 1 ? 200 : 640;
      const auto start = Clock::now();
      for (int i = 0; i < images; ++i) {
        interruption::stopIfRequested();
        // IMMEDIATE takes the write lock at the start, before the next id is read. With 64 per
        // commit, transactions open at i = 0, 64, 128 and close at 63, 127, 191; with 1, every
        // image does both.
        if (i % commitEvery == 0) raw.exec("BEGIN IMMEDIATE;");
        writeLikeTheStore(raw, random, nextName);
        if (i % commitEvery == commitEvery - 1) raw.exec("COMMIT;");
      }
      std::printf("journal  %-8s synchronous %-6s  commit every %2d  rows 1000  %10.1f us/image\n", mode.journal,
                  mode.synchronous, commitEvery, microsecondsSince(start, images));
      std::fflush(stdout);
      // The journal mode WAL is kept in the database file; going back to DELETE folds the log in
      // and drops it before the connection closes.
      raw.exec("PRAGMA journal_mode=DELETE;");
    }
  }
  store::removeDatabaseFiles((dir / "bench-journal.db").string());
}

void commitSection(const fs::path& dir) {
  for (int rows : {1000, 50000}) {
    for (int commitEvery : {1, 64}) {
      const std::string dbPath = (dir / "bench-commit.db").string();
      store::removeDatabaseFiles(dbPath);
      std::mt19937 random(11);
      int nextName = 0;
      {
        const cli::QuietStdout quiet;
        store::VecManager store(dbPath);
        store.createTable(45);
      }
      fillTo(dbPath, false, rows, 45, random, nextName);
      std::unique_ptr<store::VecManager> store;
      {
        const cli::QuietStdout quiet;
        // Opened only after the fill, so this store meets the table with its rows already in
        // place.
        store = std::make_unique<store::VecManager>(dbPath);
      }
      const int images = commitEvery == 1 ? 200 : 640;
      const auto start = Clock::now();
      for (int i = 0; i < images; ++i) {
        interruption::stopIfRequested();
        if (i % commitEvery == 0) store->beginBatch();
        const std::string name = "timed" + std::to_string(nextName++) + ".jpg";
        store->insertFeature(randomVector(random, 45), name);
        // lastInsertedId() must be read before the next insertion, since it links the file's
        // record to the row just written.
        store->recordFile(name, store->lastInsertedId(), {1000, 1});
        if (i % commitEvery == commitEvery - 1) store->commitBatch();
      }
      std::printf("commit   store path  commit every %2d  rows %6d  %10.1f us/image\n", commitEvery, rows,
                  microsecondsSince(start, images));
      std::fflush(stdout);
      // Closes the store before its files are removed; otherwise it would stay open until the end
      // of this pass.
      store.reset();
      store::removeDatabaseFiles(dbPath);
    }
  }
}

void updateSection(const fs::path& dir, const Options& options) {
  const fs::path gallery = dir / "bench-gallery";
  const std::string dbPath = (dir / "bench-update.db").string();
  // Images left from an earlier, larger run would be picked up by the gallery scan and spoil the
  // counts. Whatever is called bench-gallery in the work folder is deleted here.
  fs::remove_all(gallery);
  fs::create_directories(gallery);
  store::removeDatabaseFiles(dbPath);

  // Small real images, each a different flat colour.
  std::vector<std::string> files;
  for (int i = 0; i < options.updateImages; ++i) {
    interruption::stopIfRequested();
    const std::string path = (gallery / ("p" + std::to_string(i) + ".png")).string();
    // The first channel cycles every 256 images and the second moves on once per cycle: image 300
    // gets (44, 1, 128).
    cv::imwrite(path, cv::Mat(16, 16, CV_8UC3, cv::Scalar(i % 256, (i / 256) % 256, 128)));
    files.push_back(path);
  }

  // Made once, before either clock starts, and used by both timed runs.
  features::FeatureExtractor extractor(options.model, "");
  // At least 1, because --images accepts nothing lower, so the scaling below never divides by
  // zero.
  const int sample = std::min(200, options.updateImages);
  double fullRunSeconds = 0;
  {
    const cli::QuietStdout quiet;
    store::VecManager store(dbPath);
    const auto start = Clock::now();
    indexing::indexGallery(extractor, store, std::vector<std::string>(files.begin(), files.begin() + sample));
    interruption::stopIfRequested();
    // Scales the sample to the whole gallery: 4 s for 200 files becomes 400 s for 20000.
    fullRunSeconds = secondsSince(start) / sample * options.updateImages;
  }
  store::removeDatabaseFiles(dbPath);

  // The unchanged gallery's database, written directly: rows, facts and the
  // model record, as a finished run leaves them.
  {
    const cli::QuietStdout quiet;
    store::VecManager store(dbPath);
    std::mt19937 random(3);
    store.beginBatch();
    store.createTable(45);
    for (const std::string& path : files) {
      interruption::stopIfRequested();
      // Random vectors do here, because the update is meant to leave these files alone; the
      // extracted count in the result line shows whether it did.
      store.insertFeature(randomVector(random, 45), path);
      // The facts are read from the images just written, so the records agree with what the update
      // finds on disk.
      store.recordFile(path, store.lastInsertedId(), *indexing::readFileFacts(path));
    }
    store::StoreMetadata record = indexing::describeModel(options.model);
    // These fields must agree with the vec0 table of length 45 created above.
    record.vectorLength = 45;
    record.tableForm = "vec0";
    store.writeMetadata(record);
    store.commitBatch();
  }
  double updateSeconds = 0;
  std::optional<indexing::UpdateCounts> counts;
  {
    const cli::QuietStdout quiet;
    store::VecManager store(dbPath);
    const auto start = Clock::now();
    // As a run does it: the gallery scan, then the difference.
    counts = indexing::updateDatabase(extractor, store, gallery::scanGallery(gallery.string()));
    interruption::stopIfRequested();
    updateSeconds = secondsSince(start);
  }
  // A count of -1 means the update returned no counts. With 2 s against a full run of 400 s for
  // 20000 images, the line shows 20.00 ms/image and 0.50%.
  std::printf("update   unchanged gallery of %d files: update %.3f s (unchanged %d, extracted %d); full indexing "
              "%.1f s (%.2f ms/image over %d images, scaled); update/full %.2f%%\n",
              options.updateImages, updateSeconds, counts ? counts->unchanged : -1,
              counts ? counts->added + counts->updated : -1, fullRunSeconds, fullRunSeconds * 1000 / options.updateImages,
              sample, 100 * updateSeconds / fullRunSeconds);
  std::fflush(stdout);
  fs::remove_all(gallery);
  store::removeDatabaseFiles(dbPath);
}

// The databases and the gallery the sections make in `dir`, removed
// whichever way the bench ends.
class BenchFiles {
 public:
  explicit BenchFiles(fs::path dir) : dir(std::move(dir)) {}
  ~BenchFiles() {
    // Must list every database name the sections use. It is gone through whole, whichever sections
    // ran.
    for (const char* name : {"bench-45.db", "bench-1024.db", "bench-journal.db", "bench-commit.db", "bench-update.db"}) {
      store::removeDatabaseFiles((dir / name).string());
    }
    std::error_code ignored;
    // The error_code form does not throw on a file system error, which matters in a destructor
    // that may run while an exception is passing through.
    fs::remove_all(dir / "bench-gallery", ignored);
  }
  // A copy would delete the files when it ended, while the sections might still be using them.
  BenchFiles(const BenchFiles&) = delete;
  BenchFiles& operator=(const BenchFiles&) = delete;

 private:
  fs::path dir;
};

}  // namespace

namespace storebench {

int run(int argc, char** argv) {
  // Ctrl-C removes the bench's databases and gallery before it ends.
  interruption::watch();
  return cli::guardedMain("store-bench", [&] {
    Options options;
    CLI::App app{"Prints what the vector store costs: insertion and search as the table grows, the journal modes, "
                 "batched commits, and an update of an unchanged gallery. Not a test.",
                 "store-bench"};
    using namespace cli::group;
    app.add_option("--work-dir", options.directory,
                   "Folder for the bench databases, made when missing (default: the system's temporary folder)")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->group(kOutputs);
    app.add_option("--section", options.section, "growth, journal, commit, update or all")
        ->type_name("NAME")
        ->check(CLI::IsMember({"growth", "journal", "commit", "update", "all"}))
        ->capture_default_str()
        ->group(kMeasuring);
    app.add_option("--model", options.model,
                   "Network for the update section (default: the classifier-shaped network this build generates)")
        ->type_name("FILE")
        ->check(cli::existingFile())
        ->group(kInputs);
    app.add_option("--images", options.updateImages, "Images in the gallery of the update section")
        ->check(cli::integerIn(1, 1000000))
        ->capture_default_str()
        ->group(kMeasuring);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"store-bench", "store-bench --section commit --work-dir /var/tmp"});
    const std::vector<cli::FormerName> formerNames = {{"--update-files", "--images"}};
    // A value here means the run is already settled, with its exit code. Returning now leaves the
    // work folder untouched.
    if (auto done = cli::parse(app, argc, argv, formerNames)) return *done;

    cli::makeWorkDir(options.directory);
    const fs::path dir = options.directory;
    const bool all = options.section == "all";
    // Made before the first section so that its destructor covers them all. It needs a name: an
    // unnamed object would be destroyed at the end of this statement.
    const BenchFiles benchFiles(dir);
    if (all || options.section == "journal") journalSection(dir);
    if (all || options.section == "commit") commitSection(dir);
    if (all || options.section == "update") updateSection(dir, options);
    if (all || options.section == "growth") growthSection(dir);
    return 0;
  });
}

}  // namespace storebench
