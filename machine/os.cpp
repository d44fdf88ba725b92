/*
 * Implements one set of process, terminal, signal, file and lock functions twice, for Windows and
 * for POSIX; the preprocessor picks one half. makeTemporaryFile and openForWriting hand out a raw
 * descriptor, which writeSome, syncFile and closeFile then take and the caller must close.
 * FileLock keeps its own handle for its lifetime and tries each lock once without waiting. Some
 * Windows bodies only return a fixed answer.
 */
#include "machine/os.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace machine {

namespace fs = std::filesystem;

#ifdef _WIN32

long processId() { return 0; }

bool processMayBeRunning(long) { return false; }

bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool haveDisplay() { return true; }

void watchStopSignals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

void ignoreBrokenPipeByDefault() {}

bool isBrokenPipe(int) { return false; }

std::tm localTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// Two, because a Windows network path begins with two separators and means something else with
// one.
std::size_t leadingSeparatorsKept() { return 2; }

std::optional<std::string> fileIdentity(const std::string&) { return std::nullopt; }

std::optional<FileStamp> fileStamp(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  const auto modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  // The count starts at the file clock's own epoch, so it serves for comparing stamps, not as a
  // Unix time.
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  return FileStamp{static_cast<long long>(size), static_cast<long long>(sinceEpoch.count())};
}

// A path whose attributes cannot be read, such as a file not made yet, counts as writable.
bool mayWrite(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

int makeTemporaryFile(const std::string&, const std::string& target, std::string& name, std::string& reason) {
  name = target + ".partial";
  const int fd = ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
  if (fd < 0) reason = std::strerror(errno);
  return fd;
}

int openForWriting(const std::string& path) { return ::_open(path.c_str(), _O_WRONLY | _O_BINARY); }

long long writeSome(int fd, const char* data, std::size_t bytes) {
  return ::_write(fd, data, static_cast<unsigned>(bytes));
}

bool closeFile(int fd) { return ::_close(fd) == 0; }

bool syncFile(int) { return true; }

bool syncFile(std::FILE*) { return true; }

void syncFolderOf(const std::string&) {}

void giveUsualMode(const std::string&) {}

namespace {

// SQLite locks bytes from 1 GiB on; this range lies beyond any database here.
constexpr DWORD kSqliteClearOffsetHigh = 1;

// OffsetHigh counts in steps of 4 GiB, so a database is locked at byte 4 GiB and any other file at
// byte 0.
OVERLAPPED lockedRange(bool sqliteDatabase) {
  OVERLAPPED range = {};
  if (sqliteDatabase) range.OffsetHigh = kSqliteClearOffsetHigh;
  return range;
}

}  // namespace

FileLock::FileLock(const std::string& path, Mode mode, bool forWriting, bool sqliteDatabase)
    : sqliteDatabase_(sqliteDatabase) {
  HANDLE file = CreateFileA(path.c_str(), forWriting ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | (sqliteDatabase ? FILE_SHARE_DELETE : 0), nullptr,
                            forWriting ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    openError_ = "error " + std::to_string(GetLastError());
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  OVERLAPPED range = lockedRange(sqliteDatabase);
  const DWORD flags = (mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  locked_ = LockFileEx(file, flags, 0, 1, 0, &range) != 0;
}

FileLock::~FileLock() {
  if (opened()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The shared lock is released first, because it would itself block the exclusive one on the same
// byte. After false the object holds no lock at all.
bool FileLock::makeExclusive() {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED range = lockedRange(sqliteDatabase_);
  UnlockFileEx(file, 0, 1, 0, &range);
  locked_ = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) != 0;
  return locked_;
}

#else

namespace {

// The folder a file of `path` is made in: its parent, "." for a bare name.
std::string folderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

long processId() { return static_cast<long>(::getpid()); }

// Signal 0 sends nothing and only checks that the process exists. A refusal such as EPERM still
// proves it does, so only ESRCH means gone. Zero and negative ids are ruled out because kill would
// address process groups.
bool processMayBeRunning(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

// SA_RESTART lets interrupted system calls resume instead of failing with EINTR. SIGPIPE reaches
// the same handler, which can tell it apart with isBrokenPipe.
void watchStopSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
}

// Only the default action is replaced, so a handler set by watchStopSignals stays. With the signal
// ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
void ignoreBrokenPipeByDefault() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  if (current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
}

bool isBrokenPipe(int signal) { return signal == SIGPIPE; }

std::tm localTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool isPathSeparator(char c) { return c == '/'; }

std::size_t leadingSeparatorsKept() { return 1; }

// Device and inode together name the file itself, so two paths that lead to it through links give
// the same text.
std::optional<std::string> fileIdentity(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return std::to_string(facts.st_dev) + ":" + std::to_string(facts.st_ino);
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return FileStamp{static_cast<long long>(facts.st_size),
                   static_cast<long long>(facts.st_mtim.tv_sec) * 1000000000LL + facts.st_mtim.tv_nsec};
}

// An existing file is judged by its own permissions; for a new one the folder must allow both
// writing and searching.
bool mayWrite(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0;
  return ::access(folderOf(path).c_str(), W_OK | X_OK) == 0;
}

// For the target "out/a.bin" the name is ".a.bin." plus six characters, which mkstemp writes into
// `name` in place. The file starts with mode 0600; giveUsualMode widens it.
int makeTemporaryFile(const std::string& folder, const std::string& target, std::string& name, std::string& reason) {
  name = (fs::path(folder) / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) reason = std::strerror(errno);
  return fd;
}

int openForWriting(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }

// May write fewer bytes than asked, or return -1, so the caller has to advance and call again.
long long writeSome(int fd, const char* data, std::size_t bytes) { return ::write(fd, data, bytes); }

// On Linux the descriptor is already released when close reports EINTR, so this counts as closed
// and must not be retried.
bool closeFile(int fd) { return ::close(fd) == 0 || errno == EINTR; }

bool syncFile(int fd) { return ::fsync(fd) == 0; }

bool syncFile(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

// A new or renamed entry survives a crash only once its folder is synced too. Failure is not
// reported.
void syncFolderOf(const std::string& path) {
  const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// umask returns the mask only by setting one, hence the swap to 0 and back. A mask of 022 gives
// the file mode 0644.
void giveUsualMode(const std::string& path) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(path.c_str(), 0666 & ~mask);
}

// A failed open leaves its reason in openError_, whereas a file that opened but is held elsewhere
// only leaves locked_ false. O_CLOEXEC keeps a program started by exec from inheriting the
// descriptor and holding the lock on.
FileLock::FileLock(const std::string& path, Mode mode, bool forWriting, bool sqliteDatabase)
    : sqliteDatabase_(sqliteDatabase) {
  const int fd = forWriting ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    openError_ = std::strerror(errno);
    return;
  }
  handle_ = fd;
  locked_ = ::flock(fd, (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

FileLock::~FileLock() {
  if (opened()) ::close(static_cast<int>(handle_));  // closing the descriptor releases the lock
}

// flock converts the lock by dropping the old one first, so after false the shared lock may be
// lost as well.
bool FileLock::makeExclusive() {
  locked_ = ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0;
  return locked_;
}

#endif

}  // namespace machine
