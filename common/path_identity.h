// Whether two names point at one file, or a name lies in a folder: the one
// rule every check of "is this an input?" applies (outputs, the database,
// the gallery's own images). Free functions without state; they read the
// file system only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "machine/os.h"

namespace paths {

// `path` absolute, symbolic links followed as far as it exists, "." and ".."
// taken out (std::filesystem::weakly_canonical); made absolute and normal
// when that fails.
inline std::filesystem::path resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::absolute(path, error).lexically_normal() : canonical;
}

// True when `a` and `b` name one file: the same device and inode when both
// exist (a hard link or a symbolic link to it counts), else the same
// resolved path.
inline bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error) && !error;
  return resolved(a) == resolved(b);
}

// True when `path` is `folder` or lies below it, both resolved.
inline bool within(const std::string& path, const std::string& folder) {
  const std::filesystem::path relative = resolved(path).lexically_relative(resolved(folder));
  return !relative.empty() && *relative.begin() != "..";
}

// A key that two paths share exactly when they name the same file: its
// device and inode number (so a hard link or a link to it counts as the
// same), or, where the status cannot be read, its resolved path.
inline std::string fileIdentity(const std::string& path) {
  const std::optional<std::string> identity = machine::fileIdentity(path);
  return identity ? *identity : resolved(path).string();
}

}  // namespace paths
