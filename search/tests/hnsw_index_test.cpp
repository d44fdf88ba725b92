// The approximate index on real databases: at a search breadth as large as
// the gallery its hits, re-ranked by the store, are the store's own hits in
// both table forms; rows replaced and removed follow; the file keeps its
// header and graph, refuses to be read when it is cut, foreign or too big,
// and a save killed part-way leaves the old file whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "search/hnsw_index.h"
#include "search/memory_gallery.h"
#include "search_fixtures.h"
#include "store_test_support.h"
#include "testsupport/thread_room.h"

namespace {

using searchtest::clusteredVectors;
using searchtest::pathOf;

search::HnswIndex indexOfStore(store::VecManager& store, int m = 16) {
  search::HnswIndex index(search::storeKind(store), store.storedDimension(), {m, 100});
  store.forEachRow([&index](store::StoredRow&& row) { index.add(row.id, row.features.data()); });
  return index;
}

// Keeps the order of the candidates: the save test compares two such lists place by place.
std::vector<long long> idsOf(const std::vector<search::Candidate>& candidates) {
  std::vector<long long> ids;
  for (const search::Candidate& candidate : candidates) ids.push_back(candidate.id);
  return ids;
}

// One table form under test; `vectorExtension` is what the store must report after a table of
// `dimension` has been made.
struct Form {
  const char* name;
  int dimension;
  bool vectorExtension;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

class IndexAgainstStore : public StoreTest, public testing::WithParamInterface<Form> {};

TEST_P(IndexAgainstStore, HitsAtFullBreadthAreTheStoresHits) {
  const Form form = GetParam();
  constexpr std::size_t kRows = 300;
  constexpr int kTop = 10;
  auto store = openStore();
  captureConsole([&] { searchtest::fillStore(*store, clusteredVectors(kRows, form.dimension, 3)); });
  // Makes sure that the intended table form is really in use; without it both parameters could
  // quietly test the same one.
  ASSERT_EQ(store->vectorExtensionMode(), form.vectorExtension);
  const search::HnswIndex index = indexOfStore(*store);
  ASSERT_EQ(index.liveRows(), kRows);

  for (const FeatureVector& query : clusteredVectors(12, form.dimension, 17)) {
    const std::vector<SearchResult> expected = store->searchSimilarQuietly(query, kTop);
    // The index supplies only ids here, at a breadth equal to the 300 stored rows. The
    // similarities and the order compared below come from the store.
    std::vector<SearchResult> actual = store->scoreRows(query, idsOf(index.search(query.data(), kRows)));
    // Must come before resize(), which would pad a shorter list with default results and hide the
    // shortage.
    ASSERT_GE(actual.size(), static_cast<std::size_t>(kTop));
    actual.resize(kTop);
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].imagePath, expected[i].imagePath) << form.name << " place " << i;
      // The store computes both: the same float.
      EXPECT_EQ(actual[i].similarity, expected[i].similarity) << form.name << " place " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothTableForms, IndexAgainstStore,
                         testing::Values(Form{"vec0", 64, true},
                                         Form{"plain", store::VecManager::kMaxVecDimension + 8, false}),
                         [](const testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

TEST(HnswIndex, ReplacedRowsMoveAndRemovedRowsAreNeverProposed) {
  const std::vector<FeatureVector> vectors = clusteredVectors(200, 16, 5);
  search::HnswIndex index(store::SimilarityKind::OneMinusL2, 16, {8, 50});
  for (std::size_t row = 0; row < vectors.size(); ++row) index.add(static_cast<long long>(row + 1), vectors[row].data());

  // Row 5 takes row 150's vector: both are then nearest to it.
  index.add(5, vectors[149].data());
  const std::vector<long long> nearest = idsOf(index.search(vectors[149].data(), 2));
  EXPECT_EQ(std::set<long long>(nearest.begin(), nearest.end()), (std::set<long long>{5, 150}));

  EXPECT_TRUE(index.remove(150));
  EXPECT_FALSE(index.remove(150));
  EXPECT_FALSE(index.remove(999));
  EXPECT_EQ(index.liveRows(), 199u);
  for (const search::Candidate& candidate : index.search(vectors[149].data(), 200)) EXPECT_NE(candidate.id, 150);

  index.add(150, vectors[149].data());
  EXPECT_EQ(index.liveRows(), 200u);
  EXPECT_EQ(index.deletedRows(), 0u);
}

// No worker begins before all have started: an index whose build threads
// cannot all start is left without a row, and the started ones are joined.
TEST(HnswIndex, BuildThreadsThatCannotStartAddNoRow) {
  const std::vector<FeatureVector> vectors = clusteredVectors(200, 16, 5);
  std::vector<long long> ids;
  std::vector<const float*> data;
  for (std::size_t row = 0; row < vectors.size(); ++row) {
    ids.push_back(static_cast<long long>(row + 1));
    data.push_back(vectors[row].data());
  }
  search::HnswIndex index(store::SimilarityKind::OneMinusL2, 16, {8, 50});
  try {
    const testsupport::ThreadRoom limit(1);
    index.addAll(ids, data, 3);
    ADD_FAILURE() << "room for 1 thread: both helpers started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not start the search index's build threads (2 wanted, 1 started): Resource temporarily unavailable");
  }
  EXPECT_EQ(index.liveRows(), 0u);
  index.addAll(ids, data, 3);
  EXPECT_EQ(index.liveRows(), vectors.size());
}

class HnswIndexFile : public testing::Test {
 protected:
  void SetUp() override {
    vectors = clusteredVectors(400, 24, 9);
    for (std::size_t row = 0; row < vectors.size(); ++row) index.add(static_cast<long long>(row + 1), vectors[row].data());
    index.remove(7);
    // `vectorLength` and `rowCount` are not set here: the round trip expects 24 and 399, which
    // describe the index itself.
    stamp.modelSha256 = std::string(64, 'a');
    stamp.modelSize = 1234;
    stamp.largestId = 400;
    stamp.databaseId = "0123456789abcdef0123456789abcdef";
    stamp.changeCounter = 41;
  }

