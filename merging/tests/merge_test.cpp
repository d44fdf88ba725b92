// gallery-merge run as a real process on shard databases written through
// the store itself: small hand-made vectors whose merged rows can be written
// down, the refusals, and kill -9 in the middle of a large merge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/vec_manager.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string path;
  FeatureVector features;
};

// What a shard's model record says, by default one of a gallery "g" split
// in three.
struct ShardRecord {
  std::string modelSha256 = "ab12";
  // Must equal the length of the rows' features, which go into a table made for it.
  int vectorLength = 3;
  std::string preprocessing = "stretch, RGB, mean 0,0,0, std 255,255,255";
  std::string galleryDir = "g";
  int shardIndex = 0;
  int shardCount = 3;
};

// Writes a shard database at `path` with `rows` (ids 1, 2, ...) and their
// file facts, as an indexing run records them.
void writeShard(const std::string& path, const ShardRecord& shard, const std::vector<Row>& rows) {
  testsupport::StreamCapture quiet(std::cout);
  store::VecManager store(path);
  // A failed ASSERT here ends only this function: the test that called it goes on with the failure
  // recorded.
  ASSERT_TRUE(store.createTable(shard.vectorLength));
  store::StoreMetadata record;
  record.modelSha256 = shard.modelSha256;
  // Values written out here are the same in each shard, so only the fields of ShardRecord can make
  // one record differ from another.
  record.modelSize = 481;
  record.networkInput = "1x3x224x224";
  record.vectorLength = shard.vectorLength;
  record.tableForm = "vec0";
  record.preprocessing = shard.preprocessing;
  record.galleryDir = shard.galleryDir;
  record.shardIndex = shard.shardIndex;
  record.shardCount = shard.shardCount;
  record.shardHash = "sha256-64";
  ASSERT_TRUE(store.writeMetadata(record));
  ASSERT_TRUE(store.beginBatch());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(store.insertFeature(rows[i].features, rows[i].path)) << store.lastError();
    // The size tells the row's place in its shard, 100 for the first and 101 for the second, so a
    // test can see that facts followed the right row.
    ASSERT_TRUE(store.recordFile(rows[i].path, store.lastInsertedId(), {static_cast<long long>(100 + i), 7}));
  }
  ASSERT_TRUE(store.commitBatch());
}

class GalleryMerge : public testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir.file(name); }

  testsupport::ProcessResult merge(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {GALLERY_MERGE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv);
  }

  // Three shards of a gallery of five images: shard K holds the rows given.
  void writeThreeShards() {
    // The vectors all have length 1 (0.36 + 0.64 = 1 for the slanted ones), so the nearest ones
    // can be worked out by hand from dot products.
    writeShard(file("s0.db"), {}, {{"g/a.jpg", {1, 0, 0}}, {"g/b.jpg", {0, 1, 0}}});
    writeShard(file("s1.db"), shardNumber(1), {{"g/c.jpg", {0, 0, 1}}, {"g/sub/d.jpg", {0.6f, 0.8f, 0}}});
    writeShard(file("s2.db"), shardNumber(2), {{"g/e.jpg", {0, 0.6f, 0.8f}}});
  }

  // Changes the index alone; the defaults left in place make it a shard that fits shard 0.
  static ShardRecord shardNumber(int index) {
    ShardRecord shard;
    shard.shardIndex = index;
    return shard;
  }

  // googletest builds a new fixture object for each test, so each gets its own folder and the file
  // names can repeat.
  testsupport::TempDir dir;
};

std::vector<store::StoredRow> rowsOf(const std::string& path) {
  testsupport::StreamCapture quiet(std::cout);
  // Opened read-only, so that checking a database does not write to it.
  store::VecManager store(path, true);
  return store.readAllRows();
}

