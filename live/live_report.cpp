/*
 * Turns query results and run figures into the text and JSON that a live search shows or saves.
 * One stage list drives the timing text, the JSON query line and both summaries, so they agree on
 * stage names and order; the total is written apart from it. Verdicts and same-product marks all
 * go through one threshold test. No state is kept between calls: the two print functions write to
 * the stream they are given, the others return strings. For a JSON stream the caller writes the
 * start line, then the query lines, then the summary, and adds the line feeds itself.
 */
#include "live/live_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include "common/json_document.h"
#include "common/messages.h"
#include "common/statistics.h"
#include "common/text.h"

namespace live {

namespace {

// Milliseconds with three decimals, in the C locale.
std::string millis(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Uses a fresh stream's default format of six significant digits, so 0.71234567 becomes
// "0.712346". The hit lines of printQueryBlock look the same as long as their stream keeps its
// default precision.
std::string similarityText(float similarity) {
  std::ostringstream text;
  text << similarity;
  return text.str();
}

// A float for JSON: finite values with enough digits to read back; JSON has
// no NaN or infinity, so those become null.
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  // Nine significant digits are enough to restore any 32-bit float exactly: 0.1f is written as
  // 0.100000001.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The text must end in the closing brace with nothing after it, because queryJsonLine strips that
// last character to add more fields.
std::string rectJson(const cv::Rect& r) {
  return "{\"x\": " + std::to_string(r.x) + ", \"y\": " + std::to_string(r.y) +
         ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) + "}";
}

// Pairs a stage's label with a pointer to its member in StageTimes, so one loop can read any
// stage. The name also forms JSON keys, so changing it changes the output format.
struct Stage {
  const char* name;
  double StageTimes::*field;
};

// The order here is the order of output everywhere. A stage added here appears in the text, the
// query lines and the summaries at once.
std::vector<Stage> stagesOf(bool withDetector) {
  std::vector<Stage> stages;
  if (withDetector) stages.push_back({"detect", &StageTimes::detect});
  stages.push_back({"prepare", &StageTimes::prepare});
  stages.push_back({"inference", &StageTimes::inference});
  stages.push_back({"search", &StageTimes::search});
  return stages;
}

// Collects one stage's time from every query, in run order, as the input for the percentiles.
std::vector<double> column(const LiveStats& stats, double StageTimes::*field) {
  std::vector<double> values;
  for (const StageTimes& times : stats.queries) values.push_back(times.*field);
  return values;
}

std::string stageTimesText(const StageTimes& times, bool withDetector) {
  std::string text;
  for (const Stage& stage : stagesOf(withDetector)) {
    if (!text.empty()) text += ", ";
    text += std::string(stage.name) + " " + millis(times.*stage.field);
  }
  return text;
}

// " product P" and, at or above the threshold, ", same product".
std::string productText(const GalleryHit& hit, const SameProductThreshold& threshold) {
  return msg::kLiveProduct + hit.product + (isSameProduct(hit, threshold) ? msg::kLiveSameProductMark : "");
}

// Rounds for display only: 0.66296 is shown as "0.6630", while comparisons use the unrounded
// value.
std::string fixed4(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

}  // namespace

// The presence test must come first, since reading an empty optional is undefined. A similarity
// that is NaN compares false and so gets no mark.
bool isSameProduct(const GalleryHit& hit, const SameProductThreshold& threshold) {
  return threshold.has_value() && hit.similarity >= *threshold;
}

// Takes the first hit as the best without sorting, so the hits must arrive best first. The empty
// case has to return before front() is called. Because the comparison is unrounded, a similarity
// of 0.66296 against a threshold of 0.6630 reads "0.6630" on both sides and still counts as not
// the same product.
std::string verdictText(const QueryResult& result, const SameProductThreshold& threshold) {
  if (result.hits.empty()) return msg::kLiveNoHit;
  const GalleryHit& best = result.hits.front();
  std::string text = msg::kLiveBest + best.product + " " + fixed4(best.similarity);
  if (!threshold) return text + msg::kLiveNoThreshold;
  return text + (isSameProduct(best, threshold) ? msg::kLiveSameProduct + fixed4(*threshold) + ")"
                                                : msg::kLiveNotSameProduct + fixed4(*threshold) + ")");
}

// The text from head() is placed inside the brace opened here and followed by a comma, so it has
// to be bare members without braces of its own.
std::string startJsonLine(const StreamStart& start) {
  return "{" + jsondoc::head("camera-search-lines/1", "camera-search") + ", \"type\": \"start\", \"model\": {\"path\": " +
         text::jsonString(start.modelPath) + "}, \"database\": " + text::jsonString(start.databasePath) +
         ", \"source\": " + text::jsonString(start.source) + ", \"engine\": " + text::jsonString(start.engine) +
         ", \"top_k\": " + std::to_string(start.topK) + "}";
}

std::string queryJsonLine(const QueryResult& result, bool withDetector, const SameProductThreshold& threshold) {
  std::string line = "{\"type\": \"query\", \"frame\": " + std::to_string(result.frameIndex) +
                     ", \"total_ms\": " + millis(result.times.total);
  for (const Stage& stage : stagesOf(withDetector)) {
    line += ", \"" + std::string(stage.name) + "_ms\": " + millis(result.times.*stage.field);
  }
  line += ", \"hits\": [";
  for (std::size_t i = 0; i < result.hits.size(); ++i) {
    if (i > 0) line += ", ";
    const GalleryHit& hit = result.hits[i];
    line += "{\"rank\": " + std::to_string(i + 1) + ", \"path\": " + text::jsonString(hit.path) +
            ", \"similarity\": " + jsonNumber(hit.similarity) + ", \"product\": " + text::jsonString(hit.product);
    // Without a threshold the key is left out, so a reader can tell "not judged" from false. The
    // std::string wrapper is needed because two character pointers cannot be added.
    if (threshold) line += std::string(", \"same_product\": ") + (isSameProduct(hit, threshold) ? "true" : "false");
    line += "}";
  }
  line += "]";
  // With a detector that found nothing, "boxes" is still written, as an empty array.
  if (withDetector) {
    line += ", \"boxes\": [";
    for (std::size_t i = 0; i < result.boxes.size(); ++i) {
      const DetectedBox& box = result.boxes[i];
      if (i > 0) line += ", ";
      std::string rect = rectJson(box.box);
      // Reopens the rectangle's object: {"x": 1, ..., "height": 4} loses its last brace, takes
      // class, label and score, and is closed again below.
      rect.pop_back();
      line += rect + ", \"class\": " + std::to_string(box.classId) + ", \"label\": " + text::jsonString(box.label) +
              ", \"score\": " + jsonNumber(box.confidence) + "}";
    }
    line += "], \"query_region\": " + rectJson(result.queryRegion);
  }
  return line + "}";
}

void printQueryBlock(std::ostream& out, const QueryResult& result, bool withDetector,
                     const SameProductThreshold& threshold) {
  out << msg::kLiveFrame << result.frameIndex << ": " << millis(result.times.total) << " ms ("
      << stageTimesText(result.times, withDetector) << ")" << std::endl;
  if (withDetector) {
    out << msg::kLiveBoxes << result.boxes.size() << msg::kLiveQueryRegion << result.queryRegion.x << ","
        << result.queryRegion.y << " " << result.queryRegion.width << "x" << result.queryRegion.height << std::endl;
  }
  for (std::size_t j = 0; j < result.hits.size(); ++j) {
    out << j + 1 << ". " << result.hits[j].path << msg::kSimilarityPrefix << result.hits[j].similarity << ")"
        << productText(result.hits[j], threshold) << std::endl;
  }
  // Unlike resultText, which ends with a verdict line in every case, this block leaves it out when
  // there is no threshold.
  if (threshold) out << verdictText(result, threshold) << std::endl;
  out << std::endl;
}

void printSummary(std::ostream& out, const LiveStats& stats, bool withDetector) {
  out << msg::kLiveFramesRead << stats.framesRead << std::endl;
  out << msg::kLiveQueriesRun << stats.queries.size() << std::endl;
  // Without queries there are no times to take percentiles of, so only the two counts are printed.
  if (stats.queries.empty()) return;
  auto line = [&](const std::string& name, double StageTimes::*field) {
    const std::vector<double> values = column(stats, field);
    out << "  " << name << msg::kLiveMedian << millis(stats::percentile(values, 50)) << msg::kLiveP90
        << millis(stats::percentile(values, 90)) << " ms" << std::endl;
  };
  line("query", &StageTimes::total);
  for (const Stage& stage : stagesOf(withDetector)) line(stage.name, stage.field);
}

std::string summaryJsonLine(const LiveStats& stats, bool withDetector) {
  auto figures = [&](double StageTimes::*field) {
    const std::vector<double> values = column(stats, field);
    return "{\"median_ms\": " + millis(stats::percentile(values, 50)) + ", \"p90_ms\": " + millis(stats::percentile(values, 90)) + "}";
  };
  // "total" opens the stages object, so each stage after it can start with a comma. The two braces
  // at the end close that object and then the line's own.
  std::string line = "{\"type\": \"summary\", \"frames_read\": " + std::to_string(stats.framesRead) +
                     ", \"queries_run\": " + std::to_string(stats.queries.size()) +
                     ", \"stages\": {\"total\": " + figures(&StageTimes::total);
  for (const Stage& stage : stagesOf(withDetector)) line += ", \"" + std::string(stage.name) + "\": " + figures(stage.field);
  return line + "}}";
}

std::string statusLine(double framesPerSecond, const QueryResult* last, bool withDetector, bool frozen,
                       const SameProductThreshold& threshold) {
  char fps[32];
  std::snprintf(fps, sizeof fps, "%.1f", framesPerSecond);
  // A null pointer means there is no result to show yet, so this must return before the pointer is
  // read below.
  if (last == nullptr) return std::string(msg::kLiveNoQueryYet) + " | " + fps + " fps" + (frozen ? msg::kLiveFrozenMark : "");
  std::string line = verdictText(*last, threshold) + " | " + fps + " fps | " + queryTimesText(*last, withDetector);
  if (frozen) line += msg::kLiveFrozenMark;
  return line;
}

std::string queryTimesText(const QueryResult& result, bool withDetector) {
  return "query " + millis(result.times.total) + " ms: " + stageTimesText(result.times, withDetector);
}

// The region line is written with or without a detector, while the box lines follow the boxes in
// the result; withDetector affects only the stage times.
std::string resultText(const QueryResult& result, bool withDetector, const SameProductThreshold& threshold) {
  std::ostringstream text;
  text << "frame " << result.frameIndex << "\n";
  text << "query " << millis(result.times.total) << " ms: " << stageTimesText(result.times, withDetector) << "\n";
  text << "query region " << result.queryRegion.x << "," << result.queryRegion.y << " " << result.queryRegion.width
       << "x" << result.queryRegion.height << "\n";
  for (const DetectedBox& box : result.boxes) {
    text << "box " << box.box.x << "," << box.box.y << " " << box.box.width << "x" << box.box.height << " " << box.label
         << " " << box.confidence << "\n";
  }
  for (std::size_t j = 0; j < result.hits.size(); ++j) {
    text << j + 1 << ". " << result.hits[j].path << " " << msg::kLiveSimilarityLabel
         << similarityText(result.hits[j].similarity) << productText(result.hits[j], threshold) << "\n";
  }
  text << verdictText(result, threshold) << "\n";
  return text.str();
}

}  // namespace live
