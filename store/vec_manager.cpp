#include "store/vec_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/messages.h"
#include "common/text.h"

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares `sql`; the result is null when the preparation failed.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return Statement(stmt);
}

// Runs a query whose first row's first column is an integer; `fallback` when
// the query fails or gives no row.
int queryInt(sqlite3* db, const char* sql, int fallback) {
  Statement stmt = prepare(db, sql);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return fallback;
  return sqlite3_column_int(stmt.get(), 0);
}

// The sqlite-vec library file, and where its name came from (for messages).
struct VecExtensionFile {
  std::string path;
  const char* origin;
};

VecExtensionFile vecExtensionFile() {
  const char* fromEnvironment = std::getenv("SQLITE_VEC_PATH");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return {fromEnvironment, msg::kVecPathFromEnvironment};
  return {SQLITE_VEC_DEFAULT_PATH, msg::kVecPathBuiltIn};
}

// Loads sqlite-vec through SQLite's loader, which hands the extension its API
// routines. Loading is enabled for the C API only, and only for this call.
// The file is checked first: for a name it cannot open the loader retries
// with ".so" appended and reports that last try, a name nobody gave. A name
// without a slash is loaded as ./name, the file the check looked at, not
// searched for on the library path.
int loadVecExtension(sqlite3* db, char** errMsg) {
  const VecExtensionFile file = vecExtensionFile();
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(file.path, ignored);
  if (!std::filesystem::is_regular_file(status)) {
    const char* problem = std::filesystem::exists(status) ? msg::kVecFileNotRegular : msg::kVecFileMissing;
    *errMsg = sqlite3_mprintf("%s%s%s", problem, file.path.c_str(), file.origin);
    return SQLITE_ERROR;
  }
  const std::string loadPath = file.path.find('/') == std::string::npos ? "./" + file.path : file.path;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  int rc = sqlite3_load_extension(db, loadPath.c_str(), "sqlite3_vec_init", errMsg);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return rc;
}

const char* kPlainTableSql = R"(
            CREATE TABLE IF NOT EXISTS image_features (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                image_path TEXT UNIQUE NOT NULL,
                feature_vector BLOB NOT NULL
            );
        )";

std::string vecTableSql(int dimension) {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS image_features USING vec0("
         "id INTEGER PRIMARY KEY AUTOINCREMENT,image_path TEXT UNIQUE NOT NULL,feature_vector FLOAT[" +
         std::to_string(dimension) + "]);";
}

// The plain-table scan's norm: squares summed in single precision in
// element order, then the single-precision root.
float normOf(const FeatureVector& features) {
  float squares = 0.0f;
  for (float value : features) squares += value * value;
  return std::sqrt(squares);
}

// The plain-table scan's cosine of the query (of norm `queryNorm`) and one
// stored vector of the same length; NaN for a stored NaN (no similarity).
float plainSimilarity(const FeatureVector& query, const FeatureVector& stored, float queryNorm) {
  float dot = 0.0f;
  float storedSquares = 0.0f;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    dot += query[i] * stored[i];
    storedSquares += stored[i] * stored[i];
  }
  const float storedNorm = std::sqrt(storedSquares);
  if (!std::isfinite(dot) || !std::isfinite(storedSquares)) return std::nanf("");
  if (queryNorm > 0 && storedNorm > 0) return dot / (queryNorm * storedNorm);
  return 0.0f;
}

float plainSimilarity(const FeatureVector& query, const FeatureVector& stored) {
  return plainSimilarity(query, stored, normOf(query));
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

}  // namespace

VecManager::VecManager(const std::string& dbPath, bool readOnly) : dbPath(dbPath) {
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(this->dbPath.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    db = nullptr;
    throw std::runtime_error(msg::kCantOpenDatabase + error);
  }

  char* errMsg = nullptr;
  if (loadVecExtension(db, &errMsg) != SQLITE_OK) {
    std::cerr << msg::kVecInitFailed << (errMsg != nullptr ? errMsg : msg::kUnknownError) << std::endl;
    // The loader leaves the connection's own error state clear ("not an
    // error"); its message then is the one that says what failed.
    std::string error = sqlite3_errcode(db) != SQLITE_OK || errMsg == nullptr ? sqlite3_errmsg(db) : errMsg;
    sqlite3_free(errMsg);
    sqlite3_close(db);
    db = nullptr;
    throw std::runtime_error(msg::kCantInitVec + error);
  }
  std::cout << msg::kVecInitOk << std::endl;
  vecEnabled = true;
  // A reader holding a brief lock (the sqlite3 shell, another program) is
  // waited for instead of failing the operation at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);

  // A table made in plain form (by an earlier run that had to fall back, or
  // by another program) keeps being read and written as such.
  if (holdsPlainTable()) vecEnabled = false;
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
}