TEST_F(GalleryMerge, JoinsShardsIntoOneDatabaseOfTheWholeGallery) {
  writeThreeShards();
  const auto result = merge({file("m.db"), file("s0.db"), file("s1.db"), file("s2.db")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("copied " + file("s1.db") + ": 2 rows\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("merged " + file("m.db") + ": 5 rows from 3 shards\n"), std::string::npos) << result.out;

  // The rows in the order of the shards given, under new ids, each vector
  // as the shard stored it.
  const std::vector<store::StoredRow> rows = rowsOf(file("m.db"));
  const std::vector<Row> expected = {{"g/a.jpg", {1, 0, 0}},        {"g/b.jpg", {0, 1, 0}}, {"g/c.jpg", {0, 0, 1}},
                                     {"g/sub/d.jpg", {0.6f, 0.8f, 0}}, {"g/e.jpg", {0, 0.6f, 0.8f}}};
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each shard counts its ids from 1, so g/c.jpg, row 1 of its shard, has to become 3 here.
    EXPECT_EQ(rows[i].id, static_cast<long long>(i + 1));
    EXPECT_EQ(rows[i].imagePath, expected[i].path);
    // Compared exactly, floats included: the merge copies the vectors and computes nothing anew.
    EXPECT_EQ(rows[i].features, expected[i].features) << expected[i].path;
  }

  testsupport::StreamCapture quiet(std::cout);
  store::VecManager store(file("m.db"), true);
  std::optional<store::StoreMetadata> record;
  ASSERT_TRUE(store.readMetadata(record));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->modelSha256, "ab12");
  EXPECT_EQ(record->galleryDir, "g");
  EXPECT_EQ(record->vectorLength, 3);
  EXPECT_EQ(record->shardCount, 0) << "the merged database holds the whole gallery";
  // Each file's facts follow its row, so an update can tell what changed.
  const auto files = store.readStoredFiles();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 5u);
  // Two rows of s0.db and one of s1.db come before it, so the second row of s1.db is at index 3.
  EXPECT_EQ((*files)[3].imagePath, "g/sub/d.jpg");
  ASSERT_TRUE((*files)[3].facts.has_value());
  EXPECT_EQ((*files)[3].facts->size, 101);  // the second row of shard 1
  // Searched as one: the nearest of all five, whichever shard held it.
  const std::vector<SearchResult> hits = store.searchSimilarQuietly({0.6f, 0.8f, 0}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].imagePath, "g/sub/d.jpg");
  EXPECT_EQ(hits[1].imagePath, "g/b.jpg");
  EXPECT_FALSE(fs::exists(file("m.db.merging")));
  EXPECT_EQ(result.err, "");
}

