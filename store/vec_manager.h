// VecManager owns one SQLite connection to one database file and its
// `image_features` table of image paths and feature vectors. It works in
// vector-extension mode (a sqlite-vec `vec0` virtual table, searched by the
// extension's k-nearest-neighbour query) or in plain-table mode (an ordinary
// table with the vector in a BLOB, searched by a full cosine scan).
// Not copyable; use from one thread.
//
// Beside it the database holds `database_info` (what built the vectors: the
// model's fingerprint, the vector length, the table form) and
// `gallery_files` (size and modification time of every stored image file),
// kept in step with image_features inside the same transactions, and
// `database_state`, whose random state token every change renews in the
// change's own transaction (stateToken()).
//
// Stored form of a FeatureVector of n floats: exactly 4*n bytes, each float's
// IEEE-754 bit pattern in little-endian order, no header (1.0f is 00 00 80 3F).
//
// Failures: after construction an operation that fails gives its documented
// false, 0 or empty result and leaves SQLite's text in lastError(); reads
// also print "读取数据库失败: <path>: <text>" on standard error. A missing
// table is no failure.
//
// One class, three files by job: vec_manager.cpp (the connection, the
// tables, rows and batches), store_search.cpp (the search paths and the
// scoring of given rows), model_record.cpp (the model record, the database's
// identity, its integrity check and change counter). The similarity maths
// they share is store/similarity.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "store/model_record.h"
#include "store/similarity.h"

namespace store {

// One row of image_features as stored.
struct StoredRow {
  long long id = 0;
  std::string imagePath;
  FeatureVector features;
};

// Size and modification time of one gallery file when its row was stored.
struct FileFacts {
  long long size = 0;
  long long modifiedNs = 0;  // modification time, nanoseconds since the Unix epoch
  bool operator==(const FileFacts& other) const {
    return size == other.size && modifiedNs == other.modifiedNs;
  }
  bool operator!=(const FileFacts& other) const { return !(*this == other); }
};

// One stored row without its vector, with its file facts when recorded.
struct StoredFile {
  long long id = 0;
  std::string imagePath;
  std::optional<FileFacts> facts;  // empty: no facts recorded for this row
};

// How many rows the table holds and its largest id (0, 0 without rows).
struct RowSummary {
  long long count = 0;
  long long largestId = 0;
};

class VecManager {
 public:
  // How long an operation waits for a lock held by another connection.
  static constexpr int kBusyTimeoutMilliseconds = 5000;

  // Largest vector dimension a vec0 column accepts (store/similarity.h).
  static constexpr int kMaxVecDimension = kMaxVec0Dimension;
  // The largest LIMIT sqlite-vec takes in a nearest-neighbour query.
  static constexpr int kMaxKnnLimit = 4096;

  // --- The connection, the tables, rows and batches (vec_manager.cpp) ---

  // Opens (creating when missing) the database at `dbPath` and loads the
  // sqlite-vec extension on the connection; prints its success line.
  // The extension is read from $SQLITE_VEC_PATH, or else from the vec0.so
  // found when the project was built.
  // Throws std::runtime_error "Can't open database: <sqlite text>" when the
  // file cannot be opened, and "Can't 初始化 sqlite-vec: <sqlite text>" (after
  // a line on standard error) when the extension cannot be loaded.
  // A database whose `image_features` is an ordinary table is worked in
  // plain-table mode.
  // With `readOnly` the file is opened for reading only
  // (SQLITE_OPEN_READONLY): it must exist, and every write fails with
  // "attempt to write a readonly database".
  explicit VecManager(const std::string& dbPath, bool readOnly = false);
  ~VecManager();
  // Empty when the sqlite-vec extension the constructor would load loads
  // (tried on a connection to a database in memory); else the loader's
  // text, as the constructor's failure line gives it. Prints nothing.
  static std::string extensionLoadProblem();
  // The image paths stored in the database at `dbPath`, read on a
  // connection of their own opened read-only, the extension loaded without
  // a line. Nothing when the file is missing or cannot be read that way
  // (the run's own open reports why).
  static std::optional<std::vector<std::string>> peekStoredPaths(const std::string& dbPath);
  VecManager(const VecManager&) = delete;
  VecManager& operator=(const VecManager&) = delete;

  // True when the database holds a table named image_features (either form).
  // False also when the schema cannot be read (see lastError()).
  bool tableExists();

  // Creates image_features unless it exists, printing the mode line first.
  // In vector-extension mode the vector column holds `dimension` floats; a
  // dimension above kMaxVecDimension switches the store to plain-table mode
  // for the rest of its life (announced on standard output). Returns true
  // when the statement succeeded; false after a line on standard error.
  bool createTable(int dimension);

  // Stores one row under the id one above the largest id stored (then
  // lastInsertedId()). Returns false, silently, when the table is missing or
  // the row is refused: a vector holding a NaN or an infinity, a constraint,
  // in vector-extension mode a vector whose length differs from the column's
  // dimension, or a write the database cannot take (lastError() says which).
  // In plain-table mode a path already stored replaces its old row.
  bool insertFeature(const FeatureVector& features, const std::string& imagePath);

