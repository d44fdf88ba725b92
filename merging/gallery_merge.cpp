#include "merging/gallery_merge.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/interruption.h"
#include "common/messages.h"
#include "indexing/database_guard.h"
#include "indexing/gallery_shard.h"
#include "indexing/model_fingerprint.h"
#include "store/vec_manager.h"

namespace merging {
namespace {

// One shard as checked before the merge: its record and its row count.
struct ShardFacts {
  std::string path;
  store::StoreMetadata record;
  long long rows = 0;
};

// The store on `path`, without its success line: the merge's own lines
// say which files it opened.
std::unique_ptr<store::VecManager> openStore(const std::string& path, bool readOnly) {
  std::ostringstream swallowed;
  std::streambuf* const console = std::cout.rdbuf(swallowed.rdbuf());
  try {
    auto store = std::make_unique<store::VecManager>(path, readOnly);
    std::cout.rdbuf(console);
    return store;
  } catch (...) {
    std::cout.rdbuf(console);
    throw;
  }
}

std::string recordedShard(const store::StoreMetadata& record) {
  return record.shardCount > 0 ? indexing::shardText({record.shardIndex, record.shardCount}) : "none";
}

// The first way `shard` differs from `first` that makes their rows
// unmergeable; empty when none does.
std::string difference(const ShardFacts& first, const ShardFacts& shard) {
  const store::StoreMetadata& a = first.record;
  const store::StoreMetadata& b = shard.record;
  const std::string than = msg::kMergeThanFirst + first.path + "): " + shard.path;
  if (!indexing::sameModel(a, b)) {
    return msg::kMergeOtherModel + than + msg::kMergeRecorded + indexing::modelText(b) + msg::kMergeFirstHas +
           indexing::modelText(a);
  }
  if (!indexing::samePreprocessing(a, b)) {
    return msg::kMergeOtherPreprocessing + than + msg::kMergeRecorded + indexing::preprocessingRecordText(b) +
           msg::kMergeFirstHas + indexing::preprocessingRecordText(a);
  }
  if (a.vectorLength != b.vectorLength || a.tableForm != b.tableForm) {
    return msg::kMergeOtherLength + than + msg::kMergeRecorded + std::to_string(b.vectorLength) +
           msg::kMergeFirstHas + std::to_string(a.vectorLength);
  }
  if (a.galleryDir != b.galleryDir) {
    return msg::kMergeOtherGallery + than + msg::kMergeRecorded + b.galleryDir + msg::kMergeFirstHas + a.galleryDir;
  }
  if (a.shardCount != b.shardCount || a.shardHash != b.shardHash) {
    return msg::kMergeOtherShards + than + msg::kMergeRecorded + recordedShard(b) + msg::kMergeFirstHas +
           recordedShard(a);
  }
  return {};
}

std::runtime_error unreadable(const std::string& path, store::VecManager& store) {
  return std::runtime_error(msg::kMergeShardUnreadable + path + ": " + store.lastError());
}

// Reads the record and the row count of the shard at `path` (its header
// facts only). Throws the line naming it when it is missing, unreadable,
// without a record or empty.
ShardFacts readShard(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error(msg::kMergeShardMissing + path);
  const std::unique_ptr<store::VecManager> opened = openStore(path, true);
  store::VecManager& store = *opened;
  std::optional<store::StoreMetadata> record;
  if (!store.readMetadata(record)) throw unreadable(path, store);
  if (!record) throw std::runtime_error(msg::kMergeShardNoRecord + path);
  const std::optional<store::RowSummary> rows = store.rowSummary();
  if (!rows) throw unreadable(path, store);
  if (rows->count == 0) throw std::runtime_error(msg::kMergeShardEmpty + path);
  return {path, *record, rows->count};
}

// Calls `visit` with the path of every row of `shard`, read in one pass
// over its ids and paths (not its vectors).
void forEachPath(const ShardFacts& shard, const std::function<void(const std::string& path)>& visit) {
  const std::unique_ptr<store::VecManager> opened = openStore(shard.path, true);
  if (!opened->forEachPathInOnePass([&visit](store::StoredRow&& row) { visit(row.imagePath); })) {
    throw unreadable(shard.path, *opened);
  }
}

// Refuses a path held by two shards (or twice by one), naming it and both.
// The paths of every shard are first held as one hash each (16 bytes a
// row, however long the paths); only when two hashes meet are the paths
// of those hashes read again and compared in full.
void refusePathsInTwoShards(const std::vector<ShardFacts>& shards) {
  const std::hash<std::string> hashOf;
  std::vector<std::pair<std::size_t, std::size_t>> marks;  // the path's hash, its shard
  for (std::size_t s = 0; s < shards.size(); ++s) {
    forEachPath(shards[s], [&](const std::string& path) { marks.emplace_back(hashOf(path), s); });
  }
  std::sort(marks.begin(), marks.end());
  std::unordered_set<std::size_t> metTwice;
  for (std::size_t i = 1; i < marks.size(); ++i) {
    if (marks[i].first == marks[i - 1].first) metTwice.insert(marks[i].first);
  }
  marks = {};
  if (metTwice.empty()) return;
  std::unordered_map<std::string, std::size_t> shardOfPath;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    forEachPath(shards[s], [&](const std::string& path) {
      if (metTwice.count(hashOf(path)) == 0) return;
      const auto [held, fresh] = shardOfPath.emplace(path, s);
      if (!fresh) {
        throw std::runtime_error(msg::kMergePathTwice + path + ": " + shards[held->second].path + msg::kMergeAnd +
                                 shards[s].path);
      }
    });
  }
}

// A merge of some shards of a split is allowed (the rest can follow with an
// update), but said: the merged database then holds part of the gallery.
void warnOfMissingShards(int count, const std::map<int, std::string>& given) {
  if (count == 0 || static_cast<int>(given.size()) == count) return;
  std::string missing;
  for (int index = 0; index < count && missing.size() < 200; ++index) {
    if (given.count(index) == 0) missing += (missing.empty() ? "" : ", ") + indexing::shardText({index, count});
  }
  std::cerr << msg::kMergeSomeShards << given.size() << msg::kMergeSomeShardsOf << count << msg::kMergeMissing
            << missing << msg::kMergePartOfGallery << std::endl;
}

// Every check that needs no writing: the shards agree, no path is in two
// of them, no shard is given twice, and the output is none of them.
std::vector<ShardFacts> checkShards(const MergeOptions& options) {
  std::vector<ShardFacts> shards;
  std::map<int, std::string> pathOfShardIndex;
  const std::string output = store::resolvedDatabasePath(options.outputPath);
  for (const std::string& path : options.shardPaths) {
    if (store::resolvedDatabasePath(path) == output) throw std::runtime_error(msg::kMergeOutputIsShard + path);
    ShardFacts shard = readShard(path);
    if (!shards.empty()) {
      const std::string differs = difference(shards.front(), shard);
      if (!differs.empty()) throw std::runtime_error(differs);
    }
    if (shard.record.shardCount > 0) {
      const auto [given, fresh] = pathOfShardIndex.emplace(shard.record.shardIndex, path);
      if (!fresh) {
        throw std::runtime_error(msg::kMergeShardTwice + recordedShard(shard.record) + ": " + given->second +
                                 msg::kMergeAnd + path);
      }
    }
    shards.push_back(std::move(shard));
  }
  refusePathsInTwoShards(shards);
  warnOfMissingShards(shards.front().record.shardCount, pathOfShardIndex);
  return shards;
}

// The temporary file and its journal, removed however the merge ends
// unless it was renamed into place.
class TemporaryDatabase {
 public:
  explicit TemporaryDatabase(std::string path) : path_(std::move(path)) { remove(); }
  ~TemporaryDatabase() {
    if (!kept_) remove();
  }
  TemporaryDatabase(const TemporaryDatabase&) = delete;
  TemporaryDatabase& operator=(const TemporaryDatabase&) = delete;

