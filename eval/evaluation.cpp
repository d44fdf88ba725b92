/*
 * Measures how well a network's vectors, and those of optional baselines, bring up gallery images
 * with the query's label. computeEvaluation runs the steps in a fixed order: check the inputs, set
 * up the network, scan, extract, choose the answerable queries, build the baselines, measure the
 * index, rank. The Evaluation it fills is the shared state: vector tables are joined to its
 * gallery and queries by row number alone, so a step that drops or reorders one side must do so on
 * the other. confusedPairs, labelFigures and worstQueries come afterwards and derive summaries
 * from finished outcomes without changing them.
 */
#include "eval/evaluation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/path_identity.h"
#include "common/text.h"
#include "eval/model_vectors.h"
#include "indexing/gallery_database.h"
#include "indexing/model_fingerprint.h"
#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/run_network.h"
#include "gallery/gallery.h"
#include "machine/machine_limits.h"
#include "search/gallery_search.h"
#include "search/memory_gallery.h"
#include "store/vec_manager.h"

namespace eval {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time cannot spoil or negate a
// duration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::runtime_error failure(const std::string& what) { return std::runtime_error(what); }

// With the error_code overloads a path that cannot be examined counts as not there and gives the
// same message, instead of a filesystem exception. An empty queriesDir is accepted, as it means no
// query folder was given. Running this first reports a wrong path before the costly network setup.
void checkInputs(const EvalOptions& options) {
  std::error_code error;
  if (!fs::is_regular_file(options.modelPath, error)) throw failure(msg::kEvalModelMissing + options.modelPath);
  if (!fs::is_directory(options.galleryDir, error)) throw failure(msg::kEvalGalleryMissing + options.galleryDir);
  if (!options.queriesDir.empty() && !fs::is_directory(options.queriesDir, error)) {
    throw failure(msg::kEvalQueriesMissing + options.queriesDir);
  }
}

// The model file read once: its hash serves the figures and the database.
ModelFacts modelFacts(const std::string& path) {
  const store::StoreMetadata record = indexing::describeModel(path);
  return {path, static_cast<std::uintmax_t>(record.modelSize), record.modelSha256, record};
}

// A temporary folder for the database when the user names none; removed
// with its content when the evaluation ends.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string and not a literal. It
    // creates the folder under a name not yet in use, so two runs at the same time get separate
    // databases.
    std::string pattern = (fs::temp_directory_path() / "retrieval-eval-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw failure(msg::kEvalCannotWrite + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    // A destructor that throws during another exception would end the program, so a failed removal
    // is ignored and the folder stays behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would share the path, and the first of the two to go would delete the folder under the
  // other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Picks the queries that have a right answer in the gallery; the others
// are left out and said so. `candidateRows[i]` is candidate i's own row in
// the gallery, or kNoRow: a query never counts itself, so a query that is
// also a gallery image (always in leave one out; with --queries when the two
// folders share a path) needs another image of its label.
std::vector<std::size_t> chooseQueries(Evaluation& evaluation, const std::vector<gallery::LabelledImage>& candidates,
                                       const std::vector<std::size_t>& candidateRows) {
  // Counts the gallery images of each label, a query's own row included; the threshold below makes
  // up for that.
  std::map<std::string, std::size_t> galleryCount;
  for (const gallery::LabelledImage& image : evaluation.gallery) {
    if (!image.label.empty()) ++galleryCount[image.label];
  }
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const gallery::LabelledImage& candidate = candidates[i];
    // An unlabelled candidate cannot have a right answer; it is passed over without an entry in
    // leftOut.
    if (candidate.label.empty()) continue;
    // The only image of label "a" asked against its own gallery has count 1, below the needed 2,
    // and is left out. An outside query with label "a" needs 1 and is kept.
    const std::size_t needed = candidateRows[i] == store::kNoRow ? 1 : 2;
    // For a label the gallery does not have, operator[] adds an entry with count 0, which is below
    // either threshold.
    if (galleryCount[candidate.label] < needed) {
      evaluation.leftOut.push_back(
          {candidate.path, candidate.label, needed == 2 ? msg::kEvalNoOtherImage : msg::kEvalLabelNotInGallery});
      continue;
    }
    // chosen, queries and queryRows grow together, so entry q describes the same query in all
    // three. chosen keeps the position among the candidates, which the caller needs to pick the
    // matching vectors.
    chosen.push_back(i);
    evaluation.queries.push_back(candidate);
    evaluation.queryRows.push_back(candidateRows[i]);
  }
  return chosen;
}

// Copies the given rows in the given order, so row n of the result belongs to rows[n]. The row
// numbers are not checked here.
store::VectorTable rowsOf(const store::VectorTable& table, const std::vector<std::size_t>& rows) {
  store::VectorTable picked(table.dimension());
  const auto dimension = static_cast<std::size_t>(table.dimension());
  for (std::size_t row : rows) picked.add(FeatureVector(table.row(row), table.row(row) + dimension));
  return picked;
}

// Baseline vectors of `images`, one table per baseline.
std::vector<store::VectorTable> baselineTables(const std::vector<Baseline>& baselines,
                                               const std::vector<gallery::LabelledImage>& images,
                                               const std::string& what, const EvalEvents& events) {
  // Outer index baseline, inner index image: each image is decoded once and handed to all
  // baselines in turn.
  std::vector<std::vector<FeatureVector>> vectors(baselines.size());
  tell(events.loopStarted, what, images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    interruption::stopIfRequested();
    const cv::Mat image = cv::imread(images[i].path, cv::IMREAD_COLOR);
    // An unreadable image ends the run. Skipping it would leave the table one row short and shift
    // each later vector onto the wrong image.
    if (image.empty()) throw failure(msg::kCouldNotLoadImage + images[i].path);
    for (std::size_t b = 0; b < baselines.size(); ++b) vectors[b].push_back(baselineVector(baselines[b], image));
    tell(events.loopProgress, i + 1);
  }
  std::vector<store::VectorTable> tables;
  for (std::size_t b = 0; b < baselines.size(); ++b) tables.push_back(tableOf(vectors[b]));
  return tables;
}

// Label ids for ranking: one per label, kNoLabel for distractors.
class LabelIds {
 public:
  int of(const std::string& label) {
    if (label.empty()) return kNoLabel;
    // emplace leaves a known label's id alone, and the size passed in is taken before the
    // insertion. The labels "a", "b", "a" therefore get 0, 1, 0.
    return ids_.emplace(label, static_cast<int>(ids_.size())).first->second;
  }

