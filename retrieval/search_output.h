// The documents of a search run (image-retrieval --json, --csv): per query
// its path, its extraction times and its hits, as JSON or CSV. Pure
// writers over values the run collected; they write to the stream they are
// given and own nothing.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "features/feature_extractor.h"

namespace retrieval {

// One query of the run. A query that failed has its reason in `error`, no
// times and no hits.
struct QueryOutcome {
  std::string path;
  features::ExtractionTimes times;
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

// One JSON object (docs/json.md, schema "image-retrieval-search/1").
void writeSearchJson(std::ostream& out, const SearchContext& context, const std::vector<QueryOutcome>& queries);

// A header line, then one row per hit:
// query,read_ms,prepare_ms,inference_ms,total_ms,rank,path,similarity,error
// (a query without hits: one row with rank, path and similarity empty, its
// reason in error). Similarities with nine significant digits, which read
// back as the very float.
// Fields with a comma, a quote or a line break are quoted, quotes doubled.
void writeSearchCsv(std::ostream& out, const std::vector<QueryOutcome>& queries);

}  // namespace retrieval
