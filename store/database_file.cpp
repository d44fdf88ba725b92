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

bool mayHoldDatabase(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return true;
  if (error || status.type() != fs::file_type::regular) return false;
  if (fs::file_size(path, error) == 0 && !error) return true;

  char header[16] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(header, sizeof header) && std::memcmp(header, kSqliteHeader, sizeof header) == 0;
}

std::optional<std::uint32_t> readChangeCounter(const std::string& path) {
  unsigned char header[28] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  if (std::memcmp(header, kSqliteHeader, sizeof kSqliteHeader) != 0) return std::nullopt;
  return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) | (std::uint32_t{header[26]} << 8) |
         std::uint32_t{header[27]};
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

void removeDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path + suffix);
  fs::remove(path);
}

#ifdef _WIN32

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

#else

DatabaseLock::DatabaseLock(const std::string& databasePath, Mode mode) : path(databasePath + ".lock") {
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string(msg::kLockFileFailed) + path + ": " + std::strerror(errno));
  locked = flock(fd, (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

DatabaseLock::~DatabaseLock() {
  if (fd >= 0) ::close(fd);  // closing the descriptor releases the lock
}

#endif
