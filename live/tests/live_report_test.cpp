// The texts a live search writes, on hand-made results whose output can be
// written down.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/statistics.h"
#include "live/live_report.h"

namespace {

// The base result the tests change by copy. The times stand in the order detect, prepare,
// inference, search, total, and 1.25 + 20.5 + 0.125 gives the 21.875 of the last one. Each of them
// is a binary fraction, so the expected decimals are exact and no test needs a tolerance.
live::QueryResult handMadeResult() {
  live::QueryResult result;
  result.frameIndex = 12;
  result.frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0));
  result.queryRegion = cv::Rect(0, 0, 64, 48);
  // The quotes in the first path and product make the JSON tests prove escaping, while the plain
  // text forms print them as they are.
  result.hits = {{"g/a \"1\".jpg", 0.5f, {}, "a \"1\".jpg"}, {"g/cola/b.png", -0.25f, {}, "cola"}};
  result.times = {0, 1.25, 20.5, 0.125, 21.875};
  return result;
}

// The values are sorted before the rank is taken, since several rows are given out of order, and
// an empty list yields 0 instead of failing. In the last row the rank is ceil(0.9 * 10) = 9, so
// the answer is 90 and not the maximum.
TEST(LiveReport, PercentileIsTheNearestRank) {
  struct Case {
    std::vector<double> values;
    double percent;
    double expected;
  };
  const std::vector<Case> cases = {
      {{}, 50, 0},
      {{7}, 90, 7},
      {{4, 1, 3, 2}, 50, 2},     // rank ceil(0.5 * 4) = 2
      {{4, 1, 3, 2}, 90, 4},     // rank ceil(0.9 * 4) = 4
      {{5, 1, 4, 2, 3}, 50, 3},  // rank 3 of 5
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 90, 90},
  };
  for (const Case& c : cases) {
    std::ostringstream name;
    for (double v : c.values) name << v << " ";
    EXPECT_EQ(stats::percentile(c.values, c.percent), c.expected) << "p" << c.percent << " of " << name.str();
  }
}

// The flag after the result says whether detection ran: false leaves out detect_ms, boxes and
// query_region, true writes them. The first check compares the whole line because parseQueryLine
// in the test support reads this exact field order and spacing.
TEST(LiveReport, QueryLineHoldsFrameTimesAndHits) {
  EXPECT_EQ(live::queryJsonLine(handMadeResult(), false),
            "{\"type\": \"query\", \"frame\": 12, \"total_ms\": 21.875, \"prepare_ms\": 1.250, "
            "\"inference_ms\": 20.500, \"search_ms\": 0.125, \"hits\": [{\"rank\": 1, \"path\": \"g/a \\\"1\\\".jpg\", "
            "\"similarity\": 0.5, \"product\": \"a \\\"1\\\".jpg\"}, {\"rank\": 2, \"path\": \"g/cola/b.png\", "
            "\"similarity\": -0.25, \"product\": \"cola\"}]}");
  // With a threshold every hit says whether it is the same product (at or above).
  const std::string judged = live::queryJsonLine(handMadeResult(), false, 0.5f);
  // The closing brace in the searched text pins same_product as the last field of a hit.
  EXPECT_NE(judged.find("\"similarity\": 0.5, \"product\": \"a \\\"1\\\".jpg\", \"same_product\": true}"),
            std::string::npos)
      << judged;
  EXPECT_NE(judged.find("\"similarity\": -0.25, \"product\": \"cola\", \"same_product\": false}"),
            std::string::npos)
      << judged;

  live::QueryResult detected = handMadeResult();
  // The expected total stays 21.875, so the line prints the stored total and does not add up the
  // stages.
  detected.times.detect = 3;
  // A label from the class names file, with a quote, a backslash and a tab.
  detected.boxes = {{cv::Rect(1, 2, 30, 40), 0.75f, 2, "soda \"cola\"\\can\t2"}};
  detected.queryRegion = cv::Rect(1, 2, 30, 40);
  const std::string line = live::queryJsonLine(detected, true);
  EXPECT_NE(line.find("\"total_ms\": 21.875, \"detect_ms\": 3.000, \"prepare_ms\": 1.250,"), std::string::npos) << line;
  EXPECT_NE(line.find(", \"boxes\": [{\"x\": 1, \"y\": 2, \"width\": 30, \"height\": 40, \"class\": 2, \"label\": "
                      "\"soda \\\"cola\\\"\\\\can\\t2\", \"score\": 0.75}], \"query_region\": {\"x\": 1, \"y\": 2, \"width\": 30, "
                      "\"height\": 40}}"),
            std::string::npos)
      << line;
}

