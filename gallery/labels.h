// Labels from the folder layout of a gallery: an image's label is the name
// of the first folder below the gallery directory that holds it
// (DIR/cola-330ml/front.jpg and DIR/cola-330ml/shelf/2.jpg are both
// "cola-330ml"); an image directly in DIR has no label: a distractor.
// Plain functions on text; they touch no file system.
#pragma once

#include <string>
#include <vector>

namespace gallery {

// One image of a gallery or query set, with its label ("" for a distractor).
struct LabelledImage {
  std::string path;   // as the gallery scan gives it
  std::string label;  // empty: no label
};

// The label of `imagePath`, a path the gallery scan returned for `root`
// (root as given, then the path below it). Empty when the image lies
// directly in `root`, or when the path does not start with `root`.
std::string labelOf(const std::string& root, const std::string& imagePath);

// The product an image shows, as camera-search names it: its label, or its
// file name when it has none (it lies directly in `root`, or outside it).
std::string productOf(const std::string& root, const std::string& imagePath);

// The deepest folder that holds every one of `imagePaths` (text up to a
// separator, without the trailing one); empty when they share none or the
// list is empty. For a database that does not record its gallery folder.
std::string commonFolder(const std::vector<std::string>& imagePaths);

// labelOf for every path, in the given order.
std::vector<LabelledImage> labelImages(const std::string& root, const std::vector<std::string>& imagePaths);

}  // namespace gallery
