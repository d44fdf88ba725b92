// VecManager's search paths: the extension's nearest-neighbour query, the
// plain table's full cosine scan, and the scoring of given rows or vectors
// with the same similarity.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "store/similarity.h"
#include "store/sqlite_statement.h"
#include "store/vec_manager.h"

namespace store {

std::vector<SearchResult> VecManager::searchSimilar(const FeatureVector& queryFeatures, int k) {
  std::cout << (vecEnabled ? msg::kVecSearchMode : msg::kPlainSearchMode) << std::endl;
  return searchSimilarQuietly(queryFeatures, k);
}

std::vector<SearchResult> VecManager::searchSimilarQuietly(const FeatureVector& queryFeatures, int k) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (k <= 0) return {};
  std::vector<SearchResult> results =
      vecEnabled ? searchWithExtension(queryFeatures, k) : searchPlainTable(queryFeatures, k);
  if (!lastErrorText.empty()) {
    // A table dropped by another connection simply holds nothing.
    if (findTable("image_features") == std::optional<bool>(false)) {
      lastErrorText.clear();
      lastErrorCode = SQLITE_OK;
      return {};
    }
    reportRead();
    return {};
  }
  // A NaN in a stored vector gives a NULL or NaN distance, which is no
  // similarity at all; so do finite vectors whose distance overflows.
  std::vector<SearchResult> finite;
  for (SearchResult& result : results) {
    if (std::isfinite(result.similarity)) {
      finite.push_back(std::move(result));
    } else {
      const bool overflow = storedVectorIsFinite(result.imagePath) &&
                            std::all_of(queryFeatures.begin(), queryFeatures.end(), [](float v) { return std::isfinite(v); });
      std::cerr << (overflow ? msg::kSimilarityOverflow : msg::kNonFiniteSimilarity) << result.imagePath << std::endl;
    }
  }
  return finite;
}

bool VecManager::storedVectorIsFinite(const std::string& imagePath) {
  Statement stmt = prepare(db, "SELECT feature_vector FROM image_features WHERE image_path = ?;");
  if (!stmt) return false;
  sqlite3_bind_text(stmt.get(), 1, imagePath.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  const auto* values = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 0));
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
  for (std::size_t offset = 0; offset + sizeof(float) <= bytes; offset += sizeof(float)) {
    float value = 0;
    std::memcpy(&value, values + offset, sizeof value);
    if (!std::isfinite(value)) return false;
  }
  return true;
}

namespace {

// Most similar first; equal similarities in byte order of the paths, so a
// tie goes the same way whatever order the rows were stored in. Not a
// number (a stored NaN) goes last.
bool ranksFirst(const SearchResult& a, const SearchResult& b) {
  if (std::isnan(a.similarity)) return false;
  if (std::isnan(b.similarity)) return true;
  if (a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.imagePath < b.imagePath;
}

}  // namespace

std::vector<SearchResult> VecManager::searchWithExtension(const FeatureVector& queryFeatures, int k) {
  // One row beyond the k asked for shows whether a tie crosses the cut; if
  // it does, the query is made wider until every tied row is in, so the
  // tie is broken by path and not by vec0's order.
  // (A k beyond sqlite-vec's limit goes as it is, for its own refusal.)
  int limit = k >= kMaxKnnLimit ? k : k + 1;
  std::vector<SearchResult> results;
  for (;;) {
    results = nearestRows(queryFeatures, limit);
    if (!lastErrorText.empty()) return {};
    const bool full = static_cast<int>(results.size()) == limit && limit < kMaxKnnLimit;
    if (!full || static_cast<int>(results.size()) <= k || results[k - 1].similarity != results.back().similarity) break;
    limit = std::min(limit * 2, kMaxKnnLimit);
  }
  std::stable_sort(results.begin(), results.end(), ranksFirst);
  if (static_cast<int>(results.size()) > k) results.resize(static_cast<std::size_t>(k));
  return results;
}

std::vector<SearchResult> VecManager::nearestRows(const FeatureVector& queryFeatures, int limit) {
  const std::string sql =
      "SELECT image_path, distance FROM image_features WHERE feature_vector MATCH vec_f32(?) "
      "ORDER BY distance LIMIT " + std::to_string(limit) + ";";
  Statement stmt = prepare(db, sql.c_str());
  if (!stmt) {
    fail();
    return {};
  }
  const std::string blobData = vectorToBlob(queryFeatures);
  sqlite3_bind_blob(stmt.get(), 1, blobData.data(), static_cast<int>(blobData.size()), SQLITE_STATIC);

  std::vector<SearchResult> results;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const bool noDistance = sqlite3_column_type(stmt.get(), 1) == SQLITE_NULL;
    auto distance = static_cast<float>(sqlite3_column_double(stmt.get(), 1));
    const float similarity = noDistance ? std::nanf("") : distanceToSimilarity(distance);
    std::string path;
    if (!readPath(stmt.get(), 0, path)) return {};
    results.push_back({std::move(path), similarity});
  }
  if (rc != SQLITE_DONE) fail();
  return results;
}

