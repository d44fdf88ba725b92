/*
 * Keeps image paths and feature vectors in an SQLite database, in a vec0 virtual table or, where
 * that cannot serve, in an ordinary one. The constructor opens the file, loads the extension and
 * sets vecEnabled from the stored table definition; the writes, the choice of ids and the counts
 * go by that flag. Row changes run through asChange, which puts them in one transaction with a new
 * state token, either on their own or inside the caller's batch. A failed step leaves its text and
 * code in lastErrorText and lastErrorCode, by which callers tell a failure from a missing table.
 */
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
#include "machine/program_files.h"
#include "common/text.h"

#include "store/sqlite_statement.h"
#include "store/vec0_chunks.h"

namespace store {

namespace {

// The sqlite-vec library file, and where its name came from (for messages).
struct VecExtensionFile {
  std::string path;
  const char* origin;
};

VecExtensionFile vecExtensionFile() {
  // The environment comes before the installed copy, and that before the build's path. A variable
  // that is set but empty counts as not set.
  const char* fromEnvironment = std::getenv("SQLITE_VEC_PATH");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return {fromEnvironment, msg::kVecPathFromEnvironment};
  // An installed program uses the copy installed beside it, never the build's.
  try {
    const machine::ProgramFiles files = machine::programFiles();
    if (files.layout == machine::ProgramLayout::Installed) {
      return {(files.libraryDir / "vec0.so").string(), msg::kVecPathInstalled};
    }
  } catch (const std::exception&) {
    // The executable's path cannot be read: the path found at build time.
  }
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
  // With an error_code the call does not throw for a path it cannot examine; the status it returns
  // is enough to choose the message.
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(file.path, ignored);
  if (!std::filesystem::is_regular_file(status)) {
    // A directory exists but is no regular file, so it gets a message other than that for a
    // missing name. The text comes from SQLite's allocator because the callers release it with
    // sqlite3_free, as they do the loader's own.
    const char* problem = std::filesystem::exists(status) ? msg::kVecFileNotRegular : msg::kVecFileMissing;
    *errMsg = sqlite3_mprintf("%s%s%s", problem, file.path.c_str(), file.origin);
    return SQLITE_ERROR;
  }
  const std::string loadPath = file.path.find('/') == std::string::npos ? "./" + file.path : file.path;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  int rc = sqlite3_load_extension(db, loadPath.c_str(), "sqlite3_vec_init", errMsg);
  // Switched off before the result is looked at, so a failed load does not leave loading enabled
  // on the connection.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return rc;
}

// UNIQUE on image_path is what makes INSERT OR REPLACE drop the older row when a path is stored
// again.
const char* kPlainTableSql = R"(
            CREATE TABLE IF NOT EXISTS image_features (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                image_path TEXT UNIQUE NOT NULL,
                feature_vector BLOB NOT NULL
            );
        )";

// The dimension goes into the text, since a column declaration takes no bound parameter: 3 gives
// FLOAT[3], which storedDimension later reads back. Its range is left to the extension to judge.
std::string vecTableSql(int dimension) {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS image_features USING vec0("
         "id INTEGER PRIMARY KEY AUTOINCREMENT,image_path TEXT UNIQUE NOT NULL,feature_vector FLOAT[" +
         std::to_string(dimension) + "]);";
}

// The plain-table scan's norm: squares summed in single precision in
// sqlite-vec gives a row holding a NaN a NULL distance, which would rank it
// first; such a vector is never stored.
bool allFinite(const FeatureVector& features) {
  // Infinities are refused along with NaN. An empty vector passes, as all_of is true for an empty
  // range.
  return std::all_of(features.begin(), features.end(), [](float value) { return std::isfinite(value); });
}

}  // namespace


VecManager::VecManager(const std::string& dbPath, bool readOnly) : dbPath(dbPath) {
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(this->dbPath.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open still gives a handle, which holds the message and has to be closed. The text
    // is copied first because closing frees it, and the close happens here because a constructor
    // that throws gets no destructor call.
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
  // SQLite keeps `this` and passes it to countRow for rows stepped from here on, so the object
  // must stay at its address while the connection is open.
  sqlite3_trace_v2(db, SQLITE_TRACE_ROW, &VecManager::countRow, this);
  // A reader holding a brief lock (the sqlite3 shell, another program) is
  // waited for instead of failing the operation at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);

  // A table made in plain form (by an earlier run that had to fall back, or
  // by another program) keeps being read and written as such.
  if (holdsPlainTable()) vecEnabled = false;
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
}

// Tries the load on a throwaway database in memory, so no store file is needed or touched. An
// empty result means that the extension loads; otherwise it is the message.
std::string VecManager::extensionLoadProblem() {
  sqlite3* probe = nullptr;
  if (sqlite3_open_v2(":memory:", &probe, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(probe);
    sqlite3_close(probe);
    return error;
  }
  char* errMsg = nullptr;
  std::string problem;
  if (loadVecExtension(probe, &errMsg) != SQLITE_OK) problem = errMsg != nullptr ? errMsg : msg::kUnknownError;
  sqlite3_free(errMsg);
  sqlite3_close(probe);
  return problem;
}

// nullopt means that the paths could not be read in full: no such file, no extension, no table, or
// an error part-way. An empty list means a table without rows. The connection is read-only, so
// looking creates nothing.
std::optional<std::vector<std::string>> VecManager::peekStoredPaths(const std::string& dbPath) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(dbPath, error)) return std::nullopt;
  sqlite3* connection = nullptr;
  const bool opened = sqlite3_open_v2(dbPath.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  char* errMsg = nullptr;
  const bool loaded = opened && loadVecExtension(connection, &errMsg) == SQLITE_OK;
  // Freeing a null pointer does nothing, so this one call serves a failed open, a failed load and
  // a success.
  sqlite3_free(errMsg);
  std::optional<std::vector<std::string>> paths;
  if (loaded) {
    sqlite3_busy_timeout(connection, kBusyTimeoutMilliseconds);
    const Statement stmt = prepare(connection, "SELECT image_path FROM image_features;");
    if (stmt) {
      std::vector<std::string> read;
      int rc = SQLITE_OK;
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) read.push_back(columnText(stmt.get(), 0));
      if (rc == SQLITE_DONE) paths = std::move(read);
    }
  }
  // sqlite3_close refuses a connection with a statement still on it, so the statement's scope has
  // to have ended before this.
  sqlite3_close(connection);
  return paths;
}

// Called by SQLite for each row a statement produces, with the pointer registered in the
// constructor as `self`. It works as a measure of how many rows an operation really steps through.
int VecManager::countRow(unsigned /*event*/, void* self, void* /*statement*/, void* /*unused*/) {
  ++static_cast<VecManager*>(self)->rowsStepped;
  return 0;
}

VecManager::~VecManager() {
  if (db != nullptr) sqlite3_close(db);
}

// Has to come before the next SQLite call on the connection, which would overwrite the error it
// reads. It returns false so that callers can write `return fail()`.
bool VecManager::fail() {
  lastErrorCode = sqlite3_extended_errcode(db);
  lastErrorText = sqlite3_errmsg(db);
  return false;
}

// An empty path is taken as a damaged row. SQLite itself reports no error here, so text and code
// are set by hand, and SQLITE_CORRUPT makes lastErrorIsFatal() answer true.
bool VecManager::readPath(sqlite3_stmt* stmt, int column, std::string& path) {
  path = columnText(stmt, column);
  if (!path.empty()) return true;
  lastErrorText = msg::kRowWithoutPath;
  lastErrorCode = SQLITE_CORRUPT;
  return false;
}

// SQLITE_CONSTRAINT is not among the fatal codes, so the refusal counts against this one vector
// and not against the store.
bool VecManager::refuseNonFinite() {
  lastErrorText = msg::kNonFiniteRefused;
  lastErrorCode = SQLITE_CONSTRAINT;
  return false;
}

void VecManager::reportRead() {
  std::cerr << msg::kStoreReadFailed << dbPath << ": " << lastErrorText << std::endl;
}

// True for conditions of the database or its connection, which the next row would probably meet as
// well. Other codes, such as a broken constraint, concern the one statement.
bool VecManager::lastErrorIsFatal() const {
  // fail() keeps the extended code, whose low byte is the primary one: SQLITE_IOERR_WRITE is 778,
  // and 778 & 0xff is 10, SQLITE_IOERR.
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

// The old error is cleared first, so an empty lastErrorText afterwards means success. The text may
// hold several statements; they run in turn up to the first that fails.
bool VecManager::execute(const char* sql) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return true;
}

// False has two meanings: there is no table and lastErrorText is empty, or the lookup failed and
// the text is set. Callers that must tell them apart look at it right after the call. Virtual
// tables are listed as type 'table' too, so both forms are found.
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

// Gives true, false, or nullopt when the lookup itself failed. It leaves lastErrorText as it is,
// so it can be asked in the middle of another operation.
std::optional<bool> VecManager::findTable(const char* name) {
  Statement stmt = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
  if (!stmt) return std::nullopt;
  sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::nullopt;
}

// A failed lookup counts as "not there" here.
bool VecManager::filesTableExists() { return findTable("gallery_files") == std::optional<bool>(true); }

std::string VecManager::tableDefinition() {
  Statement stmt = prepare(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='image_features';");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return columnText(stmt.get(), 0);
}

// Goes by the start of the stored CREATE text alone: any virtual table of this name counts, and no
// table at all gives false.
bool VecManager::holdsVecTable() {
  std::string definition = tableDefinition();
  std::transform(definition.begin(), definition.end(), definition.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return definition.rfind("CREATE VIRTUAL TABLE", 0) == 0;
}

// A missing table is neither form, so a new database stays in vec mode until createTable decides.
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
    // 8193 gets here and 8192 does not. The mode changes before the CREATE runs and stays changed
    // whatever comes of it; dropTables sets it back.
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
  // fail() records the code and the connection's text; the message from sqlite3_exec then takes
  // the text's place and is copied before it is freed.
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
    // The fallback of -1 marks a query that gave no answer. An empty table gives 0 through
    // COALESCE, and so the first id is 1.
    if (largest >= 0) return largest + 1;
  }
  return queryInt(db, "SELECT COALESCE(MAX(id), 0) FROM image_features;", 0) + 1;
}

// The key is fixed, so the table holds one token that is replaced each time: 16 random bytes as 32
// hex digits. Creating the table in the same transaction means that a failed first change takes it
// away again.
bool VecManager::renewStateToken() {
  return execute("CREATE TABLE IF NOT EXISTS database_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "INSERT OR REPLACE INTO database_state (key, value) VALUES ('state_token', lower(hex(randomblob(16))));");
}

bool VecManager::asChange(const std::function<bool()>& change) {
  // Autocommit is off while a batch is open. The change then joins that batch and leaves
  // committing or undoing to whoever began it.
  const bool alone = sqlite3_get_autocommit(db) != 0;
  if (alone) {
    // Outside a transaction a SAVEPOINT starts one, and its RELEASE is the commit.
    if (!execute("SAVEPOINT state_change;")) return false;
  }
  // In a batch the first change renews the token and the later ones find the flag set; a change on
  // its own renews it each time. If the renewal fails, the change is not attempted.
  bool done = (!alone && stateTokenRenewed) || renewStateToken();
  if (done && !alone) stateTokenRenewed = true;
  done = done && change();
  if (alone) {
    if (done && execute("RELEASE state_change;")) return true;
    const std::string error = lastErrorText;
    const int code = lastErrorCode;
    // ROLLBACK TO undoes the work but leaves the savepoint open, so a RELEASE has to follow.
    // rollbackBatch() then ends the transaction if it is still open after that.
    sqlite3_exec(db, "ROLLBACK TO state_change; RELEASE state_change;", nullptr, nullptr, nullptr);
    rollbackBatch();
    lastErrorText = error;
    lastErrorCode = code;
    return false;
  }
  return done;
}

bool VecManager::insertFeature(const FeatureVector& features, const std::string& imagePath) {
  // Refused before any transaction starts, so not even the token changes.
  if (!allFinite(features)) return refuseNonFinite();
  const long long id = nextId();
  if (!asChange([&] { return writeRow(id, features, imagePath); })) return false;
  // Set after success only: following a refused row it still names the last row that went in.
  insertedId = id;
  return true;
}

bool VecManager::replaceFeature(long long id, const FeatureVector& features, const std::string& imagePath) {
  if (!allFinite(features)) return refuseNonFinite();
  // vec0 has no INSERT OR REPLACE; the old row goes first, in the same
  // transaction. The plain table's statement replaces by itself.
  return asChange([&] { return (!vecEnabled || deleteRow(id)) && writeRow(id, features, imagePath); });
}

// Deleting an id that has no row is a success, since the statement simply finishes without a
// match.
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
  if (!allFinite(features)) return refuseNonFinite();
  // vec_f32 hands the bytes to the extension as a vector of floats, while the plain table keeps
  // them as they are. There OR REPLACE drops the row with the same id and also another row holding
  // the same path.
  const char* sql = vecEnabled
      ? "INSERT INTO image_features(id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));"
      : "INSERT OR REPLACE INTO image_features (id, image_path, feature_vector) VALUES (?, ?, ?);";
  Statement stmt = prepare(db, sql);
  if (!stmt) return fail();

  // A named local, because SQLITE_STATIC makes SQLite read the bytes in place: they have to live
  // until the step is done.
  const std::string blobData = vectorToBlob(features);
  sqlite3_bind_int64(stmt.get(), 1, id);
  sqlite3_bind_text(stmt.get(), 2, imagePath.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(stmt.get(), 3, blobData.data(), static_cast<int>(blobData.size()), SQLITE_STATIC);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail();
  return true;
}

bool VecManager::removeRow(long long id, const std::string& imagePath) {
  return asChange([&] { return removeRowAndFacts(id, imagePath); });
}

bool VecManager::removeRowAndFacts(long long id, const std::string& imagePath) {
  if (!deleteRow(id)) return false;
  // writeFileFacts creates the facts table when it first runs; before that there is nothing more
  // to remove.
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
  return asChange([&] { return writeFileFacts(imagePath, id, facts); });
}

bool VecManager::writeFileFacts(const std::string& imagePath, long long id, const FileFacts& facts) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (!execute("CREATE TABLE IF NOT EXISTS gallery_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
               "mtime_ns INTEGER NOT NULL, id INTEGER NOT NULL);")) {
    return false;
  }
  // The path is the key, so a path has one row of facts. Recording it again replaces size, time
  // and id together.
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
    // An error text means that the lookup failed; without one there is simply no table yet, which
    // gives an empty list.
    if (!lastErrorText.empty()) return std::nullopt;
    return std::vector<StoredFile>{};
  }
  // The LEFT JOIN keeps rows without facts. Matching the id as well gives the facts only to the
  // row they were recorded for when two rows share a path. The second query fills the same columns
  // with NULL, so one loop reads both.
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
    // size is declared NOT NULL, so a NULL here means that no row of facts matched.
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

bool VecManager::dropTables() {
  if (!execute("DROP TABLE IF EXISTS image_features; DROP TABLE IF EXISTS gallery_files; "
               "DROP TABLE IF EXISTS database_info; DROP TABLE IF EXISTS database_state;")) {
    return false;
  }
  // With the table gone the form is open again, and the next createTable chooses it by its
  // dimension.
  vecEnabled = true;
  return true;
}

bool VecManager::beginBatch() {
  // A flag left over from the batch before would keep this one from getting a token of its own.
  stateTokenRenewed = false;
  // IMMEDIATE takes the write lock now, so another writer is met here, within the busy timeout,
  // and not after part of the batch is written.
  return execute("BEGIN IMMEDIATE;");
}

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
  // A refused COMMIT, on a busy database for instance, leaves the transaction open. It is rolled
  // back so that the connection leaves the batch either way, and the caller gets the error of the
  // COMMIT.
  const std::string error = lastErrorText;
  const int code = lastErrorCode;
  rollbackBatch();
  lastErrorText = error;
  lastErrorCode = code;
  return false;
}

