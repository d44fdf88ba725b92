// The real camera-check program on a machine without a camera, with an X
// display of its own: both indices fail, and the program says so. With
// --source it reads video files and image sequences written here, headless
// or in its window.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb_display.h"

namespace {

// The program under `timeout`, so a preview that never ends cannot hang the test.
testsupport::ProcessResult runCameraCheckProgram(const std::vector<std::string>& args = {}) {
  // When the time runs out, timeout ends the program and exits with 124, so a hang shows up as a
  // wrong exit code in the calling test.
  std::vector<std::string> argv = {"/usr/bin/timeout", "30", CAMERA_CHECK_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv);
}

// Looks at the nodes of the two indices that the check tries; either one could open a preview that
// nobody ends.
bool machineHasCamera() {
  return std::filesystem::exists("/dev/video0") || std::filesystem::exists("/dev/video1");
}

TEST(CameraCheckProgram, WithoutCameraReportsBothIndicesAndExitsMinusOne) {
  if (machineHasCamera()) GTEST_SKIP() << "this machine has a camera; the preview would open";
  testsupport::TestDisplay display;

  auto result = runCameraCheckProgram();

  EXPECT_EQ(result.exitCode, 255) << "-1 as the shell sees it";
  // The text is spelled out instead of taken from the message constants, so this pins what the
  // user really sees, and that nothing else goes to standard output.
  EXPECT_EQ(testsupport::splitLines(result.out), std::vector<std::string>{"索引0失败，测试索引1..."});
  // OpenCV's capture back-ends add warnings of their own; the program's line
  // must be there once, whole, and be the last thing written.
  auto errLines = testsupport::splitLines(result.err);
  EXPECT_EQ(std::count(errLines.begin(), errLines.end(), "所有索引都失败！"), 1) << result.err;
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.back(), "所有索引都失败！");
}

TEST(CameraCheckProgram, HelpDescribesTheCheckWithoutOpeningACamera) {
  auto result = runCameraCheckProgram({"--help"});

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("Test Camera"), std::string::npos) << result.out;
  // This line is printed when camera 0 fails to open, so finding it here would mean that the help
  // path had tried a camera.
  EXPECT_EQ(result.out.find("索引0失败"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST(CameraCheckProgram, RefusesArgumentsItDoesNotTake) {
  auto result = runCameraCheckProgram({"--camera", "2"});

  EXPECT_EQ(result.exitCode, 255) << "-1, as every failure";
  EXPECT_NE(result.err.find("--camera"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "") << "no camera was tried";
}

// `count` frames of 320x240 at 10 frames a second, each a plain grey of its own.
void writeClip(const std::string& path, int count) {
  // Codec, rate and size come back in the facts line as "320x240, 10 fps, FOURCC MJPG", so a
  // change here must be carried into the tests that expect it. The writer finishes the file when
  // it goes out of scope, before the program reads it.
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(320, 240));
  ASSERT_TRUE(writer.isOpened()) << path;
  // Mat takes rows first, so 240, 320 matches the Size(320, 240) above. The grey runs from 0 to
  // 190 and starts over: frame 19 has 190, frame 20 has 0.
  for (int i = 0; i < count; ++i) writer << cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(10 * (i % 20)));
}

TEST(CameraCheckProgram, HeadlessOnAVideoFilePrintsTheFactsAndReadsTheFramesAsked) {
  testsupport::TempDir dir;
  const std::string clip = dir.file("clip.avi");
  // Twenty frames for a request of five, so the run ends by its count and not by the end of the
  // file.
  writeClip(clip, 20);

  // Calls runProcess directly because the helper above has no parameter for the environment.
  auto result = testsupport::runProcess(
      {"/usr/bin/timeout", "30", CAMERA_CHECK_PROGRAM, "--source", clip, "--frames", "5", "--no-window"},
      {{"DISPLAY", ""}});

  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto lines = testsupport::splitLines(result.out);
  // Only the facts and the total are certain. A measured line appears in between if reading takes
  // longer than the report interval, so the number of lines is left open.
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines.front(), clip + ": backend FFMPEG, 320x240, 10 fps, FOURCC MJPG");
  EXPECT_EQ(lines.back().rfind("read: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" fps (5 frames in "), std::string::npos) << lines.back();
  // Skips the facts at the front and the total at the back; with just those two lines the body
  // never runs.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("measured: ", 0), 0u) << lines[i];
  EXPECT_EQ(testsupport::withoutOpenCvLog(result.err), std::vector<std::string>{});
}

TEST(CameraCheckProgram, HeadlessReadsAnImageSequenceToItsEnd) {
  testsupport::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    // Writes f00.png to f02.png, the names that the pattern f%02d.png below expands to. The 48
    // rows by 64 columns are reported as 64x48, width first.
    cv::imwrite(dir.file("f0" + std::to_string(i) + ".png"), cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40 * i)));
  }
  const std::string pattern = dir.file("f%02d.png");

  // Without --frames there is no count to fall short of, so the end of the sequence is a normal
  // end with exit code 0.
  auto result = testsupport::runProcess({"/usr/bin/timeout", "30", CAMERA_CHECK_PROGRAM, "--source", pattern,
                                         "--no-window"});

  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto lines = testsupport::splitLines(result.out);
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines.front().rfind(pattern + ": backend ", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find(", 64x48, "), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(" fps (3 frames in "), std::string::npos) << lines.back();
}

