// An approximate nearest-neighbour index over the store's vectors: a graph of
// Debian's header-only hnswlib, keyed by the store's row ids, kept in memory
// and saved beside the database as one file (DB.hnsw) in the form of
// index_file.h: a header saying which database state it was built from
// (IndexStamp), checksums over the whole file, then the graph.
//
// The index only proposes candidates: callers re-rank them exactly from the
// stored vectors, so the similarity a program prints is the store's own.
// Space: for SimilarityKind::OneMinusL2 (a vec0 table) the index ranks by
// squared Euclidean distance, which orders rows as 1 - L2 does; for Cosine
// (the plain table) it ranks unit-length copies of the vectors by inner
// product, which orders rows as the cosine does (a zero vector stays zero and
// lands at cosine 0, as in the store).
//
// Owns the graph. Movable, not copyable. search() may run on several threads
// at once; add() may run on several threads at once for distinct ids; no
// other call may overlap with any call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/index_file.h"
#include "store/similarity.h"

namespace search {

// Graph parameters: `m` links per node (2 m on the bottom layer), and the
// breadth of the search that places each new node.
struct IndexParameters {
  int m = 16;
  int efConstruction = 200;
};

// One proposed row: its id and the index's own distance (smaller is nearer;
// squared L2, or 1 - inner product of unit vectors).
struct Candidate {
  float distance = 0;
  long long id = 0;
};

class HnswIndex {
 public:
  // An empty index for vectors of `dimension` floats, room for `capacity`
  // rows before it grows. Throws std::invalid_argument for a dimension or m
  // below 1.
  HnswIndex(store::SimilarityKind kind, int dimension, IndexParameters parameters, std::size_t capacity = 0);
  ~HnswIndex();
  HnswIndex(HnswIndex&&) noexcept;
  HnswIndex& operator=(HnswIndex&&) noexcept;
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // Makes room for `rows` rows in all; not safe beside other calls.
  void reserve(std::size_t rows);

  // Adds the row `id` (dimension() floats), or replaces its vector when the
  // id is in the index (a deleted id comes back). Room must have been made
  // with reserve() when calling from several threads; alone it grows itself.
  void add(long long id, const float* vector);
  // add() for every row of `ids` (distinct) with its vector of `vectors`
  // (as many, each dimension() floats), on `threads` threads (1 or more):
  // room is made first for the ids the index does not hold. Not safe beside
  // other calls. When the threads cannot be started, std::system_error
  // "could not start the search index's build threads (N wanted, K
  // started): REASON" is thrown and no row has been added.
  void addAll(const std::vector<long long>& ids, const std::vector<const float*>& vectors, int threads);

  // Marks the row `id` deleted: it is never proposed again. False when the
  // index holds no live row of that id.
  bool remove(long long id);

  // Up to `count` live rows nearest to `query` (dimension() floats), nearest
  // first. `count` is also the breadth of the search (hnswlib's ef): more
  // candidates, better recall, more time.
  std::vector<Candidate> search(const float* query, std::size_t count) const;

  // The vector the index holds for the live row `id` (dimension() floats,
  // valid until the next add, remove or reserve): the stored vector itself
  // for OneMinusL2, its unit-length copy for Cosine. Null when the index
  // holds no live row of that id.
  const float* vectorOf(long long id) const;

  std::size_t liveRows() const;
  std::size_t deletedRows() const;
  int dimension() const { return dimension_; }
  store::SimilarityKind kind() const { return kind_; }
  const IndexParameters& parameters() const { return parameters_; }
  // Bytes the graph holds now (vectors, links, labels).
  std::size_t memoryBytes() const;

  // Bytes a graph of `rows` vectors of `dimension` floats takes in memory
  // (and about as much on disk): per row the vector, 2 m bottom-layer links,
  // the label and, on average, the upper layers' links.
  static std::size_t estimateBytes(std::size_t rows, int dimension, int m);

  // Writes the index with `stamp` in its header to `path` (saveIndexFile:
  // a file of its own beside it, flushed to disk, then renamed over `path`,
  // so a run killed while saving leaves the old file as it was). Throws
  // std::runtime_error naming the file and the reason when it cannot.
  void save(const std::string& path, IndexStamp stamp) const;

  struct Loaded;
  // Reads an index file, proving it sound before any of it is used: the
  // header's and the body's checksums, then every size, level, link count,
  // neighbour id and label of the graph against the file's length and the
  // header's space and m, before anything is allocated for it. Throws
  // IndexFileError (index_file.h) saying why it cannot be used: missing,
  // not an index file, truncated, damaged, or too big for the memory
  // available (both figures named). `availableBytes`: the memory it may take
  // (0: no limit); by default what the system says is available.
  static Loaded load(const std::string& path);
  static Loaded load(const std::string& path, std::size_t availableBytes);

  // Writes `changeCounter` and `stateToken` into the header of the index
  // file at `path`, the graph left as it is: for a database whose record
  // changed but none of its rows (restampIndexFile). Throws
  // std::runtime_error naming the file when it cannot be written.
  static void restamp(const std::string& path, std::uint32_t changeCounter, const std::string& stateToken);

  // Reads only the header of an index file (its checksum checked); as
  // load() for its failures.
  static IndexStamp readStamp(const std::string& path, IndexParameters* parameters = nullptr);

 private:
  struct Graph;
  store::SimilarityKind kind_;
  int dimension_;
  IndexParameters parameters_;
  std::unique_ptr<Graph> graph_;

  void normalise(const float* vector, std::vector<float>& unit) const;
};

struct HnswIndex::Loaded {
  IndexStamp stamp;
  HnswIndex index;
};

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read (then
// nothing is refused for want of memory).
std::size_t availableMemoryBytes();

// "1.23 GB", "45.6 MB", "789 kB" for a count of bytes.
std::string formatBytes(std::size_t bytes);

}  // namespace search
