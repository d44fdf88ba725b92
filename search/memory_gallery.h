// Exact search in memory: the store's rows read once, kept as blocks for the
// blocked similarity loop of store/ranking.h, and searched on several
// threads. For programs that search many times (live search, many queries,
// the evaluation), where the store's own search reads every vector again for
// each query. Similarities are those of store/similarity.h (summed in the
// store's order), hits most similar first, equal similarities by path in
// byte order.
// Owns its copy of the vectors. Not copyable; search() may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "store/ranking.h"
#include "store/similarity.h"
#include "store/vec_manager.h"

namespace search {

// One hit with the row it came from.
struct RowHit {
  long long id = 0;
  std::string imagePath;
  float similarity = 0;
};

// The similarity the store ranks its table by: 1 - L2 for a vec0 table, the
// cosine for the plain table (whatever its vectors' length).
store::SimilarityKind storeKind(const store::VecManager& store);

class MemoryGallery {
 public:
  // The rows given (all of one length), ranked by `kind`. Throws
  // std::invalid_argument when a row's length differs from the first's.
  MemoryGallery(store::SimilarityKind kind, std::vector<store::StoredRow> rows);
  MemoryGallery(const MemoryGallery&) = delete;
  MemoryGallery& operator=(const MemoryGallery&) = delete;

  // Every row of `store`, ranked by the similarity of its table form.
  // Throws std::runtime_error naming the database when the read fails or
  // when the vectors would not fit in the memory available (both figures
  // named).
  static std::unique_ptr<MemoryGallery> load(store::VecManager& store);

  // The at most `k` rows most similar to `query` (dimension() floats), on
  // `threads` threads (1 or more; fewer for a small gallery). Rows without a
  // finite similarity are left out. When the threads cannot be started,
  // std::system_error "could not start the in-memory search's threads (N
  // wanted, K started): REASON" is thrown.
  std::vector<RowHit> search(const FeatureVector& query, std::size_t k, int threads = 1) const;

  std::size_t rows() const { return ids_.size(); }
  int dimension() const { return ranker_.dimension(); }
  store::SimilarityKind kind() const { return ranker_.kind(); }
  // Bytes this gallery holds: the vectors, ids and paths.
  std::size_t memoryBytes() const;
  // Bytes `rows` vectors of `dimension` floats take here (paths excluded).
  static std::size_t estimateBytes(std::size_t rows, int dimension);

 private:
  struct Prepared {
    store::VectorTable table;
    std::vector<long long> ids;
    std::vector<std::string> paths;
  };
  static Prepared prepare(std::vector<store::StoredRow> rows);
  MemoryGallery(store::SimilarityKind kind, Prepared prepared);

  std::vector<long long> ids_;       // by row, rows in path order
  std::vector<std::string> paths_;
  store::SimilarityRanker ranker_;
};

}  // namespace search