TEST(CameraCheckProgram, HeadlessFailuresNameTheSource) {
  testsupport::TempDir dir;
  const std::string clip = dir.file("short.avi");
  writeClip(clip, 12);
  const std::string missing = dir.file("missing.avi");
  struct Case {
    std::vector<std::string> args;
    std::string lastErrorLine;
  };
  // The two failures come at different stages: the first source never opens, the second opens and
  // delivers its 12 frames but falls short of the 50 asked.
  const std::vector<Case> cases = {
      {{"--source", missing, "--no-window"}, "camera-check: cannot open the source " + missing},
      {{"--source", clip, "--frames", "50", "--no-window"},
       "camera-check: " + clip + " ended after 12 of the 50 frames asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {"/usr/bin/timeout", "30", CAMERA_CHECK_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = testsupport::runProcess(argv);
    EXPECT_EQ(result.exitCode, 255);
    // OpenCV may log warnings of its own around a failed open, so they are filtered out before the
    // last line is compared.
    const auto errLines = testsupport::withoutOpenCvLog(result.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back(), c.lastErrorLine);
  }
}

// With a source and a window: the facts first, the frames in "Test Camera",
// and q ends it.
TEST(CameraCheckProgram, WindowOnAVideoFileEndsWithQ) {
  testsupport::TestDisplay display;
  testsupport::TempDir dir;
  const std::string clip = dir.file("long.avi");
  writeClip(clip, 3000);  // five minutes at 10 frames a second: q comes first

  // The 80 seconds exceed the waits below added together (20 + 30 + 20), so a stuck step fails at
  // its own check, with its own message, before timeout steps in.
  testsupport::BackgroundProcess program({"/usr/bin/timeout", "80", CAMERA_CHECK_PROGRAM, "--source", clip});
  // The facts are printed before the first frame is shown, so they are awaited first and the
  // window after them.
  ASSERT_TRUE(program.waitForOutput("FOURCC MJPG", std::chrono::seconds(20))) << program.out() << program.err();
  // The key press below goes to whichever window has the focus, so the preview must be found and
  // focused before q is sent.
  ASSERT_NE(testsupport::focusWindow("Test Camera", std::chrono::seconds(30)), "")
      << "no window named Test Camera\n" << program.out() << program.err() << display.describe();
  ASSERT_EQ(testsupport::xdotool({"key", "q"}).exitCode, 0);
  EXPECT_EQ(program.waitForExit(std::chrono::seconds(20)), 0) << program.err();
  const auto lines = testsupport::splitLines(program.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), clip + ": backend FFMPEG, 320x240, 10 fps, FOURCC MJPG");
  // The total is printed after q as well, not only when the source or the count runs out.
  EXPECT_EQ(lines.back().rfind("read: ", 0), 0u) << program.out();
}

}  // namespace
