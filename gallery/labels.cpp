/*
 * Derives labels and folders from path text alone, accepting what machine::isPathSeparator counts
 * as a separator. productOf and labelImages both build on labelOf, whose empty result stands for
 * no label.
 */
#include "gallery/labels.h"

#include "machine/os.h"

namespace gallery {

namespace {

bool isSeparator(char c) { return machine::isPathSeparator(c); }

}  // namespace

std::string labelOf(const std::string& root, const std::string& imagePath) {
  if (imagePath.compare(0, root.size(), root) != 0) return "";
  // Separators after the root are skipped, so roots "g" and "g/" both give "cola" for
  // "g/cola/1.jpg".
  std::size_t start = root.size();
  while (start < imagePath.size() && isSeparator(imagePath[start])) ++start;
  for (std::size_t i = start; i < imagePath.size(); ++i) {
    // The first separator below the root ends the folder's name; without one
    // the image lies directly in the root.
    if (isSeparator(imagePath[i])) return imagePath.substr(start, i - start);
  }
  return "";
}

std::string productOf(const std::string& root, const std::string& imagePath) {
  const std::string label = labelOf(root, imagePath);
  if (!label.empty()) return label;
  // Trailing separators are left out first, so "g/a.jpg/" still gives "a.jpg" and not an empty
  // name.
  std::size_t end = imagePath.size();
  while (end > 0 && isSeparator(imagePath[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !isSeparator(imagePath[start - 1])) --start;
  return imagePath.substr(start, end - start);
}

std::string commonFolder(const std::vector<std::string>& imagePaths) {
  if (imagePaths.empty()) return "";
  // The longest common prefix, cut back to its last separator.
  std::size_t length = imagePaths[0].size();
  // The length can only shrink: "g/cola/1.jpg" and "g/cone/2.jpg" share "g/co", which is cut back
  // to "g/" and then to "g". A single path gives its own folder.
  for (const std::string& path : imagePaths) {
    std::size_t i = 0;
    while (i < length && i < path.size() && path[i] == imagePaths[0][i]) ++i;
    length = i;
  }
  while (length > 0 && !isSeparator(imagePaths[0][length - 1])) --length;
  while (length > 1 && isSeparator(imagePaths[0][length - 1])) --length;  // "/" stays "/"
  return imagePaths[0].substr(0, length);
}

std::vector<LabelledImage> labelImages(const std::string& root, const std::vector<std::string>& imagePaths) {
  std::vector<LabelledImage> images;
  images.reserve(imagePaths.size());
  for (const std::string& path : imagePaths) images.push_back({path, labelOf(root, path)});
  return images;
}

}  // namespace gallery
