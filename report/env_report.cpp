/*
 * Prints what OpenCV was built with, what the processor and the OpenCL devices offer, and how many
 * processors the process may use. Values are queried from OpenCV or the machine functions when a
 * report runs; the two constant tables supply the labels and feature ids, and their row order is
 * the output order. The full run goes through build information, processor report, OpenCL report
 * and processor allowance in that order, and turns an exception from any of them into -1. Called
 * on its own, the OpenCL report needs a listed platform, which the full run checks for first.
 */
#include "report/env_report.h"

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "machine/machine_limits.h"

namespace report {

namespace {

// OpenCV's processor-feature ids. Both IFMA rows query id 18: OpenCV has two
// names for that one feature.
const std::vector<HardwareFeature> kHardwareFeatures = {
    {"CV_CPU_MMX: ", 1},
    {"CV_CPU_SSE: ", 2},
    {"CV_CPU_SSE2: ", 3},
    {"CV_CPU_SSE3: ", 4},
    {"CV_CPU_SSSE3: ", 5},
    {"CV_CPU_SSE4_1: ", 6},
    {"CV_CPU_SSE4_2: ", 7},
    {"CV_CPU_POPCNT: ", 8},
    {"CV_CPU_FP16: ", 9},
    {"CV_CPU_AVX: ", 10},
    {"CV_CPU_AVX2: ", 11},
    {"CV_CPU_FMA3: ", 12},
    {"CV_CPU_AVX_512F: ", 13},
    {"CV_CPU_AVX_512BW: ", 14},
    {"CV_CPU_AVX_512CD: ", 15},
    {"CV_CPU_AVX_512DQ: ", 16},
    {"CV_CPU_AVX_512ER: ", 17},
    {"CV_CPU_AVX_512IFMA512: ", 18},
    {"CV_CPU_AVX_512IFMA: ", 18},
    {"CV_CPU_AVX_512PF: ", 19},
    {"CV_CPU_AVX_512VBMI: ", 20},
    {"CV_CPU_AVX_512VL: ", 21},
    {"CV_CPU_NEON: ", 100},
    {"CV_CPU_VSX: ", 200},
    {"CV_CPU_AVX512_SKX: ", 256},
    {"CV_HARDWARE_MAX_FEATURE: ", 512},
};

// These ids repeat 6, 7 and 11 of the table above, so the three features are printed twice. The
// labels end in "=" where the table's end in ": ", which lets a reader of the report tell the two
// kinds of line apart.
const std::vector<HardwareFeature> kQuickHardwareFeatures = {
    {"CV_CPU_SSE4_1=", 6},
    {"CV_CPU_SSE4_2=", 7},
    {"CV_CPU_AVX2=", 11},
};

// The index counts from 0 and must be below the platform's device count; the banner shows it plus
// one. A block has 12 lines with the leading empty one, or 13 when a vendor line is added.
void printDevice(const cv::ocl::PlatformInfo& sdk, int index) {
  std::cout << std::endl;
  cv::ocl::Device device;
  sdk.getDevice(device, index);
  std::cout << "***********Device " << index + 1 << "***********" << std::endl;
  std::cout << "Vendor Id:" << device.vendorID() << std::endl;
  std::cout << "Vendor name:" << device.vendorName() << std::endl;
  std::cout << "Name:" << device.name() << std::endl;
  std::cout << "Driver version:" << device.driverVersion() << std::endl;
  // These tests look at the vendor code printed above, so at most one line appears, and a device
  // of another vendor gets none.
  if (device.isAMD()) std::cout << "Is AMD device" << std::endl;
  if (device.isIntel()) std::cout << "Is Intel device" << std::endl;
  if (device.isNVidia()) std::cout << "Is NVidia device" << std::endl;
  std::cout << "Global Memory size:" << device.globalMemSize() << std::endl;
  std::cout << "Memory cache size:" << device.globalMemCacheSize() << std::endl;
  // The cache type here and the local memory type below are written as OpenCL's numeric codes, not
  // as words.
  std::cout << "Memory cache type:" << device.globalMemCacheType() << std::endl;
  std::cout << "Local Memory size:" << device.localMemSize() << std::endl;
  std::cout << "Local Memory type:" << device.localMemType() << std::endl;
  std::cout << "Max Clock frequency:" << device.maxClockFrequency() << std::endl;
}

// False when OpenCV lists no platform, or cannot list them at all because
// its OpenCL runtime is switched off (OPENCV_OPENCL_RUNTIME=disabled).
bool hasOpenClPlatform() {
  std::vector<cv::ocl::PlatformInfo> platforms;
  try {
    cv::ocl::getPlatfomsInfo(platforms);
  } catch (const cv::Exception&) {
    // Just OpenCV's own exception counts as "no platform"; another kind, such as a failed
    // allocation, passes on to the caller.
    return false;
  }
  // A platform without devices still counts, and printOpenCLInfo then reports the zero.
  return !platforms.empty();
}

}  // namespace

const std::vector<HardwareFeature>& quickHardwareFeatures() { return kQuickHardwareFeatures; }

const std::vector<HardwareFeature>& hardwareFeatureTable() { return kHardwareFeatures; }

void printBuildInfo() {
  std::cout << cv::getBuildInformation() << std::endl;
}

void printCpuInfo() {
  const int numThreads = cv::getNumThreads();
  const int numCpus = cv::getNumberOfCPUs();
  std::cout << "getNumThreads=" << numThreads << std::endl;
  std::cout << "getNumberOfCPUs=" << numCpus << std::endl;
  std::cout << "useOptimized=" << cv::useOptimized() << std::endl;

  // All three are queried before the first of them is written.
  std::vector<bool> quickFlags;
  for (const HardwareFeature& feature : kQuickHardwareFeatures) {
    quickFlags.push_back(cv::checkHardwareSupport(feature.id));
  }
  // Flags and rows share an index: quickFlags[2] belongs to "CV_CPU_AVX2=".
  for (std::size_t i = 0; i < kQuickHardwareFeatures.size(); ++i) {
    std::cout << kQuickHardwareFeatures[i].label << quickFlags[i] << std::endl;
  }

  std::cout << "HardwareSupport:" << std::endl;
  for (const HardwareFeature& feature : kHardwareFeatures) {
    std::cout << feature.label << cv::checkHardwareSupport(feature.id) << std::endl;
  }
  std::cout << std::endl;
}

void printOpenCLInfo() {
  std::vector<cv::ocl::PlatformInfo> info;
  cv::ocl::getPlatfomsInfo(info);
  // at() throws std::out_of_range when no platform is listed.
  const cv::ocl::PlatformInfo sdk = info.at(0);
  const int deviceCount = sdk.deviceNumber();
  // Checked before the banner, so a platform without devices leaves a single line.
  if (deviceCount < 1) {
    std::cout << "Number of devices:" << deviceCount << std::endl;
    return;
  }
  std::cout << "***********SDK************" << std::endl;
  std::cout << "Name:" << sdk.name() << std::endl;
  std::cout << "Vendor:" << sdk.vendor() << std::endl;
  std::cout << "Version:" << sdk.version() << std::endl;
  std::cout << "Number of devices:" << deviceCount << std::endl;
  for (int index = 0; index < deviceCount; ++index) printDevice(sdk, index);
}

std::vector<std::string> presentHardwareFeatures() {
  std::vector<std::string> names;
  for (const HardwareFeature& feature : kHardwareFeatures) {
    if (!cv::checkHardwareSupport(feature.id)) continue;
    std::string name = feature.label;
    // Cuts from the colon to the end, so "CV_CPU_SSE2: " becomes "CV_CPU_SSE2". A label without a
    // colon would make find return npos and erase throw std::out_of_range, so table labels must
    // keep theirs.
    name.erase(name.find(':'));
    names.push_back(name);
  }
  return names;
}

void printAllowedCpus() {
  // An empty optional means no quota, and a message text then takes the number's place.
  const std::optional<int> quota = machine::ownCgroupCpuQuota();
  std::cout << msg::kCpusAllowed << machine::allowedCpus() << msg::kCpusAllowedOf << machine::machineCpus()
            << msg::kCpusAllowedAffinity << machine::affinityCpus() << msg::kCpusAllowedQuota
            << (quota ? std::to_string(*quota) : std::string(msg::kCpusAllowedNoQuota)) << ")" << std::endl;
}

int printEnvironmentReport() {
  try {
    printBuildInfo();
    printCpuInfo();
    // Asking first keeps a machine without OpenCL from failing the run: printOpenCLInfo would
    // throw there and the result would be -1.
    if (hasOpenClPlatform()) {
      printOpenCLInfo();
    } else {
      std::cout << msg::kNoOpenClPlatform << std::endl;
    }
    printAllowedCpus();
  } catch (const std::exception& e) {
    // Reports already written to standard output stay there when a later one fails.
    std::cerr << msg::kEnvReportFailed << text::foldLines(e.what()) << std::endl;
    return -1;
  }
  return 0;
}

}  // namespace report
