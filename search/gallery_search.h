// A run's search over an open store, and the index file kept in step with
// the database. Three ways, chosen by SearchSettings::index:
//   none    the store's own search (VecManager::searchSimilarQuietly), as
//           every program searched before;
//   memory  exact search over the vectors read once into memory
//           (memory_gallery.h), for programs that search many times;
//   hnsw    the approximate index DB.hnsw (hnsw_index.h): it proposes `ef`
//           candidates and the store computes their similarity from the
//           vectors the index holds (the plain table's rows are read back,
//           as the index keeps only unit-length copies of them), so the
//           similarities are the store's own; hits most similar first,
//           equal similarities by path in byte order. Only the hits' paths
//           are read from the store, when they are found, so a search
//           starts without reading the gallery;
//   ivfpq   the compressed index DB.ivfpq (ivfpq_index.h), for galleries
//           whose vectors do not fit in memory: it proposes `ef` candidates
//           (kDefaultCandidates unless given) from `probes` cells, and the
//           store reads each candidate's vector and computes its
//           similarity, so the similarities are the store's own; built in
//           bounded memory (trained on a sample, the rows added in chunks
//           read from the store);
//   auto    (the default) none below kAutoIndexRows rows, from there hnsw,
//           or ivfpq when the graph would not fit in the memory this
//           process may use.
//
// The index file is used only when its header matches the database as it is
// (model, vector length and table form, row count, largest id, the
// database's identity, its change counter and its state token; the rows
// are counted only when the identity, the counter or the token differ);
// otherwise it is rebuilt from
// the store with a line saying why, and saved (write, then rename). A build
// or load that would not fit in the memory available is refused, naming
// both figures.
//
// Lines go to the stream given (standard output for the retrieval run,
// standard error for a program that keeps standard output for results).
// Failures are std::runtime_error with one line naming the file. One thread;
// a GallerySearch may be searched from one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "search/hnsw_index.h"
#include "search/ivfpq_index.h"
#include "search/memory_gallery.h"
#include "store/database_file.h"  // indexFilePath: the index file DB.hnsw beside the database
#include "store/vec_manager.h"

namespace search {

// The index files of the database at `databasePath`: DB.hnsw and
// DB.ivfpq (named with the database's other side files in
// store/database_file.h).
using store::compressedIndexFilePath;
using store::indexFilePath;

enum class IndexChoice { Auto, None, Memory, Hnsw, Ivfpq };

// Below this many rows `auto` keeps the store's own search: at 10,000 rows
// of 512 floats it answers in about 15 ms, and an index would cost a file
// and a build for little.
inline constexpr long long kAutoIndexRows = 20000;
// Candidates per query and links per node: m 16 and ef 64 give recall@10
// 0.999 or more on the bench's galleries up to 100,000 rows; at a million
// rows of 512 floats m 16 stays near 0.95 at any ef, while m 32 with ef 128
// gives 1.000 in 1.6 ms. So an index built from kLargeIndexRows rows on
// gets m 32 unless --index-m is given, and ef, unless given, is
// 4 x the index's m (64 for m 16, 128 for m 32).
inline constexpr int kDefaultEf = 64;
inline constexpr int kDefaultM = 16;
inline constexpr int kLargeIndexM = 32;
inline constexpr long long kLargeIndexRows = 500000;
inline constexpr int kEfConstruction = 100;

// The m of an index built from `rows` rows when --index-m is not given.
int defaultMFor(long long rows);
// The search breadth for an index of links `m` when --ef is not given.
int defaultEfFor(int m);

struct SearchSettings {
  IndexChoice index = IndexChoice::Auto;
  // Candidates per query; 0: defaultEfFor the index's m.
  int ef = 0;
  int m = kDefaultM;
  // True when m was asked for: an index file built with another m is then
  // rebuilt; otherwise the file's own m is used.
  bool mGiven = false;
  int threads = 0;  // building the index and exact search in memory; 0: every core
  // Cells the compressed index visits per query; 0: IvfPqIndex::kDefaultProbes.
  int probes = 0;
};

// "auto", "none", "memory", "hnsw", "ivfpq" (as the --index option takes them).
IndexChoice indexChoiceNamed(const std::string& name);
inline const char* const kIndexChoiceNames[] = {"auto", "none", "memory", "hnsw", "ivfpq"};

// The approximate index auto takes for `rows` rows of `dimension` floats:
// Hnsw when a graph of links `m` fits in the memory this process may use
// (machine::usableMemoryBytes; or when that is unknown), else Ivfpq.
IndexChoice approximateIndexFor(long long rows, int dimension, int m);

// What the database is now, as an index header says it. Throws
// std::runtime_error naming the database when it cannot be read.
IndexStamp stampOf(store::VecManager& store);
// As stampOf without the rows (count and largest id left 0): the model
// record, the vector length and table form, the database's identity and
// its file's change counter and state token, read from the header and the
// record alone.
IndexStamp headerFactsOf(store::VecManager& store);
// True when `facts` (headerFactsOf) show the database file an index was
// saved from (`saved`), unchanged since: the same identity (an old
// database without one never matches), change counter and state token,
// model and vectors. Every transaction that changes a row moves the counter
// and renews the token (which a copy of the database changed apart does not
// share), so the rows are then the ones the index was saved with.
bool sameDatabaseState(const IndexStamp& saved, const IndexStamp& facts);

// "" when an index saved with `saved` (and `parameters`) describes the
// database `current`; otherwise the reason, e.g. "holds 10 rows, the
// database 11".
std::string staleReason(const IndexStamp& saved, const IndexStamp& current);

// Runs `write`, a change of the database's record that leaves every row as
// it is (a threshold recorded, say): an index file that matched the database
// before it is stamped with the database's change counter after it, so the
// next run need not rebuild it. Returns what `write` returns; an index file
// that cannot be stamped is left for the next run to rebuild.
bool writeKeepingIndex(store::VecManager& store, const std::function<bool()>& write);

// An index of every row of `store`, built on `threads` threads (0: every
// core). Throws std::runtime_error naming the index file and both figures
// when it would not fit in the memory available.
HnswIndex buildIndex(store::VecManager& store, IndexParameters parameters, int threads);

// The index of the database in step with it: loaded when its file matches,
// else built from the store (with the line saying why) and, when `save`,
// saved.
HnswIndex indexInStep(store::VecManager& store, const SearchSettings& settings, bool save, std::ostream& lines);

// A compressed index of every row of `store`: trained on an even sample of
// its rows, then the rows added in chunks, read from the store in two
// passes, so that at no time all vectors are held. Throws
// std::runtime_error with the line when the database holds fewer rows than
// it needs to train ("the compressed index of DB needs at least 10000 rows
// to train, the database holds N"), or when it would not fit in the memory
// available.
IvfPqIndex buildCompressedIndex(store::VecManager& store, int threads);
// As indexInStep, for DB.ivfpq.
IvfPqIndex compressedInStep(store::VecManager& store, const SearchSettings& settings, bool save, std::ostream& lines);

// An index brought in step by an update, of either kind (or none).
struct InStepIndex {
  std::optional<HnswIndex> graph;
  std::optional<IvfPqIndex> compressed;
};

// Keeps the index file in step with an update of the database: begin()
// before the update changes anything, then every row written or deleted,
// then finish() when the update is done. The rows go into the index in
// batches, on SearchSettings::threads threads. An index that did not match the
// database at begin() is rebuilt by finish() instead.
class IndexUpdate {
 public:
  IndexUpdate(SearchSettings settings, std::ostream& lines);
  IndexUpdate(const IndexUpdate&) = delete;
  IndexUpdate& operator=(const IndexUpdate&) = delete;

