// In-memory ranking of gallery vectors for many queries, with the store's
// similarity (store/similarity.h): 1 - Euclidean distance for a vec0 table,
// the cosine for the plain table. Each similarity is summed element by
// element in single precision in the order the store sums it, so the values
// are those VecManager::searchSimilar gives, and the order is the store's:
// most similar first, equal similarities in gallery (row id) order.
// The work is a blocked loop over gallery columns, so 5,000 x 5,000 vectors
// of 112 floats take well under two seconds on one thread.
// Plain values and functions; a ranker only reads its gallery, so one ranker
// may serve several threads at once.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "common/feature_types.h"
#include "store/similarity.h"

namespace store {

// Vectors of one length, stored row after row (rows() x dimension floats).
class VectorTable {
 public:
  explicit VectorTable(int dimension = 0) : dimension_(dimension) {}
  // Appends one vector; throws std::invalid_argument when its length is not
  // the table's dimension.
  void add(const FeatureVector& vector);
  std::size_t rows() const { return dimension_ == 0 ? 0 : values_.size() / static_cast<std::size_t>(dimension_); }
  int dimension() const { return dimension_; }
  const float* row(std::size_t index) const { return values_.data() + index * static_cast<std::size_t>(dimension_); }

 private:
  int dimension_;
  std::vector<float> values_;
};

// One place in a ranking: the gallery row and its similarity.
struct RankedHit {
  std::size_t index = 0;
  float similarity = 0;
};

inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

class SimilarityRanker {
 public:
  // Borrows `gallery`, which must outlive the ranker.
  SimilarityRanker(SimilarityKind kind, const VectorTable& gallery);
  // Keeps its own copy of `gallery`, transposed block by block (as many
  // floats as the gallery holds), read only here: the table may go once the
  // ranker is built, and single queries pay no transposition.
  struct KeepBlocks {};
  SimilarityRanker(SimilarityKind kind, const VectorTable& gallery, KeepBlocks);

  // Similarities of queries [first, last) of `queries` (same dimension as
  // the gallery) to every gallery row: (last - first) x gallery.rows()
  // floats, row-major, written to `out` (resized). NaN similarities (from
  // NaN vectors) are given as -infinity, so they rank last.
  void similarities(const VectorTable& queries, std::size_t first, std::size_t last, std::vector<float>& out) const;

  // For one query of dimension() floats: the similarities to
  // gallery rows [firstRow, lastRow), written to out[0 .. lastRow-firstRow).
  // Values as similarities() gives them. firstRow must be a multiple of
  // kBlockRows (so threads can split a gallery on block boundaries).
  void querySimilarities(const float* query, std::size_t firstRow, std::size_t lastRow, float* out) const;

  // Gallery rows per block of the blocked loop.
  static constexpr std::size_t kBlockRows = 512;

  SimilarityKind kind() const { return kind_; }
  std::size_t rows() const { return rows_; }
  int dimension() const { return dimension_; }

 private:
  // The block of gallery rows starting at `blockStart`, dimension-major: the
  // kept one, or else transposed into `scratch` (dimension x kBlockRows).
  const float* blockAt(std::size_t blockStart, std::vector<float>& scratch) const;
  // Similarities of one query to the `width` rows of one block.
  void scoreBlock(const float* query, const float* block, std::size_t blockStart, std::size_t width, float* sums,
                  float* target) const;

  SimilarityKind kind_;
  const VectorTable* gallery_;  // null when the blocks are kept
  std::size_t rows_;
  int dimension_;
  std::vector<float> gallerySquares_;  // per row, for the cosine
  // The gallery, block after block, each dimension-major (KeepBlocks).
  std::vector<float> blocks_;
};

// True when gallery row `a` ranks before row `b` in a row of similarities:
// greater similarity first, then the lower row.
inline bool ranksBefore(const float* similarities, std::size_t a, std::size_t b) {
  return similarities[a] > similarities[b] || (similarities[a] == similarities[b] && a < b);
}

// The first `k` places of one row of `count` similarities, in the store's
// order, leaving out row `excluded` (kNoRow: none). Fewer when the row is
// shorter.
std::vector<RankedHit> topHits(const float* similarities, std::size_t count, std::size_t k,
                               std::size_t excluded = kNoRow);

}  // namespace store