VecManager::~VecManager() {
  if (db != nullptr) sqlite3_close(db);
}

bool VecManager::fail() {
  lastErrorCode = sqlite3_extended_errcode(db);
  lastErrorText = sqlite3_errmsg(db);
  return false;
}

void VecManager::reportRead() {
  std::cerr << msg::kStoreReadFailed << dbPath << ": " << lastErrorText << std::endl;
}

bool VecManager::lastErrorIsFatal() const {
  switch (lastErrorCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

bool VecManager::execute(const char* sql) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return true;
}

bool VecManager::tableExists() {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  Statement stmt = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='image_features';");
  const int rc = stmt ? sqlite3_step(stmt.get()) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    fail();
    reportRead();
  }
  return false;
}

std::optional<bool> VecManager::findTable(const char* name) {
  Statement stmt = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
  if (!stmt) return std::nullopt;
  sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::nullopt;
}

bool VecManager::filesTableExists() { return findTable("gallery_files") == std::optional<bool>(true); }

std::string VecManager::tableDefinition() {
  Statement stmt = prepare(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='image_features';");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return columnText(stmt.get(), 0);
}

bool VecManager::holdsVecTable() {
  std::string definition = tableDefinition();
  std::transform(definition.begin(), definition.end(), definition.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return definition.rfind("CREATE VIRTUAL TABLE", 0) == 0;
}

bool VecManager::holdsPlainTable() {
  std::string definition = tableDefinition();
  return !definition.empty() && !holdsVecTable();
}

bool VecManager::createTable(int dimension) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  // vec0 cannot hold longer vectors; a table that already exists as vec0 is
  // left to answer for itself.
  if (vecEnabled && dimension > kMaxVecDimension && !holdsVecTable()) {
    std::cout << msg::kDimensionTooLargePrefix << dimension << msg::kDimensionTooLargeSuffix << std::endl;
    vecEnabled = false;
  }
  if (vecEnabled) {
    std::cout << msg::kVecTableMode << std::endl;
    return executeCreate(vecTableSql(dimension).c_str(), msg::kFailedCreateVecTable);
  }
  std::cout << msg::kPlainTableMode << std::endl;
  return executeCreate(kPlainTableSql, msg::kSqlError);
}

bool VecManager::executeCreate(const char* sql, const char* failurePrefix) {
  char* errMsg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &errMsg) == SQLITE_OK) return true;
  fail();
  if (errMsg != nullptr) lastErrorText = errMsg;
  std::cerr << failurePrefix << lastErrorText << std::endl;
  sqlite3_free(errMsg);
  return false;
}

int VecManager::nextId() {
  // One above the largest id, never count + 1: after a plain-table
  // "INSERT OR REPLACE" of a stored path the ids have a gap, and count + 1
  // would then name a row of another path and replace it.
  if (vecEnabled) {
    // MAX(id) on a vec0 table scans every row; the extension's own rowid
    // table answers from its index. A version of the extension without that
    // table gets the scan.
    const int largest = queryInt(db, "SELECT COALESCE(MAX(rowid), 0) FROM image_features_rowids;", -1);
    if (largest >= 0) return largest + 1;
  }
  return queryInt(db, "SELECT COALESCE(MAX(id), 0) FROM image_features;", 0) + 1;
}

bool VecManager::insertFeature(const FeatureVector& features, const std::string& imagePath) {
  const long long id = nextId();
  if (!writeRow(id, features, imagePath)) return false;
  insertedId = id;
  return true;
}

bool VecManager::replaceFeature(long long id, const FeatureVector& features, const std::string& imagePath) {
  // vec0 has no INSERT OR REPLACE; the old row goes first, inside the
  // caller's transaction. The plain table's statement replaces by itself.
  if (vecEnabled && !deleteRow(id)) return false;
  return writeRow(id, features, imagePath);
}

bool VecManager::deleteRow(long long id) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  Statement remove = prepare(db, "DELETE FROM image_features WHERE id = ?;");
  if (!remove) return fail();
  sqlite3_bind_int64(remove.get(), 1, id);
  if (sqlite3_step(remove.get()) != SQLITE_DONE) return fail();
  return true;
}

