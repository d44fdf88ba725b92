// An X server for the camera tests: one Xvfb per test process, started on
// first use on a display number the server picks itself (-displayfd), so
// tests running in parallel never share or race for a display. DISPLAY is set
// for this process and the programs it starts. The server is asked to stop
// when this process ends, however it ends (the parent-death signal), and not
// before: the window toolkit may still talk to it during the process's exit.
// Its screen (1600x1200, 24 bits) is kept as an XWD file in a folder of its
// own (-fbdir), so tests can read the pixels a window shows; and xdotool
// finds, focuses and types into windows by name.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

namespace camera_test {

inline constexpr int kXvfbStartMillis = 10000;

// The folder of the screen file, made once per test process and removed
// when it ends.
inline const char* screenFolder() {
  // A plain array: it outlives the removal at exit, which a string would not.
  static char name[] = "/tmp/camera-xvfb-XXXXXX";
  static const bool made = [] {
    if (mkdtemp(name) == nullptr) throw std::runtime_error("cannot make a folder for the Xvfb screen");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(name, ignored);
    });
    return true;
  }();
  (void)made;
  return name;
}

// Starts Xvfb; returns its display name (":N"). Throws std::runtime_error
// when it cannot be started or does not report a display in time.
inline std::string startCameraXvfb() {
  const std::string folder = screenFolder();  // made here, not in the child
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("cannot create a pipe for Xvfb");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork for Xvfb");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(ready[0]);
    std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1600x1200x24",
           "-fbdir", folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char c = 0;
  while (poll(&wait, 1, kXvfbStartMillis) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  close(ready[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    throw std::runtime_error("Xvfb did not start (is it installed?)");
  }
  return ":" + number;
}

// The display of this process's X server, started on the first call.
inline const std::string& cameraTestDisplay() {
  static const std::string display = [] {
    std::string name = startCameraXvfb();
    setenv("DISPLAY", name.c_str(), 1);
    return name;
  }();
  return display;
}

// xdotool with ARGS, under a time limit.
inline testsupport::ProcessResult xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "10", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv);
}

// The id of the one window named exactly `name`, focused; empty when none
// appeared within `limit`.
inline std::string focusWindow(const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto found = xdotool({"search", "--name", "^" + name + "$"});
    auto ids = testsupport::splitLines(found.out);
    if (found.exitCode == 0 && ids.size() == 1 && xdotool({"windowfocus", "--sync", ids[0]}).exitCode == 0) {
      return ids[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

// Where a window lies on the screen and how big it is (xdotool's geometry).
inline cv::Rect windowGeometry(const std::string& id) {
  const auto shown = xdotool({"getwindowgeometry", "--shell", id});
  int x = 0, y = 0, width = 0, height = 0;
  for (const std::string& line : testsupport::splitLines(shown.out)) {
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

// The screen as it is now, B, G, R, read from Xvfb's XWD file (a big-endian
// header, then 32-bit pixels in the server's byte order, rows padded to the
// header's bytes_per_line). Empty when the file cannot be read.
inline cv::Mat screenPixels() {
  std::ifstream file(std::string(screenFolder()) + "/Xvfb_screen0", std::ios::binary);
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

}  // namespace camera_test
