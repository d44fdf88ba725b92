#include "indexing/database_guard.h"

#include <filesystem>
#include <system_error>

#include "common/messages.h"
#include "common/path_identity.h"
#include "gallery/gallery.h"
#include "store/vec_manager.h"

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

namespace {

// True when `path` is a regular file there now, one an output would replace.
bool replaceableFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && path != "-" && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

}  // namespace

std::string storedImageRefusal(const std::vector<std::string>& outputs, const std::vector<std::string>& databases) {
  std::vector<std::string> present;
  for (const std::string& output : outputs) {
    if (replaceableFile(output)) present.push_back(output);
  }
  if (present.empty()) return {};
  for (const std::string& database : databases) {
    const std::optional<std::vector<std::string>> stored = store::VecManager::peekStoredPaths(database);
    if (!stored) continue;
    for (const std::string& output : present) {
      // Every spelling of a file but a hard link ends in its own name: only
      // those are compared by identity, unless the output has other links.
      std::error_code error;
      const bool linked = std::filesystem::hard_link_count(output, error) > 1;
      const std::string name = std::filesystem::path(output).filename().string();
      for (const std::string& path : *stored) {
        if (!linked && std::filesystem::path(path).filename().string() != name) continue;
        if (paths::sameFile(output, path)) return msg::kOutputIsInput + output;
      }
    }
  }
  return {};
}

}  // namespace indexing
