// env-report: prints the environment report (build information, processor
// report, OpenCL report) and exits 0. Without an OpenCL platform it prints
// one line saying so in place of the OpenCL report. A last line gives the
// processors the process may use beside the machine's count.
#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "common/messages.h"
#include "common/text.h"
#include "machine/machine_limits.h"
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
    if (auto done = cli::parse(app, argc, argv)) return *done;

    try {
      printBuildInfo();
      printCpuInfo();
      if (hasOpenClPlatform()) {
        printOpenCLInfo();
      } else {
        std::cout << msg::kNoOpenClPlatform << std::endl;
      }
      // What the process may use beside what the machine has: the defaults
      // of the indexing programs follow the first.
      const std::optional<int> quota = machine::ownCgroupCpuQuota();
      std::cout << msg::kCpusAllowed << machine::allowedCpus() << msg::kCpusAllowedOf << machine::machineCpus()
                << msg::kCpusAllowedAffinity << machine::affinityCpus() << msg::kCpusAllowedQuota
                << (quota ? std::to_string(*quota) : std::string(msg::kCpusAllowedNoQuota)) << ")" << std::endl;
    } catch (const std::exception& e) {
      std::cerr << msg::kEnvReportFailed << text::foldLines(e.what()) << std::endl;
      return -1;
    }
    return 0;
  });
}
