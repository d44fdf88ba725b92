// Tests of the env-report program itself, run as a child process with and
// without an OpenCL platform.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace {

// Starts the env-report executable as a child process and judges it by exit code, standard error
// and standard output. runEnvReport supplies the environment and arguments;
// linesAfterBuildAndCpuReports then strips the known opening and the last line, so the OpenCL
// tests compare just what stands between. The build information is taken from the OpenCV this test
// links, so the program must be built against the same one. The remaining tests cover the last
// line, the help page and a rejected option.
constexpr int kCpuReportLines = 34;

// A text shorter than the prefix compares unequal and gives false; nothing is thrown.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

testsupport::ProcessResult runEnvReport(const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {ENV_REPORT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(argv, env);
}

// Checks that `out` holds the build information, then the processor report,
// and ends with the allowed-processor line; returns the lines between.
std::vector<std::string> linesAfterBuildAndCpuReports(const std::string& out) {
  const std::string buildInfo = cv::getBuildInformation() + "\n";
  EXPECT_TRUE(startsWith(out, buildInfo)) << "output does not open with the build information";
  // EXPECT records a failure and goes on, and ASSERT cannot be used in a function that returns a
  // value, so the checks are repeated as early returns before the text is cut or indexed.
  if (!startsWith(out, buildInfo)) return {};

  const std::vector<std::string> lines = testsupport::splitLines(out.substr(buildInfo.size()));
  EXPECT_GE(lines.size(), static_cast<size_t>(kCpuReportLines));
  if (lines.size() < static_cast<size_t>(kCpuReportLines)) return {};
  EXPECT_TRUE(startsWith(lines[0], "getNumThreads=")) << lines[0];
  EXPECT_EQ(lines[6], "HardwareSupport:");
  EXPECT_TRUE(startsWith(lines[32], "CV_HARDWARE_MAX_FEATURE: ")) << lines[32];
  EXPECT_EQ(lines[33], "");
  EXPECT_TRUE(startsWith(lines.back(), "CPUs allowed: ")) << lines.back();
  // Without a platform the program writes 34 + 1 + 1 = 36 lines after the build information, and
  // this gives the single line at index 34.
  return {lines.begin() + kCpuReportLines, lines.end() - 1};
}

}  // namespace

TEST(EnvReportProgram, PrintsAllThreeReportsWithPocl) {
  const testsupport::ProcessResult run = runEnvReport({{"POCL_DEVICES", ""}, {"OCL_ICD_VENDORS", ""}});

  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> openCl = linesAfterBuildAndCpuReports(run.out);
  // Index 6 is the highest read below: five platform lines, a blank line, then the first device's
  // heading.
  ASSERT_GE(openCl.size(), 7u);
  EXPECT_EQ(openCl[0], "***********SDK************");
  EXPECT_EQ(openCl[1], "Name:Portable Computing Language");
  EXPECT_EQ(openCl[4], "Number of devices:1");
  EXPECT_EQ(openCl[6], "***********Device 1***********");
  EXPECT_TRUE(startsWith(openCl.back(), "Max Clock frequency:")) << openCl.back();
}

TEST(EnvReportProgram, SaysSoWhenThereIsNoOpenClPlatform) {
  // Declared outside the loop so that the directory is there while the child runs.
  testsupport::TempDir emptyVendors;
  struct Case {
    const char* why;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"the OpenCL loader finds no platform", {{"OCL_ICD_VENDORS", emptyVendors.path().string()}}},
      {"OpenCV's OpenCL runtime is switched off", {{"OPENCV_OPENCL_RUNTIME", "disabled"}}},
  };
  for (const Case& c : cases) {
    const testsupport::ProcessResult run = runEnvReport(c.env);

    EXPECT_EQ(run.exitCode, 0) << c.why << "\n" << run.err;
    EXPECT_EQ(run.err, "") << c.why;
    EXPECT_EQ(linesAfterBuildAndCpuReports(run.out), std::vector<std::string>{"No OpenCL platform available."})
        << c.why;
  }
}

// The last line: the processors the process may use beside the machine's.
TEST(EnvReportProgram, AllowedProcessorsStandBesideTheMachines) {
  const std::string machine = std::to_string(std::thread::hardware_concurrency());
  const testsupport::ProcessResult all = runEnvReport({});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  const std::string last = testsupport::splitLines(all.out).back();
  EXPECT_TRUE(startsWith(last, "CPUs allowed: ")) << last;
  EXPECT_NE(last.find(" of " + machine + " (affinity mask: "), std::string::npos) << last;
  // A count of 0, meaning unknown, skips as well; the checks above have run by then.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two processors for taskset -c 0,1";
  // taskset sets the affinity mask and then executes the program, which inherits it.
  const testsupport::ProcessResult two =
      testsupport::runProcess({"/usr/bin/taskset", "-c", "0,1", ENV_REPORT_PROGRAM});
  ASSERT_EQ(two.exitCode, 0) << two.err;
  const std::string twoLast = testsupport::splitLines(two.out).back();
  // The expected text stops before the quota's value, which depends on the machine.
  EXPECT_TRUE(startsWith(twoLast, "CPUs allowed: 2 of " + machine + " (affinity mask: 2, cgroup cpu.max quota: "))
      << twoLast;
}

TEST(EnvReportProgram, HelpSaysWhatItPrints) {
  const testsupport::ProcessResult run = runEnvReport({}, {"--help"});

  EXPECT_EQ(run.exitCode, 0);
  std::string unwrapped = run.out;  // the page is wrapped at 80 columns
  // This works as long as wrapping puts one newline in place of one space; an indented
  // continuation line would not match.
  std::replace(unwrapped.begin(), unwrapped.end(), '\n', ' ');
  EXPECT_NE(unwrapped.find(msg::kEnvReportDescription), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--help"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("getNumThreads="), std::string::npos) << "help also ran the report";
}

TEST(EnvReportProgram, RejectsUnknownOptions) {
  const testsupport::ProcessResult run = runEnvReport({}, {"--verbose"});

  // The parent sees the low 8 bits of the exit status, where -1 is 255.
  EXPECT_EQ(run.exitCode, 255) << "-1, as every failure";
  EXPECT_NE(run.err.find("--verbose"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("getNumThreads="), std::string::npos);
}
