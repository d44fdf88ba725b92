// What a live search writes about its queries: one block of text or one JSON
// line per query, the status line of the window, the text file saved beside
// a contact sheet, and the summary of a run (median and 90th percentile of
// the query time and of each stage). Plain functions over values; safe on
// any thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "live/query_engine.h"

namespace live {

// One query as a JSON object on one line (no line feed):
//   {"type": "query", "frame": n, "time_ms": t,
//    "stages_ms": {"prepare": a, "inference": b, "search": c[, "detect": d]},
//    "hits": [{"rank": 1, "path": "...", "similarity": s}, ...]
//    [, "boxes": [{"x":, "y":, "width":, "height":, "class":, "label":, "score":}, ...],
//       "query_region": {"x":, "y":, "width":, "height":}]}
// time_ms is the whole query; the detector's fields appear only with one.
std::string queryJsonLine(const QueryResult& result, bool withDetector);

// One query as a block of lines: a heading with the frame number and the
// times, then one line per hit ("1. path (相似度: s)"), then an empty line.
void printQueryBlock(std::ostream& out, const QueryResult& result, bool withDetector);

// The figures of a whole run.
struct LiveStats {
  long long framesRead = 0;
  std::vector<StageTimes> queries;  // one per query run, in order
};

// The summary lines: frames read, queries run, then for the query as a whole
// and for each stage the median and the 90th percentile in milliseconds.
void printSummary(std::ostream& out, const LiveStats& stats, bool withDetector);
// The same figures as one JSON object with "type": "summary".
std::string summaryJsonLine(const LiveStats& stats, bool withDetector);

// The value below which `percent` of `values` lie (nearest rank); 0 for none.
double percentile(std::vector<double> values, double percent);

// The window's status line: frames shown per second, then the last query's
// milliseconds per stage, and whether the results are frozen.
std::string statusLine(double framesPerSecond, const QueryResult* last, bool withDetector, bool frozen);

// "query T ms: prepare a, inference b, search c" for one query.
std::string queryTimesText(const QueryResult& result, bool withDetector);

// The text saved beside a contact sheet: the frame, the times, the boxes and
// the hits with their full paths.
std::string resultText(const QueryResult& result, bool withDetector);


}  // namespace live
