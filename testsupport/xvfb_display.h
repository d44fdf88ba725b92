// Real X servers for the tests that open windows: Xvfb on a display number
// the server picks itself (-displayfd binds the number's abstract socket
// first, so servers started at the same time never share one), and xdotool
// to find, focus and type into windows by name.
//
// XvfbServer owns one server: started by the constructor, stopped by the
// destructor, and told to stop when this process ends, however it ends (the
// parent-death signal). Its screen (1600x1200, 24 bits) is kept as an XWD
// file in a folder of its own (-fbdir), so a test can read the pixels a
// window shows. Not copyable.
//
// Which one a test uses:
//   TestDisplay      a server of the test's own, with DISPLAY pointing at it
//                    while the object lives: for tests that run programs with
//                    windows, so that no window of an earlier test (nor of the
//                    test process) is on its screen;
//   processDisplay() one server for the whole test process, for windows the
//                    test process opens itself: the window toolkit keeps its
//                    connection until the process exits, so that server must
//                    outlive every test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

inline constexpr int kXvfbStartMillis = 10000;

class XvfbServer {
 public:
  // Throws std::runtime_error when Xvfb cannot be started or reports no
  // display within kXvfbStartMillis.
  XvfbServer() {
    const std::string folder = screen_.path().string();  // made here, not in the child
    const std::string logPath = screen_.file("Xvfb.log");
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("cannot create a pipe for Xvfb");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork for Xvfb");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(ready[0]);
      // Its own messages (each display number it finds taken, say) go to a
      // file beside the screen rather than into the test's output.
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, STDERR_FILENO);
      const std::string fd = std::to_string(ready[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1600x1200x24",
             "-fbdir", folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    while (poll(&wait, 1, kXvfbStartMillis) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start (is it installed?): " + readWholeFile(logPath));
    }
    display_ = ":" + number;
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // The folder of the screen file.
  const std::filesystem::path& screenFolder() const { return screen_.path(); }

  // For a failure's message: the display, whether the server still runs,
  // and what it wrote.
  std::string describe() {
    std::string state = "Xvfb on " + display_ + " (pid " + std::to_string(pid_) + ") ";
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      state += WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                 : "killed by signal " + std::to_string(WTERMSIG(status));
      pid_ = -1;
    } else {
      state += "running";
    }
    return state + "; its log:\n" + readWholeFile(screen_.file("Xvfb.log"));
  }

  // The screen as it is now, B, G, R, read from Xvfb's XWD file (a
  // big-endian header, then 32-bit pixels in the server's byte order, rows
  // padded to the header's bytes_per_line). Empty when the file cannot be
  // read.
  cv::Mat screenPixels() const {
    std::ifstream file(screen_.file("Xvfb_screen0"), std::ios::binary);
    std::vector<unsigned char> header(100);
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return {};
    auto field = [&](int index) {
      const unsigned char* p = header.data() + 4 * index;
      return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    const std::uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7),
                        bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
    if (bitsPerPixel != 32) return {};
    file.seekg(headerSize + colours * 12);  // the colour map follows the header (12 bytes per entry)
    std::vector<unsigned char> pixels(static_cast<std::size_t>(bytesPerLine) * height);
    if (!file.read(reinterpret_cast<char*>(pixels.data()), pixels.size())) return {};
    cv::Mat screen(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned char* p = pixels.data() + y * bytesPerLine + x * 4;
        // Least significant byte first (LSBFirst = 0): B, G, R, pad.
        screen.at<cv::Vec3b>(y, x) = byteOrder == 0 ? cv::Vec3b(p[0], p[1], p[2]) : cv::Vec3b(p[3], p[2], p[1]);
      }
    }
    return screen;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TempDir screen_;
  pid_t pid_ = -1;
  std::string display_;
};

// A server of the test's own; DISPLAY names it while the object lives and
// is put back as it was afterwards. Programs the test starts while it lives
// (and xdotool) use that server. Make it before the programs' objects, so
// that they end before their server does. Not copyable.
class TestDisplay {
 public:
  TestDisplay() {
    const char* before = std::getenv("DISPLAY");
    if (before != nullptr) previous_ = before;
    hadPrevious_ = before != nullptr;
    setenv("DISPLAY", server_.display().c_str(), 1);
  }
  ~TestDisplay() {
    if (hadPrevious_) {
      setenv("DISPLAY", previous_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& display() const { return server_.display(); }
  cv::Mat screenPixels() const { return server_.screenPixels(); }
  std::string describe() { return server_.describe(); }

 private:
  XvfbServer server_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The display of this process's own server, started on the first call and
// named in DISPLAY from then on (a TestDisplay puts it back when it goes).
// The server is never stopped before the process ends: the window toolkit
// may still talk to it during the process's exit.
inline const std::string& processDisplay() {
  // Left to the parent-death signal on purpose; only its screen folder is
  // removed at exit.
  static const XvfbServer* server = nullptr;
  static const std::string display = [] {
    server = new XvfbServer();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(server->screenFolder(), ignored);
    });
    setenv("DISPLAY", server->display().c_str(), 1);
    return server->display();
  }();
  return display;
}

// xdotool with ARGS on the display DISPLAY names, under a time limit.
inline ProcessResult xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "10", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// The id of the one window named exactly `name`, focused (without a window
// manager nobody else gives a window the focus); empty when there is no such
// window, more than one, or it cannot be focused yet.
inline std::string focusWindowNow(const std::string& name) {
  const ProcessResult found = xdotool({"search", "--name", "^" + name + "$"});
  const std::vector<std::string> ids = splitLines(found.out);
  if (found.exitCode != 0 || ids.size() != 1) return "";
  return xdotool({"windowfocus", "--sync", ids[0]}).exitCode == 0 ? ids[0] : "";
}

// As focusWindowNow, trying again until `limit` has passed.
inline std::string focusWindow(const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string id = focusWindowNow(name);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

// Where a window lies on the screen and how big it is (xdotool's geometry).
inline cv::Rect windowGeometry(const std::string& id) {
  const ProcessResult shown = xdotool({"getwindowgeometry", "--shell", id});
  int x = 0, y = 0, width = 0, height = 0;
  for (const std::string& line : splitLines(shown.out)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") x = value;
    if (key == "Y") y = value;
    if (key == "WIDTH") width = value;
    if (key == "HEIGHT") height = value;
  }
  return {x, y, width, height};
}

}  // namespace testsupport