 private:
  std::map<std::string, int> ids_;
};

// True when the evaluation measures the database's index (EvalOptions::search).
bool measuresIndex(const EvalOptions& options, store::VecManager& store) {
  switch (options.search.index) {
    case search::IndexChoice::Hnsw:
      return true;
    case search::IndexChoice::Auto: {
      // A temporary or rebuilt database is not measured under Auto; the choice Hnsw above measures
      // it regardless.
      if (!options.keepDatabase) return false;
      // An index file already beside the database is reason enough, whatever the row count.
      if (fs::exists(store::indexFilePath(store.path()))) return true;
      const std::optional<store::RowSummary> rows = store.rowSummary();
      // Without an index file the store must hold at least kAutoIndexRows rows; a store that gives
      // no summary counts as too small.
      return rows && rows->count >= search::kAutoIndexRows;
    }
    default:
      return false;
  }
}

// The index's top-K hits for each query against exact search over every
// row of the store (the evaluation's own ranking leaves rows out: a query's
// own image, rows of files no longer in the gallery).
std::optional<IndexRecall> measureIndex(store::VecManager& store, const store::VectorTable& queries,
                                        const Evaluation& evaluation, const EvalEvents& events) {
  const EvalOptions& options = evaluation.options;
  if (!measuresIndex(options, store)) return std::nullopt;
  search::SearchSettings settings = options.search;
  // measuresIndex has already decided, so the choice is fixed here. If it stayed on Auto, the
  // search under test could be left to settle on something other than the index.
  settings.index = search::IndexChoice::Hnsw;
  std::ostringstream lines;
  const std::unique_ptr<search::GallerySearch> approximate = search::GallerySearch::open(store, settings, true, lines);
  // open writes its messages into a string stream; they are split up again so that the listener
  // gets one event per line.
  std::istringstream said(lines.str());
  for (std::string line; std::getline(said, line);) tell(events.indexLine, line);
  const std::unique_ptr<search::MemoryGallery> exact = search::MemoryGallery::load(store);
  // A thread option of 0 or less means all CPUs this process may use.
  const int threads = options.threads > 0 ? options.threads : machine::allowedCpus();
  const auto k = static_cast<std::size_t>(options.topK);
  const auto dimension = static_cast<std::size_t>(queries.dimension());

  IndexRecall recall;
  recall.file = store::indexFilePath(store.path());
  recall.rows = approximate->index()->liveRows();
  recall.ef = approximate->ef();
  recall.m = approximate->index()->parameters().m;
  double sum = 0;
  for (std::size_t q = 0; q < queries.rows(); ++q) {
    interruption::stopIfRequested();
    const FeatureVector query(queries.row(q), queries.row(q) + dimension);
    // Hits are matched by image path as a set, so the order inside the top K does not matter, only
    // which images were found.
    std::set<std::string> found;
    for (const search::RowHit& hit : approximate->searchRows(query, options.topK)) found.insert(hit.imagePath);
    const std::vector<search::RowHit> truth = exact->search(query, k, threads);
    std::size_t both = 0;
    // count on a set is 0 or 1. If exact search returns 10 images and 9 of them are in found, this
    // query adds 9 / 10 = 0.9.
    for (const search::RowHit& hit : truth) both += found.count(hit.imagePath);
    // With nothing to find, nothing was missed, so the query counts as 1; this also avoids
    // dividing 0 by 0.
    sum += truth.empty() ? 1.0 : static_cast<double>(both) / static_cast<double>(truth.size());
    ++recall.queries;
  }
  recall.recallAtK = recall.queries > 0 ? sum / static_cast<double>(recall.queries) : 1.0;
  return recall;
}

// Row r of gallery must belong to evaluation.gallery[r], and row q of queries to
// evaluation.queries[q] and queryRows[q]; nothing here checks it.
MethodResult evaluateMethod(const std::string& name, store::SimilarityKind kind, const store::VectorTable& gallery,
                            const store::VectorTable& queries, const Evaluation& evaluation) {
  // The ids are valid within this call. Query labels go through the same object as the gallery
  // labels, so equal labels compare as equal numbers.
  LabelIds ids;
  std::vector<int> galleryLabels;
  for (const gallery::LabelledImage& image : evaluation.gallery) galleryLabels.push_back(ids.of(image.label));

  MethodResult result;
  const std::size_t pairCount = queries.rows() * gallery.rows();
  // Division rounded up, at least 1. With a limit of 1000, 2500 pairs give (2500 + 999) / 1000 =
  // 3, and one in three is 834 at most. pairCount includes the right pairs, so the stride errs on
  // the side of keeping fewer.
  result.pairs.wrongStride = std::max<std::size_t>(1, (pairCount + PairSimilarities::kMaxWrongPairs - 1) /
                                                          PairSimilarities::kMaxWrongPairs);
  const store::SimilarityRanker ranker(kind, gallery);
  constexpr std::size_t kQueriesPerBlock = 128;
  std::vector<float> block;
  // Blocks bound the memory to 128 rows of gallery similarities and give a point to stop between
  // them. 300 queries run as 0 to 128, 128 to 256 and 256 to 300.
  for (std::size_t first = 0; first < queries.rows(); first += kQueriesPerBlock) {
    interruption::stopIfRequested();
    const std::size_t last = std::min(queries.rows(), first + kQueriesPerBlock);
    ranker.similarities(queries, first, last, block);
    for (std::size_t q = first; q < last; ++q) {
      // The block holds one run of gallery.rows() floats per query, counted from first: query 130
      // in the block starting at 128 is the third run. The query's own gallery row is passed along
      // so that it is not counted as an answer, and result.pairs collects over all queries.
      QueryOutcome outcome = evaluateQuery(block.data() + (q - first) * gallery.rows(), gallery.rows(), galleryLabels,
                                           ids.of(evaluation.queries[q].label), evaluation.queryRows[q],
                                           static_cast<std::size_t>(evaluation.options.topK), result.pairs);
      // evaluateQuery is not told the query's number, so it is set here; the later lookups in
      // evaluation.queries depend on it.
      outcome.query = q;
      result.outcomes.push_back(std::move(outcome));
    }
  }
  // Must follow the loop, as the summary draws on the pairs gathered from all queries.
  result.summary = summarise(name, result.outcomes, evaluation.options.topK, result.pairs);
  return result;
}

}  // namespace