  // Stores `features` for `imagePath` under `id`, replacing the row that id
  // holds. False, silently, as insertFeature.
  bool replaceFeature(long long id, const FeatureVector& features, const std::string& imagePath);

  // Deletes the row `id` and the file facts recorded for it (`imagePath`
  // with that id). False, silently, when the deletion fails.
  bool removeRow(long long id, const std::string& imagePath);

  // The id the last successful insertFeature used.
  long long lastInsertedId() const { return insertedId; }

  // Records the facts of the file whose row is `id` (creating gallery_files
  // when missing). False, silently, when the write fails.
  bool recordFile(const std::string& imagePath, long long id, const FileFacts& facts);

  // Every stored row's id and path, in id order, each with its file facts
  // when gallery_files holds them for that id. Empty when the table is
  // missing; nothing (after the read-failure line) when the read fails.
  std::optional<std::vector<StoredFile>> readStoredFiles();

  // The stored path of each of `ids`, in their order ("" for an id that is
  // not stored), reading those rows only. Nothing (after the read-failure
  // line) when the read fails.
  std::optional<std::vector<std::string>> pathsOf(const std::vector<long long>& ids);
  // The stored vector of each of `ids`, in their order (empty for an id
  // that is not stored), reading those rows only. Nothing (after the
  // read-failure line) when the read fails.
  std::optional<std::vector<FeatureVector>> vectorsOf(const std::vector<long long>& ids);

  // Rows that statements on this connection have stepped through since it
  // was opened, the extension's own reads of its tables included (SQLite's
  // row trace): what a start-up reads shows here, whichever call read it.
  std::uint64_t rowsRead() const { return rowsStepped; }

  // Drops image_features, gallery_files and database_info; the next
  // createTable starts in vector-extension mode again. False, silently.
  bool dropTables();

  // Transactions for batched writes. beginBatch takes the write lock at once
  // (BEGIN IMMEDIATE). False, silently, when it fails. rollbackBatch undoes
  // an open transaction, if SQLite has not already done so.
  bool beginBatch();
  bool commitBatch();
  void rollbackBatch();
  bool inBatch() const;

  // SQLite's text for the last failed operation; empty after a success.
  const std::string& lastError() const { return lastErrorText; }
  // True when the last failure concerns the whole database (locked, full,
  // read-only, damaged, an I/O error) rather than one row: writing more
  // rows cannot succeed.
  bool lastErrorIsFatal() const;
  // The database path as given to the constructor.
  const std::string& path() const { return dbPath; }

  // Number of rows; 0 when the table is missing or the count fails. In
  // vector-extension mode counted from the extension's table of ids, so no
  // row is stepped through.
  int getCount();
  bool isEmpty();

  // Runs "PRAGMA optimize;"; failures are ignored.
  void optimize();

  // Length of the vectors the table holds: the vec0 column's dimension, or in
  // plain-table mode the length of the first row's vector. 0 when there is no
  // table, or a plain table without rows.
  int storedDimension();

  // Every stored row, in id order: id, path and vector. Empty when the table
  // is missing or the read fails.
  std::vector<StoredRow> readAllRows();
  // As readAllRows, one row at a time, so a caller need not hold them all.
  // False (after the read-failure line) when the read fails part-way; true
  // with no call when the table is missing.
  bool forEachRow(const std::function<void(StoredRow&& row)>& visit);
  // As forEachRow, in the order the table keeps its rows (not by id): in
  // vector-extension mode read from the extension's chunks of rows in one
  // pass (store/vec0_chunks.h), a scan through vec0 looking every row up on
  // its own being many times slower; in plain-table mode as forEachRow.
  bool forEachRowInOnePass(const std::function<void(StoredRow&& row)>& visit);

  // The row count and the largest id, read from the extension's own index
  // of ids in vector-extension mode (no scan of the vectors). Nothing, after
  // the read-failure line, when it cannot be read; {0, 0} without a table.
  std::optional<RowSummary> rowSummary();

  // True in vector-extension mode, false in plain-table mode.
  bool vectorExtensionMode() const { return vecEnabled; }

  // The stored byte form: 4 * features.size() bytes.
  static std::string vectorToBlob(const FeatureVector& features);
  // The inverse: bytes.size() / 4 floats; trailing 1-3 bytes are ignored.
  static FeatureVector blobToVector(const std::string& bytes);

  // --- Search (store_search.cpp) ---

  // The at most `k` stored rows most similar to `queryFeatures`, most similar
  // first (equal similarities in byte order of their paths, also across the
  // cut at k), after printing the mode line. Similarity is 1 - L2 distance in
  // vector-extension mode, the cosine in plain-table mode (rows whose vector
  // length differs from the query's are left out). A row whose distance or
  // cosine is not a finite number is left out with a line on standard error:
  // a stored NaN or infinity, or, from finite vectors, an overflow. Empty when the table is missing, the query fails (after
  // the read-failure line), or k <= 0.
  std::vector<SearchResult> searchSimilar(const FeatureVector& queryFeatures, int k);
  // As searchSimilar, without the mode line: for programs that search many
  // times and keep standard output for their results.
  std::vector<SearchResult> searchSimilarQuietly(const FeatureVector& queryFeatures, int k);

