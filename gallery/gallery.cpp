/*
 * Collects the image files of a folder tree and tells whether a path lies where a walk could not
 * look. walkFolder recurses with error codes instead of exceptions and fills the one
 * ScannedGallery handed down; what it cannot read goes both to standard error and to
 * unreachedPaths. isUnreached matches paths against that list after bringing both sides to
 * absolute text, since the spellings may differ.
 */
#include "gallery/gallery.h"

#include <array>
#include <exception>
#include <filesystem>
#include <iostream>

#include "common/messages.h"

namespace gallery {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 6> kImageExtensions = {".jpg", ".jpeg", ".png",
                                                          ".bmp", ".tiff", ".tif"};

// Lower-cases A-Z only, whatever the locale, so multi-byte characters stay intact.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool isImageFile(const std::string& filename) {
  const std::string lowerFilename = asciiLower(filename);
  for (const char* extension : kImageExtensions) {
    if (endsWith(lowerFilename, extension)) return true;
  }
  return false;
}

namespace {

void reportUnreadable(const fs::filesystem_error& error) {
  std::cerr << msg::kErrorReadingDirectory << error.what() << std::endl;
}

// Lists `folder` and walks into each of its sub-folders as it meets them,
// so the order is the standard recursive walk's.
void walkFolder(const fs::path& folder, ScannedGallery& scan) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    reportUnreadable(fs::filesystem_error("recursive directory iterator cannot open directory", folder, error));
    scan.unreachedPaths.push_back(folder.string());
    return;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the rest of the folder as unreached.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code entryError;
    // A link to a folder is not followed, as in the standard walk.
    if (!entry.is_symlink(entryError) && entry.is_directory(entryError)) {
      walkFolder(entry.path(), scan);
      continue;
    }
    const fs::file_status status = fs::status(entry.path(), entryError);
    // A dangling link has the type not_found: it is no read failure, so it passes here and is
    // dropped silently by the regular-file check.
    if (entryError && status.type() != fs::file_type::not_found) {
      reportUnreadable(fs::filesystem_error("status", entry.path(), entryError));
      scan.unreachedPaths.push_back(entry.path().string());
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    if (isImageFile(entry.path().string())) scan.imagePaths.push_back(entry.path().string());
  }
  if (error) {
    reportUnreadable(fs::filesystem_error("recursive directory iterator cannot increment", folder, error));
    scan.unreachedPaths.push_back(folder.string());
  }
}

}  // namespace

ScannedGallery scanGallery(const std::string& directory) {
  // Declared outside the try block, so paths collected before an exception are still returned.
  ScannedGallery scan;
  try {
    walkFolder(fs::path(directory), scan);
  } catch (const std::exception& e) {
    std::cerr << msg::kErrorReadingDirectory << e.what() << std::endl;
  }
  return scan;
}

std::vector<std::string> findImageFiles(const std::string& directory) { return scanGallery(directory).imagePaths; }

std::string normalPathForm(const std::string& path) {
  const fs::path given(path);
  std::error_code error;
  // Only the folder is resolved, which lets a link to a file keep its own name. A bare "a.jpg" has
  // an empty parent and is taken from ".".
  fs::path folder = fs::weakly_canonical(fs::absolute(given.parent_path().empty() ? "." : given.parent_path(), error), error);
  if (error) folder = fs::absolute(given.parent_path(), error).lexically_normal();
  // "images/" names the folder itself: keep it whole.
  if (given.filename().empty()) return folder.lexically_normal().string();
  return (folder / given.filename()).lexically_normal().string();
}

namespace {

// A folder's one spelling: absolute, links resolved, "." and ".." out.
std::string normalFolderForm(const std::string& folder) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  // A link loop cannot be resolved; this form resolves only the parent and keeps the last name.
  if (error) return normalPathForm(folder);
  return resolved.lexically_normal().string();
}

bool isBelow(const std::string& path, std::string folder) {
  if (folder.empty()) return false;
  const char separator = static_cast<char>(fs::path::preferred_separator);
  // With the separator added, "/g/closed" does not match "/g/closed-too/a.jpg".
  if (folder.back() != separator) folder += separator;
  return path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

bool isUnreached(const std::string& path, const std::vector<std::string>& unreachedPaths) {
  if (unreachedPaths.empty()) return false;
  const std::string normal = normalPathForm(path);
  for (const std::string& unreached : unreachedPaths) {
    if (normal == normalPathForm(unreached)) return true;
    // If the unreached folder is itself a link, normalPathForm keeps the link's name, while files
    // below it are spelled through the target. The resolved form is therefore compared as well.
    const std::string folder = normalFolderForm(unreached);
    if (normal == folder || isBelow(normal, folder)) return true;
  }
  return false;
}

}  // namespace gallery
