#include "gallery/gallery.h"

#include <array>
#include <exception>
#include <filesystem>
#include <iostream>

#include "common/messages.h"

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

std::vector<std::string> findImageFiles(const std::string& directory) {
  std::vector<std::string> imagePaths;
  try {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(directory))) {
      // Fresh status, following links: a link to an image file counts, a
      // dangling link is skipped, and a link loop throws and ends the walk.
      if (!fs::is_regular_file(fs::status(entry.path()))) continue;
      if (isImageFile(entry.path().string())) imagePaths.push_back(entry.path().string());
    }
  } catch (const std::exception& e) {
    std::cerr << msg::kErrorReadingDirectory << e.what() << std::endl;
  }
  return imagePaths;
}