  const std::string& path() const { return path_; }
  void renameTo(const std::string& target) {
    std::error_code error;
    std::filesystem::rename(path_, target, error);
    if (error) throw std::runtime_error(msg::kMergeRenameFailed + target + ": " + error.message());
    kept_ = true;
  }

 private:
  void remove() {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix, ignored);
  }
  std::string path_;
  bool kept_ = false;
};

void requireWritten(bool written, store::VecManager& store, const std::string& path) {
  if (!written) throw std::runtime_error(msg::kMergeWriteFailed + path + ": " + store.lastError());
}

// Rows read from a shard and written to the merged database at a time.
constexpr std::size_t kRowsPerWrite = 4096;

// Copies every row of `shard`, in the order the shard keeps them, with its
// file facts, into `merged`, inside the transaction the caller holds: the
// shard is read in one pass over its chunks of rows, and the rows are
// written kRowsPerWrite at a time with statements prepared once. Returns
// the rows copied; -1 when interrupted.
long long copyRows(const ShardFacts& shard, store::VecManager& merged, const std::string& mergedPath) {
  const std::unique_ptr<store::VecManager> opened = openStore(shard.path, true);
  store::VecManager& source = *opened;
  std::vector<store::StoredRow> read;
  long long copied = 0;
  const auto write = [&] {
    const std::optional<std::vector<std::optional<store::FileFacts>>> facts = source.fileFactsOf(read);
    if (!facts) throw unreadable(shard.path, source);
    std::vector<store::NewRow> rows(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      rows[i] = {std::move(read[i].features), std::move(read[i].imagePath), (*facts)[i]};
    }
    requireWritten(merged.appendRows(rows), merged, mergedPath);
    copied += static_cast<long long>(rows.size());
    read.clear();
  };
  bool interrupted = false;
  const bool done = source.forEachRowInOnePass([&](store::StoredRow&& row) {
    if (interrupted || (interrupted = interruption::requested())) return;
    read.push_back(std::move(row));
    if (read.size() == kRowsPerWrite) write();
  });
  if (!done) throw unreadable(shard.path, source);
  if (interrupted) return -1;
  write();
  return copied;
}

