/*
 * Runs SQLite's quick_check, either directly on a given connection or in the background on one
 * opened for the purpose. The constructor starts run(), which stores its result in finding_;
 * finding() joins the thread before handing that out. The mutex covers db_ and stopped_, through
 * which the destructor stops a check early.
 */
#include "store/integrity_check.h"

#include <system_error>

#include "common/text.h"
#include "store/sqlite_statement.h"
#include "store/vec_manager.h"

namespace store {

namespace {

// The file is read through a memory map: the check touches every page once,
// and a mapped page costs no copy (SQLite's largest map on this platform,
// the rest of a larger file read as usual).
constexpr const char* kMapWholeFile = "PRAGMA mmap_size = 2147418112;";

}  // namespace

IntegrityFinding quickCheck(sqlite3* db) {
  IntegrityFinding finding;
  Statement stmt = prepare(db, "PRAGMA quick_check;");
  if (!stmt) {
    finding.readError = sqlite3_errmsg(db);
    return finding;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const std::string line = text::foldLines(columnText(stmt.get(), 0));
    if (line == "ok") continue;
    if (!finding.damage.empty()) finding.damage += "; ";
    finding.damage += line;
  }
  if (rc != SQLITE_DONE) {
    // Rows gathered before the failure are dropped, so damage and readError are never both set.
    finding.damage.clear();
    finding.readError = sqlite3_errmsg(db);
  }
  return finding;
}

IntegrityCheck::IntegrityCheck(const std::string& path, bool readOnly) : path_(path), readOnly_(readOnly) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    run();
  }
}

IntegrityCheck::~IntegrityCheck() {
  {
    // Either run() has not opened yet and will see stopped_, or db_ is set and gets interrupted.
    std::lock_guard<std::mutex> lock(connection_);
    stopped_ = true;
    if (db_ != nullptr) sqlite3_interrupt(db_);
  }
  if (thread_.joinable()) thread_.join();
}

const IntegrityFinding& IntegrityCheck::finding() {
  // The join makes finding_ readable without the mutex; later calls, or a check run in the
  // constructor, skip it.
  if (thread_.joinable()) thread_.join();
  return finding_;
}

void IntegrityCheck::run() {
  sqlite3* db = nullptr;
  {
    std::lock_guard<std::mutex> lock(connection_);
    if (stopped_) return;
    const int flags = readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      finding_.readError = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      return;
    }
    db_ = db;
  }
  sqlite3_busy_timeout(db, VecManager::kBusyTimeoutMilliseconds);
  sqlite3_exec(db, kMapWholeFile, nullptr, nullptr, nullptr);
  finding_ = quickCheck(db);
  // db_ is cleared under the mutex before the close, so the destructor cannot interrupt a closed
  // connection.
  std::lock_guard<std::mutex> lock(connection_);
  db_ = nullptr;
  sqlite3_close(db);
}

}  // namespace store
