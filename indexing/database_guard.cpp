#include "indexing/database_guard.h"

#include <filesystem>
#include <system_error>

#include "common/messages.h"
#include "common/path_identity.h"
#include "gallery/gallery.h"

std::string databasePathRefusal(const std::string& databasePath, const std::vector<std::string>& inputFiles,
                                const std::string& galleryDir) {
  bool namesAnInput = false;
  for (const std::string& input : inputFiles) {
    if (!input.empty() && paths::sameFile(databasePath, input)) namesAnInput = true;
  }
  // A database may live inside the gallery (the scan lists no .db file),
  // but an image there, or any other file that is not yet a database, is
  // the gallery's own.
  if (!galleryDir.empty() && paths::within(databasePath, galleryDir) &&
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
  if (!sqliteRefusal.empty()) return msg::kDatabaseLockedNotDeleted + databasePath + ": " + sqliteRefusal;
  emptyDatabaseFiles(resolved);
  return {};
}
