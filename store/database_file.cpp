#include "store/database_file.h"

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

namespace fs = std::filesystem;

namespace {

const char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

}  // namespace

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
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path + suffix);
  if (fs::exists(path)) fs::resize_file(path, 0);
}

void removeDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path + suffix);
  fs::remove(path);
}

#ifdef _WIN32

bool lockFileWritable(const std::string& databasePath) {
  const std::string lockPath = databasePath + ".lock";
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

DatabaseFileLock::DatabaseFileLock(const std::string& path, bool exclusive) {
  HANDLE file = CreateFileA(path.c_str(), exclusive ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            exclusive ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(std::string(msg::kDatabaseFileFailed) + path + ": error " + std::to_string(GetLastError()));
  }
  handle = file;
  OVERLAPPED far = {};
  far.OffsetHigh = kFileLockOffsetHigh;
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  locked = LockFileEx(file, flags, 0, 1, 0, &far) != 0;
}

DatabaseFileLock::~DatabaseFileLock() {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
}

bool DatabaseFileLock::makeExclusive() {
  OVERLAPPED far = {};
  far.OffsetHigh = kFileLockOffsetHigh;
  UnlockFileEx(static_cast<HANDLE>(handle), 0, 1, 0, &far);
  locked = LockFileEx(static_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &far) != 0;
  return locked;
}

DatabaseLock::DatabaseLock(const std::string& databasePath, Mode mode) : path(databasePath + ".lock") {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(std::string(msg::kLockFileFailed) + path + ": error " + std::to_string(GetLastError()));
  }
  handle = file;
  OVERLAPPED whole = {};
  const DWORD flags = (mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  locked = LockFileEx(file, flags, 0, 1, 0, &whole) != 0;
}

DatabaseLock::~DatabaseLock() {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
}

bool DatabaseLock::makeExclusive() {
  OVERLAPPED whole = {};
  UnlockFileEx(static_cast<HANDLE>(handle), 0, 1, 0, &whole);
  locked = LockFileEx(static_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole) != 0;
  return locked;
}

#else

bool lockFileWritable(const std::string& databasePath) {
  const std::string lockPath = databasePath + ".lock";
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

DatabaseFileLock::DatabaseFileLock(const std::string& path, bool exclusive) {
  fd = exclusive ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string(msg::kDatabaseFileFailed) + path + ": " + std::strerror(errno));
  locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

DatabaseFileLock::~DatabaseFileLock() {
  if (fd >= 0) ::close(fd);
}

bool DatabaseFileLock::makeExclusive() {
  locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  return locked;
}

DatabaseLock::DatabaseLock(const std::string& databasePath, Mode mode) : path(databasePath + ".lock") {
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string(msg::kLockFileFailed) + path + ": " + std::strerror(errno));
  locked = flock(fd, (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

DatabaseLock::~DatabaseLock() {
  if (fd >= 0) ::close(fd);  // closing the descriptor releases the lock
}

bool DatabaseLock::makeExclusive() {
  locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  return locked;
}

#endif
