// env-report: prints the environment report (build information, processor
// report, OpenCL report) and exits 0. Without an OpenCL platform it prints
// one line saying so in place of the OpenCL report.
#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>

#include <exception>
#include <iostream>
#include <vector>

#include "cli/program_cli.h"
#include "common/messages.h"
#include "common/text.h"
#include "report/env_report.h"

namespace {

// False when OpenCV lists no platform, or cannot list them at all because
// its OpenCL runtime is switched off (OPENCV_OPENCL_RUNTIME=disabled).
bool hasOpenClPlatform() {
  std::vector<cv::ocl::PlatformInfo> platforms;
  try {
    cv::ocl::getPlatfomsInfo(platforms);
  } catch (const cv::Exception&) {
    return false;
  }
  return !platforms.empty();
}

}  // namespace

int main(int argc, char** argv) {
  return cli::guardedMain("env-report", [&] {
    CLI::App app{msg::kEnvReportDescription, "env-report"};
    cli::addVersionFlag(app);
    cli::setExamples(app, {"env-report", "env-report > environment.txt"});
    if (auto done = cli::parse(app, argc, argv)) return *done;

    try {
      printBuildInfo();
      printCpuInfo();
      if (hasOpenClPlatform()) {
        printOpenCLInfo();
      } else {
        std::cout << msg::kNoOpenClPlatform << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << msg::kEnvReportFailed << text::foldLines(e.what()) << std::endl;
      return -1;
    }
    return 0;
  });
}
