/*
 * Keeps a whole store's vectors in memory and answers a query by comparing it with every row.
 * Loading checks the memory needed, reads the rows in one pass and sorts them by path; the vectors
 * go to the ranker as blocks, while ids and paths go to two arrays in the same order, so one row
 * number serves all three. A search cuts the rows into slices, one per thread, ranks each slice
 * alone and merges the slices' best hits. Its working buffers are local to the call.
 */
#include "search/memory_gallery.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "common/messages.h"
#include "common/worker_threads.h"
#include "search/hnsw_index.h"

namespace search {

namespace {

// Below this many rows per thread another thread costs more than it saves.
constexpr std::size_t kRowsPerThread = 16384;

// The row length is taken from the first row, or is 0 when there are none. Table row i is
// rows[order[i]].
store::VectorTable tableOf(const std::vector<store::StoredRow>& rows, const std::vector<std::size_t>& order) {
  store::VectorTable table(rows.empty() ? 0 : static_cast<int>(rows.front().features.size()));
  for (std::size_t row : order) table.add(rows[row].features);
  return table;
}

// Rows by path in byte order (then id), so that the ranker's ties, broken by
// the lower row, are broken by path.
std::vector<std::size_t> pathOrder(const std::vector<store::StoredRow>& rows) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
    return rows[a].imagePath < rows[b].imagePath || (rows[a].imagePath == rows[b].imagePath && rows[a].id < rows[b].id);
  });
  return order;
}

std::vector<long long> idsOf(const std::vector<store::StoredRow>& rows, const std::vector<std::size_t>& order) {
  std::vector<long long> ids;
  ids.reserve(order.size());
  for (std::size_t row : order) ids.push_back(rows[row].id);
  return ids;
}

// Takes the strings out of `rows` rather than copying them, so it must run after everything that
// sorts or reads by path.
std::vector<std::string> pathsOf(std::vector<store::StoredRow>& rows, const std::vector<std::size_t>& order) {
  std::vector<std::string> paths;
  paths.reserve(order.size());
  for (std::size_t row : order) paths.push_back(std::move(rows[row].imagePath));
  return paths;
}

}  // namespace

MemoryGallery::Prepared MemoryGallery::prepare(std::vector<store::StoredRow> rows) {
  const std::vector<std::size_t> order = pathOrder(rows);
  Prepared prepared{tableOf(rows, order), idsOf(rows, order), {}};
  prepared.paths = pathsOf(rows, order);
  return prepared;
}

MemoryGallery::MemoryGallery(store::SimilarityKind kind, std::vector<store::StoredRow> rows)
    : MemoryGallery(kind, prepare(std::move(rows))) {}

MemoryGallery::MemoryGallery(store::SimilarityKind kind, Prepared prepared)
    : ids_(std::move(prepared.ids)),
      paths_(std::move(prepared.paths)),
      ranker_(kind, prepared.table, store::SimilarityRanker::KeepBlocks{}) {}

store::SimilarityKind storeKind(const store::VecManager& store) {
  return store.vectorExtensionMode() ? store::SimilarityKind::OneMinusL2 : store::SimilarityKind::Cosine;
}

std::unique_ptr<MemoryGallery> MemoryGallery::load(store::VecManager& store) {
  const std::optional<store::RowSummary> summary = store.rowSummary();
  if (!summary) throw std::runtime_error(msg::kMemoryGalleryCannotRead + store.path() + ": " + store.lastError());
  const int dimension = store.storedDimension();
  // The rows are read whole first, then copied into blocks: twice the
  // vectors at the peak.
  const std::size_t needed = 2 * estimateBytes(static_cast<std::size_t>(summary->count), dimension);
  const std::size_t available = availableMemoryBytes();
  // An available figure of 0 skips the check. For a million rows of 512 floats the need is 2 x
  // 1,000,000 x 2060 bytes, about 4.1 GB.
  if (available > 0 && needed > available) {
    throw std::runtime_error(msg::kMemoryGalleryTooBig + store.path() + msg::kVectorsNeed + formatBytes(needed) +
                             msg::kIndexAvailable + formatBytes(available));
  }
  std::vector<store::StoredRow> rows;
  rows.reserve(static_cast<std::size_t>(summary->count));
  const bool read = store.forEachRowInOnePass([&](store::StoredRow&& row) {
    // A plain table may hold rows of another length; the store's search
    // leaves them out against a query of the table's length, and so does
    // this gallery.
    if (static_cast<int>(row.features.size()) == dimension) rows.push_back(std::move(row));
  });
  if (!read) throw std::runtime_error(msg::kMemoryGalleryCannotRead + store.path() + ": " + store.lastError());
  return std::make_unique<MemoryGallery>(storeKind(store), std::move(rows));
}