bool VecManager::writeRow(long long id, const FeatureVector& features, const std::string& imagePath) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  // sqlite-vec gives a row holding a NaN a NULL distance, which would rank
  // it first; such a vector is never stored.
  if (!std::all_of(features.begin(), features.end(), [](float value) { return std::isfinite(value); })) {
    lastErrorText = msg::kNonFiniteRefused;
    lastErrorCode = SQLITE_CONSTRAINT;
    return false;
  }
  const char* sql = vecEnabled
      ? "INSERT INTO image_features(id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));"
      : "INSERT OR REPLACE INTO image_features (id, image_path, feature_vector) VALUES (?, ?, ?);";
  Statement stmt = prepare(db, sql);
  if (!stmt) return fail();

  const std::string blobData = vectorToBlob(features);
  sqlite3_bind_int64(stmt.get(), 1, id);
  sqlite3_bind_text(stmt.get(), 2, imagePath.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(stmt.get(), 3, blobData.data(), static_cast<int>(blobData.size()), SQLITE_STATIC);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail();
  return true;
}

bool VecManager::removeRow(long long id, const std::string& imagePath) {
  if (!deleteRow(id)) return false;
  if (!filesTableExists()) return true;
  // Only the facts of this row: a second row of the same path keeps its own.
  Statement facts = prepare(db, "DELETE FROM gallery_files WHERE path = ? AND id = ?;");
  if (!facts) return fail();
  sqlite3_bind_text(facts.get(), 1, imagePath.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(facts.get(), 2, id);
  if (sqlite3_step(facts.get()) != SQLITE_DONE) return fail();
  return true;
}

bool VecManager::recordFile(const std::string& imagePath, long long id, const FileFacts& facts) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (!execute("CREATE TABLE IF NOT EXISTS gallery_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
               "mtime_ns INTEGER NOT NULL, id INTEGER NOT NULL);")) {
    return false;
  }
  Statement stmt = prepare(db, "INSERT OR REPLACE INTO gallery_files (path, size, mtime_ns, id) VALUES (?, ?, ?, ?);");
  if (!stmt) return fail();
  sqlite3_bind_text(stmt.get(), 1, imagePath.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt.get(), 2, facts.size);
  sqlite3_bind_int64(stmt.get(), 3, facts.modifiedNs);
  sqlite3_bind_int64(stmt.get(), 4, id);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail();
  return true;
}

std::optional<std::vector<StoredFile>> VecManager::readStoredFiles() {
  if (!tableExists()) {
    if (!lastErrorText.empty()) return std::nullopt;
    return std::vector<StoredFile>{};
  }
  const char* sql = filesTableExists()
      ? "SELECT f.id, f.image_path, g.size, g.mtime_ns FROM image_features f "
        "LEFT JOIN gallery_files g ON g.path = f.image_path AND g.id = f.id ORDER BY f.id;"
      : "SELECT id, image_path, NULL, NULL FROM image_features ORDER BY id;";
  Statement stmt = prepare(db, sql);
  if (!stmt) {
    fail();
    reportRead();
    return std::nullopt;
  }
  std::vector<StoredFile> files;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    StoredFile file;
    file.id = sqlite3_column_int64(stmt.get(), 0);
    file.imagePath = columnText(stmt.get(), 1);
    if (sqlite3_column_type(stmt.get(), 2) != SQLITE_NULL) {
      file.facts = FileFacts{sqlite3_column_int64(stmt.get(), 2), sqlite3_column_int64(stmt.get(), 3)};
    }
    files.push_back(std::move(file));
  }
  if (rc != SQLITE_DONE) {
    fail();
    reportRead();
    return std::nullopt;
  }
  return files;
}

bool VecManager::readMetadata(std::optional<StoreMetadata>& metadata) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  metadata.reset();
  Statement exists = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='database_info';");
  const int found = exists ? sqlite3_step(exists.get()) : SQLITE_ERROR;
  if (found == SQLITE_DONE) return true;
  Statement stmt = found == SQLITE_ROW ? prepare(db, "SELECT key, value FROM database_info;") : nullptr;
  if (!stmt) {
    fail();
    reportRead();
    return false;
  }
  StoreMetadata read;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const std::string key = columnText(stmt.get(), 0);
    const std::string value = columnText(stmt.get(), 1);
    if (key == "model_sha256") read.modelSha256 = value;
    if (key == "model_size") read.modelSize = std::atoll(value.c_str());
    if (key == "network_input") read.networkInput = value;
    if (key == "preprocessing") read.preprocessing = value;
    if (key == "decode") read.decode = value;
    if (key == "vector_length") read.vectorLength = std::atoi(value.c_str());
    if (key == "table_form") read.tableForm = value;
    if (key == "gallery_dir") read.galleryDir = value;
    if (key == "same_product_threshold") read.sameProductThreshold = std::strtof(value.c_str(), nullptr);
    if (key == "threshold_model_sha256") read.thresholdModelSha256 = value;
    if (key == "threshold_model_size") read.thresholdModelSize = std::atoll(value.c_str());
  }
  if (rc != SQLITE_DONE) {
    fail();
    reportRead();
    return false;
  }
  metadata = read;
  return true;
}

