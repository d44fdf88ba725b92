#include "store/vec_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "common/messages.h"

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

std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

}  // namespace

VecManager::VecManager(const std::string& dbPath) : dbPath(dbPath) {
  if (sqlite3_open(this->dbPath.c_str(), &db) != SQLITE_OK) {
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

  // A table made in plain form (by an earlier run that had to fall back, or
  // by another program) keeps being read and written as such.
  if (holdsPlainTable()) vecEnabled = false;
}

VecManager::~VecManager() {
  if (db != nullptr) sqlite3_close(db);
}

bool VecManager::tableExists() {
  Statement stmt = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='image_features';");
  return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW;
}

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

bool VecManager::holdsPlainTable() { return tableExists() && !holdsVecTable(); }

bool VecManager::createTable(int dimension) {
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
  std::cerr << failurePrefix << (errMsg != nullptr ? errMsg : sqlite3_errmsg(db)) << std::endl;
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
  const char* sql = vecEnabled
      ? "INSERT INTO image_features(id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));"
      : "INSERT OR REPLACE INTO image_features (id, image_path, feature_vector) VALUES (?, ?, ?);";
  Statement stmt = prepare(db, sql);
  if (!stmt) return false;

  const std::string blobData = vectorToBlob(features);
  sqlite3_bind_int(stmt.get(), 1, nextId());
  sqlite3_bind_text(stmt.get(), 2, imagePath.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(stmt.get(), 3, blobData.data(), static_cast<int>(blobData.size()), SQLITE_STATIC);
  return sqlite3_step(stmt.get()) == SQLITE_DONE;
}

int VecManager::getCount() { return queryInt(db, "SELECT COUNT(*) FROM image_features;", 0); }

bool VecManager::isEmpty() { return getCount() == 0; }

void VecManager::optimize() { sqlite3_exec(db, "PRAGMA optimize;", nullptr, nullptr, nullptr); }

std::vector<SearchResult> VecManager::searchSimilar(const FeatureVector& queryFeatures, int k) {
  std::cout << (vecEnabled ? msg::kVecSearchMode : msg::kPlainSearchMode) << std::endl;
  return searchSimilarQuietly(queryFeatures, k);
}

std::vector<SearchResult> VecManager::searchSimilarQuietly(const FeatureVector& queryFeatures, int k) {
  if (k <= 0) return {};
  return vecEnabled ? searchWithExtension(queryFeatures, k) : searchPlainTable(queryFeatures, k);
}

std::vector<SearchResult> VecManager::searchWithExtension(const FeatureVector& queryFeatures, int k) {
  const std::string sql =
      "SELECT image_path, distance FROM image_features WHERE feature_vector MATCH vec_f32(?) "
      "ORDER BY distance LIMIT " + std::to_string(k) + ";";
  Statement stmt = prepare(db, sql.c_str());
  if (!stmt) return {};
  const std::string blobData = vectorToBlob(queryFeatures);
  sqlite3_bind_blob(stmt.get(), 1, blobData.data(), static_cast<int>(blobData.size()), SQLITE_STATIC);

  std::vector<SearchResult> results;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    auto distance = static_cast<float>(sqlite3_column_double(stmt.get(), 1));
    results.push_back({columnText(stmt.get(), 0), distanceToSimilarity(distance)});
  }
  return results;
}

std::vector<SearchResult> VecManager::searchPlainTable(const FeatureVector& queryFeatures, int k) {
  Statement stmt = prepare(db, "SELECT image_path, feature_vector FROM image_features;");
  if (!stmt) return {};

  float querySquares = 0.0f;
  for (float value : queryFeatures) querySquares += value * value;
  const float queryNorm = std::sqrt(querySquares);
  const std::size_t queryBytes = queryFeatures.size() * sizeof(float);

  std::vector<SearchResult> results;
  FeatureVector stored(queryFeatures.size());
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    std::string path = columnText(stmt.get(), 0);
    const void* blob = sqlite3_column_blob(stmt.get(), 1);
    // Rows of another length give no result; 1-3 trailing bytes are ignored.
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
    if (bytes / sizeof(float) != queryFeatures.size()) continue;
    if (queryBytes > 0) std::memcpy(stored.data(), blob, queryBytes);

    float dot = 0.0f;
    float storedSquares = 0.0f;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      dot += queryFeatures[i] * stored[i];
      storedSquares += stored[i] * stored[i];
    }
    const float storedNorm = std::sqrt(storedSquares);
    float similarity = 0.0f;
    if (queryNorm > 0 && storedNorm > 0) similarity = dot / (queryNorm * storedNorm);
    results.push_back({std::move(path), similarity});
  }

  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.similarity > b.similarity; });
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
  Statement stmt = prepare(db, "SELECT id, image_path, feature_vector FROM image_features ORDER BY id;");
  if (!stmt) return {};
  std::vector<StoredRow> rows;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 2));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 2));
    rows.push_back({sqlite3_column_int64(stmt.get(), 0), columnText(stmt.get(), 1),
                    blobToVector(blob == nullptr ? std::string() : std::string(blob, bytes))});
  }
  return rows;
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
