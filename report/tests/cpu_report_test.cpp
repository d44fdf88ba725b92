// Tests of printCpuInfo: the layout of its 34 lines and the agreement of its
// flags with OpenCV's own feature queries.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

#include "report/env_report.h"
#include "testsupport/stream_capture.h"
#include "testsupport/run_process.h"

namespace {

// The ids here come from OpenCV's named constants while the program's tables hold plain numbers,
// so comparing the two exposes a mistyped number.
struct Row {
  const char* label;
  int id;  // OpenCV's named constant for the feature the row reports
};

// The table's rows in the order they are printed, each with the constant
// OpenCV names it by.
const Row kTableRows[] = {
    {"CV_CPU_MMX: ", CV_CPU_MMX},
    {"CV_CPU_SSE: ", CV_CPU_SSE},
    {"CV_CPU_SSE2: ", CV_CPU_SSE2},
    {"CV_CPU_SSE3: ", CV_CPU_SSE3},
    {"CV_CPU_SSSE3: ", CV_CPU_SSSE3},
    {"CV_CPU_SSE4_1: ", CV_CPU_SSE4_1},
    {"CV_CPU_SSE4_2: ", CV_CPU_SSE4_2},
    {"CV_CPU_POPCNT: ", CV_CPU_POPCNT},
    {"CV_CPU_FP16: ", CV_CPU_FP16},
    {"CV_CPU_AVX: ", CV_CPU_AVX},
    {"CV_CPU_AVX2: ", CV_CPU_AVX2},
    {"CV_CPU_FMA3: ", CV_CPU_FMA3},
    {"CV_CPU_AVX_512F: ", CV_CPU_AVX_512F},
    {"CV_CPU_AVX_512BW: ", CV_CPU_AVX_512BW},
    {"CV_CPU_AVX_512CD: ", CV_CPU_AVX_512CD},
    {"CV_CPU_AVX_512DQ: ", CV_CPU_AVX_512DQ},
    {"CV_CPU_AVX_512ER: ", CV_CPU_AVX_512ER},
    {"CV_CPU_AVX_512IFMA512: ", CV_CPU_AVX_512IFMA512},
    {"CV_CPU_AVX_512IFMA: ", CV_CPU_AVX_512IFMA},
    {"CV_CPU_AVX_512PF: ", CV_CPU_AVX_512PF},
    {"CV_CPU_AVX_512VBMI: ", CV_CPU_AVX_512VBMI},
    {"CV_CPU_AVX_512VL: ", CV_CPU_AVX_512VL},
    {"CV_CPU_NEON: ", CV_CPU_NEON},
    {"CV_CPU_VSX: ", CV_CPU_VSX},
    {"CV_CPU_AVX512_SKX: ", CV_CPU_AVX512_SKX},
    {"CV_HARDWARE_MAX_FEATURE: ", CV_HARDWARE_MAX_FEATURE},
};

// The expected quick flags for the id test, in printed order and with the "=" that ends their
// labels.
const Row kQuickRows[] = {
    {"CV_CPU_SSE4_1=", CV_CPU_SSE4_1},
    {"CV_CPU_SSE4_2=", CV_CPU_SSE4_2},
    {"CV_CPU_AVX2=", CV_CPU_AVX2},
};

// Matches how a stream writes a bool unless std::boolalpha is set.
const char* flag(bool value) { return value ? "1" : "0"; }

// The capture is opened before the report runs and read while it is still in scope. The report's
// final empty line is kept as an empty last element, which the count of 34 relies on.
std::vector<std::string> cpuReportLines() {
  testsupport::StreamCapture out(std::cout);
  report::printCpuInfo();
  return testsupport::splitLines(out.text());
}

}  // namespace