Evaluation computeEvaluation(const EvalOptions& options, const EvalEvents& events) {
  Evaluation evaluation;
  evaluation.options = options;
  checkInputs(options);
  // Made here, so that the thread count is in force before it is reported;
  // its networks go once the vectors are made.
  std::optional<features::RunNetwork> network;
  network.emplace(features::NetworkRequest{options.modelPath, "",
                                           {options.engine, options.threads, options.streams, options.batch},
                                           options.input, msg::kEvalCannotLoadModel + options.modelPath + ": "});
  // A kept database feeds the network as it was made, unless told otherwise.
  if (options.keepDatabase && !options.databasePath.empty()) {
    // Has to happen before the plan and the two lines are read below, so that they describe the
    // input that is really used.
    if (const auto recorded = indexing::recordedInputFor(options.databasePath, options.modelPath)) {
      network->useRecordedInput(*recorded);
    }
  }
  evaluation.plan = network->plan();
  evaluation.engineLine = network->engineLine();
  evaluation.inputLine = network->inputLine();
  evaluation.model = modelFacts(options.modelPath);

  const std::vector<gallery::LabelledImage> scanned =
      gallery::labelImages(options.galleryDir, gallery::findImageFiles(options.galleryDir));
  evaluation.galleryFound = scanned.size();
  // Without a single labelled image no query can have a right answer, so the run stops before the
  // long extraction.
  if (std::none_of(scanned.begin(), scanned.end(), [](const gallery::LabelledImage& i) { return !i.label.empty(); })) {
    throw failure(msg::kEvalNoLabelled + options.galleryDir + msg::kEvalNoLabelledHint);
  }
  std::vector<gallery::LabelledImage> queryImages;
  if (!options.queriesDir.empty()) {
    queryImages = gallery::labelImages(options.queriesDir, gallery::findImageFiles(options.queriesDir));
    evaluation.queriesFound = queryImages.size();
  }
  // Declared before model, so it is destroyed after it: the database is let go before its folder
  // is removed, also when an exception is thrown. After the return, databasePath of such a run
  // names a file that no longer exists.
  std::unique_ptr<ScratchDir> scratch;
  evaluation.databasePath = options.databasePath;
  if (evaluation.databasePath.empty()) {
    scratch = std::make_unique<ScratchDir>();
    evaluation.databasePath = scratch->file("retrieval-eval.db");
  }
  // evaluation.gallery is still empty at this point, so the listener gets the scan result as a
  // separate argument.
  tell(events.started, evaluation, scanned);

  auto start = Clock::now();
  std::vector<gallery::LabelledImage> extractedQueries;
  ModelVectors model = modelVectors(scanned, queryImages, evaluation, *network, extractedQueries, events);
  network.reset();
  evaluation.times.extraction = secondsSince(start);
  // The scan found images, but none came through extraction into the gallery. From here on the
  // gallery has at least one row.
  if (evaluation.gallery.empty()) throw failure(msg::kEvalNoImages + options.galleryDir);
  evaluation.dimension = model.gallery.dimension();

  // Leave one out: the candidates are the gallery rows themselves. With
  // --queries, a query that is a gallery image's file (however its path is
  // spelled: "./G", G's absolute path, a link to G) is that row.
  const std::vector<gallery::LabelledImage> candidates =
      evaluation.leaveOneOut() ? evaluation.gallery : extractedQueries;
  std::vector<std::size_t> candidateRows;
  if (evaluation.leaveOneOut()) {
    // Each candidate is its own gallery row, which makes chooseQueries ask for a second image of
    // the label.
    for (std::size_t row = 0; row < candidates.size(); ++row) candidateRows.push_back(row);
  } else {
    std::map<std::string, std::size_t> rowOfFile;
    for (std::size_t row = 0; row < evaluation.gallery.size(); ++row) {
      // emplace keeps the first row when two gallery paths lead to the same file, so a query for
      // that file is tied to the first of them.
      rowOfFile.emplace(paths::fileIdentity(evaluation.gallery[row].path), row);
    }
    for (const gallery::LabelledImage& candidate : candidates) {
      const auto found = rowOfFile.find(paths::fileIdentity(candidate.path));
      candidateRows.push_back(found == rowOfFile.end() ? store::kNoRow : found->second);
    }
  }
  // Fills evaluation.queries and queryRows as well; the baselines and the ranking below read
  // those, so it cannot be moved after them.
  const std::vector<std::size_t> chosen = chooseQueries(evaluation, candidates, candidateRows);
  if (chosen.empty()) throw failure(msg::kEvalNoAnswerable + options.galleryDir);
  for (const LeftOutQuery& query : evaluation.leftOut) tell(events.queryLeftOut, query);

  start = Clock::now();
  std::vector<store::VectorTable> baselineGallery;
  std::vector<store::VectorTable> baselineQueries;
  if (!options.baselines.empty()) {
    baselineGallery = baselineTables(options.baselines, evaluation.gallery, "baselines", events);
    if (evaluation.leaveOneOut()) {
      // The queries are gallery rows here, so their vectors are copied from the table just made
      // instead of reading the images again.
      for (const store::VectorTable& table : baselineGallery)
        baselineQueries.push_back(rowsOf(table, evaluation.queryRows));
    } else {
      // Runs over evaluation.queries, which holds just the chosen ones, so the rows already line
      // up and no further picking is needed.
      baselineQueries = baselineTables(options.baselines, evaluation.queries, "baselines (queries)", events);
    }
  }
  evaluation.times.baselines = secondsSince(start);

  // The two cases use different numbers: queryRows counts in the gallery table, chosen counts in
  // the table of extracted queries. If queries 0 and 2 of three were kept, chosen is {0, 2} and
  // row 1 of the result is the vector of query 2.
  const store::VectorTable modelQueries =
      evaluation.leaveOneOut() ? rowsOf(model.gallery, evaluation.queryRows) : rowsOf(model.queries, chosen);
  // Needs the open store, so it comes before the database is released on the next line. It also
  // falls between two timers, so its duration is in neither the baseline nor the ranking time.
  evaluation.index = measureIndex(*model.database->store(), modelQueries, evaluation, events);
  model.database.reset();

  start = Clock::now();
  // The model goes in first: printWorst and compareEvaluations take the front entry as the
  // network's result and the rest as baselines.
  evaluation.methods.push_back(evaluateMethod(kModelMethod, evaluation.kind, model.gallery, modelQueries, evaluation));
  for (std::size_t b = 0; b < options.baselines.size(); ++b) {
    // A baseline's similarity follows from its own vector length and can differ from the model's,
    // so thresholds are not comparable across methods.
    evaluation.methods.push_back(evaluateMethod(baselineName(options.baselines[b]),
                                                store::similarityKindFor(baselineGallery[b].dimension()),
                                                baselineGallery[b], baselineQueries[b], evaluation));
  }
  evaluation.times.ranking = secondsSince(start);
  return evaluation;
}