// ROLLBACK is an error when no transaction is open, so it is skipped then, and calling this twice
// does no harm.
void VecManager::rollbackBatch() {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

bool VecManager::inBatch() const { return sqlite3_get_autocommit(db) == 0; }

// Entry i answers ids[i]. An id without a row leaves an empty string, which cannot be mistaken for
// a stored path because readPath turns an empty one into a failure.
std::optional<std::vector<std::string>> VecManager::pathsOf(const std::vector<long long>& ids) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  std::vector<std::string> paths(ids.size());
  if (ids.empty()) return paths;
  // One id at a time: vec0 answers `id = ?` from its index of ids, while an
  // IN list makes it scan every row.
  Statement stmt = prepare(db, "SELECT image_path FROM image_features WHERE id = ?1;");
  if (!stmt) {
    // Without the table the statement cannot be prepared either. That is no failure: each id keeps
    // its empty entry.
    if (tableDefinition().empty()) return paths;
    fail();
    reportRead();
    return std::nullopt;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A statement that has been stepped takes a new id only after a reset; it is compiled once for
    // the whole list.
    sqlite3_reset(stmt.get());
    sqlite3_bind_int64(stmt.get(), 1, ids[i]);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      if (!readPath(stmt.get(), 0, paths[i])) {
        reportRead();
        return std::nullopt;
      }
    } else if (rc != SQLITE_DONE) {
      fail();
      reportRead();
      return std::nullopt;
    }
  }
  return paths;
}

