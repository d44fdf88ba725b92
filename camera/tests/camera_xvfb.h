// An X server for the camera tests: one Xvfb per test process, started on
// first use on a display number the server picks itself (-displayfd), so
// tests running in parallel never share or race for a display. DISPLAY is set
// for this process and the programs it starts. The server is asked to stop
// when this process ends, however it ends (the parent-death signal), and not
// before: the window toolkit may still talk to it during the process's exit.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace camera_test {

inline constexpr int kXvfbStartMillis = 10000;

// Starts Xvfb; returns its display name (":N"). Throws std::runtime_error
// when it cannot be started or does not report a display in time.
inline std::string startCameraXvfb() {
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
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "640x480x24", static_cast<char*>(nullptr));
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

}  // namespace camera_test
