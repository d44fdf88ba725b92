/*
 * Turns one finished sweep into console text, a JSON document or an HTML page. The three writers
 * are independent and keep the rows in the order given, so the sorting must already be done; the
 * console's line on the best setting simply takes the first row. An empty layer becomes a readable
 * phrase on the console and the page, but null in the JSON. The two files are composed in memory
 * and handed over whole, and skipped images are listed on the console only.
 */
#include "eval/sweep_output.h"

#include <cstdio>
#include <sstream>

#include "common/json_document.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/text.h"
#include "eval/report_folder.h"

namespace eval {

namespace {

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The equal-error point is optional, so a dash fills the column when there is none.
std::string thresholdText(const MethodSummary& summary, int digits) {
  return summary.equalError ? text::fixed(summary.equalError->threshold, digits) : std::string("-");
}

}  // namespace

void printSweep(std::ostream& out, const SweepResult& result) {
  out << msg::kSweepTitle << result.modelPath << ", " << result.galleryDir << ": " << result.images
      << msg::kSweepImages << result.queries << msg::kSweepQueries << "\n";
  out << msg::kSweepHeader << "\n";
  for (const SweepRow& row : result.rows) {
    // snprintf cuts a row at 511 characters rather than writing past the buffer. The widths in the
    // format only pad: a layer name longer than 28 characters is printed in full and pushes the
    // later columns to the right.
    char line[512];
    std::snprintf(line, sizeof line, "%-28s %-9s %-7s %5d  %6s  %6s  %6s  %9s  %7s", 
                  (row.layer.empty() ? std::string(msg::kSweepNetworkOutputs) : row.layer).c_str(),
                  sizeText(row.width, row.height).c_str(), features::poolingName(row.pooling).c_str(), row.dimension,
                  text::fixed(row.summary.recallAt1, 3).c_str(), text::fixed(row.summary.recallAt5, 3).c_str(),
                  text::fixed(row.summary.meanAveragePrecision, 3).c_str(), thresholdText(row.summary, 4).c_str(),
                  text::fixed(row.millisecondsPerImage, 2).c_str());
    out << line << "\n";
  }
  // The guard matters because front() on an empty vector is undefined; without rows the table is
  // just its title and header.
  if (!result.rows.empty()) {
    const SweepRow& best = result.rows.front();
    out << msg::kSweepBest << (best.layer.empty() ? std::string(msg::kSweepNetworkOutputs) : best.layer) << ", "
        << sizeText(best.width, best.height) << ", " << features::poolingName(best.pooling) << " (mAP "
        << text::fixed(best.summary.meanAveragePrecision, 3) << ", R@1 " << text::fixed(best.summary.recallAt1, 3)
        << msg::kSweepUseIt << best.options << "\n";
  }
  for (const SkippedImage& image : result.skipped) out << msg::kEvalSkippedImage << image.path << "\n";
  out.flush();
}

// Figures carry nine decimals where the console shows three, so that close settings can still be
// told apart by a program reading the file.
void writeSweepJson(const SweepResult& result, const std::string& path) {
  std::ostringstream file;
  file << "{\n  " << jsondoc::head("retrieval-eval-sweep/1", "retrieval-eval") << ",\n  \"model\": "
       << text::jsonString(result.modelPath) << ",\n  \"gallery\": " << text::jsonString(result.galleryDir)
       << ",\n  \"images\": " << result.images << ",\n  \"queries\": " << result.queries << ",\n  \"rows\": [";
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    const SweepRow& row = result.rows[i];
    // The separator is written before each row except the first, which avoids a trailing comma
    // that JSON forbids. A missing layer or threshold is written as a bare null, not as a quoted
    // string.
    file << (i ? ",\n" : "\n") << "    {\"layer\": " << (row.layer.empty() ? "null" : text::jsonString(row.layer))
         << ", \"input_size\": " << text::jsonString(sizeText(row.width, row.height))
         << ", \"pooling\": " << text::jsonString(features::poolingName(row.pooling))
         << ", \"dimension\": " << row.dimension << ", \"recall_at_1\": " << text::fixed(row.summary.recallAt1, 9)
         << ", \"recall_at_5\": " << text::fixed(row.summary.recallAt5, 9)
         << ", \"map\": " << text::fixed(row.summary.meanAveragePrecision, 9) << ", \"eer_threshold\": "
         << (row.summary.equalError ? text::fixed(row.summary.equalError->threshold, 9) : std::string("null"))
         << ", \"extraction_ms_per_image\": " << text::fixed(row.millisecondsPerImage, 3)
         << ", \"options\": " << text::jsonString(row.options) << "}";
  }
  // With no rows the bracket closes at once, giving [], and otherwise it goes on a line of its
  // own.
  file << (result.rows.empty() ? "]" : "\n  ]") << "\n}\n";
  output::writeFile(path, file.str());
}

void writeSweepReport(const SweepResult& result, const std::string& dir) {
  std::ostringstream html;
  // Paths, layer names and option strings are escaped because they may hold characters such as &
  // or <, which would otherwise be read as markup.
  html << ReportFolder::pageHead(msg::kEvalSweepTitle) << "</head><body>\n"
       << "<h1>Descriptor sweep</h1>\n<p>" << text::escapeHtml(result.modelPath) << ", "
       << text::escapeHtml(result.galleryDir) << ": " << result.images << " images, " << result.queries
       << " queries (leave one out), every vector L2-normalised; best first.</p>\n"
       << "<table border=\"1\" cellpadding=\"4\"><tr><th>layer</th><th>input</th><th>pooling</th><th>floats</th>"
          "<th>R@1</th><th>R@5</th><th>mAP</th><th>EER threshold</th><th>ms / image</th><th>options</th></tr>\n";
  for (const SweepRow& row : result.rows) {
    html << "<tr><td>" << text::escapeHtml(row.layer.empty() ? msg::kSweepNetworkOutputs : row.layer) << "</td><td>"
         << sizeText(row.width, row.height) << "</td><td>" << features::poolingName(row.pooling) << "</td><td>"
         << row.dimension << "</td><td>" << text::fixed(row.summary.recallAt1, 3) << "</td><td>"
         << text::fixed(row.summary.recallAt5, 3) << "</td><td>" << text::fixed(row.summary.meanAveragePrecision, 3) << "</td><td>"
         << thresholdText(row.summary, 4) << "</td><td>" << text::fixed(row.millisecondsPerImage, 2) << "</td><td><code>"
         << text::escapeHtml(row.options) << "</code></td></tr>\n";
  }
  html << "</table>\n</body></html>\n";
  // Writes only once the page is complete, so an exception while composing it leaves no partial
  // page behind.
  ReportFolder(dir).write("index.html", html.str());
}

}  // namespace eval
