// Gallery scan: lists the image files of a directory tree by extension.
// Free functions without state; each call owns only the list it returns.
// Safe to call from any thread; the walk reads the file system only.
#pragma once

#include <string>
#include <vector>

namespace gallery {

// What one walk of a gallery folder found.
struct ScannedGallery {
  // Every regular image file met, in walk order (see findImageFiles).
  std::vector<std::string> imagePaths;
  // The folders the walk could not list (the whole folder, or the rest of
  // it) and the entries whose status could not be read (a link loop), as the
  // walk spells them. Files under them are not known either way: a caller
  // that removes what the scan did not find must keep what lies there.
  std::vector<std::string> unreachedPaths;
};

// Walks the tree below `directory` depth first (symbolic links to
// directories are listed but not followed, so a link loop is never entered)
// and returns the path of every regular file that isImageFile accepts, in
// walk order, unsorted. Each path is `directory` as given, joined with the
// entry's relative path.
// A folder that cannot be listed (missing, not a folder, permission denied)
// or an entry whose status cannot be read (a link loop) gets one line
// "Error reading directory: <what>" on standard error naming it, is noted
// in unreachedPaths and skipped; the walk goes on with the next entry.
// Never throws for such failures; exhausted memory ends the walk after the
// same line, with what was collected so far.
ScannedGallery scanGallery(const std::string& directory);

// scanGallery(directory).imagePaths.
std::vector<std::string> findImageFiles(const std::string& directory);

// True when `path` is one of `unreachedPaths` or lies below one of them, all
// compared in normalPathForm.
bool isUnreached(const std::string& path, const std::vector<std::string>& unreachedPaths);

// One spelling for every spelling of a gallery file: the absolute path of
// its folder with symbolic links resolved and "." and ".." taken out,
// joined with the file's own name (a link to a file keeps its own name).
// "./images/a.jpg", "images//a.jpg" and "/main/images/a.jpg" give the same.
std::string normalPathForm(const std::string& path);

// Returns true when `filename` ends in .jpg, .jpeg, .png, .bmp, .tiff or
// .tif, ignoring the case of ASCII letters only (other bytes compare as they
// are); false otherwise. Compares text only, touches no file system.
bool isImageFile(const std::string& filename);

}  // namespace gallery