// Refuses, before anything is written, an index the merged rows cannot
// have: the compressed index needs IvfPqIndex::kMinimumRows rows to train.
void checkIndexCanBeBuilt(const MergeOptions& options, const std::vector<ShardFacts>& shards) {
  if (options.search.index != search::IndexChoice::Ivfpq) return;
  long long rows = 0;
  for (const ShardFacts& shard : shards) rows += shard.rows;
  if (rows < search::IvfPqIndex::kMinimumRows) {
    throw std::runtime_error(msg::kCompressedIndexOf + options.outputPath + msg::kCompressedNeedsRows +
                             std::to_string(search::IvfPqIndex::kMinimumRows) + msg::kMergeRowsToTrain +
                             std::to_string(rows));
  }
}

}  // namespace

long long mergeShards(const MergeOptions& options) {
  if (options.shardPaths.empty()) throw std::runtime_error(msg::kMergeNoShards);
  const std::string refusal = indexing::databasePathRefusal(options.outputPath, {}, "");
  if (!refusal.empty()) throw std::runtime_error(refusal);
  // Checked before the lock, so that a refused merge leaves nothing behind.
  const std::vector<ShardFacts> shards = checkShards(options);
  checkIndexCanBeBuilt(options, shards);
  std::string lockRefusal;
  const std::unique_ptr<store::DatabaseLock> lock = indexing::lockDatabase(options.outputPath, lockRefusal);
  if (!lock) throw std::runtime_error(lockRefusal);

  store::StoreMetadata record = shards.front().record;
  record.shardIndex = 0;
  record.shardCount = 0;
  record.shardHash.clear();
  record.sameProductThreshold.reset();
  record.thresholdModelSha256.clear();
  record.thresholdModelSize = 0;

  long long rows = 0;
  {
    TemporaryDatabase temporary(options.outputPath + ".merging");
    {
      const std::unique_ptr<store::VecManager> opened = openStore(temporary.path(), false);
      store::VecManager& merged = *opened;
      requireWritten(merged.createTable(record.vectorLength), merged, temporary.path());
      record.tableForm = merged.vectorExtensionMode() ? "vec0" : "plain";
      requireWritten(merged.writeMetadata(record), merged, temporary.path());
      // One transaction for every row: the file is renamed into place only
      // once it is complete, so there is nothing to keep part of.
      requireWritten(merged.beginBatch(), merged, temporary.path());
      for (const ShardFacts& shard : shards) {
        const long long copied = copyRows(shard, merged, temporary.path());
        if (copied < 0) return -1;
        std::cout << msg::kMergeShardCopied << shard.path << ": " << copied << msg::kMergeRowsEnd << std::endl;
        rows += copied;
      }
      requireWritten(merged.commitBatch(), merged, temporary.path());
      merged.optimize();
    }
    temporary.renameTo(options.outputPath);
  }
  std::cout << msg::kMergeDone << options.outputPath << ": " << rows << msg::kMergeRowsFrom << shards.size()
            << msg::kMergeShardsEnd << std::endl;

  const search::IndexChoice choice = options.search.index;
  if (choice != search::IndexChoice::None && choice != search::IndexChoice::Memory) {
    const std::unique_ptr<store::VecManager> store = openStore(options.outputPath, false);
    search::GallerySearch::open(*store, options.search, true, std::cout);
  }
  return rows;
}

}  // namespace merging
