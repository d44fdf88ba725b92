// Labels from the folder layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gallery/labels.h"

namespace {

TEST(LabelOf, IsTheFirstFolderBelowTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* label;
  };
  const Case cases[] = {
      {"DIR", "DIR/cola-330ml/front.jpg", "cola-330ml"},
      {"DIR", "DIR/cola-330ml/shelf/2.jpg", "cola-330ml"},  // deeper folders keep the first one
      {"DIR", "DIR/top.jpg", ""},                           // directly in the root: a distractor
      {"DIR/", "DIR/cola/a.jpg", "cola"},                   // the root given with a separator
      {"/g/x", "/g/x/b c/d.png", "b c"},
      {"gallery", "other/cola/a.jpg", ""},                  // not below the root
      {"DIR", "DIR/缶/a.jpg", "缶"},                        // bytes of other scripts kept
  };
  for (const Case& c : cases) EXPECT_EQ(gallery::labelOf(c.root, c.path), c.label) << c.root << " " << c.path;
}

TEST(LabelImages, KeepsTheOrderOfThePaths) {
  const auto images = gallery::labelImages("g", {"g/b/1.jpg", "g/x.jpg", "g/a/2.jpg"});
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].label, "b");
  EXPECT_EQ(images[1].label, "");
  EXPECT_EQ(images[2].path, "g/a/2.jpg");
  EXPECT_EQ(images[2].label, "a");
}

TEST(ProductOf, IsTheLabelOrTheFileName) {
  struct Case {
    const char* root;
    const char* path;
    const char* product;
  };
  const Case cases[] = {
      {"DIR", "DIR/cola-330ml/front.jpg", "cola-330ml"},
      {"DIR", "DIR/top.jpg", "top.jpg"},         // a distractor: its file name
      {"gallery", "other/cola/a.jpg", "a.jpg"},  // not below the root
      {"", "a.jpg", "a.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(gallery::productOf(c.root, c.path), c.product) << c.root << " " << c.path;
}

TEST(CommonFolder, IsTheDeepestFolderHoldingEveryPath) {
  struct Case {
    std::vector<std::string> paths;
    const char* folder;
  };
  const Case cases[] = {
      {{"g/cola/1.jpg", "g/cola/2.jpg", "g/tea/1.jpg"}, "g"},
      {{"g/cola/1.jpg", "g/x.jpg"}, "g"},
      {{"g/cola/1.jpg", "g/cola/2.jpg"}, "g/cola"},  // one folder only: it is the common one
      {{"/g/colab/1.jpg", "/g/cola/2.jpg"}, "/g"},   // a shared prefix of names is no folder
      {{"/a.jpg", "/b.jpg"}, "/"},
      {{"a.jpg", "b.jpg"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gallery::commonFolder(c.paths), c.folder) << (c.paths.empty() ? "" : c.paths[0]);
}

}  // namespace
