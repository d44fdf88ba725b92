// What the operating system does its own way, as plain functions and one
// lock class: the process and whether another one still runs, terminals and
// the display, the stop signals, local time, path separators, a file's
// identity and stamp, writing a file through a descriptor and getting it to
// the disk, and advisory locks. The POSIX forms are the ones built and
// tested here; the Windows forms sit beside them in os.cpp, and nothing
// outside machine/ asks which system it runs on. The functions keep no state
// and may be called from any thread, except watchStopSignals and
// ignoreBrokenPipeByDefault, which change the process's signal handling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace machine {

// --- Processes

// The running process's id as the names of its temporary files carry it;
// 0 on Windows, whose saves are not told apart by process.
long processId();

// False when the process `pid` is certainly gone (or `pid` is no process
// id), so that what it left may be removed; true while it may still run
// (POSIX kill(pid, 0)). Always false on Windows.
bool processMayBeRunning(long pid);

// --- Terminals and the display

// True when `stream` is a terminal.
bool isTerminal(std::FILE* stream);

// True when a window can be shown: always on Windows, elsewhere when the
// environment names an X or Wayland display.
bool haveDisplay();

// --- Signals

// Calls `handler` on Ctrl-C (SIGINT), SIGTERM and, where there is one, a
// reader of an output going away (SIGPIPE); a system call it cuts short is
// restarted.
void watchStopSignals(void (*handler)(int));

// Where a reader going away raises a signal whose action is still the
// default one (ending the process), ignores it, so that the write fails
// instead.
void ignoreBrokenPipeByDefault();

// True when `signal` is the one a reader going away raises (SIGPIPE); false
// for every signal where there is none.
bool isBrokenPipe(int signal);

// --- Time

// `when` in the local time zone.
std::tm localTime(std::time_t when);

// --- Paths

// True for a character that separates a path's parts: '/', and '\\' on
// Windows too.
bool isPathSeparator(char c);

// How many separators a path may start with and keep: 1 ("/"), 2 on Windows
// (a UNC path, \\server\share).
std::size_t leadingSeparatorsKept();

// --- File facts

// "DEVICE:INODE" of the file `path` names (links followed); nothing where
// the system gives no such numbers or the status cannot be read.
std::optional<std::string> fileIdentity(const std::string& path);

// A file's size and modification time, in nanoseconds: since the Unix epoch
// as `stat` shows them, or on Windows since the file clock's own epoch
// (stamps are only ever compared with stamps read the same way).
struct FileStamp {
  long long size = 0;
  long long modifiedNanoseconds = 0;
};

// The stamp of the file `path` names; nothing when it cannot be read.
std::optional<FileStamp> fileStamp(const std::string& path);

// True when this process may write `path`: the file when it is there (on
// Windows: it is not read-only), else the folder it would be made in.
bool mayWrite(const std::string& path);

// --- Writing files through descriptors

// Makes a new empty file for `target` in `folder`, to be renamed over
// `target` when complete: ".NAME.XXXXXX" (mkstemp, its owner's only until
// giveUsualMode), or "TARGET.partial" on Windows. Returns its descriptor and
// sets `name`; returns -1 and sets `reason` (strerror) when it cannot be
// made.
int makeTemporaryFile(const std::string& folder, const std::string& target, std::string& name, std::string& reason);

// Opens the existing `path` for writing where it is, without truncating it
// (a device or a pipe); -1 with errno set when it cannot be.
int openForWriting(const std::string& path);

// Writes up to `bytes` of `data` to `fd`: the count written, or -1 with
// errno set.
long long writeSome(int fd, const char* data, std::size_t bytes);

// Closes `fd`. False when the close failed (a close cut short by a signal
// counts as done); errno then tells why.
bool closeFile(int fd);

// Gets what was written to `fd` (or `file`, flushed first by the caller)
// onto the disk (fsync). False with errno set when that failed; true on
// Windows, where the close does it.
bool syncFile(int fd);
bool syncFile(std::FILE* file);

// Gets a rename in the folder holding `path` onto the disk (fsync of the
// folder), so that the new name survives a crash. Nothing on Windows.
void syncFolderOf(const std::string& path);

// Gives `path` the mode a new file gets (0666 less the umask). Nothing on
// Windows.
void giveUsualMode(const std::string& path);

// --- Locks

// An advisory lock on a whole file (flock), held while the object lives:
// exclusive for one holder, shared among readers. On Windows a lock of one
// byte (LockFileEx), past SQLite's own lock bytes for a SQLite database.
// Not copyable.
class FileLock {
 public:
  enum class Mode { Exclusive, Shared };

  // Opens `path` (for writing, made when missing, when `forWriting`; else
  // for reading) and takes the lock without waiting. `sqliteDatabase`: the
  // file is a SQLite database, which others may delete or rename while the
  // lock is held, and whose own locks the lock keeps clear of.
  FileLock(const std::string& path, Mode mode, bool forWriting, bool sqliteDatabase);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the file could not be opened; openError() says why.
  bool opened() const { return handle_ != kNoHandle; }
  const std::string& openError() const { return openError_; }
  // False when another holder keeps the lock against this one.
  bool held() const { return locked_; }
  // Turns a shared lock into an exclusive one without waiting. False when
  // another holder keeps it shared (the lock may then be lost).
  bool makeExclusive();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // a descriptor, or a Windows HANDLE
  [[maybe_unused]] bool sqliteDatabase_ = false;  // read on Windows only
  bool locked_ = false;
  std::string openError_;
};

}  // namespace machine