// Gives other code the same ranking for vectors it made itself. The tables must have the rows of
// evaluation.gallery and evaluation.queries, in that order.
MethodResult rankMethod(const std::string& name, store::SimilarityKind kind, const store::VectorTable& gallery,
                        const store::VectorTable& queries, const Evaluation& evaluation) {
  return evaluateMethod(name, kind, gallery, queries, evaluation);
}

std::size_t Evaluation::labelCount() const {
  std::set<std::string> labels;
  for (const gallery::LabelledImage& image : gallery) {
    if (!image.label.empty()) labels.insert(image.label);
  }
  return labels.size();
}

std::size_t Evaluation::distractorCount() const {
  return static_cast<std::size_t>(
      std::count_if(gallery.begin(), gallery.end(), [](const gallery::LabelledImage& i) { return i.label.empty(); }));
}

// Looks at the first hit of each query alone: a wrong label at rank 2 is not counted. Three
// queries of "cat" that find "dog" and two of "dog" that find "cat" make one pair with 5 queries.
std::vector<ConfusedPair> confusedPairs(const Evaluation& evaluation, const MethodResult& method, std::size_t count) {
  std::map<std::pair<std::string, std::string>, ConfusedPair> pairs;
  for (const QueryOutcome& outcome : method.outcomes) {
    if (outcome.hits.empty()) continue;
    const std::string& asked = evaluation.queries[outcome.query].label;
    const std::string& found = evaluation.gallery[outcome.hits.front().index].label;
    // A distractor in first place is a miss but names no second label, so it forms no pair.
    if (found.empty() || asked.empty() || found == asked) continue;
    // Puts the two labels in alphabetical order, so that both directions share one key. minmax
    // returns references, which stay valid because asked and found refer to strings in the
    // evaluation; the map key copies them.
    const auto key = std::minmax(asked, found);
    ConfusedPair& pair = pairs[{key.first, key.second}];
    pair.first = key.first;
    pair.second = key.second;
    ++pair.queries;
    pair.meanSimilarity += outcome.hits.front().similarity;  // a sum until the end
  }
  std::vector<ConfusedPair> sorted;
  for (auto& [key, pair] : pairs) {
    // An entry is created only together with its first count, so queries is at least 1 here.
    pair.meanSimilarity /= static_cast<double>(pair.queries);
    sorted.push_back(pair);
  }
  // Most queries first, then the higher mean similarity, then the names. No two entries share both
  // names, so the order is fully determined and the cut below gives the same list on each run.
  std::sort(sorted.begin(), sorted.end(), [](const ConfusedPair& a, const ConfusedPair& b) {
    if (a.queries != b.queries) return a.queries > b.queries;
    if (a.meanSimilarity != b.meanSimilarity) return a.meanSimilarity > b.meanSimilarity;
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
  });
  if (sorted.size() > count) sorted.resize(count);
  return sorted;
}