std::vector<RowHit> MemoryGallery::search(const FeatureVector& query, std::size_t k, int threads) const {
  // The ranker gets the query as a bare pointer, so a wrong length has to be caught here.
  if (static_cast<int>(query.size()) != dimension()) {
    throw std::invalid_argument("query of " + std::to_string(query.size()) + " floats, gallery of " +
                                std::to_string(dimension()));
  }
  const std::size_t count = rows();
  std::vector<float> similarities(count);
  // Contiguous slices of whole blocks, one per thread.
  const std::size_t blocks = (count + store::SimilarityRanker::kBlockRows - 1) / store::SimilarityRanker::kBlockRows;
  // Another thread is used only if each has kRowsPerThread rows: 100,000 rows on 8 threads give
  // min(8, 6) = 6. A small or empty gallery still gets one.
  const std::size_t wanted = std::max<std::size_t>(1, std::min<std::size_t>(threads, count / kRowsPerThread));
  const std::size_t slices = std::max<std::size_t>(1, std::min(wanted, blocks));
  // Rounded up so that the slices cover every block: 10 blocks in 6 slices make 2 each, which
  // slices 0 to 4 use up; slice 5 then begins at `count` and returns at once.
  const std::size_t blocksPerSlice = (blocks + slices - 1) / slices;
  std::vector<std::vector<store::RankedHit>> sliceHits(slices);
  const auto runSlice = [&](std::size_t slice) {
    const std::size_t first = std::min(count, slice * blocksPerSlice * store::SimilarityRanker::kBlockRows);
    const std::size_t last = std::min(count, first + blocksPerSlice * store::SimilarityRanker::kBlockRows);
    if (first >= last) return;
    // Each slice writes only its own stretch of `similarities` and its own entry of `sliceHits`,
    // so the threads need no lock.
    ranker_.querySimilarities(query.data(), first, last, similarities.data() + first);
    sliceHits[slice] = store::topHits(similarities.data() + first, last - first, k);
    // topHits counts from the start of the slice; the shift turns its indexes into row numbers of
    // the gallery, which the merge and ids_ need.
    for (store::RankedHit& hit : sliceHits[slice]) hit.index += first;
  };
  threading::runOnThreads(slices, msg::kMemorySearchWorkers, runSlice);

  std::vector<store::RankedHit> merged;
  for (const std::vector<store::RankedHit>& hits : sliceHits) merged.insert(merged.end(), hits.begin(), hits.end());
  // A row among the k best overall is also among the k best of its slice, so merging these short
  // lists loses none.
  std::sort(merged.begin(), merged.end(), [&similarities](const store::RankedHit& a, const store::RankedHit& b) {
    return store::ranksBefore(similarities.data(), a.index, b.index);
  });
  std::vector<RowHit> hits;
  for (const store::RankedHit& hit : merged) {
    if (hits.size() == k) break;
    // Skipped before it is counted, so a row without a finite similarity takes no place among the
    // k.
    if (!std::isfinite(hit.similarity)) continue;
    hits.push_back({ids_[hit.index], paths_[hit.index], hit.similarity});
  }
  return hits;
}

std::size_t MemoryGallery::memoryBytes() const {
  std::size_t bytes = estimateBytes(rows(), dimension());
  for (const std::string& path : paths_) bytes += sizeof(std::string) + path.capacity();
  return bytes;
}

// With an 8-byte long long, a row of 512 floats takes 2048 + 8 + 4 = 2060 bytes.
std::size_t MemoryGallery::estimateBytes(std::size_t rows, int dimension) {
  return rows * (static_cast<std::size_t>(dimension) * sizeof(float) + sizeof(long long) + sizeof(float));
}

}  // namespace search
