/*
 * Turns the collected outcomes of a search run into a JSON document or a CSV table. Both writers
 * walk the queries in the order given and stream text directly, so separators and closing brackets
 * are placed by hand. They share the two number formatters above them, which keeps times and
 * similarities spelt alike in both forms. Whether a query failed is decided by its error text
 * being non-empty.
 */
#include "retrieval/search_output.h"

#include <chrono>
#include <cstdio>

#include "common/messages.h"
#include "common/statistics.h"
#include "common/text.h"

namespace retrieval {

namespace {

// Milliseconds with three decimals; a similarity with as many digits as a
// float holds, so that a reader gets back the very value.
std::string millisecondsText(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", stats::milliseconds(duration));
  return text;
}

std::string similarityText(float similarity) {
  char text[32];
  // Nine significant digits tell neighbouring floats apart: 0.1f becomes 0.100000001, while 1.0f
  // is just 1.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(similarity));
  return text;
}

}  // namespace

void writeSearchJson(std::ostream& out, const SearchContext& context, const std::vector<QueryOutcome>& queries) {
  out << "{\n";
  out << "  \"schema\": \"image-retrieval-search/1\",\n";
  out << "  \"program\": \"image-retrieval\",\n";
  out << "  \"version\": " << text::jsonString(context.version) << ",\n";
  out << "  \"model\": {\"path\": " << text::jsonString(context.modelPath) << "},\n";
  out << "  \"database\": " << text::jsonString(context.databasePath) << ",\n";
  out << "  \"engine\": " << text::jsonString(context.engine) << ",\n";
  out << "  \"top_k\": " << context.topK << ",\n";
  out << "  \"queries\": [";
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const QueryOutcome& query = queries[i];
    // The separator goes before each element except the first, so no trailing comma can appear,
    // which JSON forbids.
    out << (i == 0 ? "\n" : ",\n") << "    {\"path\": " << text::jsonString(query.path);
    // A failed query still gets an empty hits array, so readers can loop over hits without testing
    // for the key; times and vector_length are left out.
    if (!query.error.empty()) {
      out << ", \"error\": " << text::jsonString(query.error) << ", \"hits\": []}";
      continue;
    }
    out << ", \"read_ms\": " << millisecondsText(query.times.read)
        << ", \"prepare_ms\": " << millisecondsText(query.times.prepare)
        << ", \"inference_ms\": " << millisecondsText(query.times.inference)
        << ", \"total_ms\": " << millisecondsText(query.times.total) << ", \"vector_length\": " << query.vectorLength
        << ",\n     \"hits\": [";
    for (std::size_t j = 0; j < query.hits.size(); ++j) {
      out << (j == 0 ? "" : ",") << "\n       {\"rank\": " << j + 1
          << ", \"path\": " << text::jsonString(query.hits[j].imagePath)
          << ", \"similarity\": " << similarityText(query.hits[j].similarity) << "}";
    }
    out << (query.hits.empty() ? "]}" : "\n     ]}");
  }
  out << (queries.empty() ? "]\n" : "\n  ]\n") << "}\n";
}

void writeSearchCsv(std::ostream& out, const std::vector<QueryOutcome>& queries) {
  out << "query,read_ms,prepare_ms,inference_ms,total_ms,rank,path,similarity,error\n";
  for (const QueryOutcome& query : queries) {
    // Three commas hold four empty time fields, so rank stays the sixth column for failed queries
    // too.
    const std::string times = query.error.empty() ? millisecondsText(query.times.read) + "," +
                                                        millisecondsText(query.times.prepare) + "," +
                                                        millisecondsText(query.times.inference) + "," +
                                                        millisecondsText(query.times.total)
                                                  : std::string(",,,");
    const std::string start = text::csvField(query.path) + "," + times + ",";
    // Three more commas leave rank, path and similarity empty. A query that succeeded without hits
    // also lands here, with its times filled and its error empty.
    if (query.hits.empty()) out << start << ",,," << text::csvField(query.error) << "\n";
    for (std::size_t j = 0; j < query.hits.size(); ++j) {
      // The closing comma leaves the error column empty, giving nine fields as in the header.
      out << start << j + 1 << "," << text::csvField(query.hits[j].imagePath) << ","
          << similarityText(query.hits[j].similarity) << ",\n";
    }
  }
}

}  // namespace retrieval
