// Tests of printOpenCLInfo on PoCL's real OpenCL platform. The OpenCL loader
// and PoCL read their environment once per process, so CMake runs each test
// as its own process with the environment it names (see CMakeLists.txt):
//   OnePlatformOneDevice            PoCL as installed
//   TwoDevicesNumberedFromOne       POCL_DEVICES="basic pthread"
//   PlatformWithoutDevices          POCL_DEVICES=cuda (a driver Debian lacks)
//   NoPlatform                      OCL_ICD_VENDORS=<an empty directory>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/env_report.h"
#include "testsupport/stream_capture.h"
#include "testsupport/run_process.h"

namespace {

// An unset variable and one set to nothing give the same result. The null check is needed because
// a std::string must not be built from a null pointer.
std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Picks the same platform as printOpenCLInfo, the first one listed, so expected and printed values
// describe the same devices. The exception makes a test fail with a clear message where indexing
// an empty list would be undefined.
cv::ocl::PlatformInfo firstPlatform() {
  std::vector<cv::ocl::PlatformInfo> platforms;
  cv::ocl::getPlatfomsInfo(platforms);
  if (platforms.empty()) throw std::runtime_error("OpenCV lists no OpenCL platform");
  return platforms[0];
}

std::vector<std::string> openClReportLines() {
  testsupport::StreamCapture out(std::cout);
  report::printOpenCLInfo();
  return testsupport::splitLines(out.text());
}

// The vendor line a device block shows for its vendor code, or "" for none.
std::string vendorLineFor(const std::string& vendorIdLine) {
  // The whole line is compared, so "Vendor Id:10" does not pass for vendor 1 and gives no vendor
  // line.
  if (vendorIdLine == "Vendor Id:1") return "Is AMD device";
  if (vendorIdLine == "Vendor Id:2") return "Is Intel device";
  if (vendorIdLine == "Vendor Id:3") return "Is NVidia device";
  return "";
}

// Checks the block of device `index` (0-based) starting at lines[pos] and
// returns the position after it.
size_t expectDeviceBlock(const std::vector<std::string>& lines, size_t pos,
                         const cv::ocl::PlatformInfo& sdk, int index) {
  cv::ocl::Device device;
  sdk.getDevice(device, index);
  const std::string number = std::to_string(index + 1);

  // The order matters beyond the comparison: the vendor id line must stay at index 2, where the
  // lookup below reads it.
  std::vector<std::string> expected = {
      "",
      "***********Device " + number + "***********",
      "Vendor Id:" + std::to_string(device.vendorID()),
      "Vendor name:" + device.vendorName(),
      "Name:" + device.name(),
      "Driver version:" + device.driverVersion(),
  };
  const std::string vendorLine = vendorLineFor(expected[2]);
  if (!vendorLine.empty()) expected.push_back(vendorLine);
  // Kept apart from the first part because the optional vendor line falls between the driver
  // version and the memory sizes.
  const std::vector<std::string> tail = {
      "Global Memory size:" + std::to_string(device.globalMemSize()),
      "Memory cache size:" + std::to_string(device.globalMemCacheSize()),
      "Memory cache type:" + std::to_string(device.globalMemCacheType()),
      "Local Memory size:" + std::to_string(device.localMemSize()),
      "Local Memory type:" + std::to_string(device.localMemType()),
      "Max Clock frequency:" + std::to_string(device.maxClockFrequency()),
  };
  expected.insert(expected.end(), tail.begin(), tail.end());

  for (const std::string& line : expected) {
    // ADD_FAILURE does not end the test, so the return is what prevents reading past the end. The
    // caller gets a position equal to lines.size(), and a further device block fails at its first
    // line.
    if (pos >= lines.size()) {
      ADD_FAILURE() << "device " << number << ": report ends before \"" << line << "\"";
      return pos;
    }
    EXPECT_EQ(lines[pos], line) << "device " << number << ", line " << pos + 1;
    ++pos;
  }
  return pos;
}

// Checks a whole report of a platform with at least one device.
void expectPlatformReport(const std::vector<std::string>& lines, const cv::ocl::PlatformInfo& sdk) {
  const std::vector<std::string> head = {
      "***********SDK************",
      "Name:" + sdk.name(),
      "Vendor:" + sdk.vendor(),
      "Version:" + sdk.version(),
      "Number of devices:" + std::to_string(sdk.deviceNumber()),
  };
  // A fatal assertion leaves just this function, which must return void for that; the calling test
  // carries on.
  ASSERT_GE(lines.size(), head.size());
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i + 1;

  // The position is handed from block to block: it starts at 5, and two devices without a vendor
  // line take it to 17 and then 29.
  size_t pos = head.size();
  for (int index = 0; index < sdk.deviceNumber(); ++index) {
    pos = expectDeviceBlock(lines, pos, sdk, index);
  }
  // Catches surplus output, which the line-by-line checks would not notice.
  EXPECT_EQ(pos, lines.size()) << "lines after the last device block";
}

}  // namespace