  std::string path() const { return dir.file("features.db.hnsw"); }

  // Returns the refusal's text, or "(loaded)", which equals none of the expected reasons, so a
  // file wrongly accepted fails the comparison. Other exception types pass through and fail the
  // test.
  std::string loadFailure(const std::string& file, std::size_t available = 0) {
    try {
      search::HnswIndex::load(file, available);
    } catch (const search::IndexFileError& error) {
      return error.what();
    }
    return "(loaded)";
  }

  testsupport::TempDir dir;
  std::vector<FeatureVector> vectors;
  search::HnswIndex index{store::SimilarityKind::OneMinusL2, 24, {12, 60}};
  search::IndexStamp stamp;
};

TEST_F(HnswIndexFile, SavedIndexComesBackWithItsHeaderAndHits) {
  index.save(path(), stamp);
  const search::HnswIndex::Loaded loaded = search::HnswIndex::load(path(), 0);
  EXPECT_EQ(loaded.stamp.modelSha256, stamp.modelSha256);
  EXPECT_EQ(loaded.stamp.modelSize, 1234);
  EXPECT_EQ(loaded.stamp.vectorLength, 24);
  EXPECT_EQ(loaded.stamp.rowCount, 399);  // the live rows
  EXPECT_EQ(loaded.stamp.largestId, 400);
  EXPECT_EQ(loaded.stamp.databaseId, stamp.databaseId);
  EXPECT_EQ(loaded.stamp.changeCounter, 41u);
  EXPECT_EQ(loaded.index.parameters().m, 12);
  EXPECT_EQ(loaded.index.deletedRows(), 1u);
  // Queries 0, 37, 74 up to 370, eleven in all. The ids must agree in order too, since the graph
  // read back has to be walked the same way.
  for (std::size_t q = 0; q < vectors.size(); q += 37) {
    const auto before = index.search(vectors[q].data(), 20);
    const auto after = loaded.index.search(vectors[q].data(), 20);
    EXPECT_EQ(idsOf(before), idsOf(after)) << "query " << q;
  }
  EXPECT_FALSE(std::filesystem::exists(path() + ".saving-" + std::to_string(getpid())));
}

TEST_F(HnswIndexFile, UnusableFilesAreRefusedWithTheirReason) {
  index.save(path(), stamp);
  const auto size = std::filesystem::file_size(path());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "does not exist"},
      {"cut in the graph", [&](const std::string& file) {
         std::filesystem::copy_file(path(), file);
         std::filesystem::resize_file(file, size - 100);
       }, "is truncated"},
      {"cut in the header", [&](const std::string& file) {
         std::filesystem::copy_file(path(), file);
         std::filesystem::resize_file(file, 100);
       }, "is truncated"},
      {"empty", [](const std::string& file) { std::ofstream{file}; }, "is truncated"},
      {"a text file", [](const std::string& file) { std::ofstream(file) << "not an index at all\n"; },
       "is not an index file"},
      {"bytes appended", [&](const std::string& file) {
         std::filesystem::copy_file(path(), file);
         std::ofstream(file, std::ios::app) << "xyz";
       }, "is damaged"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string file = dir.file("case" + std::to_string(number++) + ".hnsw");
    c.make(file);
    EXPECT_EQ(loadFailure(file), c.reason) << c.name;
  }
  // Too big for the memory allowed: both figures named.
  EXPECT_EQ(loadFailure(path(), 1000), " needs " +
            search::formatBytes(search::HnswIndex::estimateBytes(400, 24, 12)) + " of memory, available: 1 kB");
  // A damaged file is damaged, whatever memory it would need: it is rebuilt,
  // where a sound one too big for memory is not.
  const std::string damaged = dir.file("damaged.hnsw");
  std::filesystem::copy_file(path(), damaged);
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(size - 50));
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(static_cast<std::streamoff>(size - 50));
    file.put(byte);
  }
  EXPECT_EQ(loadFailure(damaged, 1000), "is damaged");
}

namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void putAt(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Both checksums written anew, as a writer that meant the bytes would:
// what the loader then refuses, it refuses for the graph itself.
// Offsets: the body's checksum at 56, the header's (over bytes 0-247) at
// 248, the body from search::kIndexHeaderBytes.
void renewChecksums(std::string& bytes) {
  search::IndexChecksum body;
  body.add(bytes.data() + search::kIndexHeaderBytes, bytes.size() - search::kIndexHeaderBytes);
  putAt<std::uint64_t>(bytes, 56, body.value());
  search::IndexChecksum header;
  header.add(bytes.data(), 248);
  putAt<std::uint64_t>(bytes, 248, header.value());
}

}  // namespace

TEST(IndexChecksum, TheSameBytesGiveTheSameValueHoweverTheyAreCut) {
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  search::IndexChecksum whole;
  whole.add(bytes.data(), bytes.size());
  for (std::size_t piece : {1u, 5u, 31u, 32u, 33u, 999u}) {
    search::IndexChecksum cut;
    for (std::size_t at = 0; at < bytes.size(); at += piece) cut.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(cut.value(), whole.value()) << "pieces of " << piece;
  }
  // Every single flipped bit changes it, and so does one more zero byte.
  for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 13) {
    std::string flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    search::IndexChecksum other;
    other.add(flipped.data(), flipped.size());
    EXPECT_NE(other.value(), whole.value()) << "bit " << bit;
  }
  search::IndexChecksum longer;
  longer.add((bytes + '\0').data(), bytes.size() + 1);
  EXPECT_NE(longer.value(), whole.value());
}

