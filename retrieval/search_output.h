// The documents of a search run (image-retrieval --output): per query its
// path, its extraction times and its hits, as text, JSON or CSV. Pure
// writers over values the run collected; they write to the stream they are
// given and own nothing.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "features/feature_extractor.h"

enum class OutputForm { Text, Json, Csv };

// "text", "json" or "csv"; nothing for another name.
std::optional<OutputForm> outputFormNamed(const std::string& name);

// One query of the run. A query that failed has its reason in `error`, no
// times and no hits.
struct QueryOutcome {
  std::string path;
  ExtractionTimes times;
  int vectorLength = 0;
  std::vector<SearchResult> hits;  // most similar first; rank = position + 1
  std::string error;
};

// What the JSON document says about the run besides its queries.
struct SearchContext {
  std::string version;       // the program's version
  std::string modelPath;
  std::string databasePath;
  std::string engine;        // "opencv" or "onnxruntime"
  int topK = 0;
};

// Per query: "查询图片: PATH", its three timing lines (whole milliseconds, as
// the console shows them), "最相似的图片:" and one line per hit
// "RANK. PATH (相似度: S)", then an empty line. A failed query: its path
// line and "查询失败: REASON".
void writeSearchText(std::ostream& out, const std::vector<QueryOutcome>& queries);

// One JSON object (docs/json.md, schema "image-retrieval-search/1").
void writeSearchJson(std::ostream& out, const SearchContext& context, const std::vector<QueryOutcome>& queries);

// A header line, then one row per hit:
// query,read_ms,prepare_ms,inference_ms,total_ms,rank,path,similarity,error
// (a query without hits: one row with rank, path and similarity empty).
// Fields with a comma, a quote or a line break are quoted, quotes doubled.
void writeSearchCsv(std::ostream& out, const std::vector<QueryOutcome>& queries);