std::vector<SearchResult> VecManager::searchPlainTable(const FeatureVector& queryFeatures, int k) {
  Statement stmt = prepare(db, "SELECT image_path, feature_vector FROM image_features;");
  if (!stmt) {
    fail();
    return {};
  }

  const float queryNorm = plainScanNorm(queryFeatures);
  const std::size_t queryBytes = queryFeatures.size() * sizeof(float);

  std::vector<SearchResult> results;
  FeatureVector stored(queryFeatures.size());
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string path;
    if (!readPath(stmt.get(), 0, path)) return {};
    const void* blob = sqlite3_column_blob(stmt.get(), 1);
    // Rows of another length give no result; 1-3 trailing bytes are ignored.
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
    if (bytes / sizeof(float) != queryFeatures.size()) continue;
    if (queryBytes > 0) std::memcpy(stored.data(), blob, queryBytes);

    results.push_back({std::move(path), plainScanSimilarity(queryFeatures, stored, queryNorm)});
  }
  if (rc != SQLITE_DONE) {
    fail();
    return {};
  }
  // Not-a-number similarities (a stored NaN) go last, so the cut to k keeps
  // real ones.
  std::stable_sort(results.begin(), results.end(), ranksFirst);
  if (static_cast<int>(results.size()) > k) results.resize(static_cast<std::size_t>(k));
  return results;
}

std::vector<SearchResult> VecManager::scoreRows(const FeatureVector& queryFeatures, const std::vector<long long>& ids) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  // One statement for every id, reset between them. In vector-extension
  // mode the extension computes the distance, as in its own search.
  const char* sql = vecEnabled
      ? "SELECT image_path, vec_distance_l2(feature_vector, vec_f32(?1)) FROM image_features WHERE id = ?2;"
      : "SELECT image_path, feature_vector FROM image_features WHERE id = ?2;";
  Statement stmt = prepare(db, sql);
  if (!stmt) {
    fail();
    reportRead();
    return {};
  }
  const std::string blobData = vectorToBlob(queryFeatures);
  if (vecEnabled) sqlite3_bind_blob(stmt.get(), 1, blobData.data(), static_cast<int>(blobData.size()), SQLITE_STATIC);
  std::vector<SearchResult> results;
  FeatureVector stored;
  for (long long id : ids) {
    sqlite3_reset(stmt.get());
    sqlite3_bind_int64(stmt.get(), 2, id);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) {
      fail();
      reportRead();
      return {};
    }
    float similarity = std::nanf("");
    if (vecEnabled) {
      if (sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL) {
        similarity = distanceToSimilarity(static_cast<float>(sqlite3_column_double(stmt.get(), 1)));
      }
    } else {
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
      // Rows of another length give no result, as in the scan.
      if (bytes / sizeof(float) != queryFeatures.size()) continue;
      stored.resize(queryFeatures.size());
      if (!stored.empty()) std::memcpy(stored.data(), sqlite3_column_blob(stmt.get(), 1), stored.size() * sizeof(float));
      similarity = plainScanSimilarity(queryFeatures, stored);
    }
    std::string path;
    if (!readPath(stmt.get(), 0, path)) {
      reportRead();
      return {};
    }
    if (!std::isfinite(similarity)) {
      std::cerr << msg::kNonFiniteSimilarity << path << std::endl;
      continue;
    }
    results.push_back({std::move(path), similarity});
  }
  std::sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return a.similarity > b.similarity || (a.similarity == b.similarity && a.imagePath < b.imagePath);
  });
  return results;
}

std::vector<float> VecManager::similaritiesTo(const FeatureVector& queryFeatures,
                                              const std::vector<const float*>& vectors) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  std::vector<float> similarities;
  similarities.reserve(vectors.size());
  const std::size_t bytes = queryFeatures.size() * sizeof(float);
  if (!vecEnabled) {
    const float queryNorm = plainScanNorm(queryFeatures);
    FeatureVector stored(queryFeatures.size());
    for (const float* vector : vectors) {
      if (bytes > 0) std::memcpy(stored.data(), vector, bytes);
      similarities.push_back(plainScanSimilarity(queryFeatures, stored, queryNorm));
    }
    return similarities;
  }
  Statement stmt = prepare(db, "SELECT vec_distance_l2(?1, ?2);");
  if (!stmt) {
    fail();
    reportRead();
    return {};
  }
  sqlite3_bind_blob(stmt.get(), 1, queryFeatures.data(), static_cast<int>(bytes), SQLITE_STATIC);
  for (const float* vector : vectors) {
    sqlite3_reset(stmt.get());
    sqlite3_bind_blob(stmt.get(), 2, vector, static_cast<int>(bytes), SQLITE_STATIC);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
      fail();
      reportRead();
      return {};
    }
    similarities.push_back(sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL
                               ? std::nanf("")
                               : distanceToSimilarity(static_cast<float>(sqlite3_column_double(stmt.get(), 0))));
  }
  return similarities;
}

}  // namespace store