// The block ends with a blank line. Its "best:" line appears only when a threshold is given, and
// shows four decimals where the hit lines show the short form.
TEST(LiveReport, BlockAndSummaryLines) {
  std::ostringstream block;
  live::printQueryBlock(block, handMadeResult(), false);
  EXPECT_EQ(block.str(),
            "frame 12: 21.875 ms (prepare 1.250, inference 20.500, search 0.125)\n"
            "1. g/a \"1\".jpg (相似度: 0.5) product a \"1\".jpg\n"
            "2. g/cola/b.png (相似度: -0.25) product cola\n\n");
  std::ostringstream judged;
  // The threshold equals the second hit's similarity, so both hits pass; it also shows that a
  // negative value is a real threshold and does not mean "none".
  live::printQueryBlock(judged, handMadeResult(), false, -0.25f);
  EXPECT_EQ(judged.str(),
            "frame 12: 21.875 ms (prepare 1.250, inference 20.500, search 0.125)\n"
            "1. g/a \"1\".jpg (相似度: 0.5) product a \"1\".jpg, same product\n"
            "2. g/cola/b.png (相似度: -0.25) product cola, same product\n"
            "best: a \"1\".jpg 0.5000, same product (>= -0.2500)\n\n");

  live::LiveStats stats;
  stats.framesRead = 30;
  // The totals 12, 34 and 23 sort to 12, 23, 34: the median has rank ceil(1.5) = 2, giving 23, and
  // p90 has rank ceil(2.7) = 3, giving 34.
  stats.queries = {{0, 1, 10, 1, 12}, {0, 3, 30, 1, 34}, {0, 2, 20, 1, 23}};
  std::ostringstream summary;
  live::printSummary(summary, stats, false);
  EXPECT_EQ(summary.str(),
            "frames read: 30\n"
            "queries run: 3\n"
            "  query: median 23.000 ms, p90 34.000 ms\n"
            "  prepare: median 2.000 ms, p90 3.000 ms\n"
            "  inference: median 20.000 ms, p90 30.000 ms\n"
            "  search: median 1.000 ms, p90 1.000 ms\n");
  EXPECT_EQ(live::summaryJsonLine(stats, false),
            "{\"type\": \"summary\", \"frames_read\": 30, \"queries_run\": 3, \"stages\": {\"total\": "
            "{\"median_ms\": 23.000, \"p90_ms\": 34.000}, \"prepare\": {\"median_ms\": 2.000, \"p90_ms\": 3.000}, "
            "\"inference\": {\"median_ms\": 20.000, \"p90_ms\": 30.000}, \"search\": {\"median_ms\": 1.000, "
            "\"p90_ms\": 1.000}}}");
}

TEST(LiveReport, VerdictOfTheBestHit) {
  live::QueryResult none = handMadeResult();
  none.hits.clear();
  struct Case {
    live::QueryResult result;
    live::SameProductThreshold threshold;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {handMadeResult(), std::nullopt, "best: a \"1\".jpg 0.5000 (no threshold)"},
      {handMadeResult(), 0.5f, "best: a \"1\".jpg 0.5000, same product (>= 0.5000)"},  // at the threshold: same
      {handMadeResult(), 0.6631f, "best: a \"1\".jpg 0.5000, not the same product (< 0.6631)"},
      {none, 0.5f, "no hit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live::verdictText(c.result, c.threshold), c.verdict);
    // The status line and the saved text carry the same verdict.
    EXPECT_EQ(live::statusLine(25, &c.result, false, false, c.threshold).rfind(c.verdict + " | 25.0 fps | ", 0), 0u)
        << live::statusLine(25, &c.result, false, false, c.threshold);
    const std::string text = live::resultText(c.result, false, c.threshold);
    EXPECT_NE(text.find("\n" + c.verdict + "\n"), std::string::npos) << text;
  }
  // The text marks only hits that pass: the second line ends after its product, where the JSON
  // form would write false.
  EXPECT_NE(live::resultText(handMadeResult(), false, 0.5f)
                .find("1. g/a \"1\".jpg similarity 0.5 product a \"1\".jpg, same product\n2. g/cola/b.png similarity "
                      "-0.25 product cola\n"),
            std::string::npos)
      << live::resultText(handMadeResult(), false, 0.5f);
}

}  // namespace
