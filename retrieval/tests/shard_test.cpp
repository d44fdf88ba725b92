// image-retrieval indexing without a query (--index-only) and one shard of
// a gallery at a time (--shard K/N): the real program on a gallery of real
// photos, its databases read back through the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gallery/gallery.h"
#include "indexing/gallery_shard.h"
#include "store/vec_manager.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The build passes both folders in as macros, so the photos and the model are found whatever
// folder the tests start in.
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;
const std::string kModel = std::string(MODELS_DIR) + "/demo_descriptor.onnx";

// Nine names: "of 9 images", the 9 rows of whole.db and the 1 + 9 * 6 CSV lines below all follow
// from this list's length and must change with it.
const char* const kFirstPhotos[] = {"Blender_Suzanne1.jpg", "HappyFish.jpg", "LinuxLogo.jpg", "aero1.jpg",
                                    "apple.jpg",            "baboon.jpg",    "box.png",       "building.jpg",
                                    "butterfly.jpg"};
// None of these may repeat a name above: fs::copy_file throws when its target already exists.
const char* const kLaterPhotos[] = {"fruits.jpg", "home.jpg", "left01.jpg", "orange.jpg", "messi5.jpg", "pic1.png"};

// One database's rows, by path, with the id each holds.
using RowsByPath = std::map<std::string, long long>;

// Each test gets a temporary main directory of its own with the nine first photos and no database;
// the tests build the shards they need and read them back with rowsOf and recordOf.
class ShardedIndexing : public testing::Test {
 protected:
  // canonical() resolves symbolic links in the temporary path, so strings built from main can be
  // compared with the paths the program prints and stores.
  ShardedIndexing() : main(fs::canonical(dir.path()).string()), gallery(main + "/images") {
    // The subfolder has to exist before the first addPhoto, since fs::copy_file creates no
    // folders.
    fs::create_directories(gallery + "/fish");
    std::ofstream(main + "/cls.names") << "product\n";
    for (const char* photo : kFirstPhotos) addPhoto(photo);
  }

  // Half the photos go into a subfolder, so paths inside the gallery have
  // more than one part.
  void addPhoto(const std::string& name) {
    // The hash's parity picks the folder, and no test depends on which photo went where:
    // expectations come from scanning the gallery or reading the databases.
    const bool inFolder = std::hash<std::string>{}(name) % 2 == 0;
    fs::copy_file(kPhotos + "/" + name, gallery + (inFolder ? "/fish/" : "/") + name);
  }

  // The databases lie beside images/, not in it, one file per shard index: db(1) is main +
  // "/shard-1.db".
  std::string db(int index) const { return main + "/shard-" + std::to_string(index) + ".db"; }

