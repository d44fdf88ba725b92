// Gallery scan: lists the image files of a directory tree by extension.
// Free functions without state; each call owns only the list it returns.
// Safe to call from any thread; the walk reads the file system only.
#pragma once

#include <string>
#include <vector>

// Walks the tree below `directory` depth first (symbolic links to
// directories are listed but not followed) and returns the path of every
// regular file that isImageFile accepts, in walk order, unsorted. Each path
// is `directory` as given, joined with the entry's relative path.
// On a file-system failure (missing or unreadable directory, an entry whose
// status cannot be read) it writes one line "Error reading directory: <what>"
// to standard error and returns the paths collected before the failure;
// it never throws for such failures.
std::vector<std::string> findImageFiles(const std::string& directory);

// Returns true when `filename` ends in .jpg, .jpeg, .png, .bmp, .tiff or
// .tif, ignoring the case of ASCII letters only (other bytes compare as they
// are); false otherwise. Compares text only, touches no file system.
bool isImageFile(const std::string& filename);
