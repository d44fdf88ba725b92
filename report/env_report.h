// Environment report: what OpenCV was built with and what the machine offers
// it, written to standard output. Free functions without arguments or state;
// the print functions catch nothing, so OpenCV's errors reach the caller;
// printEnvironmentReport is the whole env-report run. Call from one thread at
// a time: they share std::cout.
#pragma once

#include <string>
#include <vector>

namespace report {

// One row of the processor feature report: its label and the OpenCV
// feature id (a CV_CPU_... value) whose cv::checkHardwareSupport it shows.
struct HardwareFeature {
  const char* label;
  int id;
};

// The three quick flags ("CV_CPU_SSE4_1=" ...) and the 26 rows of the
// feature table ("CV_CPU_MMX: " ...), in the order printCpuInfo writes them.
const std::vector<HardwareFeature>& quickHardwareFeatures();
const std::vector<HardwareFeature>& hardwareFeatureTable();

// Writes cv::getBuildInformation() as OpenCV returns it, then one line feed.
void printBuildInfo();

// Writes 34 lines: "getNumThreads=", "getNumberOfCPUs=", "useOptimized=",
// the quick flags "CV_CPU_SSE4_1=", "CV_CPU_SSE4_2=", "CV_CPU_AVX2=", the
// heading "HardwareSupport:", 26 rows "CV_CPU_<feature>: <flag>" and an empty
// line. Flags are written as the stream writes a bool (1 or 0 by default).
void printCpuInfo();

// Writes the first OpenCL platform that OpenCV lists: a five-line block
// (banner, name, vendor, version, device count) and, for each device, an
// empty line and a block numbered from 1. A platform without devices gives
// only the line "Number of devices:0".
// Throws std::out_of_range before writing anything when OpenCV lists no
// platform, and passes on cv::Exception when OpenCV's OpenCL runtime is off.
void printOpenCLInfo();

// The names of the feature table's rows (as printCpuInfo labels them, without
// the colon, e.g. "CV_CPU_SSE2") whose feature OpenCV reports as present, in
// table order. Both IFMA rows appear when that feature is present.
std::vector<std::string> presentHardwareFeatures();

// "CPUs allowed: A of M (affinity mask: F, cgroup cpu.max quota: Q|none)":
// the processors this process may use (machine::allowedCpus, the count the
// indexing programs plan their streams for) beside the machine's.
void printAllowedCpus();

// The env-report run: the build information, the processor report and the
// OpenCL report, or in place of the last one the line saying there is no
// OpenCL platform, then the allowed-processor line. Returns 0, or -1 after a
// line on standard error when a report fails.
int printEnvironmentReport();

}  // namespace report
