/*
 * Joins shard databases into one: all of them are checked first, their rows are copied into a
 * temporary database, and that is renamed over the output. checkShards reads each shard's record
 * and file list into ShardFacts, which supply the merged record and the file facts that copyRows
 * attaches to the new rows. Failures travel as std::runtime_error, an interruption as a false from
 * copyRows that mergeShards turns into -1; until the rename, TemporaryDatabase removes what was
 * begun in both cases.
 */
#include "merging/gallery_merge.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/interruption.h"
#include "common/messages.h"
#include "indexing/database_guard.h"
#include "indexing/gallery_shard.h"
#include "indexing/model_fingerprint.h"
#include "store/vec_manager.h"

namespace merging {
namespace {

// One shard as checked before the merge: its record and every stored file.
struct ShardFacts {
  std::string path;
  store::StoreMetadata record;
  std::vector<store::StoredFile> files;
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
    // Without this std::cout would go on writing into a buffer that is destroyed as the exception
    // leaves.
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
  // The shard index is not compared, as the shards of one split differ in it.
  if (a.shardCount != b.shardCount || a.shardHash != b.shardHash) {
    return msg::kMergeOtherShards + than + msg::kMergeRecorded + recordedShard(b) + msg::kMergeFirstHas +
           recordedShard(a);
  }
  return {};
}

// Reads the record and the files of the shard at `path`. Throws the line
// naming it when it is missing, unreadable, without a record or empty.
ShardFacts readShard(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error(msg::kMergeShardMissing + path);
  const std::unique_ptr<store::VecManager> opened = openStore(path, true);
  store::VecManager& store = *opened;
  std::optional<store::StoreMetadata> record;
  // False means that the read failed; true with an empty record means that the database holds
  // none, which gets its own message.
  if (!store.readMetadata(record)) throw std::runtime_error(msg::kMergeShardUnreadable + path + ": " + store.lastError());
  if (!record) throw std::runtime_error(msg::kMergeShardNoRecord + path);
  std::optional<std::vector<store::StoredFile>> files = store.readStoredFiles();
  if (!files) throw std::runtime_error(msg::kMergeShardUnreadable + path + ": " + store.lastError());
  if (files->empty()) throw std::runtime_error(msg::kMergeShardEmpty + path);
  return {path, *record, std::move(*files)};
}

// A merge of some shards of a split is allowed (the rest can follow with an
// update), but said: the merged database then holds part of the gallery.
void warnOfMissingShards(int count, const std::map<int, std::string>& given) {
  // A count of 0 marks a database that is no shard. The map holds each index once, so as many
  // entries as the count means that none is missing.
  if (count == 0 || static_cast<int>(given.size()) == count) return;
  std::string missing;
  // Indexes count from 0: with 0 and 2 given of 3, the list reads "1/3". It stops growing at 200
  // characters, so a split into thousands does not fill the terminal.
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
  std::map<std::string, std::string> shardOfPath;
  std::map<int, std::string> pathOfShardIndex;
  const std::string output = store::resolvedDatabasePath(options.outputPath);
  for (const std::string& path : options.shardPaths) {
    // Compared before the shard is opened, both paths resolved the same way; the final rename
    // would otherwise put the merged file in the place of a source.
    if (store::resolvedDatabasePath(path) == output) throw std::runtime_error(msg::kMergeOutputIsShard + path);
    ShardFacts shard = readShard(path);
    if (!shards.empty()) {
      const std::string differs = difference(shards.front(), shard);
      if (!differs.empty()) throw std::runtime_error(differs);
    }
    if (shard.record.shardCount > 0) {
      // emplace leaves an existing entry alone, so on a clash `given` is the shard that came
      // first. Shards without a number skip this check, but the same one given twice is still
      // caught below by its image paths.
      const auto [given, fresh] = pathOfShardIndex.emplace(shard.record.shardIndex, path);
      if (!fresh) {
        throw std::runtime_error(msg::kMergeShardTwice + recordedShard(shard.record) + ": " + given->second +
                                 msg::kMergeAnd + path);
      }
    }
    for (const store::StoredFile& file : shard.files) {
      const auto [held, fresh] = shardOfPath.emplace(file.imagePath, path);
      if (!fresh) {
        throw std::runtime_error(msg::kMergePathTwice + file.imagePath + ": " + held->second + msg::kMergeAnd + path);
      }
    }
    shards.push_back(std::move(shard));
  }
  warnOfMissingShards(shards.front().record.shardCount, pathOfShardIndex);
  return shards;
}

// The temporary file and its journal, removed however the merge ends
// unless it was renamed into place.
class TemporaryDatabase {
 public:
  // Clears what a killed merge left under this name, so that the store starts from no file.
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
    // Set only after the rename worked: when it fails, the exception leaves the flag false and the
    // destructor deletes the file.
    kept_ = true;
  }

