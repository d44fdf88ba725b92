// The real camera-search program with its real window on a real X server
// (Xvfb, a server of each test's own), reading a video file written here.
// While it runs, the test finds the window "Camera Search" with xdotool and
// types space (freeze), space (unfreeze), s (save) and q (end) into it,
// each time waiting for the line that confirms the key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "live/tests/live_test_support.h"
#include "live/live_view.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb_display.h"

namespace fs = std::filesystem;
using namespace live_test;
using testsupport::focusWindow;
using testsupport::xdotool;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<fs::path> filesWithExtension(const std::string& dir, const std::string& extension) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == extension) found.push_back(entry.path());
  }
  return found;
}

TEST(CameraSearchWindow, SpaceFreezesSSavesAndQEnds) {
  testsupport::TestDisplay display;
  testsupport::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  const auto gallery = makeGallery(root + "/gallery", kGalleryPhotos);
  // 40 seconds at 20 frames a second: far longer than the keys take.
  const int frameCount = 800;
  writeVideo(root + "/long.avi", gallery, frameCount / static_cast<int>(gallery.size()), {320, 240}, 20);
  const std::string saveDir = root + "/saved";

  testsupport::BackgroundProcess program({"/usr/bin/timeout", "80", CAMERA_SEARCH_PROGRAM, "--model", kDescriptor,
                                          "--gallery", root + "/gallery", "--source", root + "/long.avi",
                                          "--save-dir", saveDir});
  ASSERT_TRUE(program.waitForOutput(msg::kLiveSource, std::chrono::seconds(30))) << program.out() << program.err();
  ASSERT_NE(focusWindow(msg::kLiveWindow, std::chrono::seconds(15)), "")
      << "no window named \"Camera Search\" appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a few queries finish

  struct Step {
    const char* key;
    std::string confirmation;
  };
  const std::vector<Step> steps = {{"space", msg::kLiveFrozen}, {"space", msg::kLiveUnfrozen}, {"s", msg::kLiveSaved}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("key ") + step.key);
    const auto before = program.out();
    ASSERT_EQ(xdotool({"key", step.key}).exitCode, 0);
    const auto until = Clock::now() + std::chrono::seconds(10);
    bool confirmed = false;
    while (!confirmed && Clock::now() < until) {
      const auto now = program.out();
      confirmed = now.size() > before.size() && now.find(step.confirmation, before.size()) != std::string::npos;
      if (!confirmed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(confirmed) << program.out();
  }
  ASSERT_EQ(xdotool({"key", "q"}).exitCode, 0);
  EXPECT_EQ(program.waitForExit(std::chrono::seconds(20)), 0) << program.out();

  const auto sheets = filesWithExtension(saveDir, ".png");
  const auto texts = filesWithExtension(saveDir, ".txt");
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(sheets[0].stem(), texts[0].stem());
  const cv::Mat sheet = cv::imread(sheets[0].string());
  EXPECT_GT(sheet.cols, 320) << "the frame with the hits beside it";
  EXPECT_GE(sheet.rows, 240);
  const std::string text = testsupport::readWholeFile(texts[0].string());
  EXPECT_EQ(text.rfind("frame ", 0), 0u) << text;
  EXPECT_NE(text.find("\n1. " + root + "/gallery/"), std::string::npos) << text;
  // q ended the run, not the end of the file.
  const auto lines = testsupport::splitLines(program.out());
  auto read = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind(msg::kLiveFramesRead, 0) == 0; });
  ASSERT_NE(read, lines.end()) << program.out();
  EXPECT_LT(std::stoi(read->substr(std::string(msg::kLiveFramesRead).size())), frameCount);
}

// A gallery laid out one folder per product, and a short video: when the
// video ends the window stays with the last frame and its results; the hits
// at or above --threshold are framed green on the screen, the saved text
// names the product and the verdict, and q ends the run.
TEST(CameraSearchWindow, AtTheEndOfAVideoTheLastResultsStayUntilQ) {
  testsupport::TestDisplay display;
  testsupport::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  const std::string gallery = root + "/gallery";
  const std::vector<std::pair<std::string, std::string>> products = {
      {"fruit-bowl", "fruits.jpg"}, {"baboon-poster", "baboon.jpg"}, {"building", "building.jpg"}};
  for (const auto& [product, photo] : products) makeGallery(gallery + "/" + product, {photo});
  makeGallery(gallery, {"starry_night.jpg"});  // a distractor at the top level
  writeVideo(root + "/short.avi", {gallery + "/fruit-bowl/fruits.jpg", gallery + "/baboon-poster/baboon.jpg"}, 10,
             {320, 240}, 20);
  const std::string saveDir = root + "/saved";

  testsupport::BackgroundProcess program({"/usr/bin/timeout", "80", CAMERA_SEARCH_PROGRAM, "--model", kDescriptor,
                                          "--gallery", gallery, "--source", root + "/short.avi", "--threshold", "0.5",
                                          "--save-dir", saveDir});
  ASSERT_TRUE(program.waitForOutput(msg::kLiveSourceEnded, std::chrono::seconds(60))) << program.out() << program.err();
  EXPECT_NE(program.out().find("threshold: 0.5000 (--threshold)"), std::string::npos) << program.out();
  const std::string window = focusWindow(msg::kLiveWindow, std::chrono::seconds(15));
  ASSERT_NE(window, "") << "the window is gone after the end of the video";

  // The hits' green frames are on the screen, inside the window.
  const cv::Rect shownAt = testsupport::windowGeometry(window);
  int green = 0;
  for (int attempt = 0; attempt < 20 && green < 1000; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const cv::Mat screen = display.screenPixels();
    ASSERT_FALSE(screen.empty()) << "the Xvfb screen file cannot be read";
    const cv::Rect inside = shownAt & cv::Rect(0, 0, screen.cols, screen.rows);
    cv::Mat mask;
    cv::inRange(screen(inside), live::kSameProductColour, live::kSameProductColour, mask);
    green = cv::countNonZero(mask);
  }
  EXPECT_GE(green, 1000) << "a 4-pixel frame round a thumbnail of 200 pixels or more";

  const auto before = program.out().size();
  ASSERT_EQ(xdotool({"key", "s"}).exitCode, 0);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (program.out().find(msg::kLiveSaved, before) == std::string::npos && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto texts = filesWithExtension(saveDir, ".txt");
  ASSERT_EQ(texts.size(), 1u) << program.out();
  const std::string text = testsupport::readWholeFile(texts[0].string());
  EXPECT_EQ(text.rfind("frame 19\n", 0), 0u) << "the last frame's results: " << text;
  EXPECT_NE(text.find("\n1. " + gallery + "/baboon-poster/baboon.jpg similarity "), std::string::npos) << text;
  EXPECT_NE(text.find(" product baboon-poster, same product\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" product starry_night.jpg"), std::string::npos) << "a distractor is named by its file: " << text;
  EXPECT_NE(text.find("\nbest: baboon-poster "), std::string::npos) << text;
  EXPECT_NE(text.find(", same product (>= 0.5000)\n"), std::string::npos) << text;

  ASSERT_EQ(xdotool({"key", "q"}).exitCode, 0);
  EXPECT_EQ(program.waitForExit(std::chrono::seconds(20)), 0) << program.out() << program.err();
  EXPECT_NE(program.out().find(std::string(msg::kLiveFramesRead) + "20\n"), std::string::npos) << program.out();
}

}  // namespace