// Works as pathsOf does: entry i answers ids[i], an id without a row gets an empty vector, and
// nullopt means that reading failed.
std::optional<std::vector<FeatureVector>> VecManager::vectorsOf(const std::vector<long long>& ids) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  std::vector<FeatureVector> vectors(ids.size());
  if (ids.empty()) return vectors;
  Statement stmt = prepare(db, "SELECT feature_vector FROM image_features WHERE id = ?1;");
  if (!stmt) {
    if (tableDefinition().empty()) return vectors;
    fail();
    reportRead();
    return std::nullopt;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sqlite3_reset(stmt.get());
    sqlite3_bind_int64(stmt.get(), 1, ids[i]);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
      vectors[i].resize(bytes / sizeof(float));
      // Copied with memcpy, as SQLite does not promise a pointer aligned for float. A BLOB shorter
      // than one float is skipped; for an empty one the pointer would be null.
      if (!vectors[i].empty()) std::memcpy(vectors[i].data(), sqlite3_column_blob(stmt.get(), 0), vectors[i].size() * sizeof(float));
    } else if (rc != SQLITE_DONE) {
      fail();
      reportRead();
      return std::nullopt;
    }
  }
  return vectors;
}

// Gives 0 for an empty table, for a missing one and for a failed read; the failure is told by the
// line on standard error and by lastErrorText.
int VecManager::getCount() {
  if (!tableExists()) return 0;
  Statement stmt = prepare(db, countSql(false));
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    fail();
    reportRead();
    return 0;
  }
  return sqlite3_column_int(stmt.get(), 0);
}

