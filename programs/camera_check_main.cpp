// camera-check: the process entry point. Previews camera 0 (or camera 1 when
// 0 does not open) in the window "Test Camera" until the q key is pressed or
// the camera stops delivering frames. Exit code 0, or -1 when no camera opens.
#include <opencv2/videoio.hpp>

#include <iostream>

#include "camera/camera_check.h"
#include "cli/program_cli.h"

namespace {

const char* const kCameraCheckDescription =
    "Camera check: opens camera 0, or camera 1 when camera 0 does not open, and shows its "
    "frames in the window \"Test Camera\" until the lower-case q key is pressed in that window "
    "or the camera delivers no more frames. Takes no arguments. Exit code 0 when the preview "
    "ended, -1 (255 in the shell) when no camera opens.";

}  // namespace

int main(int argc, char** argv) {
  return cli::guardedMain("camera-check", [&] {
    CLI::App app{kCameraCheckDescription, "camera-check"};
    cli::addVersionFlag(app);
    if (auto done = cli::parse(app, argc, argv)) return *done;

    auto openCamera = [](int index, int backend) { return cv::VideoCapture(index, backend); };
    camera::CameraOpenCvDisplay display;
    return camera::runCameraCheck(openCamera, display, std::cout, std::cerr);
  });
}
