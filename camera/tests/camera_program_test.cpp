// The real camera-check program on a machine without a camera, with an X
// display of its own: both indices fail, and the program says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "camera/tests/camera_xvfb.h"
#include "testsupport/run_process.h"

namespace {

// The program under `timeout`, so a preview that never ends cannot hang the test.
testsupport::ProcessResult runCameraCheckProgram(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "30", CAMERA_CHECK_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv);
}

bool machineHasCamera() {
  return std::filesystem::exists("/dev/video0") || std::filesystem::exists("/dev/video1");
}

TEST(CameraCheckProgram, WithoutCameraReportsBothIndicesAndExitsMinusOne) {
  if (machineHasCamera()) GTEST_SKIP() << "this machine has a camera; the preview would open";
  camera_test::cameraTestDisplay();

  auto result = runCameraCheckProgram();

  EXPECT_EQ(result.exitCode, 255) << "-1 as the shell sees it";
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

}  // namespace
