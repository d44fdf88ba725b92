// camera-check: the process entry point. Previews camera 0 (or camera 1 when
// 0 does not open) in the window "Test Camera" until the q key is pressed or
// the camera stops delivering frames. Exit code 0, or -1 when no camera opens.
#include <CLI/CLI.hpp>
#include <opencv2/videoio.hpp>

#include <iostream>
#include <string>

#include "app/camera_check.h"

namespace {

constexpr int kExitBadArguments = -1;

const char* const kCameraCheckDescription =
    "Camera check: opens camera 0, or camera 1 when camera 0 does not open, and shows its "
    "frames in the window \"Test Camera\" until the lower-case q key is pressed in that window "
    "or the camera delivers no more frames. Takes no arguments. Exit code 0 when the preview "
    "ended, -1 (255 in the shell) when no camera opens.";

// Returns true when the program should go on to the camera check; otherwise
// sets `exitCode`: 0 after --help, -1 after printing the problem and the
// usage on standard error for any other argument.
bool acceptCommandLine(int argc, char** argv, int& exitCode) {
  CLI::App app{kCameraCheckDescription, "camera-check"};
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    exitCode = app.exit(e);
    return false;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    exitCode = kExitBadArguments;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (!acceptCommandLine(argc, argv, exitCode)) return exitCode;

  auto openCamera = [](int index, int backend) { return cv::VideoCapture(index, backend); };
  camera::CameraOpenCvDisplay display;
  return camera::runCameraCheck(openCamera, display, std::cout, std::cerr);
}