bool VecManager::isEmpty() { return getCount() == 0; }

void VecManager::optimize() { sqlite3_exec(db, "PRAGMA optimize;", nullptr, nullptr, nullptr); }

int VecManager::storedDimension() {
  if (!tableExists()) return 0;
  if (holdsVecTable()) {
    // The column's dimension is part of the table's definition: FLOAT[N].
    const std::string definition = tableDefinition();
    // The type may be written in either case, so the search runs on an upper-case copy. That copy
    // has the same length, so the position found holds in the original too.
    std::string upper(definition.size(), ' ');
    std::transform(definition.begin(), definition.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto open = upper.find("FLOAT[");
    if (open == std::string::npos) return 0;
    // Skips the 6 characters of "FLOAT["; atoi stops at the closing bracket, so FLOAT[512] gives
    // 512.
    return std::atoi(definition.c_str() + open + 6);
  }
  // A plain table declares no dimension, so the row with the lowest id speaks for the rest: 2048
  // bytes give 512. Without rows the answer is 0.
  return queryInt(db, "SELECT length(feature_vector) / 4 FROM image_features ORDER BY id LIMIT 1;", 0);
}

// Rows read before a failure are dropped, so the result is complete or empty, never partial.
std::vector<StoredRow> VecManager::readAllRows() {
  std::vector<StoredRow> rows;
  if (!forEachRow([&rows](StoredRow&& row) { rows.push_back(std::move(row)); })) return {};
  return rows;
}

// Rows are handed over as they are read, so false can come after some visits. A caller that needs
// all or nothing has to discard what it received, as readAllRows does.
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

bool VecManager::forEachRowInOnePass(const std::function<void(StoredRow&& row)>& visit) {
  // A plain table has no chunks to read. This path visits rows by id, the chunked one in the order
  // of the chunks, so callers cannot count on either order.
  if (!vecEnabled) return forEachRow(visit);
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  // No table means no rows, which is a success; a text left by tableExists means that the lookup
  // failed.
  if (!tableExists()) return lastErrorText.empty();
  std::string error;
  switch (store::forEachChunkedRow(db, storedDimension(), visit, error)) {
    case store::ChunkRead::Done:
      return true;
    case store::ChunkRead::OtherLayout:
      // OtherLayout comes back only while no row has been visited, so a full scan can start here
      // without giving a row twice.
      return forEachRow(visit);
    case store::ChunkRead::Failed:
      break;
  }
  lastErrorText = error;
  lastErrorCode = sqlite3_errcode(db);
  reportRead();
  return false;
}

// A missing table gives a default summary, and a failed read gives nullopt.
std::optional<RowSummary> VecManager::rowSummary() {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  if (!tableExists()) {
    if (!lastErrorText.empty()) return std::nullopt;
    return RowSummary{};
  }
  Statement stmt = prepare(db, countSql(true));
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    fail();
    reportRead();
    return std::nullopt;
  }
  return RowSummary{sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1)};
}

