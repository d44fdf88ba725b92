#include "eval/labels.h"

namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

std::string labelOf(const std::string& root, const std::string& imagePath) {
  if (imagePath.compare(0, root.size(), root) != 0) return "";
  std::size_t start = root.size();
  while (start < imagePath.size() && isSeparator(imagePath[start])) ++start;
  for (std::size_t i = start; i < imagePath.size(); ++i) {
    // The first separator below the root ends the folder's name; without one
    // the image lies directly in the root.
    if (isSeparator(imagePath[i])) return imagePath.substr(start, i - start);
  }
  return "";
}

std::vector<LabelledImage> labelImages(const std::string& root, const std::vector<std::string>& imagePaths) {
  std::vector<LabelledImage> images;
  images.reserve(imagePaths.size());
  for (const std::string& path : imagePaths) images.push_back({path, labelOf(root, path)});
  return images;
}