TEST_F(GalleryMerge, SaysWhichShardsAreMissingFromASplit) {
  writeThreeShards();
  // Given out of order and without shard 1: a partial merge succeeds and only warns. The rows are
  // 1 from s2.db and 2 from s0.db.
  const auto result = merge({file("m.db"), file("s2.db"), file("s0.db")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(testsupport::withoutOpenCvLog(result.err),
            std::vector<std::string>{
                "gallery-merge: 2 of 3 shards given, missing 1/3: the merged database holds part of the gallery"});
  EXPECT_EQ(rowsOf(file("m.db")).size(), 3u);
}

TEST_F(GalleryMerge, BuildsTheIndexAskedFor) {
  writeThreeShards();
  const auto result = merge({"--index", "hnsw", file("m.db"), file("s0.db"), file("s1.db"), file("s2.db")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(fs::is_regular_file(file("m.db.hnsw"))) << result.out;
  // Another output name, so the index of the first merge cannot be taken for one of this.
  const auto without = merge({"--index", "none", file("n.db"), file("s0.db"), file("s1.db"), file("s2.db")});
  ASSERT_EQ(without.exitCode, 0) << without.err;
  EXPECT_FALSE(fs::exists(file("n.db.hnsw")));
}

TEST_F(GalleryMerge, RefusesShardsThatDoNotBelongTogetherNamingTheFile) {
  writeShard(file("s0.db"), {}, {{"g/a.jpg", {1, 0, 0}}});
  // Each shard from here on is built to clash with s0.db in one point, and takes index 1 unless
  // the number itself is the clash.
  ShardRecord otherModel = shardNumber(1);
  otherModel.modelSha256 = "cd34";
  writeShard(file("model.db"), otherModel, {{"g/b.jpg", {0, 1, 0}}});
  ShardRecord otherLength = shardNumber(1);
  otherLength.vectorLength = 2;
  // Two numbers a row, to match the length it records.
  writeShard(file("length.db"), otherLength, {{"g/b.jpg", {0, 1}}});
  ShardRecord otherPreprocessing = shardNumber(1);
  otherPreprocessing.preprocessing = "letterbox, RGB, mean 0,0,0, std 255,255,255";
  writeShard(file("preprocessing.db"), otherPreprocessing, {{"g/b.jpg", {0, 1, 0}}});
  ShardRecord otherGallery = shardNumber(1);
  otherGallery.galleryDir = "photos";
  writeShard(file("gallery.db"), otherGallery, {{"photos/b.jpg", {0, 1, 0}}});
  ShardRecord otherCount = shardNumber(1);
  otherCount.shardCount = 4;
  writeShard(file("count.db"), otherCount, {{"g/b.jpg", {0, 1, 0}}});
  // g/a.jpg comes second here, so the check has to look beyond a shard's first row.
  writeShard(file("twice.db"), shardNumber(1), {{"g/b.jpg", {0, 1, 0}}, {"g/a.jpg", {1, 0, 0}}});
  // Index 0 again, under a path that s0.db does not hold, so only the shard number can be what
  // clashes.
  writeShard(file("again.db"), shardNumber(0), {{"g/c.jpg", {0, 0, 1}}});

  const std::string than = " than the first shard (" + file("s0.db") + "): ";
  const struct {
    std::string second;
    // Matched against the start of the printed line only, so an entry may stop where the recorded
    // model or preprocessing text begins.
    std::string line;
  } cases[] = {
      {"model.db", "gallery-merge: shard of another model" + than + file("model.db") + ": it records "},
      {"length.db", "gallery-merge: shard of another vector length" + than + file("length.db") +
                        ": it records 2, the first 3"},
      {"preprocessing.db", "gallery-merge: shard of another preprocessing" + than + file("preprocessing.db") +
                               ": it records "},
      {"gallery.db", "gallery-merge: shard of another gallery root" + than + file("gallery.db") +
                         ": it records photos, the first g"},
      {"count.db", "gallery-merge: shard of another split of the gallery" + than + file("count.db") +
                       ": it records 1/4, the first 0/3"},
      {"twice.db", "gallery-merge: path in two shards: g/a.jpg: " + file("s0.db") + " and " + file("twice.db")},
      {"again.db", "gallery-merge: shard given twice, 0/3: " + file("s0.db") + " and " + file("again.db")},
      {"missing.db", "gallery-merge: shard database missing: " + file("missing.db")},
  };
  for (const auto& c : cases) {
    const auto result = merge({file("m.db"), file("s0.db"), file(c.second)});
    // An exit code of -1 is seen as 255, as a process passes on only the low eight bits.
    EXPECT_EQ(result.exitCode, 255) << c.second;
    const std::vector<std::string> lines = testsupport::withoutOpenCvLog(result.err);
    ASSERT_EQ(lines.size(), 1u) << c.second << "\n" << result.err;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.second << "\n" << lines[0];
    EXPECT_FALSE(fs::exists(file("m.db"))) << c.second;
    EXPECT_FALSE(fs::exists(file("m.db.merging"))) << c.second;
    // No lock file either, because the shards are checked before the output is locked.
    EXPECT_FALSE(fs::exists(file("m.db.lock"))) << c.second;
  }
  // The merged database never replaces a shard.
  const auto intoShard = merge({file("s0.db"), file("s0.db"), file("model.db")});
  EXPECT_EQ(intoShard.exitCode, 255);
  // model.db does not fit s0.db either; this line shows that the output is compared first, before
  // any shard is read.
  EXPECT_EQ(testsupport::withoutOpenCvLog(intoShard.err),
            std::vector<std::string>{"gallery-merge: the merged database would replace a shard: " + file("s0.db")});
}

std::string contentOf(const std::string& path) { return testsupport::readWholeFile(path); }

TEST_F(GalleryMerge, KillLeavesNoHalfDatabaseAndTheShardsUntouched) {
  // Three shards large enough that the copy takes a while.
  constexpr int kRowsPerShard = 15000;
  constexpr int kLength = 64;
  // A fixed seed, so the rows are the same from run to run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<std::string> shards;
  for (int s = 0; s < 3; ++s) {
    std::vector<Row> rows;
    for (int i = 0; i < kRowsPerShard; ++i) {
      FeatureVector features(kLength);
      for (float& f : features) f = value(random);
      rows.push_back({"g/" + std::to_string(s) + "/" + std::to_string(i) + ".jpg", features});
    }
    ShardRecord shard = shardNumber(s);
    shard.vectorLength = kLength;
    shards.push_back(file("s" + std::to_string(s) + ".db"));
    writeShard(shards.back(), shard, rows);
  }
  std::vector<std::string> before;
  // Whole files are kept in memory, to be compared byte by byte after each kill.
  for (const std::string& shard : shards) before.push_back(contentOf(shard));

  // No index, so that the process has nothing lengthy to do after the rename and the kills can
  // fall into the copy.
  std::vector<std::string> argv = {GALLERY_MERGE_PROGRAM, "--index", "none", file("m.db")};
  argv.insert(argv.end(), shards.begin(), shards.end());
  int killedPartWay = 0;
  // How far a merge gets in a given time depends on the machine, so several delays are tried, each
  // on a new process.
  for (int delayMs : {30, 100, 200, 400, 800}) {
    {
      testsupport::BackgroundProcess running(argv);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      running.killHard();
    }
    // Nothing under the output's name, or the whole merge.
    if (fs::exists(file("m.db"))) {
      // The rename puts the file there in one step, so a file that exists must hold all 45000
      // rows.
      EXPECT_EQ(rowsOf(file("m.db")).size(), 3u * kRowsPerShard) << "killed after " << delayMs << " ms";
      // Removed so that a file found in the next round can only come from that round.
      fs::remove(file("m.db"));
    } else {
      ++killedPartWay;
    }
    for (std::size_t s = 0; s < shards.size(); ++s) {
      // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both databases when they
      // differ.
      EXPECT_TRUE(contentOf(shards[s]) == before[s]) << shards[s] << " changed by a merge killed after " << delayMs;
    }
  }
  EXPECT_GT(killedPartWay, 0) << "every merge ended before its kill: the shards are too small to catch one part-way";
  // A merge after a killed one finishes, and takes the unfinished file away.
  const auto result = testsupport::runProcess(argv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(rowsOf(file("m.db")).size(), 3u * kRowsPerShard);
  // A leftover of the last kill has this same name; it is deleted when the merge starts, and the
  // new file is renamed away at its end.
  EXPECT_FALSE(fs::exists(file("m.db.merging")));
}

}  // namespace
