/*
 * Keeps the two approximate indexes of a database, the HnswIndex graph and the compressed
 * IvfPqIndex, in step with its rows and answers similarity queries through them. An IndexStamp of
 * the database is saved with an index file; on loading, it is compared with a fresh one, and any
 * difference leads to a rebuild whose printed line gives the reason. IndexUpdate follows a writing
 * run: begin() loads a matching index, stored() and removed() queue changes, and finish() applies
 * and saves them or rebuilds. The InStepIndex it returns can be handed to GallerySearch::open(),
 * which otherwise loads or builds what the settings ask for. Approximate searches yield
 * candidates, which are then scored again by the store and given their paths.
 */
#include "search/gallery_search.h"

#include "machine/machine_limits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/messages.h"
#include "common/text.h"

namespace search {

namespace {

using Clock = std::chrono::steady_clock;

// Zero or a negative count stands for as many threads as the CPUs this process may use.
int threadsFor(int threads) {
  return threads > 0 ? threads : machine::allowedCpus();
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Throws when `needed` exceeds the free memory. An available size of 0 counts as unknown and lets
// the build go on. The builders call this before they allocate the index.
void refuseWithoutMemory(const std::string& what, std::size_t needed) {
  const std::size_t available = availableMemoryBytes();
  if (available > 0 && needed > available) {
    throw std::runtime_error(what + msg::kIndexNeedsPrefix + formatBytes(needed) + msg::kIndexAvailable +
                             formatBytes(available));
  }
}

// The first differing field of two stamps, as the line's reason.
std::string mismatch(const IndexStamp& saved, const IndexStamp& current) {
  // The order decides which reason is printed: with another model the vectors and counts may well
  // differ too, but the model is what the line names.
  if (saved.modelSha256 != current.modelSha256 || saved.modelSize != current.modelSize) {
    return msg::kIndexOtherModel;
  }
  if (saved.vectorLength != current.vectorLength || saved.kind != current.kind) {
    return msg::kIndexOtherVectors + std::to_string(saved.vectorLength) + msg::kIndexFloatsTheDatabase +
           std::to_string(current.vectorLength);
  }
  if (saved.databaseId != current.databaseId) return msg::kIndexOtherDatabase;
  if (saved.rowCount != current.rowCount) {
    return msg::kIndexRows + std::to_string(saved.rowCount) + msg::kIndexTheDatabase + std::to_string(current.rowCount);
  }
  if (saved.largestId != current.largestId) {
    return msg::kIndexLargestId + std::to_string(saved.largestId) + msg::kIndexTheDatabases +
           std::to_string(current.largestId);
  }
  // Equal counts and ids do not prove equal rows: a vector replaced in place leaves both as they
  // were. The change counter and state token catch that, and come last because they say least
  // about what changed.
  if (saved.changeCounter != current.changeCounter || saved.stateToken != current.stateToken) {
    return msg::kIndexDatabaseChanged;
  }
  // The empty string is the answer for a match; callers test it with empty().
  return "";
}

}  // namespace

// Names match exactly, in lower case; anything else throws instead of falling back to a default.
IndexChoice indexChoiceNamed(const std::string& name) {
  if (name == "none") return IndexChoice::None;
  if (name == "memory") return IndexChoice::Memory;
  if (name == "hnsw") return IndexChoice::Hnsw;
  if (name == "ivfpq") return IndexChoice::Ivfpq;
  if (name == "auto") return IndexChoice::Auto;
  throw std::invalid_argument("no index named " + name);
}

// Picks the graph when its estimated size fits the usable memory, or when that memory is unknown,
// and the compressed index otherwise. A negative row count is raised to 0 first, since the cast to
// size_t would turn it into a huge number.
IndexChoice approximateIndexFor(long long rows, int dimension, int m) {
  const std::optional<long long> usable = machine::usableMemoryBytes();
  const std::size_t graph = HnswIndex::estimateBytes(static_cast<std::size_t>(std::max(rows, 0LL)), dimension, m);
  return !usable || graph <= static_cast<std::size_t>(*usable) ? IndexChoice::Hnsw : IndexChoice::Ivfpq;
}

// Fills the part of a stamp that needs no count of the rows; rowCount and largestId keep their
// initial values. The result therefore suits sameDatabaseState(), which ignores those two, but not
// mismatch(), which compares them.
IndexStamp headerFactsOf(store::VecManager& store) {
  IndexStamp stamp;
  std::optional<store::StoreMetadata> metadata;
  if (!store.readMetadata(metadata)) {
    throw std::runtime_error(msg::kStoreReadFailed + store.path() + ": " + store.lastError());
  }
  // A database without metadata is no error: the model fields stay as IndexStamp sets them, and
  // such a stamp matches another one made the same way.
  if (metadata) {
    stamp.modelSha256 = metadata->modelSha256;
    stamp.modelSize = metadata->modelSize;
  }
  stamp.vectorLength = store.storedDimension();
  stamp.kind = storeKind(store);
  stamp.databaseId = store.databaseId();
  stamp.changeCounter = store.fileChangeCounter().value_or(0);
  stamp.stateToken = store.stateToken();
  return stamp;
}

// The full stamp: the header facts plus the row summary, which is the part sameDatabaseState()
// helps to avoid. Throws when the store cannot be read.
IndexStamp stampOf(store::VecManager& store) {
  IndexStamp stamp = headerFactsOf(store);
  const std::optional<store::RowSummary> rows = store.rowSummary();
  if (!rows) throw std::runtime_error(msg::kStoreReadFailed + store.path() + ": " + store.lastError());
  stamp.rowCount = rows->count;
  stamp.largestId = rows->largestId;
  return stamp;
}

// The quick test before a full stamp. An empty database id proves nothing, so it gives false even
// if both are empty, and the caller goes on to the full comparison. Row count and largest id are
// left out because `facts` does not carry them.
bool sameDatabaseState(const IndexStamp& saved, const IndexStamp& facts) {
  return !facts.databaseId.empty() && saved.databaseId == facts.databaseId &&
         saved.changeCounter == facts.changeCounter && saved.stateToken == facts.stateToken &&
         saved.modelSha256 == facts.modelSha256 &&
         saved.modelSize == facts.modelSize && saved.vectorLength == facts.vectorLength && saved.kind == facts.kind;
}

std::string staleReason(const IndexStamp& saved, const IndexStamp& current) { return mismatch(saved, current); }

// Runs `write`, which must leave the indexed vectors as they are, and then moves the stamps of the
// matching index files to the database's new state, so that such a write costs no rebuild. Returns
// what `write` returned; trouble with an index file does not change that.
bool writeKeepingIndex(store::VecManager& store, const std::function<bool()>& write) {
  struct Kept {
    std::string path;
    void (*restamp)(const std::string&, std::uint32_t, const std::string&);
  };
  // Index files that were in step before the write, each with the function that restamps its
  // format.
  std::vector<Kept> matching;
  std::optional<IndexStamp> before;
  try {
    const auto follow = [&](const std::string& path, IndexStamp (*readStamp)(const std::string&),
                            void (*restamp)(const std::string&, std::uint32_t, const std::string&)) {
      // The database is stamped at most once, and not at all when neither index file exists.
      if (!std::filesystem::exists(path)) return;
      if (!before) before = stampOf(store);
      // A file that was already stale is left out: restamping it would pass off old rows as
      // current.
      if (mismatch(readStamp(path), *before).empty()) matching.push_back({path, restamp});
    };
    // HnswIndex::readStamp can also be called with a place for the parameters; the lambda gives it
    // the one-argument form that `follow` takes.
    follow(
        store::indexFilePath(store.path()), [](const std::string& path) { return HnswIndex::readStamp(path); },
        &HnswIndex::restamp);
    follow(
        store::compressedIndexFilePath(store.path()),
        [](const std::string& path) { return IvfPqIndex::readStamp(path); }, &IvfPqIndex::restamp);
  } catch (const std::runtime_error&) {
    // An unreadable file or database: nothing to carry along.
    matching.clear();
  }
  // After a failed write the index files keep their stamps.
  if (!write()) return false;
  if (matching.empty()) return true;
  try {
    // The old stamp with the new counter and token must equal the new stamp. If 100 rows became
    // 101, rowCount still differs, no file is restamped, and the next load sees it as stale.
    const IndexStamp after = stampOf(store);
    IndexStamp expected = *before;
    expected.changeCounter = after.changeCounter;
    expected.stateToken = after.stateToken;
    if (mismatch(expected, after).empty()) {
      for (const Kept& kept : matching) kept.restamp(kept.path, after.changeCounter, after.stateToken);
    }
  } catch (const std::runtime_error&) {
    // The next run rebuilds the index, saying why.
  }
  return true;
}

// The threshold itself belongs to the large side: exactly kLargeIndexRows rows get kLargeIndexM.
int defaultMFor(long long rows) { return rows >= kLargeIndexRows ? kLargeIndexM : kDefaultM; }

// A graph with more links gets a wider search: m = 32 asks for 4 * 32 = 128, unless kDefaultEf is
// larger.
int defaultEfFor(int m) { return std::max(kDefaultEf, 4 * m); }

// Builds a graph of the store's rows in memory without saving it. The memory check stands before
// the constructor, which is told the row count. Throws when memory is short or the store cannot be
// read.
HnswIndex buildIndex(store::VecManager& store, IndexParameters parameters, int threads) {
  const IndexStamp stamp = stampOf(store);
  const auto rows = static_cast<std::size_t>(stamp.rowCount);
  refuseWithoutMemory(msg::kIndexOf + store.path(), HnswIndex::estimateBytes(rows, stamp.vectorLength, parameters.m));
  // A stored length of 0 still gives the index a dimension of 1.
  HnswIndex index(stamp.kind, std::max(stamp.vectorLength, 1), parameters, rows);
  // Rows are read in batches and added on every thread.
  constexpr std::size_t kBatch = 4096;
  std::vector<store::StoredRow> batch;
  // addAll gets pointers into the rows of `batch`, so the batch may be cleared only after the call
  // returns.
  const auto addBatch = [&] {
    std::vector<long long> ids;
    std::vector<const float*> vectors;
    for (const store::StoredRow& row : batch) {
      ids.push_back(row.id);
      vectors.push_back(row.features.data());
    }
    index.addAll(ids, vectors, threadsFor(threads));
    batch.clear();
  };
  const bool read = store.forEachRowInOnePass([&](store::StoredRow&& row) {
    // Rows of another length than the stamp's are skipped, since addAll takes bare pointers and
    // could not tell. The index can then hold fewer rows than rowCount.
    if (static_cast<int>(row.features.size()) != stamp.vectorLength) return;
    batch.push_back(std::move(row));
    if (batch.size() == kBatch) addBatch();
  });
  // A pass that broke off midway throws here, so a partly filled index is not returned.
  if (!read) throw std::runtime_error(msg::kStoreReadFailed + store.path() + ": " + store.lastError());
  // The rows left over from the last full batch: 10,000 rows go in as 4096, 4096 and 1808.
  addBatch();
  return index;
}

namespace {

// Saves a freshly built index when asked and prints its line. An index that
// cannot be saved (a read-only folder) still serves this run; the next one
// builds it again.
template <typename Index>
void reportBuilt(const Index& index, std::size_t rows, const std::string& path, const IndexStamp& stamp, bool save,
                 double seconds, std::ostream& lines) {
  // Decides between the "saved" and the "built" wording. A failed save prints its error first,
  // then the line for an index that was built only.
  bool saved = false;
  if (save) {
    try {
      index.save(path, stamp);
      saved = true;
    } catch (const std::runtime_error& error) {
      lines << error.what() << std::endl;
    }
  }
  lines << msg::kIndexPrefix << fileName(path) << (saved ? msg::kIndexSaved : msg::kIndexBuilt) << rows
        << msg::kIndexRowsComma << formatBytes(index.memoryBytes()) << ", " << text::fixed(seconds, 2) << " s)"
        << std::endl;
}

// Builds, saves when asked, and says so.
HnswIndex rebuild(store::VecManager& store, const SearchSettings& settings, bool save, std::ostream& lines,
                  const std::string& reason) {
  const std::string path = store::indexFilePath(store.path());
  // Stamped before the build reads the rows. Should the database change in between, the file
  // carries the older state and the next run finds it stale; a stamp taken afterwards could claim
  // rows the index lacks.
  const IndexStamp stamp = stampOf(store);
  // An m the user gave wins over the one derived from the row count.
  const int m = settings.mGiven ? settings.m : defaultMFor(stamp.rowCount);
  lines << msg::kIndexPrefix << fileName(path) << reason << msg::kIndexBuilding << stamp.rowCount << msg::kIndexRowsM
        << m << ")" << std::endl;
  const auto start = Clock::now();
  HnswIndex index = buildIndex(store, {m, kEfConstruction}, settings.threads);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reportBuilt(index, index.liveRows(), path, stamp, save, seconds, lines);
  return index;
}

// The reason the file at `path` cannot serve `store` now ("" when it can),
// or that it is missing; the loaded index when it can.
std::optional<HnswIndex> loadMatching(store::VecManager& store, const SearchSettings& settings, std::string& reason) {
  const std::string path = store::indexFilePath(store.path());
  if (!std::filesystem::exists(path)) {
    // This reason is used as it stands, while the ones below get a space in front, because
    // rebuild() prints the reason right after the file name.
    reason = msg::kIndexAbsent;
    return std::nullopt;
  }
  try {
    IndexParameters parameters;
    // Stamp and parameters are read first, so a graph that is stale or has another m is turned
    // down before it is loaded.
    const IndexStamp saved = HnswIndex::readStamp(path, &parameters);
    // The same database file at the same change counter holds the rows the
    // index was saved with, so they need not be counted.
    reason = sameDatabaseState(saved, headerFactsOf(store)) ? "" : mismatch(saved, stampOf(store));
    // Only an m that was given is compared. Without one, a saved graph keeps its own m even if the
    // database has since grown past the row count where the default changes.
    if (reason.empty() && settings.mGiven && parameters.m != settings.m) {
      reason = msg::kIndexOtherM + std::to_string(parameters.m);
    }
    if (!reason.empty()) {
      reason = " " + reason;
      return std::nullopt;
    }
    HnswIndex::Loaded loaded = HnswIndex::load(path);
    // The index is a member of a local, which a plain return would not move; std::move avoids
    // copying the whole graph.
    return std::move(loaded.index);
  } catch (const IndexFileError& error) {
    // The message tells the two cases apart: one that begins with the "needs" prefix is about
    // memory and goes on to the caller, any other becomes the reason for a rebuild.
    const std::string what = error.what();
    // Too big for memory is no reason to rebuild: the rebuild would not fit
    // either.
    if (what.rfind(msg::kIndexNeedsPrefix, 0) == 0) throw std::runtime_error(msg::kIndexFile + path + what);
    reason = " " + what;
    return std::nullopt;
  }
}

}  // namespace

// Loads the graph file if it matches, else builds a new one. `save` concerns a rebuild only; a
// loaded index is not written back.
HnswIndex indexInStep(store::VecManager& store, const SearchSettings& settings, bool save, std::ostream& lines) {
  std::string reason;
  std::optional<HnswIndex> loaded = loadMatching(store, settings, reason);
  if (loaded) {
    lines << msg::kIndexPrefix << fileName(store::indexFilePath(store.path())) << msg::kIndexLoaded
          << loaded->liveRows() << msg::kIndexRowsCommaM << loaded->parameters().m << ")" << std::endl;
    return std::move(*loaded);
  }
  return rebuild(store, settings, save, lines, reason);
}

// Builds the compressed index in two passes over the store: the first collects a spread sample for
// the constructor, the second adds all rows in chunks. The rows are thus not held in memory all at
// once as full vectors.
IvfPqIndex buildCompressedIndex(store::VecManager& store, int threads) {
  const IndexStamp stamp = stampOf(store);
  // Too few rows to train on is an error here, not a reason to fall back to another index.
  if (stamp.rowCount < IvfPqIndex::kMinimumRows) {
    throw std::runtime_error(msg::kCompressedIndexOf + store.path() + msg::kCompressedNeedsRows +
                             std::to_string(IvfPqIndex::kMinimumRows) + msg::kCompressedRowsToTrain +
                             std::to_string(stamp.rowCount));
  }
  const int dimension = std::max(stamp.vectorLength, 1);
  const auto length = static_cast<std::size_t>(dimension);
  const IvfPqParameters parameters = IvfPqIndex::defaultsFor(stamp.rowCount, dimension);
  const std::size_t sampleRows = IvfPqIndex::sampleRowsFor(parameters, stamp.rowCount);
  // A chunk of 65,536 rows of 512 floats takes 128 MiB, which is why the chunks count in the
  // memory check below.
  constexpr std::size_t kChunkRows = 65536;
  // The index, the sample and a chunk of rows (twice: as read and as the
  // index copies it).
  const std::size_t held = IvfPqIndex::estimateBytes(static_cast<std::size_t>(stamp.rowCount), dimension, parameters) +
                           (sampleRows + 2 * kChunkRows) * length * sizeof(float) * 2;
  refuseWithoutMemory(msg::kCompressedIndexOf + store.path(), held);
  // Called where a pass fails, so lastError() is read at that moment and belongs to that pass.
  const auto failedRead = [&store] {
    return std::runtime_error(msg::kStoreReadFailed + store.path() + ": " + store.lastError());
  };

  // Pass one: every k-th row, k the rows over the sample.
  std::vector<float> sample;
  sample.reserve(sampleRows * length);
  // `seen` counts the rows of the right length, `taken` those copied into the sample.
  std::size_t seen = 0;
  std::size_t taken = 0;
  const auto rows = static_cast<std::size_t>(stamp.rowCount);
  if (!store.forEachRowInOnePass([&](store::StoredRow&& row) {
        if (row.features.size() != length) return;
        // Row `seen` is taken when it reaches the next k-th place.
        if (taken < sampleRows && seen * sampleRows >= taken * rows) {
          // The test above spreads the sample over the whole table without division. With 10 rows
          // and a sample of 4, row `seen` is taken once seen * 4 reaches taken * 10: rows 0, 3, 5
          // and 8. Taking the first 4 would train on the oldest rows alone if the store reads them
          // in order of age.
          sample.insert(sample.end(), row.features.begin(), row.features.end());
          ++taken;
        }
        // Counts rows that were not taken as well; otherwise the test would not move on to the
        // next place.
        ++seen;
      })) {
    throw failedRead();
  }
  // rowCount passed the same check above, but rows of another length were skipped since, so the
  // sample itself may still be too small.
  if (static_cast<long long>(taken) < IvfPqIndex::kMinimumRows) {
    throw std::runtime_error(msg::kCompressedIndexOf + store.path() + msg::kCompressedNeedsRows +
                             std::to_string(IvfPqIndex::kMinimumRows) + msg::kCompressedRowsToTrain +
                             std::to_string(taken));
  }
  IvfPqIndex index(stamp.kind, dimension, parameters, sample, taken, threadsFor(threads));
  sample = {};

  // Pass two: the rows in chunks.
  std::vector<long long> ids;
  std::vector<float> vectors;
  // `vectors` holds the rows end to end, in the order of `ids`. Both are emptied together so that
  // they stay in step.
  const auto addChunk = [&] {
    index.add(ids, vectors, threadsFor(threads));
    ids.clear();
    vectors.clear();
  };
  if (!store.forEachRowInOnePass([&](store::StoredRow&& row) {
        if (row.features.size() != length) return;
        ids.push_back(row.id);
        vectors.insert(vectors.end(), row.features.begin(), row.features.end());
        // The chunk is measured in rows, by `ids`; `vectors` grows by `length` floats a row.
        if (ids.size() == kChunkRows) addChunk();
      })) {
    throw failedRead();
  }
  // The remainder below a full chunk, added once the pass is known to have succeeded.
  addChunk();
  return index;
}

namespace {

// The counterpart of rebuild() for the compressed index. The parameters here serve the printed
// line; buildCompressedIndex() derives its own from the row count in the same way.
IvfPqIndex rebuildCompressed(store::VecManager& store, const SearchSettings& settings, bool save, std::ostream& lines,
                             const std::string& reason) {
  const std::string path = store::compressedIndexFilePath(store.path());
  // Taken before the build for the same reason as in rebuild(): a change during the build must
  // leave the file stale.
  const IndexStamp stamp = stampOf(store);
  const IvfPqParameters parameters = IvfPqIndex::defaultsFor(stamp.rowCount, std::max(stamp.vectorLength, 1));
  lines << msg::kIndexPrefix << fileName(path) << reason << msg::kIndexBuilding << stamp.rowCount
        << msg::kCompressedRowsCells << parameters.lists << msg::kCompressedCells << parameters.codeBytes
        << msg::kCompressedCodeBytes << msg::kCompressedSample << IvfPqIndex::sampleRowsFor(parameters, stamp.rowCount)
        << msg::kCompressedSampleRows << std::endl;
  const auto start = Clock::now();
  IvfPqIndex index = buildCompressedIndex(store, settings.threads);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reportBuilt(index, index.rows(), path, stamp, save, seconds, lines);
  return index;
}

// As loadMatching, for DB.ivfpq.
std::optional<IvfPqIndex> loadMatchingCompressed(store::VecManager& store, std::string& reason) {
  const std::string path = store::compressedIndexFilePath(store.path());
  if (!std::filesystem::exists(path)) {
    reason = msg::kIndexAbsent;
    return std::nullopt;
  }
  try {
    const IndexStamp saved = IvfPqIndex::readStamp(path);
    // The full stamp, with its row summary, is needed only when the quick comparison fails.
    reason = sameDatabaseState(saved, headerFactsOf(store)) ? "" : mismatch(saved, stampOf(store));
    if (!reason.empty()) {
      reason = " " + reason;
      return std::nullopt;
    }
    return std::move(IvfPqIndex::load(path).index);
  } catch (const IndexFileError& error) {
    const std::string what = error.what();
    // As for the graph, a file too big for memory ends the run instead of starting a rebuild.
    if (what.rfind(msg::kIndexNeedsPrefix, 0) == 0) throw std::runtime_error(msg::kIndexFile + path + what);
    reason = " " + what;
    return std::nullopt;
  }
}

void announceLoaded(std::ostream& lines, const std::string& path, const IvfPqIndex& index) {
  lines << msg::kIndexPrefix << fileName(path) << msg::kIndexLoaded << index.rows() << msg::kIndexRowsComma
        << index.parameters().lists << msg::kCompressedCells << index.parameters().codeBytes
        << msg::kCompressedCodeBytes << ")" << std::endl;
}

}  // namespace

// Works as indexInStep(). No parameter of the settings can make a saved file unfit, as the lists
// and code bytes come from the row count and the dimension.
IvfPqIndex compressedInStep(store::VecManager& store, const SearchSettings& settings, bool save, std::ostream& lines) {
  std::string reason;
  std::optional<IvfPqIndex> loaded = loadMatchingCompressed(store, reason);
  if (loaded) {
    announceLoaded(lines, store::compressedIndexFilePath(store.path()), *loaded);
    return std::move(*loaded);
  }
  return rebuildCompressed(store, settings, save, lines, reason);
}

// The stream is kept by reference and written to in finish(), so it must outlive this object.
IndexUpdate::IndexUpdate(SearchSettings settings, std::ostream& lines) : settings_(settings), lines_(lines) {}

// To be called before the run's first write: the index file is compared with the database as it is
// now, and after a write it would no longer match.
void IndexUpdate::begin(store::VecManager& store) {
  begun_ = true;
  if (settings_.index == IndexChoice::None || settings_.index == IndexChoice::Memory) return;
  kind_ = settings_.index;
  // auto follows a file that is there; the row count decides at finish().
  if (kind_ == IndexChoice::Auto) {
    // With both files present, the graph is the one followed.
    if (std::filesystem::exists(store::indexFilePath(store.path()))) {
      kind_ = IndexChoice::Hnsw;
    } else if (std::filesystem::exists(store::compressedIndexFilePath(store.path()))) {
      kind_ = IndexChoice::Ivfpq;
    } else {
      // kind_ stays Auto and there is no reason to report; finish() then decides by the rows that
      // are there at the end.
      return;
    }
  }
  std::string reason;
  if (kind_ == IndexChoice::Ivfpq) {
    compressed_ = loadMatchingCompressed(store, reason);
  } else {
    index_ = loadMatching(store, settings_, reason);
  }
  // Kept for finish(), which prints it as the cause of the rebuild.
  if (!following()) staleBecause_ = reason;
}

// Queues a written row for the index. Without a followed index there is nothing to do, as finish()
// would build from the database anyway.
void IndexUpdate::stored(long long id, const FeatureVector& features) {
  if (!following()) return;
  const int dimension = index_ ? index_->dimension() : compressed_->dimension();
  if (static_cast<int>(features.size()) != dimension) return;
  // Replaces an earlier change to the same id, so a row removed and then stored again within one
  // batch ends up as stored.
  pending_[id] = features;
  if (pending_.size() >= kPendingRows) applyPending();
}

void IndexUpdate::removed(long long id) {
  if (!following()) return;
  // An empty entry marks a removal and also cancels a vector still waiting for this id.
  pending_[id] = std::nullopt;
  if (pending_.size() >= kPendingRows) applyPending();
}

// Each id's last change is what counts, so the ids go in any order: the
// rows written on every thread at once, then the removals.
void IndexUpdate::applyPending() {
  if (compressed_) {
    applyPendingCompressed();
    return;
  }
  std::vector<long long> ids;
  std::vector<const float*> vectors;
  for (const auto& [id, features] : pending_) {
    if (!features) continue;
    // Asked before addAll, because afterwards the index would hold the id in either case and new
    // rows would count as replaced.
    ++(index_->vectorOf(id) != nullptr ? replaced_ : added_);
    ids.push_back(id);
    // Points into pending_, which is therefore cleared only at the end.
    vectors.push_back(features->data());
  }
  index_->addAll(ids, vectors, threadsFor(settings_.threads));
  for (const auto& [id, features] : pending_) {
    // Counts a removal only if the index held the row; one stored and removed within the same
    // batch never reached it.
    if (!features && index_->remove(id)) ++removed_;
  }
  pending_.clear();
}

// The codes of every changed row go first (a row it held is one replaced),
// then the written rows' new codes are added.
void IndexUpdate::applyPendingCompressed() {
  std::vector<long long> written;
  std::vector<long long> gone;
  std::vector<float> vectors;
  for (const auto& [id, features] : pending_) {
    if (features) {
      written.push_back(id);
      vectors.insert(vectors.end(), features->begin(), features->end());
    } else {
      gone.push_back(id);
    }
  }
  // The number of written ids the index already held splits the counts: with 10 written and 3
  // held, 3 are replaced and 7 added.
  const std::size_t held = compressed_->remove(written);
  replaced_ += static_cast<int>(held);
  added_ += static_cast<int>(written.size() - held);
  removed_ += static_cast<int>(compressed_->remove(gone));
  // Comes after the removal of the same ids; the other way round, the new codes would be removed
  // along with the old.
  compressed_->add(written, vectors, threadsFor(settings_.threads));
  pending_.clear();
}

// Builds an index of `kind` from the database, asks for it to be saved, and fills the matching one
// of the two members.
InStepIndex IndexUpdate::rebuilt(store::VecManager& store, IndexChoice kind, const std::string& reason) {
  InStepIndex ready;
  if (kind == IndexChoice::Ivfpq) {
    ready.compressed = rebuildCompressed(store, settings_, true, lines_, reason);
  } else {
    ready.graph = rebuild(store, settings_, true, lines_, reason);
  }
  return ready;
}

// Ends the update and hands over an index in step with the database, or an empty result if none is
// wanted. Call it once, after the last write: the stamp taken here is what the file is saved with,
// and the indexes are moved out of this object.
InStepIndex IndexUpdate::finish(store::VecManager& store) {
  if (settings_.index == IndexChoice::None || settings_.index == IndexChoice::Memory) return {};
  const IndexStamp current = stampOf(store);
  if (following()) applyPending();
  if (!following()) {
    IndexChoice kind = kind_;
    if (kind == IndexChoice::Auto) {
      // A small database under auto gets no index; the store's own scan serves it.
      if (current.rowCount < kAutoIndexRows) return {};
      kind = approximateIndexFor(current.rowCount, current.vectorLength,
                                 settings_.mGiven ? settings_.m : defaultMFor(current.rowCount));
    }
    // No recorded reason means no file was there to follow, so the line says it is absent.
    return rebuilt(store, kind, staleBecause_.empty() ? msg::kIndexAbsent : staleBecause_);
  }
  const std::size_t rows = index_ ? index_->liveRows() : compressed_->rows();
  // Rows marked deleted still cost memory and search time; past a fifth of
  // the graph (and a thousand rows) a fresh build is cheaper to keep.
  if (index_) {
    // With 5,000 live rows, 1,200 deleted ones stay (6,000 is not above 6,200), while 1,300 cause
    // a rebuild (6,500 is above 6,300).
    const std::size_t deleted = index_->deletedRows();
    if (deleted > 1000 && deleted * 5 > index_->liveRows() + deleted) {
      // Releases the old graph first, so that it does not take memory beside the new one.
      index_.reset();
      return rebuilt(store, IndexChoice::Hnsw, msg::kIndexManyDeleted);
    }
  }
  // What the update told the index must have brought it to the database.
  if (static_cast<long long>(rows) != current.rowCount) {
    const std::string reason = std::string(" ") + msg::kIndexRows + std::to_string(rows) + msg::kIndexTheDatabase +
                               std::to_string(current.rowCount);
    // Read before the resets below, after which index_ could no longer tell which kind was
    // followed.
    const IndexChoice kind = index_ ? IndexChoice::Hnsw : IndexChoice::Ivfpq;
    index_.reset();
    compressed_.reset();
    return rebuilt(store, kind, reason);
  }
  const std::string path = index_ ? store::indexFilePath(store.path()) : store::compressedIndexFilePath(store.path());
  // A failed save is printed and the run goes on with the index in memory. The "updated" line
  // follows in both cases.
  try {
    if (index_) {
      index_->save(path, current);
    } else {
      compressed_->save(path, current);
    }
  } catch (const std::runtime_error& error) {
    lines_ << error.what() << std::endl;
  }
  lines_ << msg::kIndexPrefix << fileName(path) << msg::kIndexUpdated << added_ << msg::kIndexReplaced << replaced_
         << msg::kIndexDeleted << removed_ << msg::kIndexNowRows << rows << msg::kIndexRowsEnd << std::endl;
  InStepIndex ready;
  ready.graph = std::move(index_);
  ready.compressed = std::move(compressed_);
  return ready;
}

namespace {

// The `wanted` most similar of `scored` with their paths, most similar
// first, equal similarities by path in byte order. Only the rows that can
// be hits have their paths read: those above the similarity of the
// wanted-th, and every row tied with it. Rows without a finite similarity,
// or no longer stored, are left out. Empty when the store's read fails.
std::vector<RowHit> withPaths(store::VecManager& store, std::vector<ScoredRow> scored, std::size_t wanted) {
  // Goes before the sort: NaN compares false with everything, which breaks the ordering std::sort
  // requires.
  scored.erase(std::remove_if(scored.begin(), scored.end(),
                              [](const ScoredRow& row) { return !std::isfinite(row.similarity); }),
               scored.end());
  std::sort(scored.begin(), scored.end(),
            [](const ScoredRow& a, const ScoredRow& b) { return a.similarity > b.similarity; });
  // Extended over ties by the loop below. For 3 wanted of 0.9, 0.8, 0.7, 0.7, 0.6, four rows are
  // kept, and the byte order of the paths decides which 0.7 is returned.
  std::size_t kept = std::min(wanted, scored.size());
  while (kept > 0 && kept < scored.size() && scored[kept].similarity == scored[kept - 1].similarity) ++kept;
  scored.resize(kept);
  std::vector<long long> ids;
  for (const ScoredRow& row : scored) ids.push_back(row.id);
  const std::optional<std::vector<std::string>> paths = store.pathsOf(ids);
  if (!paths) return {};
  std::vector<RowHit> hits;
  for (std::size_t i = 0; i < scored.size(); ++i) {
    // An empty path means the row is gone. It is not replaced by the next best, so fewer than
    // `wanted` hits can come back.
    if ((*paths)[i].empty()) continue;
    hits.push_back({scored[i].id, (*paths)[i], scored[i].similarity});
  }
  std::sort(hits.begin(), hits.end(), [](const RowHit& a, const RowHit& b) {
    return a.similarity > b.similarity || (a.similarity == b.similarity && a.imagePath < b.imagePath);
  });
  // Cuts off the ties beyond `wanted` now that the paths have put them in order.
  if (hits.size() > wanted) hits.resize(wanted);
  return hits;
}

// The store's similarity of `query` to the rows `ids`, whose vectors are
// `vectors` (as many, each query.size() floats), as withPaths gives them.
std::vector<RowHit> reranked(store::VecManager& store, const FeatureVector& query, const std::vector<long long>& ids,
                             const std::vector<const float*>& vectors, std::size_t wanted) {
  const std::vector<float> similarities = store.similaritiesTo(query, vectors);
  // Fewer or more similarities than rows cannot be matched to their ids, so the result is empty.
  if (similarities.size() != ids.size()) return {};
  std::vector<ScoredRow> scored;
  for (std::size_t i = 0; i < ids.size(); ++i) scored.push_back({ids[i], similarities[i]});
  return withPaths(store, std::move(scored), wanted);
}

// As above with the vectors read from the store, those rows only; a row of
// another length than the query is left out, as in the store's scan.
std::vector<RowHit> reranked(store::VecManager& store, const FeatureVector& query, const std::vector<long long>& ids,
                             std::size_t wanted) {
  const std::optional<std::vector<FeatureVector>> stored = store.vectorsOf(ids);
  if (!stored) return {};
  std::vector<long long> kept;
  std::vector<const float*> vectors;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if ((*stored)[i].size() != query.size()) continue;
    // Id and vector are kept together so that positions still agree once rows are left out. The
    // pointers refer to `stored`, which lives until the call below returns.
    kept.push_back(ids[i]);
    vectors.push_back((*stored)[i].data());
  }
  return reranked(store, query, kept, vectors, wanted);
}

}  // namespace

GallerySearch::GallerySearch(store::VecManager& store, IndexChoice choice, const SearchSettings& settings)
    : store_(store), choice_(choice), settings_(settings) {}

// Settles on a search mode and gets its index ready. A `ready` index of the chosen kind is used as
// it is, without comparing stamps, so it must come from an update of this same database.
// `mayWrite` says whether a rebuilt index may be saved.
std::unique_ptr<GallerySearch> GallerySearch::open(store::VecManager& store, const SearchSettings& settings,
                                                   bool mayWrite, std::ostream& lines, InStepIndex ready) {
  IndexChoice choice = settings.index;
  if (choice == IndexChoice::Auto) {
    if (ready.graph) {
      choice = IndexChoice::Hnsw;
    } else if (ready.compressed) {
      choice = IndexChoice::Ivfpq;
    } else {
      // The rows are counted only under auto with no ready index; a named choice skips this.
      const std::optional<store::RowSummary> rows = store.rowSummary();
      if (!rows) throw std::runtime_error(msg::kStoreReadFailed + store.path() + ": " + store.lastError());
      choice = IndexChoice::None;
      if (rows->count >= kAutoIndexRows) {
        choice = approximateIndexFor(rows->count, store.storedDimension(),
                                     settings.mGiven ? settings.m : defaultMFor(rows->count));
        // A compressed index built on purpose is followed while no graph is there.
        if (choice == IndexChoice::Hnsw && !std::filesystem::exists(store::indexFilePath(store.path())) &&
            std::filesystem::exists(store::compressedIndexFilePath(store.path()))) {
          // Without this, auto would start building a graph although a compressed index is already
          // on disk. Once a graph file exists, it takes precedence.
          choice = IndexChoice::Ivfpq;
        }
      }
    }
  }
  std::unique_ptr<GallerySearch> search(new GallerySearch(store, choice, settings));
  if (choice == IndexChoice::Memory) {
    // Loads the gallery into memory for this run; no index file is involved.
    search->memory_ = MemoryGallery::load(store);
  } else if (choice == IndexChoice::Hnsw) {
    search->index_ = ready.graph ? std::move(ready.graph) : indexInStep(store, settings, mayWrite, lines);
  } else if (choice == IndexChoice::Ivfpq) {
    search->compressed_ =
        ready.compressed ? std::move(ready.compressed) : compressedInStep(store, settings, mayWrite, lines);
  }
  return search;
}

// How many candidates a search collects. A given value wins; otherwise the graph's own m counts,
// which can differ from the settings when the graph was loaded from a file.
int GallerySearch::ef() const {
  if (settings_.ef > 0) return settings_.ef;
  if (compressed_) return IvfPqIndex::kDefaultCandidates;
  return index_ ? defaultEfFor(index_->parameters().m) : kDefaultEf;
}

// Probes are capped at the number of cells: 16 asked of an index with 10 cells gives 10. This way
// the mode line shows the number really used.
int GallerySearch::probes() const {
  const int probes = settings_.probes > 0 ? settings_.probes : IvfPqIndex::kDefaultProbes;
  return compressed_ ? std::min(probes, compressed_->parameters().lists) : probes;
}

std::string GallerySearch::modeLine() const {
  switch (choice_) {
    case IndexChoice::Memory:
      return msg::kMemorySearchMode + std::to_string(memory_->rows()) + msg::kIndexRowsComma +
             std::to_string(threadsFor(settings_.threads)) + msg::kMemorySearchThreads;
    case IndexChoice::Ivfpq:
      return msg::kCompressedSearchMode + std::to_string(compressed_->rows()) + msg::kCompressedSearchProbes +
             std::to_string(probes()) + msg::kCompressedSearchOf + std::to_string(compressed_->parameters().lists) +
             msg::kCompressedSearchCandidates + std::to_string(ef()) + msg::kCompressedSearchEnd;
    case IndexChoice::Hnsw:
      return msg::kIndexSearchMode + std::to_string(index_->liveRows()) + msg::kIndexSearchEf +
             std::to_string(ef()) + msg::kIndexSearchEnd;
    // Covers None. open() has replaced Auto by a definite choice before this can be asked.
    default:
      return store_.vectorExtensionMode() ? msg::kVecSearchMode : msg::kPlainSearchMode;
  }
}

// Without an index the store answers directly; the other modes go through searchRows() and drop
// the row ids.
std::vector<SearchResult> GallerySearch::search(const FeatureVector& query, int k) {
  if (choice_ == IndexChoice::None || choice_ == IndexChoice::Auto) return store_.searchSimilarQuietly(query, k);
  std::vector<SearchResult> results;
  for (RowHit& hit : searchRows(query, k)) results.push_back({std::move(hit.imagePath), hit.similarity});
  return results;
}

std::vector<RowHit> GallerySearch::searchRows(const FeatureVector& query, int k) {
  // Must precede the cast: a k of -1 would become a huge size_t.
  if (k <= 0) return {};
  const auto wanted = static_cast<std::size_t>(k);
  if (choice_ == IndexChoice::Memory) {
    if (static_cast<int>(query.size()) != memory_->dimension()) return {};
    return memory_->search(query, wanted, threadsFor(settings_.threads));
  }
  if (choice_ == IndexChoice::Ivfpq) {
    if (static_cast<int>(query.size()) != compressed_->dimension()) return {};
    // At least ef() candidates are fetched even for a small k. The codes give only approximate
    // distances, so a true best match may rank lower here and move up once the stored vectors are
    // compared.
    std::vector<long long> ids;
    for (const Candidate& candidate :
         compressed_->search(query.data(), std::max(wanted, static_cast<std::size_t>(ef())), probes())) {
      ids.push_back(candidate.id);
    }
    return reranked(store_, query, ids, wanted);
  }
  if (choice_ == IndexChoice::Hnsw) {
    // A query of another length finds nothing, as in the store.
    if (static_cast<int>(query.size()) != index_->dimension()) return {};
    const std::vector<Candidate> candidates =
        index_->search(query.data(), std::max(wanted, static_cast<std::size_t>(ef())));
    // As with the compressed index, the graph's order serves only to pick candidates; the
    // similarity reported is the store's own.
    std::vector<long long> ids;
    for (const Candidate& candidate : candidates) ids.push_back(candidate.id);
    // A vec0 table's vectors are the index's own; the plain table's are
    // read back, as the index holds unit-length copies of them.
    if (!store_.vectorExtensionMode()) return reranked(store_, query, ids, wanted);
    std::vector<const float*> vectors;
    // These pointers refer to memory of index_, which this object holds throughout the call, so no
    // vector is read from the database.
    for (long long id : ids) vectors.push_back(index_->vectorOf(id));
    return reranked(store_, query, ids, vectors, wanted);
  }
  std::vector<RowHit> hits;
  for (SearchResult& result : store_.searchSimilarQuietly(query, k)) {
    // The store's results carry no row id, so 0 stands in its place and must not be used to look
    // up a row.
    hits.push_back({0, std::move(result.imagePath), result.similarity});
  }
  return hits;
}

}  // namespace search
