#include "indexing/database_guard.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/messages.h"
#include "gallery/gallery.h"

namespace {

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
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool databasePathIsSafe(const std::string& databasePath, const std::vector<std::string>& inputFiles,
                        const std::string& galleryDir) {
  bool namesAnInput = false;
  for (const std::string& input : inputFiles) {
    if (!input.empty() && samePath(databasePath, input)) namesAnInput = true;
  }
  if (!galleryDir.empty() && insideDirectory(databasePath, galleryDir) &&
      (isImageFile(databasePath) || std::filesystem::exists(databasePath))) {
    namesAnInput = true;
  }
  if (namesAnInput || !mayHoldDatabase(databasePath)) {
    std::cerr << msg::kNotADatabase << databasePath << std::endl;
    return false;
  }
  return true;
}

std::unique_ptr<DatabaseLock> lockDatabase(const std::string& databasePath) {
  auto lock = std::make_unique<DatabaseLock>(databasePath);
  if (lock->held()) return lock;
  std::cerr << msg::kDatabaseInUse << databasePath << " (" << lock->lockPath() << ")" << std::endl;
  return nullptr;
}

bool deleteDatabaseForRebuild(const std::string& databasePath) {
  const std::string refusal = sqliteLockRefusal(databasePath);
  if (!refusal.empty()) {
    std::cerr << msg::kDatabaseLockedNotDeleted << databasePath << ": " << refusal << std::endl;
    return false;
  }
  removeDatabaseFiles(databasePath);
  return true;
}
