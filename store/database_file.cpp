#include "store/database_file.h"

#include "common/side_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "common/messages.h"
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
  return in.read(header, sizeof header) && std::memcmp(header, kSqliteHeader, sizeof header) == 0;
}

bool mayHoldDatabase(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return true;
  if (error || status.type() != fs::file_type::regular) return false;
  if (fs::file_size(path, error) == 0 && !error) return true;
  return isSqliteDatabase(path);
}

std::string sqliteLockRefusal(const std::string& path) {
  std::error_code error;
  if (!fs::exists(path, error) || fs::file_size(path, error) == 0) return "";
  sqlite3* db = nullptr;
  std::string refusal;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, VecManager::kBusyTimeoutMilliseconds);
    // Only a lock is a reason to keep the file: a damaged database is
    // exactly what a rebuild replaces.
    const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE; ROLLBACK;", nullptr, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) refusal = sqlite3_errmsg(db);
  }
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
  for (int hop = 0; hop < kMaxLinks && fs::is_symlink(fs::symlink_status(file, error)); ++hop) {
    const fs::path target = fs::read_symlink(file, error);
    if (error) break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  const fs::path resolved = fs::weakly_canonical(file, error);
  return error ? file.lexically_normal().string() : resolved.string();
}

void emptyDatabaseFiles(const std::string& path) {
  for (const std::string& file : sqliteSideFiles(path)) fs::remove(file);
  if (fs::exists(path)) fs::resize_file(path, 0);
}

void removeDatabaseFiles(const std::string& path) {
  for (const std::string& file : sqliteSideFiles(path)) fs::remove(file);
  fs::remove(path);
}

#ifdef _WIN32

bool lockFileWritable(const std::string& databasePath) {
  const std::string lockPath = lockFilePath(databasePath);
  HANDLE file = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool databaseWritable(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// SQLite locks bytes from 1 GiB on; this range lies beyond any database here.
constexpr DWORD kFileLockOffsetHigh = 1;

DatabaseLock::DatabaseLock(const std::string& databasePath, Mode mode, On on)
    : path(on == On::LockFile ? lockFilePath(databasePath) : databasePath), target(on) {
  const bool exclusive = mode == Mode::Exclusive;
  const bool writes = on == On::LockFile || exclusive;
  HANDLE file = CreateFileA(path.c_str(), writes ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | (on == On::LockFile ? 0 : FILE_SHARE_DELETE), nullptr,
                            writes ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const char* failed = on == On::LockFile ? msg::kLockFileFailed : msg::kDatabaseFileFailed;
    throw std::runtime_error(std::string(failed) + path + ": error " + std::to_string(GetLastError()));
  }
  handle = file;
  OVERLAPPED range = {};
  if (on == On::DatabaseFile) range.OffsetHigh = kFileLockOffsetHigh;
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  locked = LockFileEx(file, flags, 0, 1, 0, &range) != 0;
}

DatabaseLock::~DatabaseLock() {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
}

bool DatabaseLock::makeExclusive() {
  OVERLAPPED range = {};
  if (target == On::DatabaseFile) range.OffsetHigh = kFileLockOffsetHigh;
  UnlockFileEx(static_cast<HANDLE>(handle), 0, 1, 0, &range);
  locked = LockFileEx(static_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) != 0;
  return locked;
}

#else

bool lockFileWritable(const std::string& databasePath) {
  const std::string lockPath = lockFilePath(databasePath);
  if (::access(lockPath.c_str(), F_OK) == 0) return ::access(lockPath.c_str(), W_OK) == 0;
  const fs::path folder = fs::path(databasePath).parent_path();
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

bool databaseWritable(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) {
    const fs::path folder = fs::path(path).parent_path();
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
  }
  return ::access(path.c_str(), W_OK) == 0;
}

DatabaseLock::DatabaseLock(const std::string& databasePath, Mode mode, On on)
    : path(on == On::LockFile ? lockFilePath(databasePath) : databasePath), target(on) {
  const bool exclusive = mode == Mode::Exclusive;
  fd = on == On::LockFile || exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const char* failed = on == On::LockFile ? msg::kLockFileFailed : msg::kDatabaseFileFailed;
    throw std::runtime_error(std::string(failed) + path + ": " + std::strerror(errno));
  }
  locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

DatabaseLock::~DatabaseLock() {
  if (fd >= 0) ::close(fd);  // closing the descriptor releases the lock
}

bool DatabaseLock::makeExclusive() {
  locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  return locked;
}

#endif

}  // namespace store