 private:
  void remove() {
    std::error_code ignored;
    // SQLite may keep these side files next to a database. Errors are dropped, as the destructor
    // runs this too and must not throw.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix, ignored);
  }
  std::string path_;
  bool kept_ = false;
};

void requireWritten(bool written, store::VecManager& store, const std::string& path) {
  if (!written) throw std::runtime_error(msg::kMergeWriteFailed + path + ": " + store.lastError());
}

// Copies every row of `shard` (its vector read from the shard, its file
// facts from `facts`) into `merged`. False when interrupted.
bool copyRows(const ShardFacts& shard, store::VecManager& merged, const std::string& mergedPath,
              int rowsPerTransaction) {
  std::map<long long, const store::StoredFile*> factsOfId;
  for (const store::StoredFile& file : shard.files) factsOfId[file.id] = &file;
  const std::unique_ptr<store::VecManager> opened = openStore(shard.path, true);
  store::VecManager& source = *opened;
  int inTransaction = 0;
  bool interrupted = false;
  const bool read = source.forEachRow([&](store::StoredRow&& row) {
    // The callback returns nothing and so cannot end the walk; once interrupted, it passes over
    // the remaining rows without copying them.
    if (interrupted || interruption::requested()) {
      interrupted = true;
      return;
    }
    // A transaction opens only when a row needs it. With 2 rows a transaction and 5 rows, commits
    // follow rows 2 and 4, and the one after the walk takes row 5.
    if (inTransaction == 0) requireWritten(merged.beginBatch(), merged, mergedPath);
    requireWritten(merged.insertFeature(row.features, row.imagePath), merged, mergedPath);
    // row.id is the shard's and only finds the facts; the merged row has a new id, which must be
    // read before the next insert.
    const auto found = factsOfId.find(row.id);
    if (found != factsOfId.end() && found->second->facts) {
      requireWritten(merged.recordFile(row.imagePath, merged.lastInsertedId(), *found->second->facts), merged,
                     mergedPath);
    }
    if (++inTransaction == rowsPerTransaction) {
      requireWritten(merged.commitBatch(), merged, mergedPath);
      inTransaction = 0;
    }
  });
  if (inTransaction > 0) requireWritten(merged.commitBatch(), merged, mergedPath);
  if (!read) throw std::runtime_error(msg::kMergeShardUnreadable + shard.path + ": " + source.lastError());
  return !interrupted;
}

}  // namespace

long long mergeShards(const MergeOptions& options) {
  if (options.shardPaths.empty()) throw std::runtime_error(msg::kMergeNoShards);
  const std::string refusal = indexing::databasePathRefusal(options.outputPath, {}, "");
  if (!refusal.empty()) throw std::runtime_error(refusal);
  // Checked before the lock, so that a refused merge leaves nothing behind.
  const std::vector<ShardFacts> shards = checkShards(options);
  std::string lockRefusal;
  // The lock lives until the function returns, so it covers the copy, the rename and the index
  // build.
  const std::unique_ptr<store::DatabaseLock> lock = indexing::lockDatabase(options.outputPath, lockRefusal);
  if (!lock) throw std::runtime_error(lockRefusal);

  // checkShards found model, preprocessing, length and gallery folder equal, so the first record
  // speaks for all. The shard fields are emptied because the result belongs to no split, and the
  // threshold with its model fields is not carried over.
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
      // The form this store itself uses, whatever the shards recorded, so it is set before the
      // record is written.
      record.tableForm = merged.vectorExtensionMode() ? "vec0" : "plain";
      requireWritten(merged.writeMetadata(record), merged, temporary.path());
      for (const ShardFacts& shard : shards) {
        // Returning here closes the store first and then removes the temporary files, in the
        // reverse order of their declaration.
        if (!copyRows(shard, merged, temporary.path(), options.rowsPerTransaction)) return -1;
        std::cout << msg::kMergeShardCopied << shard.path << ": " << shard.files.size() << msg::kMergeRowsEnd
                  << std::endl;
        rows += static_cast<long long>(shard.files.size());
      }
      merged.optimize();
    }
    // The block above has closed the store, so its connection no longer holds the file under the
    // old name.
    temporary.renameTo(options.outputPath);
  }
  std::cout << msg::kMergeDone << options.outputPath << ": " << rows << msg::kMergeRowsFrom << shards.size()
            << msg::kMergeShardsEnd << std::endl;

  const search::IndexChoice choice = options.search.index;
  if (choice != search::IndexChoice::None && choice != search::IndexChoice::Memory) {
    // Opened under its final name, which the index file's name is built from (OUT.hnsw). An
    // exception here leaves the merged database in place, as the rename is done.
    const std::unique_ptr<store::VecManager> store = openStore(options.outputPath, false);
    search::GallerySearch::open(*store, options.search, true, std::cout);
  }
  return rows;
}

}  // namespace merging
