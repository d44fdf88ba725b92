/*
 * Opens the bytes as a store and runs its read calls, from the integrity check to searches. A
 * std::runtime_error ends the run as an accepted refusal; another exception type escapes.
 */
#include <optional>
#include <stdexcept>
#include <vector>

#include "fuzz_targets.h"
#include "store/vec_manager.h"

namespace fuzzing {

void databaseFile(const std::uint8_t* data, std::size_t size) {
  const std::string& path = writeInputFile(data, size, ".db");
  try {
    store::VecManager store(path, true);
    store.checkIntegrity();
    std::optional<store::StoreMetadata> record;
    store.readMetadata(record);
    store.databaseId();
    store.stateToken();
    store.fileChangeCounter();
    if (!store.tableExists()) return;
    store.rowSummary();
    store.getCount();
    store.readStoredFiles();
    const int dimension = store.storedDimension();
    // The dimension comes from the file and sizes the query, so it is bounded first: 65536 passes,
    // 65537 returns.
    if (dimension <= 0 || dimension > 1 << 16) return;
    const FeatureVector query(static_cast<std::size_t>(dimension), 0.25f);
    store.searchSimilarQuietly(query, 5);
    store.scoreRows(query, {1, 2, 3});
    store.pathsOf({1, 2, 3});
  } catch (const std::runtime_error&) {
  }
}

}  // namespace fuzzing