const char* VecManager::countSql(bool withLargestId) {
  // vec0 keeps every id in a table of its own; counting that one steps
  // through no row (SQLite counts its b-tree) and reads no vector, where
  // vec0 itself would visit every row. A version of the extension without
  // it gets the plain query.
  if (vecEnabled && findTable("image_features_rowids") == std::optional<bool>(true)) {
    // Two subqueries, not two aggregates in one SELECT: SQLite has shortcuts for a lone COUNT(*)
    // and a lone MAX(rowid), but steps through the rows when both stand together.
    return withLargestId ? "SELECT (SELECT COUNT(*) FROM image_features_rowids), "
                           "(SELECT COALESCE(MAX(rowid), 0) FROM image_features_rowids);"
                         : "SELECT COUNT(*) FROM image_features_rowids;";
  }
  return withLargestId ? "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM image_features;"
                       : "SELECT COUNT(*) FROM image_features;";
}

// The floats are copied as they lie in memory, in the machine's byte order and without a length: n
// floats give 4n bytes, and a reader finds n from the size alone.
std::string VecManager::vectorToBlob(const FeatureVector& features) {
  std::string bytes(features.size() * sizeof(float), '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), features.data(), bytes.size());
  return bytes;
}

// Reverses vectorToBlob. The division keeps whole floats only, and the copy stops there, so
// leftover bytes at the end are never read.
FeatureVector VecManager::blobToVector(const std::string& bytes) {
  FeatureVector features(bytes.size() / sizeof(float));
  if (!features.empty()) std::memcpy(features.data(), bytes.data(), features.size() * sizeof(float));
  return features;
}

}  // namespace store