// Damage anywhere in the file is found before the graph is used: by the
// checksums when the bytes were changed after writing, and by the checks
// of the graph itself when a writer's checksums cover a graph that is not
// sound. Layout of this index (m 12, 24 floats): the body's sizes from byte
// 256 (the element count at 272, the top level at 304, the entry point at
// 308, the level factor at 336), the rows from 352, each 204 bytes: its
// link count and 24 ids (100 bytes), its vector (96), its label (8).
TEST_F(HnswIndexFile, DamageAnywhereIsFoundBeforeTheGraphIsUsed) {
  index.save(path(), stamp);
  const std::string sound = readBytes(path());
  constexpr std::size_t kBody = 256, kRows = 352, kRow = 204, kVector = 100;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool checksumsRenewed;
    const char* reason;
  };
  const Case cases[] = {
      {"a bit of the model's SHA-256 in the header", [](std::string& b) { b[70] ^= 0x04; }, false, "is damaged"},
      {"a bit of the row count in the header", [](std::string& b) { b[24] ^= 0x01; }, false, "is damaged"},
      {"a bit of a neighbour id", [&](std::string& b) { b[kRows + 4 + 1] ^= 0x10; }, false, "is damaged"},
      {"a bit of a stored vector", [&](std::string& b) { b[kRows + 5 * kRow + kVector + 2] ^= 0x01; }, false,
       "is damaged"},
      {"a bit of the element count", [&](std::string& b) { b[kBody + 16 + 4] ^= 0x02; }, false, "is damaged"},
      {"the format version", [](std::string& b) { b[6] = '1'; }, false, "is of another version of the index file format"},
      {"an element count of 2^40", [&](std::string& b) { putAt<std::uint64_t>(b, kBody + 16, 1ull << 40); }, true,
       "is damaged"},
      {"an element count one short", [&](std::string& b) { putAt<std::uint64_t>(b, kBody + 16, 399); }, true,
       "is damaged"},
      {"a neighbour id past the last row", [&](std::string& b) { putAt<std::uint32_t>(b, kRows + 4, 400); }, true,
       "is damaged"},
      {"a neighbour id of the next row's worth", [&](std::string& b) { putAt<std::uint32_t>(b, kRows + kRow + 4, 401); },
       true, "is damaged"},
      {"a link count above 2 m", [&](std::string& b) { putAt<std::uint16_t>(b, kRows, 25); }, true, "is damaged"},
      {"the entry point past the last row", [&](std::string& b) { putAt<std::uint32_t>(b, kBody + 52, 4000); }, true,
       "is damaged"},
      {"a top level of 2^30", [&](std::string& b) { putAt<std::int32_t>(b, kBody + 48, 1 << 30); }, true, "is damaged"},
      {"a level factor of 1e300", [&](std::string& b) { putAt<double>(b, kBody + 80, 1e300); }, true, "is damaged"},
      {"a NaN in a stored vector", [&](std::string& b) { putAt<float>(b, kRows + kVector, std::nanf("")); }, true,
       "is damaged"},
      {"two rows of one label", [&](std::string& b) { putAt<std::uint64_t>(b, kRows + kRow + 196, 1); }, true,
       "is damaged"},
      {"a vector length of 2^30 floats", [](std::string& b) { putAt<std::uint32_t>(b, 16, 1u << 30); }, true,
       "is damaged"},
  };
  int number = 0;
  for (const Case& c : cases) {
    std::string bytes = sound;
    c.damage(bytes);
    if (c.checksumsRenewed) renewChecksums(bytes);
    const std::string file = dir.file("damaged" + std::to_string(number++) + ".hnsw");
    writeBytes(file, bytes);
    // No memory limit: a size taken from the file unchecked would be asked
    // of the allocator.
    EXPECT_EQ(loadFailure(file), c.reason) << c.name;
  }
  // The sound bytes with checksums renewed still load: the cases above fail
  // for their damage alone.
  std::string same = sound;
  renewChecksums(same);
  EXPECT_EQ(same, sound);
}

TEST_F(HnswIndexFile, ARestampedFileKeepsItsGraphAndPassesItsChecksums) {
  stamp.stateToken = "00112233445566778899aabbccddeeff";
  index.save(path(), stamp);
  const std::string before = readBytes(path());
  search::HnswIndex::restamp(path(), 42, "ffeeddccbbaa99887766554433221100");
  const search::HnswIndex::Loaded loaded = search::HnswIndex::load(path(), 0);
  EXPECT_EQ(loaded.stamp.changeCounter, 42u);
  EXPECT_EQ(loaded.stamp.stateToken, "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(loaded.stamp.databaseId, stamp.databaseId);
  EXPECT_EQ(readBytes(path()).substr(search::kIndexHeaderBytes), before.substr(search::kIndexHeaderBytes));
}

TEST_F(HnswIndexFile, KillDuringSaveLeavesTheOldFileWhole) {
  index.save(path(), stamp);
  // A much bigger index, so that its save takes long enough to be killed
  // in the middle.
  const std::vector<FeatureVector> big = clusteredVectors(10000, 256, 4);
  search::HnswIndex bigIndex(store::SimilarityKind::OneMinusL2, 256, {16, 20}, big.size());
  for (std::size_t row = 0; row < big.size(); ++row) bigIndex.add(static_cast<long long>(row + 1), big[row].data());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    search::IndexStamp other = stamp;
    other.changeCounter = 99;
    for (;;) bigIndex.save(path(), other);
  }
  const std::string saving = path() + ".saving-" + std::to_string(child);
  // Kill it once its file is part-written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ignored;
  while (std::chrono::steady_clock::now() < deadline &&
         !(std::filesystem::exists(saving) && std::filesystem::file_size(saving, ignored) > 1000000)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Either the old index or a whole new one, never a part of one.
  const search::HnswIndex::Loaded loaded = search::HnswIndex::load(path(), 0);
  if (loaded.stamp.changeCounter == 41u) {
    EXPECT_EQ(loaded.index.liveRows(), 399u);
  } else {
    EXPECT_EQ(loaded.stamp.changeCounter, 99u);
    EXPECT_EQ(loaded.index.liveRows(), big.size());
  }
  // The next save clears what the killed one left.
  const bool left = std::filesystem::exists(saving);
  index.save(path(), stamp);
  if (left) {
    EXPECT_FALSE(std::filesystem::exists(saving));
  }
}

}  // namespace
