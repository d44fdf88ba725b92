#include "indexing/database_guard.h"

#include <filesystem>
#include <system_error>

#include "common/messages.h"
#include "common/path_identity.h"
#include "gallery/gallery.h"

namespace indexing {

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
      (gallery::isImageFile(databasePath) ||
       (std::filesystem::exists(databasePath) && !store::isSqliteDatabase(databasePath)))) {
    namesAnInput = true;
  }
  if (namesAnInput || !store::mayHoldDatabase(databasePath)) return msg::kNotADatabase + databasePath;
  return {};
}

std::unique_ptr<store::DatabaseLock> lockDatabase(const std::string& databasePath, std::string& refusal,
                                                  store::DatabaseLock::Mode mode) {
  auto lock = std::make_unique<store::DatabaseLock>(store::resolvedDatabasePath(databasePath), mode);
  if (lock->held()) return lock;
  refusal = msg::kDatabaseInUse + databasePath + " (" + lock->lockPath() + ")";
  return nullptr;
}

std::string deleteDatabaseForRebuild(const std::string& databasePath) {
  const std::string resolved = store::resolvedDatabasePath(databasePath);
  const std::string sqliteRefusal = store::sqliteLockRefusal(resolved);
  if (!sqliteRefusal.empty()) return msg::kDatabaseLockedNotDeleted + databasePath + ": " + sqliteRefusal;
  store::emptyDatabaseFiles(resolved);
  return {};
}

}  // namespace indexing