  // image-retrieval on this main directory (which holds no query image).
  testsupport::ProcessResult run(const std::vector<std::string>& extra) const {
    // No --db is given here, so a test that wants a particular database names it in extra, which
    // goes last.
    std::vector<std::string> args = {IMAGE_RETRIEVAL_EXE, "--main-dir", main, "--model", kModel, "--no-pause"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::runProcess(args);
  }

  // Shards count from 0: indexShard(1, 3) passes --shard 1/3 and --db with db(1).
  testsupport::ProcessResult indexShard(int index, int count, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"--index-only", "--shard", std::to_string(index) + "/" + std::to_string(count),
                                     "--db", db(index)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // A path stored twice would collapse into one entry here, and the size would then fall short of
  // the row count the program prints.
  static RowsByPath rowsOf(const std::string& path) {
    // Declared before the store, the capture outlives it and also swallows what the store may
    // print while closing.
    testsupport::StreamCapture quiet(std::cout);
    store::VecManager store(path, true);
    RowsByPath rows;
    const std::optional<std::vector<store::StoredFile>> files = store.readStoredFiles();
    EXPECT_TRUE(files.has_value()) << path;
    // A failed read has already failed the test above; value_or then gives an empty map, since
    // ASSERT cannot be used in a function that returns a value.
    for (const store::StoredFile& file : files.value_or(std::vector<store::StoredFile>{}))
      rows[file.imagePath] = file.id;
    return rows;
  }

  // A database without a record gives a default StoreMetadata and no failure here; it is the
  // caller's comparisons that notice.
  static store::StoreMetadata recordOf(const std::string& path) {
    testsupport::StreamCapture quiet(std::cout);
    store::VecManager store(path, true);
    std::optional<store::StoreMetadata> record;
    EXPECT_TRUE(store.readMetadata(record));
    return record.value_or(store::StoreMetadata{});
  }

  // Every shard's rows together are the gallery's files, each in exactly
  // one shard: the one its path's hash names.
  void expectShardsHoldTheGallery(int count) const {
    // A multiset keeps duplicates, so a file held by two shards appears twice and breaks the
    // comparison below, where a set would hide it.
    std::multiset<std::string> stored;
    for (int index = 0; index < count; ++index) {
      for (const auto& [path, id] : rowsOf(db(index))) {
        stored.insert(path);
        // The shard is worked out again from the path, so a row in the wrong database fails even
        // when the union of all shards is complete.
        EXPECT_EQ(indexing::shardOf(indexing::pathInGallery(path, gallery), count), index) << path;
      }
    }
    // The gallery is scanned at the time of the call, so photos added after the first indexing are
    // expected too.
    const std::vector<std::string> files = gallery::findImageFiles(gallery);
    EXPECT_EQ(stored, std::multiset<std::string>(files.begin(), files.end()));
  }

  // Members are initialised in this order: main reads dir, and gallery reads main, so they must
  // not be rearranged.
  testsupport::TempDir dir;
  const std::string main;
  const std::string gallery;
};

TEST_F(ShardedIndexing, ShardsIndexedWithoutAQueryTogetherHoldTheGallery) {
  // With no query image in place, exit code 0 below shows that --index-only does not need one.
  ASSERT_FALSE(fs::exists(main + "/3.jpg"));
  for (int index = 0; index < 3; ++index) {
    const auto result = indexShard(index, 3);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // How many files a shard gets depends on their hashes, so the count is read back and then
    // looked for in the output: with 4 rows in shard 0, the run must print "shard 0/3: 4 of 9
    // images".
    const std::size_t rows = rowsOf(db(index)).size();
    EXPECT_NE(result.out.find("shard " + std::to_string(index) + "/3: " + std::to_string(rows) + " of 9 images"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("indexed, no search: " + db(index) + " holds " + std::to_string(rows) +
                              " rows of shard " + std::to_string(index) + "/3\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("查询图片"), std::string::npos) << "no query is read";
    const store::StoreMetadata record = recordOf(db(index));
    EXPECT_EQ(record.shardIndex, index);
    EXPECT_EQ(record.shardCount, 3);
    EXPECT_EQ(record.shardHash, "sha256-64");
    EXPECT_EQ(record.galleryDir, gallery);
  }
  expectShardsHoldTheGallery(3);
}

TEST_F(ShardedIndexing, UpdateOfAShardAddsOnlyItsOwnNewFilesAndMovesNoOther) {
  std::vector<RowsByPath> before;
  for (int index = 0; index < 3; ++index) {
    ASSERT_EQ(indexShard(index, 3).exitCode, 0);
    before.push_back(rowsOf(db(index)));
  }
  // All six photos are added before any update, so the three runs see the same gallery of fifteen
  // files.
  for (const char* photo : kLaterPhotos) addPhoto(photo);
  // Shard 0 named again, the others keeping to the shard they record.
  for (int index = 0; index < 3; ++index) {
    // Shards 1 and 2 get no --shard and must take it from their own record; if they indexed the
    // whole gallery instead, the final check would find files in several shards.
    const std::vector<std::string> args =
        index == 0 ? std::vector<std::string>{"--index-only", "--update", "--shard", "0/3", "--db", db(index)}
                   : std::vector<std::string>{"--index-only", "--update", "--db", db(index)};
    const auto result = run(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const RowsByPath after = rowsOf(db(index));
    // Every row it held stays under its id: no file left its shard.
    for (const auto& [path, id] : before[index]) {
      const auto kept = after.find(path);
      ASSERT_NE(kept, after.end()) << path << " left shard " << index;
      EXPECT_EQ(kept->second, id) << path;
    }
    // The loop above has shown that no old path is missing, so this unsigned difference cannot
    // wrap. A shard grown from 3 rows to 5 must report 2 added, and one that got no new photo
    // reports 0.
    EXPECT_NE(result.out.find("更新结果: 新增 " + std::to_string(after.size() - before[index].size()) + ", 更新 0, 删除 0"),
              std::string::npos)
        << result.out;
  }
  expectShardsHoldTheGallery(3);
}

TEST_F(ShardedIndexing, KeptDatabaseOfAnotherShardIsRefusedNamingBoth) {
  ASSERT_EQ(indexShard(0, 3).exitCode, 0);
  ASSERT_EQ(run({"--index-only", "--db", main + "/whole.db"}).exitCode, 0);
  // The cases differ from the recorded 0/3 in the index, in the count, under --keep-db instead of
  // --update, and by a database that records no shard at all.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--update", "--shard", "1/3", "--db", db(0)},
       "database of another shard: " + db(0) + ": it holds shard 0/3, asked for shard 1/3"},
      {{"--update", "--shard", "0/4", "--db", db(0)},
       "database of another shard: " + db(0) + ": it holds shard 0/3, asked for shard 0/4"},
      {{"--keep-db", "--shard", "2/3", "--db", db(0)},
       "database of another shard: " + db(0) + ": it holds shard 0/3, asked for shard 2/3"},
      {{"--update", "--shard", "0/3", "--db", main + "/whole.db"},
       "database of another shard: " + main + "/whole.db: it holds the whole gallery, asked for shard 0/3"},
  };
  // Taken before the refused runs, so the comparison after the loop covers paths and ids alike.
  const RowsByPath rows = rowsOf(db(0));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--index-only"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, 255) << c.line;
    // Comparing with a one-element list also requires that nothing else but OpenCV's log is on
    // standard error.
    EXPECT_EQ(testsupport::withoutOpenCvLog(result.err), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(rowsOf(db(0)), rows);
  EXPECT_EQ(rowsOf(main + "/whole.db").size(), 9u);
}

// query, rank, path and similarity of every hit of the CSV output.
std::vector<std::string> hitsOf(const testsupport::ProcessResult& result) {
  std::vector<std::string> hits;
  for (const std::string& line : testsupport::splitLines(result.out)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each turn takes the text up to the next comma and moves start past it; the rest after the
    // last comma is added below. "a,,b" gives "a", "" and "b". Quotes are not interpreted, so the
    // paths must hold no comma.
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
      fields.push_back(line.substr(start, comma - start));
    }
    fields.push_back(line.substr(start));
    // Shorter lines are not CSV rows. The header has enough fields to pass, which is the 1 in the
    // count expected below.
    if (fields.size() < 9) continue;
    hits.push_back(fields[0] + "," + fields[5] + "," + fields[6] + "," + fields[7] + "," + fields[8]);
  }
  return hits;
}

TEST_F(ShardedIndexing, ShardsSearchedTogetherGiveTheHitsOfOneDatabase) {
  for (int index = 0; index < 3; ++index) ASSERT_EQ(indexShard(index, 3).exitCode, 0);
  ASSERT_EQ(run({"--index-only", "--db", main + "/whole.db"}).exitCode, 0);
  const std::vector<std::string> search = {"--keep-db", "--queries", gallery, "--top-k", "6", "--csv", "-"};
  auto searchWith = [&](const std::vector<std::string>& databases) {
    std::vector<std::string> args = search;
    // One --db for each database, in the order given.
    for (const std::string& database : databases) args.insert(args.end(), {"--db", database});
    return run(args);
  };
  const auto whole = searchWith({main + "/whole.db"});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::vector<std::string> expected = hitsOf(whole);
  // One header and 9 queries with 6 hits each make 55 lines. Without this check two empty lists
  // would count as equal.
  ASSERT_EQ(expected.size(), 1 + 9 * 6u) << whole.out;
  // In any order of the shards: every query's top k of all their rows.
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{db(0), db(1), db(2)}, std::vector<std::string>{db(2), db(0), db(1)}}) {
    const auto sharded = searchWith(order);
    ASSERT_EQ(sharded.exitCode, 0) << sharded.err;
    // The lists are compared as ordered text, so ranks, paths and the printed digits of the
    // similarity must all agree.
    EXPECT_EQ(hitsOf(sharded), expected) << order[0];
  }

  // "/./shard-0.db" is another spelling of db(0), so comparing the strings alone would not find
  // the repeat; the message keeps the spelling given.
  const struct {
    std::vector<std::string> databases;
    std::string line;
  } refusals[] = {
      {{db(0), db(1), main + "/./shard-0.db"}, "程序执行出错: --db names one database twice: " + main + "/./shard-0.db"},
      {{db(0), main + "/missing.db"}, "程序执行出错: database not found: " + main + "/missing.db"},
  };
  for (const auto& c : refusals) {
    const auto result = searchWith(c.databases);
    EXPECT_EQ(result.exitCode, 255) << c.line;
    // (With --csv - every other line of the run is on standard error too.)
    const std::vector<std::string> lines = testsupport::splitLines(result.err);
    // back() on an empty vector is undefined, so an empty error output has to end the test first.
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines.back(), c.line);
    // The CSV goes to standard output, so an empty one shows that no part of a result was written.
    EXPECT_EQ(result.out, "") << c.line;
  }
}

// Every database searched is an input, the second --db as much as the
// first: an output naming one (or a file beside it) is refused before the
// search, the database byte for byte as it was.
TEST_F(ShardedIndexing, AnOutputNamingAnyOfTheDatabasesSearchedIsRefused) {
  // Two of the three shards are enough: shard 0 is the first --db and shard 1 the second, the one
  // the outputs name.
  for (int index = 0; index < 2; ++index) {
    const auto indexed = indexShard(index, 3);
    ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
  }
  const std::string before = testsupport::readWholeFile(db(1));
  // The database itself, the same file spelled differently, and the name SQLite gives its rollback
  // journal.
  for (const std::string& output : {db(1), main + "/./shard-1.db", db(1) + "-journal"}) {
    const auto result = run({"--keep-db", "--queries", gallery, "--db", db(0), "--db", db(1), "--json", output});
    EXPECT_EQ(result.exitCode, 255) << output;
    const std::vector<std::string> lines = testsupport::splitLines(result.err);
    ASSERT_FALSE(lines.empty()) << output;
    EXPECT_EQ(lines.back(), "程序执行出错: an output may not be one of the inputs: " + output);
    EXPECT_EQ(testsupport::readWholeFile(db(1)), before) << output;
  }
}

TEST_F(ShardedIndexing, IndexOnlyBuildsTheIndexAskedForAndKeepsAPopulatedDatabase) {
  const std::string whole = main + "/whole.db";
  const auto built = run({"--index-only", "--index", "hnsw", "--db", whole});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_TRUE(fs::is_regular_file(whole + ".hnsw")) << built.out;
  // The line break straight after "rows" matters: a shard's line would go on with "of shard K/N".
  EXPECT_NE(built.out.find("indexed, no search: " + whole + " holds 9 rows\n"), std::string::npos) << built.out;

  const auto kept = run({"--index-only", "--keep-db", "--db", whole});
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_NE(kept.out.find("indexed, no search: " + whole + " holds 9 rows\n"), std::string::npos) << kept.out;
  EXPECT_EQ(kept.out.find("正在扫描图库"), std::string::npos) << "a populated database is kept without a scan";
}

}  // namespace