bool VecManager::writeMetadata(const StoreMetadata& metadata) {
  if (!execute("CREATE TABLE IF NOT EXISTS database_info (key TEXT PRIMARY KEY, value TEXT NOT NULL);")) return false;
  std::vector<std::pair<const char*, std::string>> entries = {
      {"model_sha256", metadata.modelSha256},
      {"model_size", std::to_string(metadata.modelSize)},
      {"network_input", metadata.networkInput},
      {"preprocessing", metadata.preprocessing},
      {"vector_length", std::to_string(metadata.vectorLength)},
      {"table_form", metadata.tableForm},
  };
  if (!metadata.decode.empty()) entries.push_back({"decode", metadata.decode});
  if (!metadata.galleryDir.empty()) entries.push_back({"gallery_dir", metadata.galleryDir});
  if (metadata.sameProductThreshold) {
    char threshold[32];
    std::snprintf(threshold, sizeof threshold, "%.9g", *metadata.sameProductThreshold);  // reads back exactly
    entries.push_back({"same_product_threshold", threshold});
    entries.push_back({"threshold_model_sha256", metadata.thresholdModelSha256});
    entries.push_back({"threshold_model_size", std::to_string(metadata.thresholdModelSize)});
  }
  for (const auto& [key, value] : entries) {
    Statement stmt = prepare(db, "INSERT OR REPLACE INTO database_info (key, value) VALUES (?, ?);");
    if (!stmt) return fail();
    sqlite3_bind_text(stmt.get(), 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt.get(), 2, value.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail();
  }
  return execute("INSERT OR IGNORE INTO database_info (key, value) VALUES ('database_id', lower(hex(randomblob(16))));");
}

bool VecManager::dropTables() {
  if (!execute("DROP TABLE IF EXISTS image_features; DROP TABLE IF EXISTS gallery_files; "
               "DROP TABLE IF EXISTS database_info;")) {
    return false;
  }
  vecEnabled = true;
  return true;
}

std::string VecManager::checkIntegrity() {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  Statement stmt = prepare(db, "PRAGMA quick_check;");
  if (!stmt) {
    fail();
    return lastErrorText;
  }
  std::string report;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const std::string line = text::foldLines(columnText(stmt.get(), 0));
    if (line == "ok") continue;
    if (!report.empty()) report += "; ";
    report += line;
  }
  if (rc != SQLITE_DONE) {
    fail();
    return lastErrorText;
  }
  return report;
}

bool VecManager::beginBatch() { return execute("BEGIN IMMEDIATE;"); }

bool VecManager::commitBatch() {
  if (sqlite3_get_autocommit(db) != 0) {
    // SQLite has already rolled the transaction back (a full disk, an I/O
    // error): the batch is lost, which the caller must hear.
    if (lastErrorText.empty()) {
      lastErrorText = "transaction was rolled back";
      lastErrorCode = SQLITE_ABORT;
    }
    return false;
  }
  if (execute("COMMIT;")) return true;
  const std::string error = lastErrorText;
  const int code = lastErrorCode;
  rollbackBatch();
  lastErrorText = error;
  lastErrorCode = code;
  return false;
}

void VecManager::rollbackBatch() {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

bool VecManager::inBatch() const { return sqlite3_get_autocommit(db) == 0; }

int VecManager::getCount() {
  if (!tableExists()) return 0;
  Statement stmt = prepare(db, "SELECT COUNT(*) FROM image_features;");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    fail();
    reportRead();
    return 0;
  }
  return sqlite3_column_int(stmt.get(), 0);
}

bool VecManager::isEmpty() { return getCount() == 0; }

void VecManager::optimize() { sqlite3_exec(db, "PRAGMA optimize;", nullptr, nullptr, nullptr); }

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
    results.push_back({columnText(stmt.get(), 0), similarity});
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

  const float queryNorm = normOf(queryFeatures);
  const std::size_t queryBytes = queryFeatures.size() * sizeof(float);

  std::vector<SearchResult> results;
  FeatureVector stored(queryFeatures.size());
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string path = columnText(stmt.get(), 0);
    const void* blob = sqlite3_column_blob(stmt.get(), 1);
    // Rows of another length give no result; 1-3 trailing bytes are ignored.
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
    if (bytes / sizeof(float) != queryFeatures.size()) continue;
    if (queryBytes > 0) std::memcpy(stored.data(), blob, queryBytes);

    results.push_back({std::move(path), plainSimilarity(queryFeatures, stored, queryNorm)});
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