  // Reads the index file when there is one (or when hnsw is asked for) and
  // checks it against `store` as it is now.
  void begin(store::VecManager& store);
  void stored(long long id, const FeatureVector& features);
  void removed(long long id);
  // The index in step with `store`, saved; nothing when none is wanted (auto
  // below kAutoIndexRows with no index file, or none, or memory).
  InStepIndex finish(store::VecManager& store);

 private:
  SearchSettings settings_;
  std::ostream& lines_;
  bool begun_ = false;
  // The kind followed: hnsw or ivfpq (auto decides by the file there, or
  // at finish() by the rows).
  IndexChoice kind_ = IndexChoice::Auto;
  std::optional<HnswIndex> index_;
  std::optional<IvfPqIndex> compressed_;
  std::string staleBecause_;  // why the loaded index cannot be followed
  // Changes not yet in the index, by id: the new vector, or nothing for a
  // removed row. Applied in batches on every thread.
  static constexpr std::size_t kPendingRows = 65536;
  std::map<long long, std::optional<FeatureVector>> pending_;
  void applyPending();
  void applyPendingCompressed();
  bool following() const { return index_.has_value() || compressed_.has_value(); }
  InStepIndex rebuilt(store::VecManager& store, IndexChoice kind, const std::string& reason);
  int added_ = 0;
  int replaced_ = 0;
  int removed_ = 0;
};

// A candidate row and the store's similarity of the query to it.
struct ScoredRow {
  long long id = 0;
  float similarity = 0;
};

class GallerySearch {
 public:
  // The search `settings` ask for on `store`, whose rows are in place. With
  // hnsw the index is taken from `ready` (an IndexUpdate's) or else brought
  // in step (saved only when `mayWrite`). Throws std::runtime_error with
  // the line when the index or the vectors cannot be had.
  static std::unique_ptr<GallerySearch> open(store::VecManager& store, const SearchSettings& settings, bool mayWrite,
                                             std::ostream& lines, InStepIndex ready = {});

  // The line the search announces itself with: the store's mode line for
  // none, else one naming the way and its figures.
  std::string modeLine() const;

  // The at most `k` rows most similar to `query`, as the store gives them:
  // most similar first, none without a finite similarity. Empty when the
  // store's read failed (its line printed, store.lastError() set).
  std::vector<SearchResult> search(const FeatureVector& query, int k);
  // As search(), with each row's id (for comparing ways of searching).
  std::vector<RowHit> searchRows(const FeatureVector& query, int k);

  IndexChoice choice() const { return choice_; }
  const HnswIndex* index() const { return index_ ? &*index_ : nullptr; }
  const IvfPqIndex* compressedIndex() const { return compressed_ ? &*compressed_ : nullptr; }
  // The cells the compressed index visits per query.
  int probes() const;
  // The candidates asked of the index per query (--ef, or the index's
  // default); the settings' ef without an index.
  int ef() const;

 private:
  GallerySearch(store::VecManager& store, IndexChoice choice, const SearchSettings& settings);

  store::VecManager& store_;
  IndexChoice choice_;
  SearchSettings settings_;
  std::optional<HnswIndex> index_;
  std::optional<IvfPqIndex> compressed_;
  std::unique_ptr<MemoryGallery> memory_;
};

}  // namespace search
