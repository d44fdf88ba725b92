// camera-check: the process entry point. With no options it previews camera
// 0 (or camera 1 when 0 does not open) in the window "Test Camera" until the
// q key is pressed or the camera stops delivering frames: exit code 0, or -1
// when no camera opens. With --source, --frames or --no-window it also says
// what the source reports (backend, size, frame rate, FOURCC) and the frame
// rate it measures, and can run without a window.
#include <opencv2/videoio.hpp>

#include <iostream>
#include <string>

#include "camera/camera_check.h"
#include "camera/source_check.h"
#include "cli/program_cli.h"

namespace {

const char* const kCameraCheckDescription =
    "Camera check: opens camera 0, or camera 1 when camera 0 does not open, and shows its "
    "frames in the window \"Test Camera\" until the lower-case q key is pressed in that window "
    "or the camera delivers no more frames. With no options nothing else is printed. With "
    "--source, --frames or --no-window it first prints one line with what the source reports "
    "(backend, width x height, frame rate, FOURCC), then the frame rate it measures every few "
    "seconds and for the whole run. Exit code 0 when the preview ended, -1 (255 in the shell) "
    "when no camera or source opens, no frame comes, or the source ends before --frames frames.";

}  // namespace

int main(int argc, char** argv) {
  return cli::guardedMain("camera-check", [&] {
    CLI::App app{kCameraCheckDescription, "camera-check"};
    std::string source;
    camera::SourceCheckSettings settings;
    bool noWindow = false;
    auto* sourceOption =
        app.add_option("--source", source,
                       "Camera index, video file, image-sequence pattern (frames/%04d.jpg), or any URL or "
                       "pipeline OpenCV's VideoCapture opens (default: camera 0, then camera 1)")
            ->type_name("SOURCE")
            ->check(cli::notEmpty())
            ->group(cli::group::kInputs);
    auto* framesOption =
        app.add_option("--frames", settings.frames, "Read N frames, then stop (default: until the source ends or q)")
            ->type_name("N")
            ->check(cli::integerIn(1))
            ->group(cli::group::kInputs);
    auto* noWindowOption =
        app.add_flag("--no-window", noWindow, "No window: read the frames and print the facts and rates only")
            ->group(cli::group::kDisplay);
    app.add_flag("--quiet", settings.quiet,
                 "With --source, --frames or --no-window: no rate every few seconds, the facts line and the rate "
                 "of the whole run only")
        ->group(cli::group::kDisplay);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"camera-check", "camera-check --source 0 --frames 300 --no-window"});
    if (auto done = cli::parse(app, argc, argv)) return *done;

    camera::CameraOpenCvDisplay display;
    const bool plainCheck = sourceOption->count() == 0 && framesOption->count() == 0 && noWindowOption->count() == 0;
    if (plainCheck) {
      auto openCamera = [](int index, int backend) { return cv::VideoCapture(index, backend); };
      return camera::runCameraCheck(openCamera, display, std::cout, std::cerr);
    }
    settings.window = !noWindow;
    if (settings.window && !camera::haveDisplay()) {
      std::cerr << msg::kCheckNoDisplay << std::endl;
      return camera::kExitNoCamera;
    }
    auto openCapture = [](const auto& where, int backend) { return cv::VideoCapture(where, backend); };
    return camera::runSourceCheck(openCapture, camera::classifySource(source), settings, display, std::cout,
                                  std::cerr);
  });
}
