// The real camera-search program with its real window on a real X server
// (Xvfb, the camera tests' harness), reading a video file written here.
// While it runs, the test finds the window "Camera Search" with xdotool and
// types space (freeze), space (unfreeze), s (save) and q (end) into it,
// each time waiting for the line that confirms the key.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/camera_xvfb.h"
#include "common/messages.h"
#include "live/tests/live_test_support.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace live_test;
using Clock = std::chrono::steady_clock;

namespace {

// A program running in the background, its output going to files.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath)
      : outPath_(outPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundProgram() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  std::string out() const { return testsupport::readWholeFile(outPath_); }

  // Waits until standard output holds `text`, or the program ended, or `limit` passed.
  bool waitForOutput(const std::string& text, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      if (hasExited()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit code as the shell sees it, or -1 when it did not end within `limit`.
  int waitForExit(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!hasExited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exited_ ? exitCode_ : -1;
  }

 private:
  bool hasExited() {
    if (exited_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::string outPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

testsupport::ProcessResult xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "10", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv);
}

// The id of the one window named `name`, focused; empty when none appeared in time.
std::string focusWindow(const std::string& name, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto found = xdotool({"search", "--name", "^" + name + "$"});
    auto ids = testsupport::splitLines(found.out);
    if (found.exitCode == 0 && ids.size() == 1 && xdotool({"windowfocus", "--sync", ids[0]}).exitCode == 0) {
      return ids[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

std::vector<fs::path> filesWithExtension(const std::string& dir, const std::string& extension) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == extension) found.push_back(entry.path());
  }
  return found;
}

TEST(CameraSearchWindow, SpaceFreezesSSavesAndQEnds) {
  camera_test::cameraTestDisplay();
  testsupport::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  const auto gallery = makeGallery(root + "/gallery", kGalleryPhotos);
  // 40 seconds at 20 frames a second: far longer than the keys take.
  const int frameCount = 800;
  writeVideo(root + "/long.avi", gallery, frameCount / static_cast<int>(gallery.size()), {320, 240}, 20);
  const std::string saveDir = root + "/saved";

  BackgroundProgram program({"/usr/bin/timeout", "80", CAMERA_SEARCH_PROGRAM, "--model", kDescriptor, "--gallery",
                             root + "/gallery", "--source", root + "/long.avi", "--save-dir", saveDir},
                            root + "/out.txt", root + "/err.txt");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.waitForOutput(msg::kLiveSource, std::chrono::seconds(30)))
      << program.out() << testsupport::readWholeFile(root + "/err.txt");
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

}  // namespace