  // The rows `ids` (ids not stored are left out), each with the store's
  // similarity to `queryFeatures` as searchSimilar computes it (the
  // extension's own distance in vector-extension mode, the scan's cosine in
  // plain-table mode), most similar first, equal similarities by path in
  // byte order. Rows without a finite similarity are left out, with the
  // line searchSimilar prints for them. Empty (after the read-failure line)
  // when the read fails.
  std::vector<SearchResult> scoreRows(const FeatureVector& queryFeatures, const std::vector<long long>& ids);

  // The store's similarity of `queryFeatures` to each of `vectors` (each
  // queryFeatures.size() floats, given by the caller), computed as
  // searchSimilar computes it: 1 - the extension's own L2 distance in
  // vector-extension mode, the scan's cosine in plain-table mode; NaN where
  // there is none. Empty (after the read-failure line) when the extension's
  // function cannot be run.
  std::vector<float> similaritiesTo(const FeatureVector& queryFeatures, const std::vector<const float*>& vectors);

  // --- The model record, the database's identity and its checks (model_record.cpp) ---

  // The model record: nothing inside when the database has none. False,
  // after the read-failure line, when it cannot be read.
  bool readMetadata(std::optional<StoreMetadata>& metadata);
  // Writes the model record, replacing the keys it holds; an empty gallery
  // folder, a shard count of 0 and an absent threshold leave what was
  // recorded. False, silently.
  bool writeMetadata(const StoreMetadata& metadata);

  // "" when PRAGMA quick_check finds the file sound; otherwise what it (or
  // SQLite, when it cannot run) reports.
  std::string checkIntegrity();

  // A random identity the database receives with its first model record
  // (writeMetadata), so that a file rebuilt under the same name is told
  // apart from the one before it. "" for a database written before the
  // identity was kept, or when it cannot be read.
  std::string databaseId();

  // A random token that every change through this class (a row written,
  // replaced or removed, file facts, the model record) renews in the same
  // transaction, once per batch: two copies of one database changed apart
  // hold different tokens, though their change counters and rows may agree.
  // "" for a database written before the token was kept, or when it cannot
  // be read.
  std::string stateToken();

  // SQLite's file change counter (the header's bytes 24-27, big-endian): it
  // goes up with every transaction that changes the file (the rollback
  // journal this project uses keeps it). Read through this connection's own
  // file handle, since opening and closing the file beside it would drop
  // the process's POSIX locks on it, SQLite's own included. Nothing when the
  // file holds no header yet or cannot be read.
  std::optional<std::uint32_t> fileChangeCounter();

 private:
  bool executeCreate(const char* sql, const char* failurePrefix);
  bool execute(const char* sql);
  bool writeRow(long long id, const FeatureVector& features, const std::string& imagePath);
  bool deleteRow(long long id);
  bool removeRowAndFacts(long long id, const std::string& imagePath);
  bool writeFileFacts(const std::string& imagePath, long long id, const FileFacts& facts);
  bool writeRecord(const StoreMetadata& metadata);
  bool refuseNonFinite();
  bool renewStateToken();
  // Runs `change` with the state token renewed: in the open batch (once per
  // batch), or else in a transaction of its own holding both, undone
  // whole when either fails.
  bool asChange(const std::function<bool()>& change);
  bool fail();
  // The image path in `column` of the current row of `stmt`. False, with
  // lastError() set (SQLITE_CORRUPT), when it is NULL or empty: a row every
  // write gave a path has lost it, so the database is damaged.
  bool readPath(sqlite3_stmt* stmt, int column, std::string& path);
  void reportRead();
  bool filesTableExists();
  std::optional<bool> findTable(const char* name);
  int nextId();
  bool holdsPlainTable();
  bool holdsVecTable();
  std::string tableDefinition();
  std::vector<SearchResult> searchWithExtension(const FeatureVector& queryFeatures, int k);
  // True when the (first) stored vector of `imagePath` holds finite values
  // only; false when it holds a NaN or an infinity, or cannot be read.
  bool storedVectorIsFinite(const std::string& imagePath);
  // vec0's nearest `limit` rows, in its order.
  std::vector<SearchResult> nearestRows(const FeatureVector& queryFeatures, int limit);
  std::vector<SearchResult> searchPlainTable(const FeatureVector& queryFeatures, int k);

  sqlite3* db = nullptr;
  std::string dbPath;
  bool vecEnabled = false;
  long long insertedId = 0;
  std::string lastErrorText;
  int lastErrorCode = SQLITE_OK;
  bool stateTokenRenewed = false;  // in the open batch
  std::uint64_t rowsStepped = 0;
  static int countRow(unsigned event, void* self, void* statement, void* unused);
  // The statement counting the rows (COUNT(*), largest id) of the table, by
  // vec0's table of ids when there is one.
  const char* countSql(bool withLargestId);
};

}  // namespace store
