// What a live search writes about its queries: one block of text or one JSON
// line per query, the status line of the window, the text file saved beside
// a contact sheet, and the summary of a run (median and 90th percentile of
// the query time and of each stage). Plain functions over values; safe on
// any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "live/query_engine.h"

namespace live {

// The similarity at or above which a hit shows the same product as the
// query; nothing: no verdict is given.
using SameProductThreshold = std::optional<float>;

// True when a threshold is given and the hit's similarity is at or above it.
bool isSameProduct(const GalleryHit& hit, const SameProductThreshold& threshold);

// The best hit and its verdict: "best: cola-330ml 0.7123, same product
// (>= 0.6630)", "best: tea 0.4100, not the same product (< 0.6630)",
// "best: cola-330ml 0.7123 (no threshold)"; "no hit" when there is none.
std::string verdictText(const QueryResult& result, const SameProductThreshold& threshold);

// What a stream of JSON lines starts with.
struct StreamStart {
  std::string modelPath;
  std::string databasePath;
  std::string source;  // the --source text, or "camera"
  std::string engine;  // "opencv" or "onnxruntime"
  int topK = 0;
};

// The first line of a stream of JSON lines (no line feed): the schema,
// program and version, then {"type": "start", "model": {"path": ...},
// "database", "source", "engine", "top_k"}.
std::string startJsonLine(const StreamStart& start);

// One query as a JSON object on one line (no line feed):
//   {"type": "query", "frame": n, "total_ms": t[, "detect_ms": d],
//    "prepare_ms": a, "inference_ms": b, "search_ms": c,
//    "hits": [{"rank": 1, "path": "...", "similarity": s, "product": "..."
//              [, "same_product": true|false]}, ...]
//    [, "boxes": [{"x":, "y":, "width":, "height":, "class":, "label":, "score":}, ...],
//       "query_region": {"x":, "y":, "width":, "height":}]}
// total_ms is the whole query; the detector's fields appear only with one,
// same_product only with a threshold.
std::string queryJsonLine(const QueryResult& result, bool withDetector, const SameProductThreshold& threshold = {});

// One query as a block of lines: a heading with the frame number and the
// times, then one line per hit ("1. path (相似度: s) product P", with
// ", same product" at or above the threshold), with a threshold the
// verdict line, then an empty line.
void printQueryBlock(std::ostream& out, const QueryResult& result, bool withDetector,
                     const SameProductThreshold& threshold = {});

// The figures of a whole run.
struct LiveStats {
  long long framesRead = 0;
  std::vector<StageTimes> queries;  // one per query run, in order
};

// The summary lines: frames read, queries run, then for the query as a whole
// and for each stage the median and the 90th percentile in milliseconds.
void printSummary(std::ostream& out, const LiveStats& stats, bool withDetector);
// The same figures as one JSON object on one line: {"type": "summary",
// "frames_read", "queries_run", "stages": {"total": {"median_ms", "p90_ms"},
// then each stage likewise}}.
std::string summaryJsonLine(const LiveStats& stats, bool withDetector);

// The window's status line: the best hit's verdict, frames shown per
// second, the last query's milliseconds per stage, and whether the results
// are frozen.
std::string statusLine(double framesPerSecond, const QueryResult* last, bool withDetector, bool frozen,
                       const SameProductThreshold& threshold = {});

// "query T ms: prepare a, inference b, search c" for one query.
std::string queryTimesText(const QueryResult& result, bool withDetector);

// The text saved beside a contact sheet: the frame, the times, the boxes,
// the hits with their full paths, products and (with a threshold) "same
// product" marks, and the verdict line.
std::string resultText(const QueryResult& result, bool withDetector, const SameProductThreshold& threshold = {});


}  // namespace live
