// The database file on disk, apart from its contents: which files belong to
// one database, whether a path may be deleted as a database, and the lock
// that keeps a second writer away. Free functions without state, and one
// lock object that owns its open lock file. Not copyable.
#pragma once

#include <string>
#include <vector>

#include "machine/os.h"

namespace store {

// The files that belong to the database at `databasePath` besides the file
// itself, named once here: SQLite's journal files, the lock file and the
// search index files. No program writes an output over any of them.
std::string lockFilePath(const std::string& databasePath);   // PATH.lock
std::string indexFilePath(const std::string& databasePath);  // PATH.hnsw
std::string compressedIndexFilePath(const std::string& databasePath);  // PATH.ivfpq
// PATH-journal, PATH-wal, PATH-shm: a journal left behind would be played
// into the next database of that name.
std::vector<std::string> sqliteSideFiles(const std::string& databasePath);
// SQLite's side files, the lock file and the index files, in that order.
std::vector<std::string> databaseSideFiles(const std::string& databasePath);

// True when `path` names nothing, an empty regular file, or a file whose
// first 16 bytes are SQLite's header "SQLite format 3\0": the only files a
// run may delete and rebuild. False for anything else (another file, a
// directory, a file that cannot be read).
bool mayHoldDatabase(const std::string& path);

// The one spelling of the database file at `path`: std::filesystem's
// weakly_canonical (absolute, symbolic links followed as far as the path
// exists, "." and ".." taken out); `path` made absolute when that fails.
// Locks and rebuilds go by it, so that every spelling of one file, a link
// to it included, meets the same lock.
std::string resolvedDatabasePath(const std::string& path);

// Empties the database at `path` for a rebuild: the files SQLite keeps
// beside it (sqliteSideFiles) are deleted and the file
// itself is cut to no bytes, so the same file is rebuilt: its locks hold on,
// and a symbolic link to it stays a link. Missing files are no error; any
// other failure throws std::filesystem::filesystem_error.
void emptyDatabaseFiles(const std::string& path);

// True when PATH.lock, beside the database at `databasePath`, can be opened
// for writing or made (its folder may be written).
bool lockFileWritable(const std::string& databasePath);

// True when the file at `path` is missing (then its folder may be written)
// or may be written.
bool databaseWritable(const std::string& path);

// True when the file at `path` starts with SQLite's header
// "SQLite format 3\0" (an empty or missing file is not a database).
bool isSqliteDatabase(const std::string& path);

// Deletes the database at `path` and the files SQLite keeps beside it
// (sqliteSideFiles). Missing files are no error; any other
// failure throws std::filesystem::filesystem_error.
void removeDatabaseFiles(const std::string& path);

// Takes and releases SQLite's own exclusive lock on the database at `path`,
// waiting up to VecManager::kBusyTimeoutMilliseconds: a connection of
// another program (the sqlite3 shell, say) that holds it must not have the
// file deleted under it. "" when the lock was free (or there is no file);
// otherwise SQLite's text ("database is locked").
std::string sqliteLockRefusal(const std::string& path);

// An advisory lock, held while the object lives (machine::FileLock: flock on
// Linux, LockFileEx on Windows): exclusive for a program that writes or
// deletes the database, shared for one that only reads it, so readers keep
// writers away but not each other. Not copyable. It is taken on one of two files:
// - LockFile: PATH.lock, beside the database (made when missing). It stays
//   behind on purpose: deleting it would let two runs lock two different
//   files of one name.
// - DatabaseFile: the database file itself (Exclusive: opened for writing,
//   made empty when missing; Shared: opened for reading), on Windows on a
//   byte range SQLite never uses. It stays with the file however its path is
//   spelt, and whether or not the lock file is deleted meanwhile. Keep it
//   until every SQLite connection of this process to the file is closed:
//   closing a descriptor of a file drops the process's POSIX record locks on
//   it, SQLite's own included.
class DatabaseLock {
 public:
  enum class Mode { Exclusive, Shared };
  enum class On { LockFile, DatabaseFile };

  // Takes the lock on the file `on` names for the database at
  // `databasePath`, without waiting. Throws std::runtime_error naming the
  // file when it cannot be created or opened.
  explicit DatabaseLock(const std::string& databasePath, Mode mode = Mode::Exclusive, On on = On::LockFile);
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // False when another process holds the lock against this one.
  bool held() const { return lock.held(); }
  // The file the lock is taken on.
  const std::string& lockPath() const { return path; }
  // Turns a shared lock into an exclusive one without waiting. False when
  // another holder keeps it shared (the lock may then be lost: the caller
  // must stop).
  bool makeExclusive();

 private:
  std::string path;
  machine::FileLock lock;
};

}  // namespace store
