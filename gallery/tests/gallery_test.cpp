// Tests of the gallery scan on real directory trees in a temporary directory.
#include "gallery/gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/messages.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Makes missing parent folders first, so a test can name a nested file directly. The content is no
// real image, which is enough because the scan goes by name and file type.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Works on its own copy, for comparisons where the order of directory entries must not matter.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// compare() shortens the range when the text is shorter than the prefix, so such a text is simply
// unequal.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Regular image files in the order the standard library's walk yields them,
// as a reference for the order findImageFiles must keep.
std::vector<std::string> imagesInWalkOrder(const fs::path& root) {
  std::vector<std::string> paths;
  // The default options do not follow links to folders, as in the scan. The fs::status overload
  // used below throws, so this helper must not meet a link loop.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (fs::is_regular_file(fs::status(entry.path())) && gallery::isImageFile(entry.path().string())) {
      paths.push_back(entry.path().string());
    }
  }
  return paths;
}

}  // namespace

TEST(IsImageFile, AcceptsTheSixExtensionsInAnyAsciiCase) {
  struct Case {
    const char* name;
    bool expected;
  };
  // These names need not exist, since isImageFile looks at text only. A bare ".tif" counts as an
  // image, while "tif" style names without the dot do not.
  const Case cases[] = {
      {"a.jpg", true},
      {"a.jpeg", true},
      {"a.png", true},
      {"a.bmp", true},
      {"a.tiff", true},
      {"a.tif", true},
      {"A.JPG", true},
      {"b.Jpeg", true},
      {"c.TIF", true},
      {"PHOTO.JPEG", true},
      {".tif", true},
      {".png", true},
      {"/gallery/album.png/shot.Bmp", true},
      {"d.gif", false},
      {"e.webp", false},
      {"f.jpg.txt", false},
      {"g.jpgx", false},
      {"h.jpg ", false},
      {"album.png/readme", false},
      {"", false},
      {"png", false},
      {"jpg", false},
      {".jp", false},
      // Non-ASCII bytes: UTF-8 names before the extension still match...
      {"\xE5\x9B\xBE\xE7\x89\x87.jpg", true},
      {"\xC3\x89T\xC3\x89.PNG", true},
      // ...and bytes that are ASCII letters with the high bit set stay as
      // they are, so they never turn into an extension.
      {"photo.jp\xC7", false},
      {"photo.\xCA\xD0G", false},
      {"photo.jpg\xC2\xA0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gallery::isImageFile(c.name), c.expected) << "name: \"" << c.name << "\"";
  }
}

// Each test gets its own temporary folder. path() joins without normalising, so "s/../s" reaches
// the code under test as written.
class GalleryScan : public ::testing::Test {
 protected:
  std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
  const fs::path& root() const { return dir_.path(); }

  testsupport::TempDir dir_;
};

TEST_F(GalleryScan, KeepsImageFilesAnywhereInTheTreeWithTheirCase) {
  struct Entry {
    const char* relative;
    bool isImage;
  };
  const Entry files[] = {
      {"A.JPG", true},
      {"b.Jpeg", true},
      {"c.TIF", true},
      {"h.tiff", true},
      {"i.tif", true},
      {".png", true},
      {"d.gif", false},
      {"e.webp", false},
      {"f.jpg.txt", false},
      {"g.jpgx", false},
      {"album.png/k.jpg", true},
      {"album.png/inner/deeper/l.PNG", true},
      {"album.png/notes.txt", false},
  };
  std::vector<std::string> expected;
  // The expected list grows from the same table that creates the files, so a new row needs no
  // second edit.
  for (const Entry& f : files) {
    touch(root() / f.relative);
    if (f.isImage) expected.push_back(path(f.relative));
  }
  // A link to a directory is not descended into, so nothing comes twice;
  // a dangling link is no regular file; a link to an image file is listed
  // under its own name.
  fs::create_directory_symlink(root() / "album.png", root() / "linked.png");
  // The target is not created anywhere in this test, so the link stays dangling; its image
  // extension alone must not get it listed.
  fs::create_symlink(root() / "missing.jpg", root() / "broken.jpg");
  fs::create_symlink(root() / "A.JPG", root() / "alias.jpg");
  expected.push_back(path("alias.jpg"));

  // The capture has to stand before the scan, since the test also requires that neither the
  // dangling link nor the folder link causes an error line.
  testsupport::StreamCapture err(std::cerr);
  const std::vector<std::string> found = gallery::findImageFiles(root().string());

  // Directory order is unspecified, so both sides are sorted; the order itself has its own test.
  EXPECT_EQ(sorted(found), sorted(expected));
  EXPECT_EQ(err.text(), "");
}

TEST_F(GalleryScan, ReturnsPathsDepthFirstInWalkOrder) {
  const char* files[] = {"a.jpg", "z.jpg", "s/b.jpg", "s/t/c.jpg", "s/t/d.png",
                         "s/e.png", "u/f.bmp", "u/v/w/g.tif"};
  for (const char* f : files) touch(root() / f);

  const std::vector<std::string> found = gallery::findImageFiles(root().string());

  // Nothing changes in the tree between the two walks, so the lists are compared unsorted, element
  // by element.
  ASSERT_EQ(found, imagesInWalkOrder(root()));
  // Guards against both walks missing the same file, which the comparison above would not notice.
  ASSERT_EQ(found.size(), std::size(files));
  // Depth first: the images below any one subdirectory form one unbroken run.
  for (const char* sub : {"s/", "s/t/", "u/", "u/v/"}) {
    const std::string prefix = path(sub);
    std::vector<size_t> positions;
    for (size_t i = 0; i < found.size(); ++i) {
      if (startsWith(found[i], prefix)) positions.push_back(i);
    }
    // front() and back() below are undefined on an empty vector, hence a fatal check.
    ASSERT_FALSE(positions.empty()) << sub;
    // Positions 2, 3, 4 and 5 span 5 - 2 + 1 = 4 places and hold 4 entries, so the run is
    // unbroken; a foreign entry in between would make the span larger than the count.
    EXPECT_EQ(positions.back() - positions.front() + 1, positions.size()) << "subdirectory " << sub;
  }
}

TEST_F(GalleryScan, KeepsTheDirectoryArgumentUnnormalised) {
  touch(root() / "s" / "b.jpg");
  // A trailing separator, a "." and a ".." must all survive in the returned paths, because callers
  // get the directory back as they gave it.
  const std::string directories[] = {path("s") + "/", path(".") + "/s", path("s/../s")};
  for (const std::string& directory : directories) {
    // Joining adds a separator only when the directory does not already end in one, so "s/" gives
    // "s/b.jpg" and not "s//b.jpg".
    const fs::path expected = fs::path(directory) / "b.jpg";
    EXPECT_EQ(gallery::findImageFiles(directory), std::vector<std::string>{expected.string()}) << directory;
  }
}

TEST_F(GalleryScan, EmptyOrImagelessDirectoryGivesNothingSilently) {
  fs::create_directory(root() / "empty");
  touch(root() / "texts" / "readme.txt");
  touch(root() / "texts" / "clip.gif");
  // A folder with an image extension is walked into, not listed; being empty, it adds nothing.
  fs::create_directory(root() / "texts" / "album.jpg");

  for (const char* sub : {"empty", "texts"}) {
    testsupport::StreamCapture err(std::cerr);
    EXPECT_TRUE(gallery::findImageFiles(path(sub)).empty()) << sub;
    EXPECT_EQ(err.text(), "") << sub;
  }
}

TEST_F(GalleryScan, UnreadableStartGivesEmptyListAndOneErrorLine) {
  touch(root() / "plain.jpg");
  // The second case is an existing image file: given as the start, it cannot be opened as a
  // folder, so it is an error and not a gallery of one image.
  const std::string cases[] = {path("does-not-exist"), path("plain.jpg")};
  for (const std::string& directory : cases) {
    testsupport::StreamCapture err(std::cerr);
    const std::vector<std::string> found = gallery::findImageFiles(directory);
    const std::vector<std::string> lines = testsupport::splitLines(err.text());

    EXPECT_TRUE(found.empty()) << directory;
    // Fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << directory << "\n" << err.text();
    EXPECT_TRUE(startsWith(lines[0], msg::kErrorReadingDirectory)) << lines[0];
    // Something must follow the fixed prefix, so a line without the cause fails.
    EXPECT_GT(lines[0].size(), std::string(msg::kErrorReadingDirectory).size()) << lines[0];
    EXPECT_EQ(err.text().back(), '\n');
  }
}

// Status queries on a symbolic-link loop (a -> b, b -> a) fail with "Too many
// levels of symbolic links": each link gets its line, and the walk goes on.
TEST_F(GalleryScan, ALinkLoopIsReportedAndSkipped) {
  // A subfolder keeps the temporary root itself out of the scan.
  const fs::path gallery = root() / "gallery";
  // Directory order is unspecified, so images are spread over several names, and one lies beside
  // the inner loop link, to show that the walk goes on past the links.
  for (int i = 0; i < 5; ++i) touch(gallery / ("front" + std::to_string(i) + ".jpg"));
  touch(gallery / "inner" / "deep.jpg");
  for (int i = 0; i < 5; ++i) touch(gallery / ("back" + std::to_string(i) + ".png"));
  // Taken before the links exist, because the helper's throwing status query would fail on a loop.
  // The links add no images, so this is also the list expected afterwards.
  const std::vector<std::string> allImages = imagesInWalkOrder(gallery);
  const fs::path a = gallery / "loop-a.jpg";
  const fs::path b = gallery / "inner" / "loop-b";
  // Creating a link does not check its target, so this one may point to b before b exists; the
  // next line closes the loop.
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  // A relative target is resolved from the link's own folder, so this link points to itself.
  fs::create_symlink("self.png", gallery / "self.png");

  testsupport::StreamCapture err(std::cerr);
  const gallery::ScannedGallery scan = gallery::scanGallery(gallery.string());
  const std::vector<std::string> lines = testsupport::splitLines(err.text());

  // Compared unsorted: the failing links must neither drop an image nor disturb the order.
  EXPECT_EQ(scan.imagePaths, allImages);
  ASSERT_EQ(lines.size(), 3u) << err.text();
  for (const fs::path& link : {a, b, gallery / "self.png"}) {
    // This spells out the standard library's what() text and the system's error message, so the
    // check depends on the wording of both.
    const std::string line = "Error reading directory: filesystem error: status: Too many levels of symbolic links [" +
                             link.string() + "]";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << err.text();
  }
  // The failing entries themselves are recorded, not the folders holding them, so their readable
  // siblings do not count as unreached.
  EXPECT_EQ(sorted(scan.unreachedPaths), sorted({a.string(), b.string(), (gallery / "self.png").string()}));
}

TEST_F(GalleryScan, UnreachedPathsCoverWhatLiesBelowThemInAnySpelling) {
  // Only the folders and the link are created. The image paths below need not exist, since the
  // normal form resolves the existing part of a path and keeps the rest as text.
  fs::create_directories(root() / "g" / "closed" / "in");
  fs::create_directory_symlink(root() / "g", root() / "link");
  const std::vector<std::string> unreached = {path("g/closed"), path("g/loop.jpg")};
  struct Case {
    std::string path;
    bool unreached;
  } cases[] = {
      {path("g/closed/a.jpg"), true},
      {path("g/closed/in/b.jpg"), true},
      {path("g//closed/./in/b.jpg"), true},
      {path("link/closed/a.jpg"), true},
      {path("g/loop.jpg"), true},
      {path("g/closed"), true},
      {path("g/closed-too/a.jpg"), false},
      {path("g/closedx.jpg"), false},
      {path("g/a.jpg"), false},
      {path("g/loop.jpg.png"), false},
  };
  // "link/closed/a.jpg" matches because its folder resolves to g/closed, whereas
  // "g/closed-too/a.jpg" and "g/loop.jpg.png" merely begin with the same letters and must stay
  // outside.
  for (const Case& c : cases) EXPECT_EQ(gallery::isUnreached(c.path, unreached), c.unreached) << c.path;
}

TEST_F(GalleryScan, NormalFormIsOneForEverySpellingOfAFile) {
  touch(root() / "g" / "s" / "a.jpg");
  fs::create_directory_symlink(root() / "g", root() / "link");
  fs::create_symlink(root() / "g" / "s" / "a.jpg", root() / "g" / "alias.jpg");
  // The root is made canonical as well, since the temporary folder may itself be reached through a
  // link.
  const std::string expected = (fs::canonical(root()) / "g" / "s" / "a.jpg").string();
  const std::string spellings[] = {path("g/s/a.jpg"), path("g//s/a.jpg"), path("g/./s/../s/a.jpg"),
                                   path("link/s/a.jpg")};
  for (const std::string& spelling : spellings) EXPECT_EQ(gallery::normalPathForm(spelling), expected) << spelling;
  // A link to a file is a gallery entry of its own.
  EXPECT_EQ(gallery::normalPathForm(path("g/alias.jpg")), (fs::canonical(root()) / "g" / "alias.jpg").string());
  // Relative to the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so the old one is saved above and put back
  // below.
  fs::current_path(root() / "g");
  EXPECT_EQ(gallery::normalPathForm("./s/a.jpg"), expected);
  EXPECT_EQ(gallery::normalPathForm("s/a.jpg"), expected);
  // The checks before this are EXPECT, not ASSERT, so a failed one still reaches this line and
  // later tests start from the old directory.
  fs::current_path(before);
}
