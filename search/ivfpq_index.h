// A compressed approximate index over the store's vectors, for galleries
// whose vectors do not fit in memory: faiss's IVF-PQ (Debian's libfaiss-dev).
// The vectors are split into `lists` cells about centres learnt from a
// sample; each vector is kept only as a code of `codeBytes` bytes (product
// quantisation, one byte per part of the vector) in its cell, under the
// store's row id. A search visits the `probes` cells nearest the query and
// ranks their codes by the distance the codes give; the caller re-ranks the
// candidates exactly from the store, so the similarity a program prints is
// the store's own.
//
// Space as HnswIndex: squared L2 for SimilarityKind::OneMinusL2 (a vec0
// table), squared L2 of unit-length copies for Cosine (the plain table),
// which orders rows as the cosine does.
//
// Saved beside the database as one file (DB.ivfpq) in the form of
// index_file.h (the header with the database state, checksums over header
// and body), its body faiss's own serialisation, read by faiss only once
// both checksums hold.
//
// Owns the faiss index. Movable, not copyable. One call at a time; a call
// may use several threads inside (faiss's OpenMP, and OpenBLAS's when that
// is the BLAS loaded: training and adding then go through its matrix
// products).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/hnsw_index.h"
#include "search/index_file.h"
#include "store/similarity.h"

namespace search {

struct IvfPqParameters {
  int lists = 0;      // cells
  int codeBytes = 0;  // bytes of each vector's code; divides the vector length
};

class IvfPqIndex {
 public:
  // Codes of at most this many bytes: at a million vectors of 512 floats,
  // 200 candidates re-ranked, codes of 32 bytes find as many of the exact
  // top 10 as codes of 64 bytes (0.992 at 8 cells visited to 0.999 at 64,
  // both sizes) in half the memory (docs/figures/search-index.md).
  static constexpr int kCodeBytes = 32;
  // Cells are searched this many at a time unless asked otherwise.
  static constexpr int kDefaultProbes = 32;
  // Candidates re-ranked per query unless asked otherwise.
  static constexpr int kDefaultCandidates = 200;
  // The fewest rows an index is trained on: each of the code's 256 values
  // per byte needs about 39 of them.
  static constexpr long long kMinimumRows = 10000;
  // Rows of the sample per cell, and the most cells.
  static constexpr long long kSampleRowsPerList = 48;
  static constexpr int kMostLists = 1024;

  // The parameters of an index of `rows` rows of `dimension` floats: about
  // 4 x sqrt(rows) cells (at most kMostLists, and as many as a sample of
  // kSampleRowsPerList a cell can train), and the largest code of at most
  // kCodeBytes bytes that divides the vector.
  static IvfPqParameters defaultsFor(long long rows, int dimension);
  // Rows of the sample an index of `parameters` is trained on.
  static std::size_t sampleRowsFor(const IvfPqParameters& parameters, long long rows);

  // An index trained on `sampleRows` vectors of `dimension` floats (one
  // after the other in `sample`) on `threads` threads, holding no row yet.
  // Throws std::invalid_argument for a dimension below 1, a code that does
  // not divide the vector, or fewer sample rows than kMinimumRows.
  IvfPqIndex(store::SimilarityKind kind, int dimension, IvfPqParameters parameters, const std::vector<float>& sample,
             std::size_t sampleRows, int threads);
  ~IvfPqIndex();
  IvfPqIndex(IvfPqIndex&&) noexcept;
  IvfPqIndex& operator=(IvfPqIndex&&) noexcept;
  IvfPqIndex(const IvfPqIndex&) = delete;
  IvfPqIndex& operator=(const IvfPqIndex&) = delete;

  // Adds the rows `ids` (none held yet), their vectors one after the other
  // in `vectors` (ids.size() x dimension() floats), on `threads` threads.
  void add(const std::vector<long long>& ids, const std::vector<float>& vectors, int threads);
  // Removes the rows `ids` it holds; returns how many it held.
  std::size_t remove(const std::vector<long long>& ids);

  // Up to `count` rows nearest to `query` (dimension() floats) by their
  // codes, nearest first, from the `probes` cells nearest to it.
  std::vector<Candidate> search(const float* query, std::size_t count, int probes) const;

  std::size_t rows() const;
  int dimension() const { return dimension_; }
  store::SimilarityKind kind() const { return kind_; }
  const IvfPqParameters& parameters() const { return parameters_; }
  // Bytes the index holds now: codes, ids, centres and the code books.
  std::size_t memoryBytes() const;
  // About what an index of `rows` rows takes in memory (and on disk).
  static std::size_t estimateBytes(std::size_t rows, int dimension, const IvfPqParameters& parameters);

  // What computes the distances of many rows at once while an index is
  // trained and filled: OpenBLAS's configuration ("OpenBLAS 0.3.21
  // DYNAMIC_ARCH ... Zen ...") when that is the BLAS loaded, else faiss's own
  // loops.
  static std::string matrixProducts();

  // As HnswIndex::save: the file written beside `path`, flushed, renamed.
  void save(const std::string& path, IndexStamp stamp) const;

  struct Loaded;
  // Reads an index file; throws IndexFileError saying why it cannot be
  // used, as HnswIndex::load.
  static Loaded load(const std::string& path);
  // Reads only the header; as load() for its failures.
  static IndexStamp readStamp(const std::string& path, IvfPqParameters* parameters = nullptr);
  // Writes `changeCounter` and `stateToken` into the header of the file at
  // `path`, as HnswIndex::restamp.
  static void restamp(const std::string& path, std::uint32_t changeCounter, const std::string& stateToken);

 private:
  struct Faiss;
  IvfPqIndex(store::SimilarityKind kind, int dimension, IvfPqParameters parameters, std::unique_ptr<Faiss> faiss);
  store::SimilarityKind kind_;
  int dimension_;
  IvfPqParameters parameters_;
  std::unique_ptr<Faiss> faiss_;

  // The vectors as the index keeps them: unit-length copies for Cosine.
  std::vector<float> prepared(const float* vectors, std::size_t rows) const;
};

struct IvfPqIndex::Loaded {
  IndexStamp stamp;
  IvfPqIndex index;
};

}  // namespace search