TEST(OpenClReport, OnePlatformOneDevice) {
  // Guards against a run with another test's environment, where the device count would differ.
  ASSERT_EQ(envOrEmpty("POCL_DEVICES"), "") << "expects PoCL as installed";
  ASSERT_TRUE(cv::ocl::haveOpenCL()) << "PoCL's OpenCL platform is missing";
  const cv::ocl::PlatformInfo sdk = firstPlatform();
  ASSERT_EQ(sdk.deviceNumber(), 1);

  const std::vector<std::string> lines = openClReportLines();

  expectPlatformReport(lines, sdk);
  // Five head lines plus a block of 12, or 13 with a vendor line: 17 or 18 in all. lines[7] is the
  // vendor id line, the third of the block that starts at lines[5].
  EXPECT_EQ(lines.size(), 5u + 12u + (vendorLineFor(lines.at(7)).empty() ? 0u : 1u));
}

TEST(OpenClReport, TwoDevicesNumberedFromOne) {
  ASSERT_EQ(envOrEmpty("POCL_DEVICES"), "basic pthread") << "run through ctest";
  const cv::ocl::PlatformInfo sdk = firstPlatform();
  ASSERT_EQ(sdk.deviceNumber(), 2);

  // The second block must carry the banner "Device 2", since the expected number is the index plus
  // one.
  expectPlatformReport(openClReportLines(), sdk);
}

TEST(OpenClReport, PlatformWithoutDevicesWritesOnlyTheCount) {
  ASSERT_EQ(envOrEmpty("POCL_DEVICES"), "cuda") << "run through ctest";
  // Also proves that a platform is listed, as firstPlatform throws otherwise; that separates this
  // case from the one without a platform.
  ASSERT_EQ(firstPlatform().deviceNumber(), 0);

  testsupport::StreamCapture out(std::cout);
  report::printOpenCLInfo();

  // The raw text is compared, so an extra banner or line feed would fail the test.
  EXPECT_EQ(out.text(), "Number of devices:0\n");
}

TEST(OpenClReport, NoPlatformThrowsOutOfRangeBeforeWriting) {
  const std::string vendors = envOrEmpty("OCL_ICD_VENDORS");
  ASSERT_FALSE(vendors.empty()) << "run through ctest: needs OCL_ICD_VENDORS=<empty directory>";
  // A missing directory serves as well as an empty one. It is tested first because is_empty throws
  // on a path that does not exist.
  ASSERT_TRUE(!std::filesystem::exists(vendors) || std::filesystem::is_empty(vendors)) << vendors;
  ASSERT_FALSE(cv::ocl::haveOpenCL());

  testsupport::StreamCapture out(std::cout);
  // The exception comes from at(0) on the empty platform list, ahead of the first write, so the
  // captured text must be empty.
  EXPECT_THROW(report::printOpenCLInfo(), std::out_of_range);
  EXPECT_EQ(out.text(), "");
}