int VecManager::storedDimension() {
  if (!tableExists()) return 0;
  if (holdsVecTable()) {
    // The column's dimension is part of the table's definition: FLOAT[N].
    const std::string definition = tableDefinition();
    std::string upper(definition.size(), ' ');
    std::transform(definition.begin(), definition.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto open = upper.find("FLOAT[");
    if (open == std::string::npos) return 0;
    return std::atoi(definition.c_str() + open + 6);
  }
  return queryInt(db, "SELECT length(feature_vector) / 4 FROM image_features ORDER BY id LIMIT 1;", 0);
}

std::vector<StoredRow> VecManager::readAllRows() {
  std::vector<StoredRow> rows;
  if (!forEachRow([&rows](StoredRow&& row) { rows.push_back(std::move(row)); })) return {};
  return rows;
}

bool VecManager::forEachRow(const std::function<void(StoredRow&& row)>& visit) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  Statement stmt = prepare(db, "SELECT id, image_path, feature_vector FROM image_features ORDER BY id;");
  if (!stmt) {
    if (tableDefinition().empty()) return true;
    fail();
    reportRead();
    return false;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 2));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 2));
    FeatureVector features(bytes / sizeof(float));
    if (!features.empty()) std::memcpy(features.data(), blob, features.size() * sizeof(float));
    visit({sqlite3_column_int64(stmt.get(), 0), columnText(stmt.get(), 1), std::move(features)});
  }
  if (rc != SQLITE_DONE) {
    fail();
    reportRead();
    return false;
  }
  return true;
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
      similarity = plainSimilarity(queryFeatures, stored);
    }
    if (!std::isfinite(similarity)) {
      std::cerr << msg::kNonFiniteSimilarity << columnText(stmt.get(), 0) << std::endl;
      continue;
    }
    results.push_back({columnText(stmt.get(), 0), similarity});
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
    const float queryNorm = normOf(queryFeatures);
    FeatureVector stored(queryFeatures.size());
    for (const float* vector : vectors) {
      if (bytes > 0) std::memcpy(stored.data(), vector, bytes);
      similarities.push_back(plainSimilarity(queryFeatures, stored, queryNorm));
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

std::optional<RowSummary> VecManager::rowSummary() {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (!tableExists()) {
    if (!lastErrorText.empty()) return std::nullopt;
    return RowSummary{};
  }
  // vec0 keeps every id in a table of its own; counting that one reads no
  // vector. A version of the extension without it gets the plain query.
  const bool fromRowids = vecEnabled && findTable("image_features_rowids") == std::optional<bool>(true);
  Statement stmt = prepare(db, fromRowids ? "SELECT COUNT(*), COALESCE(MAX(rowid), 0) FROM image_features_rowids;"
                                          : "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM image_features;");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    fail();
    reportRead();
    return std::nullopt;
  }
  return RowSummary{sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1)};
}

std::string VecManager::databaseId() {
  if (findTable("database_info") != std::optional<bool>(true)) return "";
  Statement stmt = prepare(db, "SELECT value FROM database_info WHERE key = 'database_id';");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return columnText(stmt.get(), 0);
}

std::optional<std::uint32_t> VecManager::fileChangeCounter() {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::nullopt;
  }
  unsigned char counter[4] = {};
  if (file->pMethods->xRead(file, counter, sizeof counter, 24) != SQLITE_OK) return std::nullopt;
  return (std::uint32_t{counter[0]} << 24) | (std::uint32_t{counter[1]} << 16) | (std::uint32_t{counter[2]} << 8) |
         std::uint32_t{counter[3]};
}

std::string VecManager::vectorToBlob(const FeatureVector& features) {
  std::string bytes(features.size() * sizeof(float), '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), features.data(), bytes.size());
  return bytes;
}

FeatureVector VecManager::blobToVector(const std::string& bytes) {
  FeatureVector features(bytes.size() / sizeof(float));
  if (!features.empty()) std::memcpy(features.data(), bytes.data(), features.size() * sizeof(float));
  return features;
}

float VecManager::distanceToSimilarity(float distance) { return 1.0f - distance; }

float VecManager::cosineSimilarity(const FeatureVector& a, const FeatureVector& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  float squaresA = 0.0f;
  float squaresB = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    squaresA += a[i] * a[i];
    squaresB += b[i] * b[i];
  }
  if (squaresA == 0.0f || squaresB == 0.0f) return 0.0f;
  return dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
}