std::vector<LabelFigures> labelFigures(const Evaluation& evaluation, const MethodResult& method) {
  std::map<std::string, LabelFigures> figures;
  // Enters the labels of the whole gallery first, so that a label without queries still gets a row
  // with its image count.
  for (const gallery::LabelledImage& image : evaluation.gallery) {
    if (image.label.empty()) continue;
    figures[image.label].label = image.label;
    ++figures[image.label].images;
  }
  std::map<std::string, std::pair<double, double>> sums;  // recall@1, AP
  for (const QueryOutcome& outcome : method.outcomes) {
    const std::string& label = evaluation.queries[outcome.query].label;
    figures[label].label = label;
    ++figures[label].queries;
    // recallAt gives 0 or 1 here, so the sum is the number of queries with a right first hit: 3 of
    // 4 become 0.75 below.
    sums[label].first += recallAt(outcome, 1);
    sums[label].second += outcome.averagePrecision;
  }
  std::vector<LabelFigures> list;
  for (auto& [label, entry] : figures) {
    // Labels without queries skip the division by 0 and keep the default figures. The list comes
    // out sorted by label, as the map is.
    if (entry.queries > 0) {
      entry.recallAt1 = sums[label].first / static_cast<double>(entry.queries);
      entry.averagePrecision = sums[label].second / static_cast<double>(entry.queries);
    }
    list.push_back(entry);
  }
  return list;
}

// Returns positions in method.outcomes, not query numbers, and leaves the outcomes themselves in
// place.
std::vector<std::size_t> worstQueries(const MethodResult& method, std::size_t count) {
  std::vector<std::size_t> order(method.outcomes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so queries equal in both figures stay in their original order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const QueryOutcome& x = method.outcomes[a];
    const QueryOutcome& y = method.outcomes[b];
    if (x.averagePrecision != y.averagePrecision) return x.averagePrecision < y.averagePrecision;
    // At equal AP the query whose first right answer comes later is the worse one: rank 9 goes
    // before rank 5.
    return x.firstRightRank > y.firstRightRank;
  });
  // A count above the number of outcomes returns them all.
  if (order.size() > count) order.resize(count);
  return order;
}

}  // namespace eval
