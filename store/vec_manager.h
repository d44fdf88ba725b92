// VecManager owns one SQLite connection to one database file and its
// `image_features` table of image paths and feature vectors. It works in
// vector-extension mode (a sqlite-vec `vec0` virtual table, searched by the
// extension's k-nearest-neighbour query) or in plain-table mode (an ordinary
// table with the vector in a BLOB, searched by a full cosine scan).
// Not copyable; use from one thread.
//
// Stored form of a FeatureVector of n floats: exactly 4*n bytes, each float's
// IEEE-754 bit pattern in little-endian order, no header (1.0f is 00 00 80 3F).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/feature_types.h"

// One row of image_features as stored.
struct StoredRow {
  long long id = 0;
  std::string imagePath;
  FeatureVector features;
};

class VecManager {
 public:
  // Largest vector dimension a vec0 column accepts.
  static constexpr int kMaxVecDimension = 8192;

  // Opens (creating when missing) the database at `dbPath` and loads the
  // sqlite-vec extension on the connection; prints its success line.
  // The extension is read from $SQLITE_VEC_PATH, or else from the vec0.so
  // found when the project was built.
  // Throws std::runtime_error "Can't open database: <sqlite text>" when the
  // file cannot be opened, and "Can't 初始化 sqlite-vec: <sqlite text>" (after
  // a line on standard error) when the extension cannot be loaded.
  // A database whose `image_features` is an ordinary table is worked in
  // plain-table mode.
  explicit VecManager(const std::string& dbPath);
  ~VecManager();
  VecManager(const VecManager&) = delete;
  VecManager& operator=(const VecManager&) = delete;

  // True when the database holds a table named image_features (either form).
  bool tableExists();

  // Creates image_features unless it exists, printing the mode line first.
  // In vector-extension mode the vector column holds `dimension` floats; a
  // dimension above kMaxVecDimension switches the store to plain-table mode
  // for the rest of its life (announced on standard output). Returns true
  // when the statement succeeded; false after a line on standard error.
  bool createTable(int dimension);

  // Stores one row under the id one above the largest id stored. Returns
  // false, silently, when the table is missing or the row is refused (in
  // vector-extension mode also when the vector's length differs from the
  // column's dimension). In plain-table mode a path already stored replaces
  // its old row.
  bool insertFeature(const FeatureVector& features, const std::string& imagePath);

  // Number of rows; 0 when the table is missing or the count fails.
  int getCount();
  bool isEmpty();

  // Runs "PRAGMA optimize;"; failures are ignored.
  void optimize();

  // The at most `k` stored rows most similar to `queryFeatures`, most similar
  // first, after printing the mode line. Similarity is 1 - L2 distance in
  // vector-extension mode, the cosine in plain-table mode (rows whose vector
  // length differs from the query's are left out). Empty when the table is
  // missing, the query fails, or k <= 0.
  std::vector<SearchResult> searchSimilar(const FeatureVector& queryFeatures, int k);
  // As searchSimilar, without the mode line: for programs that search many
  // times and keep standard output for their results.
  std::vector<SearchResult> searchSimilarQuietly(const FeatureVector& queryFeatures, int k);

  // Length of the vectors the table holds: the vec0 column's dimension, or in
  // plain-table mode the length of the first row's vector. 0 when there is no
  // table, or a plain table without rows.
  int storedDimension();

  // Every stored row, in id order: id, path and vector. Empty when the table
  // is missing or the read fails.
  std::vector<StoredRow> readAllRows();

  // True in vector-extension mode, false in plain-table mode.
  bool vectorExtensionMode() const { return vecEnabled; }

  // The stored byte form: 4 * features.size() bytes.
  static std::string vectorToBlob(const FeatureVector& features);
  // The inverse: bytes.size() / 4 floats; trailing 1-3 bytes are ignored.
  static FeatureVector blobToVector(const std::string& bytes);
  // 1 - distance, in single precision.
  static float distanceToSimilarity(float distance);
  // Cosine of two vectors; 0 when their lengths differ, a is empty, or either
  // has norm 0.
  static float cosineSimilarity(const FeatureVector& a, const FeatureVector& b);

 private:
  bool executeCreate(const char* sql, const char* failurePrefix);
  int nextId();
  bool holdsPlainTable();
  bool holdsVecTable();
  std::string tableDefinition();
  std::vector<SearchResult> searchWithExtension(const FeatureVector& queryFeatures, int k);
  std::vector<SearchResult> searchPlainTable(const FeatureVector& queryFeatures, int k);

  sqlite3* db = nullptr;
  std::string dbPath;
  bool vecEnabled = false;
};