TEST(CpuReport, WritesCountsQuickFlagsAndTableInOrder) {
  const std::vector<std::string> lines = cpuReportLines();
  // Stops the test on a wrong count, because the checks below index the lines directly.
  ASSERT_EQ(lines.size(), 34u);

  // Seven lines: three settings, three quick flags and the heading. The values are queried again
  // after the report ran, so the test relies on them not changing in between.
  const std::vector<std::string> head = {
      "getNumThreads=" + std::to_string(cv::getNumThreads()),
      "getNumberOfCPUs=" + std::to_string(cv::getNumberOfCPUs()),
      std::string("useOptimized=") + flag(cv::useOptimized()),
      std::string("CV_CPU_SSE4_1=") + flag(cv::checkHardwareSupport(CV_CPU_SSE4_1)),
      std::string("CV_CPU_SSE4_2=") + flag(cv::checkHardwareSupport(CV_CPU_SSE4_2)),
      std::string("CV_CPU_AVX2=") + flag(cv::checkHardwareSupport(CV_CPU_AVX2)),
      "HardwareSupport:",
  };
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i + 1;

  for (size_t row = 0; row < std::size(kTableRows); ++row) {
    const Row& r = kTableRows[row];
    // The table follows the seven head lines: row 0 is lines[7] and row 25 is lines[32], which
    // leaves lines[33] for the empty line.
    EXPECT_EQ(lines[head.size() + row], r.label + std::string(flag(cv::checkHardwareSupport(r.id))))
        << "table row " << row + 1 << " " << r.label;
  }
  EXPECT_EQ(lines.back(), "");
}

TEST(CpuReport, FlagsAgreeAcrossRowsOfTheSameFeature) {
  const std::vector<std::string> lines = cpuReportLines();
  ASSERT_EQ(lines.size(), 34u);
  // Feature name -> digit, from the "NAME=d" quick lines and "NAME: d" rows.
  std::map<std::string, std::string> quick;
  std::map<std::string, std::string> table;
  for (const std::string& line : lines) {
    // Skips the three settings, the heading and the empty last line; comparing from position 0 is
    // valid on an empty string too.
    if (line.compare(0, 3, "CV_") != 0) continue;
    const auto cut = line.find_first_of(":=");
    ASSERT_NE(cut, std::string::npos) << line;
    const bool isQuick = line[cut] == '=';
    // A quick line has its digit right after the "=", a table row one space later. In
    // "CV_CPU_AVX2=1" the cut is at 11 and the value starts at 12; in "CV_CPU_AVX2: 1" it starts
    // at 13.
    const std::string value = line.substr(isQuick ? cut + 1 : cut + 2);
    EXPECT_TRUE(value == "0" || value == "1") << line;
    (isQuick ? quick : table)[line.substr(0, cut)] = value;
  }
  // A repeated name would overwrite its map entry, so these sizes also prove that the names within
  // each kind are distinct.
  ASSERT_EQ(quick.size(), 3u);
  ASSERT_EQ(table.size(), std::size(kTableRows));

  // Both names stand for one OpenCV feature, so their digits must match.
  EXPECT_EQ(table["CV_CPU_AVX_512IFMA512"], table["CV_CPU_AVX_512IFMA"]);
  for (const auto& [feature, value] : quick) {
    // Checked first because operator[] would insert an empty value for a missing name.
    ASSERT_EQ(table.count(feature), 1u) << feature;
    EXPECT_EQ(value, table[feature]) << feature;
  }
}

// The flags alone cannot tell a wrong id from the right one on a processor
// that has both features, or neither; the ids themselves can.
TEST(CpuReport, EachRowQueriesTheFeatureItIsNamedAfter) {
  // Pairs a table of the program, held by reference, with a copy of the rows expected of it, so
  // one loop serves both tables.
  struct Table {
    const char* what;
    const std::vector<report::HardwareFeature>& printed;
    std::vector<Row> expected;
  } tables[] = {
      {"quick flags", report::quickHardwareFeatures(), {std::begin(kQuickRows), std::end(kQuickRows)}},
      {"feature table", report::hardwareFeatureTable(), {std::begin(kTableRows), std::end(kTableRows)}},
  };
  for (const Table& t : tables) {
    // Equal sizes are required before the loop uses one index for both lists.
    ASSERT_EQ(t.printed.size(), t.expected.size()) << t.what;
    for (std::size_t i = 0; i < t.expected.size(); ++i) {
      // Compares the characters; EXPECT_EQ on two const char* would compare addresses.
      EXPECT_STREQ(t.printed[i].label, t.expected[i].label) << t.what << " row " << i + 1;
      EXPECT_EQ(t.printed[i].id, t.expected[i].id) << t.what << " row " << i + 1 << " " << t.expected[i].label;
    }
  }
}
