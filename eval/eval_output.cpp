/*
 * Renders an Evaluation as console text, a JSON document and a CSV table. The console part comes
 * in three blocks: printSettings can run as soon as the gallery is scanned, printResults needs the
 * ranked methods, and printClosing belongs after the files are written. The JSON is put together
 * from small functions that each return finished JSON text, which JsonArray joins, and the CSV
 * reuses the same number formatting so both files show equal figures. Query and gallery numbers
 * inside an outcome are looked up in the same Evaluation, so outcomes from another one must not be
 * mixed in.
 */
#include "eval/eval_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <opencv2/core/utility.hpp>

#include "common/json_document.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/text.h"
#include "features/engine_options.h"

namespace eval {

namespace {

// An upper limit: with fewer queries the list is shorter, and its title prints the real length.
constexpr std::size_t kConsoleWorst = 10;

// Any kind other than OneMinusL2 is shown as cosine, so a new kind needs its own branch here.
// settingsJson spells the two names separately, as fixed JSON values, and needs the same change.
const char* similarityName(store::SimilarityKind kind) {
  return kind == store::SimilarityKind::OneMinusL2 ? msg::kEvalSimilarityL2 : msg::kEvalSimilarityCosine;
}

// The separator is put before a name once the list holds something, so two baselines read "a, b"
// and one reads "a".
std::string baselineList(const std::vector<Baseline>& baselines) {
  if (baselines.empty()) return msg::kEvalNone;
  std::string list;
  for (Baseline baseline : baselines) list += (list.empty() ? "" : ", ") + std::string(baselineName(baseline));
  return list;
}

// A JSON number; null for a value JSON cannot hold.
std::string jsonNumber(double value) {
  // "%.9g" would print a NaN or an infinity as "nan" or "inf", which makes the whole document
  // unreadable to a JSON parser.
  if (!std::isfinite(value)) return "null";
  char text[32];
  // Nine significant digits without trailing zeros: 1.0 gives "1" and 0.12345678912 gives
  // "0.123456789". Very small or large values take an exponent, which JSON allows.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A figure that is absent and a figure that is not finite both end up as null, so a reader of the
// file cannot tell them apart.
std::string jsonNumber(const std::optional<double>& value) { return value ? jsonNumber(*value) : "null"; }

// A distractor's empty label becomes null here, while the console shows the text from shownLabel;
// a real label with that text thus stays distinct in the JSON.
std::string jsonLabel(const std::string& label) { return label.empty() ? "null" : text::jsonString(label); }

// Joins JSON values into an array, one per line.
class JsonArray {
 public:
  // The value must already be complete JSON, since it is neither quoted nor checked here.
  void add(const std::string& value) { items_.push_back(value); }
  std::string text() const {
    if (items_.empty()) return "[]";
    std::string joined = "[\n";
    // Each item but the last gets a comma: for two items i + 1 is 1 and then 2, so the second ends
    // in a plain newline. The indents fit an array that is a direct member of the document.
    for (std::size_t i = 0; i < items_.size(); ++i) joined += "    " + items_[i] + (i + 1 < items_.size() ? ",\n" : "\n");
    return joined + "  ]";
  }

 private:
  std::vector<std::string> items_;
};

// In leave one out there is no query folder, so queries is null and mode tells the two cases
// apart. The counts ending in _found are from the folder scan, whereas gallery_images counts the
// rows that were evaluated. The database path is the evaluation's, which is filled in even when
// the user named none; threads is the option as given, not the number in force.
std::string settingsJson(const Evaluation& e) {
  std::ostringstream json;
  json << "{\"gallery\": " << text::jsonString(e.options.galleryDir)
       << ", \"queries\": " << (e.leaveOneOut() ? "null" : text::jsonString(e.options.queriesDir))
       << ", \"mode\": " << text::jsonString(e.leaveOneOut() ? "leave-one-out" : "queries")
       << ", \"top_k\": " << e.options.topK << ", \"database\": " << text::jsonString(e.databasePath)
       << ", \"keep_db\": " << (e.options.keepDatabase ? "true" : "false") << ", \"baselines\": [";
  for (std::size_t b = 0; b < e.options.baselines.size(); ++b) {
    json << (b ? ", " : "") << text::jsonString(baselineName(e.options.baselines[b]));
  }
  json << "], \"engine\": " << text::jsonString(features::engineName(e.options.engine))
       << ", \"threads\": " << e.options.threads
       << ", \"similarity\": " << text::jsonString(e.kind == store::SimilarityKind::OneMinusL2 ? "1-l2" : "cosine")
       << ", \"vector_length\": " << e.dimension << ", \"gallery_images_found\": " << e.galleryFound
       << ", \"gallery_images\": " << e.gallery.size() << ", \"labels\": " << e.labelCount()
       << ", \"distractors\": " << e.distractorCount() << ", \"query_images_found\": " << e.queriesFound
       << ", \"vectors_reused\": " << e.reusedVectors << ", \"vectors_outdated\": " << e.outdatedVectors << "}";
  return json.str();
}

// The keys are repeated as column names in writeCsv, so a renamed or added figure must be changed
// there too. The two equal error figures share one optional and are null together. wrong_pairs
// comes from a counter and wrong_pairs_kept from the stored list, and the two can differ when
// evaluateMethod sets a stride above 1.
std::string methodJson(const MethodResult& method) {
  const MethodSummary& s = method.summary;
  std::ostringstream json;
  json << "{\"name\": " << text::jsonString(s.name) << ", \"queries\": " << s.queries
       << ", \"recall_at_1\": " << jsonNumber(s.recallAt1) << ", \"recall_at_5\": " << jsonNumber(s.recallAt5)
       << ", \"recall_at_k\": " << jsonNumber(s.recallAtK)
       << ", \"map\": " << jsonNumber(s.meanAveragePrecision)
       << ", \"mean_first_right_rank\": " << jsonNumber(s.meanFirstRightRank)
       << ", \"queries_with_tie_at_right_answer\": " << s.queriesWithTieAtRightAnswer
       << ", \"eer_threshold\": " << (s.equalError ? jsonNumber(s.equalError->threshold) : "null")
       << ", \"eer\": " << (s.equalError ? jsonNumber(s.equalError->rate) : "null")
       << ", \"right_median\": " << jsonNumber(s.rightMedian) << ", \"wrong_median\": " << jsonNumber(s.wrongMedian)
       << ", \"right_pairs\": " << method.pairs.right.size() << ", \"wrong_pairs\": " << method.pairs.wrongSeen
       << ", \"wrong_pairs_kept\": " << method.pairs.wrong.size() << "}";
  return json.str();
}

// Two index spaces meet here: outcome.query counts in e.queries, a hit's index counts in
// e.gallery. Swapping them would still compile and yield wrong paths.
std::string queryJson(const Evaluation& e, const MethodResult& method, const QueryOutcome& outcome) {
  const gallery::LabelledImage& query = e.queries[outcome.query];
  std::ostringstream json;
  json << "{\"method\": " << text::jsonString(method.summary.name) << ", \"path\": " << text::jsonString(query.path)
       << ", \"label\": " << jsonLabel(query.label) << ", \"first_right_rank\": " << outcome.firstRightRank
       << ", \"ap\": " << jsonNumber(outcome.averagePrecision) << ", \"hits\": [";
  // A hit's rank is its place in the list counted from 1, so hits must stay in ranking order; h =
  // 0 is written as rank 1.
  for (std::size_t h = 0; h < outcome.hits.size(); ++h) {
    const gallery::LabelledImage& hit = e.gallery[outcome.hits[h].index];
    json << (h ? ", " : "") << "{\"rank\": " << h + 1 << ", \"path\": " << text::jsonString(hit.path) << ", \"label\": " << jsonLabel(hit.label)
         << ", \"similarity\": " << jsonNumber(outcome.hits[h].similarity) << "}";
  }
  json << "], \"right_ranks\": [";
  for (std::size_t r = 0; r < outcome.rightRanks.size(); ++r) json << (r ? ", " : "") << outcome.rightRanks[r];
  json << "]}";
  return json.str();
}

void printTable(std::ostream& out, const Evaluation& e) {
  // The last recall column is headed with the run's own top K, next to the fixed 1 and 5.
  const std::string recallK = msg::kEvalColumnRecall + std::to_string(e.options.topK);
  // The widths 12, 9, 8, 8, 8, 8 and 15 are repeated in the row output below and have to be
  // changed together. A width applies to the next item alone, which is why each heading is first
  // joined into one string; padded in pieces, the columns would drift.
  out << std::left << std::setw(12) << msg::kEvalColumnMethod << std::right << std::setw(9) << msg::kEvalColumnQueries
      << std::setw(8) << (std::string(msg::kEvalColumnRecall) + "1") << std::setw(8)
      << (std::string(msg::kEvalColumnRecall) + "5") << std::setw(8) << recallK << std::setw(8) << msg::kEvalColumnMap
      << std::setw(15) << msg::kEvalColumnThreshold << std::endl;
  for (const MethodResult& method : e.methods) {
    const MethodSummary& s = method.summary;
    // Without an equal error point there is no threshold, and a placeholder keeps the column
    // filled.
    const std::string threshold = s.equalError ? text::fixed(s.equalError->threshold, 4) : msg::kEvalNoFigure;
    out << std::left << std::setw(12) << s.name << std::right << std::setw(9) << s.queries << std::setw(8)
        << text::fixed(s.recallAt1, 3) << std::setw(8) << text::fixed(s.recallAt5, 3) << std::setw(8) << text::fixed(s.recallAtK, 3)
        << std::setw(8) << text::fixed(s.meanAveragePrecision, 3) << std::setw(15) << threshold << std::endl;
  }
}

// index: DB.hnsw (61 rows, ef 64, m 16): recall@10 against exact search 1.000 over 45 queries
void printIndexRecall(std::ostream& out, const Evaluation& e) {
  // The index is measured under certain settings only (see measuresIndex); otherwise the line is
  // dropped altogether, where the JSON writes null.
  if (!e.index) return;
  const IndexRecall& index = *e.index;
  out << msg::kEvalIndexRecall << index.file << " (" << index.rows << msg::kEvalIndexRows << index.ef << msg::kEvalIndexM
      << index.m << ")" << msg::kEvalIndexRecallAt << e.options.topK << msg::kEvalIndexAgainst
      << text::fixed(index.recallAtK, 3) << msg::kEvalIndexQueries << index.queries << msg::kEvalIndexQueriesEnd << std::endl;
}

std::string indexJson(const Evaluation& e) {
  if (!e.index) return "null";
  const IndexRecall& index = *e.index;
  std::ostringstream json;
  // recall_at_k uses the K given beside it as top_k, the same K as the methods' recall, but it is
  // compared with exact search and not with labels.
  json << "{\"kind\": \"hnsw\", \"path\": " << text::jsonString(index.file) << ", \"rows\": " << index.rows
       << ", \"ef\": " << index.ef << ", \"m\": " << index.m << ", \"top_k\": " << e.options.topK
       << ", \"queries\": " << index.queries << ", \"recall_at_k\": " << jsonNumber(index.recallAtK) << "}";
  return json.str();
}

void printWorst(std::ostream& out, const Evaluation& e) {
  // Takes the first method as the model, an order computeEvaluation keeps. With no method at all
  // front() would be undefined, so this needs a finished evaluation.
  const MethodResult& model = e.methods.front();
  const std::vector<std::size_t> worst = worstQueries(model, kConsoleWorst);
  out << msg::kEvalWorstPrefix << worst.size() << msg::kEvalWorstSuffix << std::endl;
  for (std::size_t i = 0; i < worst.size(); ++i) {
    // worst holds positions in model.outcomes; the image is reached through outcome.query in a
    // second step.
    const QueryOutcome& outcome = model.outcomes[worst[i]];
    const gallery::LabelledImage& query = e.queries[outcome.query];
    // The query's label is printed as it is because chooseQueries drops unlabelled candidates. The
    // first hit can be a distractor, so its label goes through shownLabel.
    out << std::setw(3) << i + 1 << ". " << query.path << " [" << query.label << "]" << msg::kEvalWorstAp
        << text::fixed(outcome.averagePrecision, 3) << msg::kEvalWorstRank << outcome.firstRightRank << msg::kEvalWorstFirst;
    // An outcome may have no hits, and front() on the empty list below would be undefined.
    if (outcome.hits.empty()) {
      out << msg::kEvalNoHit;
    } else {
      const gallery::LabelledImage& first = e.gallery[outcome.hits.front().index];
      out << first.path << " [" << shownLabel(first.label) << "]";
    }
    out << std::endl;
  }
}

}  // namespace

std::string shownLabel(const std::string& label) { return label.empty() ? msg::kEvalDistractorLabel : label; }

// Counts from scanned and not from evaluation.gallery, which computeEvaluation has not filled yet
// when it reports the start. Five images labelled a, a, b and twice nothing give 3 labelled
// images, 2 labels and 2 distractors.
void printSettings(std::ostream& out, const Evaluation& e, const std::vector<gallery::LabelledImage>& scanned) {
  std::size_t labelled = 0;
  std::set<std::string> labels;
  for (const gallery::LabelledImage& image : scanned) {
    if (image.label.empty()) continue;
    ++labelled;
    labels.insert(image.label);
  }
  out << msg::kEvalSettingsTitle << std::endl;
  out << msg::kEvalModel << e.model.file << " (" << e.model.bytes << msg::kEvalBytes << e.model.sha256 << ")"
      << std::endl;
  // The distractors are what remains after the labelled images; labelled counts a part of scanned,
  // so the subtraction cannot wrap around.
  out << msg::kEvalGallery << e.options.galleryDir << " (" << scanned.size() << msg::kEvalImages << labelled
      << msg::kEvalLabelledIn << labels.size() << msg::kEvalLabels << scanned.size() - labelled
      << msg::kEvalDistractors << ")" << std::endl;
  out << msg::kEvalQueries;
  if (e.leaveOneOut()) {
    out << msg::kEvalLeaveOneOut << std::endl;
  } else {
    // This is the number of files found in the folder, before unreadable or unanswerable queries
    // are taken out.
    out << e.options.queriesDir << " (" << e.queriesFound << msg::kEvalImagesFound << std::endl;
  }
  out << msg::kEvalTopK << e.options.topK << std::endl;
  // A database the user named stays, and carries the threshold record; only
  // the temporary one goes.
  out << msg::kEvalDatabase << e.databasePath
      << (e.options.databasePath.empty() ? msg::kEvalDatabaseRemoved
          : e.options.keepDatabase       ? msg::kEvalDatabaseKept
                                         : msg::kEvalDatabaseRebuiltKept)
      << std::endl;
  out << msg::kEvalBaselines << baselineList(e.options.baselines) << std::endl;
  // Asks OpenCV for the count in force, which can differ from the option. computeEvaluation sets
  // up the network before it reports the start, so the number is settled by then.
  out << msg::kEvalThreads << cv::getNumThreads() << std::endl;
  // An empty engine line is skipped, as it would show up as a blank line.
  if (!e.engineLine.empty()) out << e.engineLine << std::endl;
  out << e.inputLine << std::endl;
}

// Similarity kind, dimension and methods are known only after extraction and ranking, so this
// cannot be merged into printSettings. The two counts at the end are printed even when they are 0.
void printResults(std::ostream& out, const Evaluation& e) {
  out << msg::kEvalSimilarity << similarityName(e.kind) << msg::kEvalDimension << e.dimension << msg::kEvalFloats
      << std::endl;
  printTable(out, e);
  printIndexRecall(out, e);
  printWorst(out, e);
  out << msg::kEvalSkippedCount << e.skipped.size() << std::endl;
  out << msg::kEvalLeftOutCount << e.leftOut.size() << std::endl;
}

// The lines state that the files were written, so call this after the writers have returned
// without throwing. computeEvaluation itself times extraction, baselines and ranking; the report
// time must be set by the caller before this point.
void printClosing(std::ostream& out, const Evaluation& e) {
  if (!e.options.reportDir.empty()) out << msg::kEvalReportWritten << e.options.reportDir << std::endl;
  if (!e.options.jsonPath.empty()) out << msg::kEvalJsonWritten << e.options.jsonPath << std::endl;
  out << msg::kEvalTimeSplit << text::fixed(e.times.extraction, 2) << msg::kEvalTimeBaselines << text::fixed(e.times.baselines, 2)
      << msg::kEvalTimeRanking << text::fixed(e.times.ranking, 2) << msg::kEvalTimeReport << text::fixed(e.times.report, 2)
      << msg::kEvalTimeEnd << std::endl;
}

// All arrays and the final text are built in memory and written in one call at the end, so an
// exception while formatting leaves the target path untouched.
void writeJson(const Evaluation& e, const std::string& path) {
  JsonArray methods;
  JsonArray perLabel;
  JsonArray perQuery;
  // per_label and per_query are flat lists over all methods, which is why every row carries its
  // method name. Three methods over 200 queries make 600 per_query rows.
  for (const MethodResult& method : e.methods) {
    methods.add(methodJson(method));
    // labelFigures also returns labels that no query asked for; they appear with queries 0.
    for (const LabelFigures& figures : labelFigures(e, method)) {
      std::ostringstream json;
      json << "{\"method\": " << text::jsonString(method.summary.name) << ", \"label\": " << text::jsonString(figures.label)
           << ", \"images\": " << figures.images << ", \"queries\": " << figures.queries
           << ", \"recall_at_1\": " << jsonNumber(figures.recallAt1) << ", \"ap\": " << jsonNumber(figures.averagePrecision)
           << "}";
      perLabel.add(json.str());
    }
    for (const QueryOutcome& outcome : method.outcomes) perQuery.add(queryJson(e, method, outcome));
  }
  JsonArray skipped;
  // Skipped images and left-out queries are kept apart: the first carry a path and a reason, the
  // second also the label that had no right answer in the gallery.
  for (const SkippedImage& image : e.skipped) {
    skipped.add("{\"path\": " + text::jsonString(image.path) + ", \"reason\": " + text::jsonString(image.reason) + "}");
  }
  JsonArray leftOut;
  for (const LeftOutQuery& query : e.leftOut) {
    leftOut.add("{\"path\": " + text::jsonString(query.path) + ", \"label\": " + text::jsonString(query.label) +
                ", \"reason\": " + text::jsonString(query.reason) + "}");
  }

  std::ostringstream file;
  file << "{\n  " << jsondoc::head("retrieval-eval/1", "retrieval-eval") << ",\n  \"settings\": " << settingsJson(e)
       << ",\n  \"model\": {\"path\": " << text::jsonString(e.model.file)
       << ", \"bytes\": " << e.model.bytes << ", \"sha256\": " << text::jsonString(e.model.sha256) << "},\n  \"methods\": "
       << methods.text() << ",\n  \"index\": " << indexJson(e) << ",\n  \"per_label\": " << perLabel.text()
       << ",\n  \"per_query\": " << perQuery.text()
       << ",\n  \"skipped\": " << skipped.text() << ",\n  \"left_out\": " << leftOut.text()
       << ",\n  \"times\": {\"extraction_s\": " << jsonNumber(e.times.extraction)
       << ", \"baselines_s\": " << jsonNumber(e.times.baselines) << ", \"ranking_s\": " << jsonNumber(e.times.ranking)
       << ", \"report_s\": " << jsonNumber(e.times.report) << "}\n}\n";
  output::writeFile(path, file.str());
}

// One row per method in the order of e.methods. Figures pass through jsonNumber first, so they are
// rounded exactly as in the JSON document.
void writeCsv(const Evaluation& e, const std::string& path) {
  // Turns the JSON null into an empty field, which spreadsheet programs read as no value; the word
  // "null" would make the column text.
  const auto field = [](const std::string& json) { return json == "null" ? std::string() : json; };
  std::ostringstream file;
  // Fifteen column names, matched purely by position with the fifteen values below.
  file << "name,queries,recall_at_1,recall_at_5,recall_at_k,map,mean_first_right_rank,"
          "queries_with_tie_at_right_answer,eer_threshold,eer,right_median,wrong_median,right_pairs,wrong_pairs,"
          "wrong_pairs_kept\n";
  for (const MethodResult& method : e.methods) {
    const MethodSummary& s = method.summary;
    // Of the fields in a row the name is the only free text and may hold a comma or a quote, hence
    // csvField. A missing equal error still writes its two commas, so the later columns keep their
    // place.
    file << text::csvField(s.name) << "," << s.queries << "," << field(jsonNumber(s.recallAt1)) << ","
         << field(jsonNumber(s.recallAt5)) << "," << field(jsonNumber(s.recallAtK)) << ","
         << field(jsonNumber(s.meanAveragePrecision)) << "," << field(jsonNumber(s.meanFirstRightRank)) << ","
         << s.queriesWithTieAtRightAnswer << "," << (s.equalError ? field(jsonNumber(s.equalError->threshold)) : "")
         << "," << (s.equalError ? field(jsonNumber(s.equalError->rate)) : "") << ","
         << field(jsonNumber(s.rightMedian)) << "," << field(jsonNumber(s.wrongMedian)) << ","
         << method.pairs.right.size() << "," << method.pairs.wrongSeen << "," << method.pairs.wrong.size() << "\n";
  }
  output::writeFile(path, file.str());
}

}  // namespace eval
