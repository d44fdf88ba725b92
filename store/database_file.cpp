/*
 * Names the files that go with a database path, tests whether a file may be replaced as a
 * database, empties or deletes it, and locks it. Each companion name is the database path plus a
 * suffix, so two spellings of one path give two lock files unless both pass through
 * resolvedDatabasePath first. The functions share no state; DatabaseLock keeps its lock for as
 * long as the object lives.
 */
#include "store/database_file.h"

#include "common/side_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/messages.h"
#include "machine/os.h"
#include "store/vec_manager.h"

namespace store {

namespace fs = std::filesystem;

namespace {

const char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

}  // namespace

std::string lockFilePath(const std::string& databasePath) { return databasePath + ".lock"; }

std::string indexFilePath(const std::string& databasePath) { return databasePath + ".hnsw"; }

std::string compressedIndexFilePath(const std::string& databasePath) { return databasePath + ".ivfpq"; }

std::vector<std::string> sqliteSideFiles(const std::string& databasePath) {
  std::vector<std::string> files;
  for (const char* suffix : sidefiles::kJournalSuffixes) files.push_back(databasePath + suffix);
  return files;
}

std::vector<std::string> databaseSideFiles(const std::string& databasePath) { return sidefiles::of(databasePath); }

bool isSqliteDatabase(const std::string& path) {
  char header[16] = {};
  std::ifstream in(path, std::ios::binary);
  // A file shorter than 16 bytes fails the read, so a 10-byte file gives false without its padding
  // zeros being compared.
  return in.read(header, sizeof header) && std::memcmp(header, kSqliteHeader, sizeof header) == 0;
}

bool mayHoldDatabase(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before the error code, which an implementation may set as well for a path that names
  // nothing.
  if (status.type() == fs::file_type::not_found) return true;
  if (error || status.type() != fs::file_type::regular) return false;
  // On failure file_size gives the largest value and not 0, so an unreadable size falls through to
  // the header test.
  if (fs::file_size(path, error) == 0 && !error) return true;
  return isSqliteDatabase(path);
}

std::string sqliteLockRefusal(const std::string& path) {
  std::error_code error;
  if (!fs::exists(path, error) || fs::file_size(path, error) == 0) return "";
  sqlite3* db = nullptr;
  std::string refusal;
  // Without SQLITE_OPEN_CREATE the probe cannot make a database where none exists.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, VecManager::kBusyTimeoutMilliseconds);
    // Only a lock is a reason to keep the file: a damaged database is
    // exactly what a rebuild replaces.
    const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE; ROLLBACK;", nullptr, nullptr, nullptr);
    // The low byte is the primary code: an extended one such as 517 (5 + 2 * 256) still counts as
    // SQLITE_BUSY, 5. The text is copied here because it belongs to the connection closed below.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) refusal = sqlite3_errmsg(db);
  }
  // Needed after a failed open too, which usually still hands back a connection; closing null does
  // nothing.
  sqlite3_close(db);
  return refusal;
}

std::string resolvedDatabasePath(const std::string& path) {
  std::error_code error;
  fs::path file = fs::absolute(path, error);
  if (error) file = path;
  // A link whose target does not exist yet still names where the database
  // goes: follow it by hand (weakly_canonical stops at it).
  constexpr int kMaxLinks = 40;
  // symlink_status looks at the link itself, and the hop limit ends a circle of links.
  for (int hop = 0; hop < kMaxLinks && fs::is_symlink(fs::symlink_status(file, error)); ++hop) {
    const fs::path target = fs::read_symlink(file, error);
    if (error) break;
    // A relative target counts from the link's own folder: /data/a.db pointing to ../b.db becomes
    // /data/../b.db, which weakly_canonical shortens to /b.db.
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  const fs::path resolved = fs::weakly_canonical(file, error);
  return error ? file.lexically_normal().string() : resolved.string();
}

void emptyDatabaseFiles(const std::string& path) {
  for (const std::string& file : sqliteSideFiles(path)) fs::remove(file);
  // resize_file throws on a missing file, hence the test; it follows a symbolic link to the
  // target.
  if (fs::exists(path)) fs::resize_file(path, 0);
}

void removeDatabaseFiles(const std::string& path) {
  for (const std::string& file : sqliteSideFiles(path)) fs::remove(file);
  // On a symbolic link this deletes the link and leaves its target, unlike emptyDatabaseFiles.
  fs::remove(path);
}

bool lockFileWritable(const std::string& databasePath) { return machine::mayWrite(lockFilePath(databasePath)); }

bool databaseWritable(const std::string& path) { return machine::mayWrite(path); }

namespace {

// The lock on `path` for the database lock of `mode` taken on `on`: the lock
// file is opened for writing (made when missing), the database file only
// when it is locked exclusive.
machine::FileLock fileLockFor(const std::string& path, DatabaseLock::Mode mode, DatabaseLock::On on) {
  const bool exclusive = mode == DatabaseLock::Mode::Exclusive;
  return machine::FileLock(path, exclusive ? machine::FileLock::Mode::Exclusive : machine::FileLock::Mode::Shared,
                           on == DatabaseLock::On::LockFile || exclusive, on == DatabaseLock::On::DatabaseFile);
}

}  // namespace

// The member path is declared before lock and so is ready when fileLockFor reads it. Only a file
// that could not be opened throws here; a lock held elsewhere shows in held().
DatabaseLock::DatabaseLock(const std::string& databasePath, Mode mode, On on)
    : path(on == On::LockFile ? lockFilePath(databasePath) : databasePath), lock(fileLockFor(path, mode, on)) {
  if (!lock.opened()) {
    const char* failed = on == On::LockFile ? msg::kLockFileFailed : msg::kDatabaseFileFailed;
    throw std::runtime_error(std::string(failed) + path + ": " + lock.openError());
  }
}

bool DatabaseLock::makeExclusive() { return lock.makeExclusive(); }

}  // namespace store
