/*
 * Decides whether a path may be used as a database, takes the lock on it, and empties it for a
 * rebuild. The path check compares canonical paths, while locking and emptying work on the
 * resolved path. Refusals go back as text, so printing or throwing stays with the caller.
 */
#include "indexing/database_guard.h"

#include <filesystem>
#include <system_error>

#include "common/messages.h"
#include "gallery/gallery.h"

namespace {

// weakly_canonical also accepts a path that does not exist yet, so a database still to be made can
// be compared. When it fails, the two spellings are compared as they stand.
bool samePath(const std::string& a, const std::string& b) {
  std::error_code error;
  const auto canonicalA = std::filesystem::weakly_canonical(a, error);
  if (error) return a == b;
  const auto canonicalB = std::filesystem::weakly_canonical(b, error);
  if (error) return a == b;
  return canonicalA == canonicalB;
}

bool insideDirectory(const std::string& path, const std::string& directory) {
  std::error_code error;
  const auto file = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  const auto folder = std::filesystem::weakly_canonical(directory, error);
  if (error) return false;
  const auto relative = file.lexically_relative(folder);
  // For the folder g, g/x.db gives x.db and counts as inside, while a.db gives ../a.db and does
  // not. An empty result means no relative path could be formed.
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::string databasePathRefusal(const std::string& databasePath, const std::vector<std::string>& inputFiles,
                                const std::string& galleryDir) {
  bool namesAnInput = false;
  for (const std::string& input : inputFiles) {
    if (!input.empty() && samePath(databasePath, input)) namesAnInput = true;
  }
  // A database may live inside the gallery (the scan lists no .db file),
  // but an image there, or any other file that is not yet a database, is
  // the gallery's own.
  if (!galleryDir.empty() && insideDirectory(databasePath, galleryDir) &&
      (isImageFile(databasePath) || (std::filesystem::exists(databasePath) && !isSqliteDatabase(databasePath)))) {
    namesAnInput = true;
  }
  if (namesAnInput || !mayHoldDatabase(databasePath)) return msg::kNotADatabase + databasePath;
  return {};
}

std::unique_ptr<DatabaseLock> lockDatabase(const std::string& databasePath, std::string& refusal,
                                           DatabaseLock::Mode mode) {
  auto lock = std::make_unique<DatabaseLock>(resolvedDatabasePath(databasePath), mode);
  if (lock->held()) return lock;
  refusal = msg::kDatabaseInUse + databasePath + " (" + lock->lockPath() + ")";
  return nullptr;
}

std::string deleteDatabaseForRebuild(const std::string& databasePath) {
  const std::string resolved = resolvedDatabasePath(databasePath);
  const std::string sqliteRefusal = sqliteLockRefusal(resolved);
  // Asked before anything is emptied, so a database that SQLite reports as held returns here with
  // its files untouched.
  if (!sqliteRefusal.empty()) return msg::kDatabaseLockedNotDeleted + databasePath + ": " + sqliteRefusal;
  emptyDatabaseFiles(resolved);
  return {};
}
