// The retrieval evaluation's computation: a model's vectors (through the one
// indexing road into the vector store) and the baselines' vectors for a
// labelled gallery, ranked in memory with the store's similarity, and the
// figures of metrics.h for every method. It writes nothing itself: it tells
// what happens through EvalEvents and returns an Evaluation, which the
// writers (eval_output.h, html_report.h) show; retrieval_eval.h runs both.
// The computation owns everything it builds and releases it, the store's
// connection and a temporary database first, before it returns. Runs on the
// calling thread (OpenCV and ONNX Runtime may use their own worker threads,
// see `threads`, and the gallery is read ahead on `decodeThreads`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "eval/baselines.h"
#include "gallery/labels.h"
#include "eval/metrics.h"
#include "features/engine_options.h"
#include "features/input_options.h"
#include "search/gallery_search.h"
#include "store/similarity.h"

namespace eval {

struct EvalOptions {
  std::string modelPath;
  std::string galleryDir;
  std::string queriesDir;    // empty: leave one out over the gallery
  int topK = 10;             // hits kept per query; Recall@K
  std::string databasePath;  // empty: a temporary file, removed at the end
  bool keepDatabase = false; // keep the file, and reuse the vectors it holds
  std::vector<Baseline> baselines = {Baseline::HsvHistogram, Baseline::TinyImage};
  std::string jsonPath;      // empty: no JSON file; "-": standard output
  std::string csvPath;       // the results table as CSV; likewise
  std::string reportDir;     // empty: no report
  features::Engine engine = features::Engine::OpenCv;  // which engine runs the model
  // OpenCV's worker threads (cv::setNumThreads) and ONNX Runtime's intra-op
  // threads per stream; 0: from the allowed processors (features::planStreams).
  int threads = 0;
  // Network instances that index the gallery side by side; 0: from the
  // allowed processors. Images per forward pass.
  int streams = 0;
  int batch = 1;
  // Gallery images read and prepared ahead of the model; below 0: twice the
  // decode threads, 0 none. Decode threads 0: a quarter of the cores, at least 1.
  int prefetch = -1;
  int decodeThreads = 0;
  bool quiet = false;        // no progress line on standard output, no line per query left out
  // What the network receives; a size of 0x0 is the network's declared one
  // when its file fixes it, else 640x640. A kept database made with another
  // one is refused.
  features::InputOptions input;
  // The approximate index whose recall@K against exact search is measured
  // over the model's queries (--index, --ef, --index-m): hnsw always; auto
  // with a kept database that has an index file or holds
  // search::kAutoIndexRows rows or more; none and memory never. The
  // evaluation's own figures are exact whatever this says.
  search::SearchSettings search;
};

// One method's figures: the queries' outcomes (in query order) and the
// averages, with every pair similarity met (sorted) for the histogram.
struct MethodResult {
  MethodSummary summary;
  std::vector<QueryOutcome> outcomes;
  PairSimilarities pairs;
};

struct SkippedImage {
  std::string path;
  std::string reason;
};

struct LeftOutQuery {
  std::string path;
  std::string label;
  std::string reason;
};

struct ModelFacts {
  std::string file;
  std::uintmax_t bytes = 0;
  std::string sha256;
  store::StoreMetadata record;  // the same facts as a database records them
};

// What the approximation of the database's index costs: its top-K hits
// against exact search over the same rows, for every evaluated query.
struct IndexRecall {
  std::string file;          // the index file (DB.hnsw)
  std::size_t rows = 0;      // rows it holds
  int ef = 0;                // candidates per query
  int m = 0;                 // links per node
  std::size_t queries = 0;   // queries searched both ways
  double recallAtK = 0;      // exact hits the index also found, averaged over the queries
};

// Seconds spent in each part.
struct TimeSplit {
  double extraction = 0;
  double baselines = 0;
  double ranking = 0;
  double report = 0;
};

// Everything the console table, the JSON file and the report show.
struct Evaluation {
  EvalOptions options;
  features::StreamPlan plan;  // the streams and threads the gallery is indexed with
  std::string engineLine;     // the engine line of the run's network ("" when it prints none)
  std::string inputLine;      // the network's input contract and where each part came from
  ModelFacts model;
  std::string databasePath;         // the file actually used
  store::SimilarityKind kind = store::SimilarityKind::OneMinusL2;
  int dimension = 0;                // the model's vector length
  std::size_t galleryFound = 0;     // images the gallery scan found
  std::size_t queriesFound = 0;     // images the query scan found (queries mode)
  std::size_t reusedVectors = 0;    // model vectors read from a kept database
  // Rows of a kept database whose file changed or can no longer be read
  // since: extracted again (or skipped, when that failed), never reused.
  std::size_t outdatedVectors = 0;
  std::vector<gallery::LabelledImage> gallery;  // evaluated gallery images, in the store's row order
  std::vector<gallery::LabelledImage> queries;  // evaluated queries, in scan order
  std::vector<std::size_t> queryRows;  // each query's own gallery row (never a hit), or kNoRow
  std::vector<MethodResult> methods;   // the model first, then the baselines
  std::vector<SkippedImage> skipped;
  std::vector<LeftOutQuery> leftOut;
  std::optional<IndexRecall> index;  // nothing: no index measured
  TimeSplit times;

  bool leaveOneOut() const { return options.queriesDir.empty(); }
  std::size_t labelCount() const;
  std::size_t distractorCount() const;
};

// "model", or the baseline's name.
inline constexpr const char* kModelMethod = "model";

// What the computation tells while it runs, in this order; an empty
// function is not called.
struct EvalEvents {
  // The inputs are checked and scanned and the database is chosen; nothing
  // is extracted yet. `scanned` is the gallery as the scan found it.
  std::function<void(const Evaluation& evaluation, const std::vector<gallery::LabelledImage>& scanned)> started;
  // A kept database's vectors are reused for `count` gallery images.
  std::function<void(std::size_t count)> vectorsReused;
  // A loop over `total` images begins ("model", "model (queries)",
  // "baselines", "baselines (queries)"), and `done` of them are finished.
  std::function<void(const std::string& what, std::size_t total)> loopStarted;
  std::function<void(std::size_t done)> loopProgress;
  // A query image cannot be read; it is skipped (and listed in `skipped`).
  std::function<void(const std::string& path, const std::string& reason)> querySkipped;
  // A query without a right answer in the gallery is left out.
  std::function<void(const LeftOutQuery& query)> queryLeftOut;
  // A line about the database's index: loaded, or built and why.
  std::function<void(const std::string& line)> indexLine;
};

// Runs the evaluation up to the ranking of every method; `times.report`
// stays 0. Throws std::runtime_error "<what failed> <file>" when it cannot
// go on. Gallery images that cannot be read are skipped and listed.
Evaluation computeEvaluation(const EvalOptions& options, const EvalEvents& events = {});

// The figures of one method whose vectors are `gallery` (row for row
// `evaluation.gallery`) and `queries` (row for row `evaluation.queries`),
// ranked with `kind` as every method of computeEvaluation is; needs the
// evaluation's gallery, queries, queryRows and options.topK.
MethodResult rankMethod(const std::string& name, store::SimilarityKind kind, const store::VectorTable& gallery,
                        const store::VectorTable& queries, const Evaluation& evaluation);

// One label's figures under one method.
struct LabelFigures {
  std::string label;
  std::size_t images = 0;   // gallery images with the label
  std::size_t queries = 0;  // evaluated queries with the label
  std::optional<double> recallAt1;  // nothing without queries
  std::optional<double> averagePrecision;
};

// Every label of the gallery and the queries, in label order.
std::vector<LabelFigures> labelFigures(const Evaluation& evaluation, const MethodResult& method);

// Two labels a query of one of them confused: `queries` of them had an
// image of the other label as their first hit, with that mean similarity.
struct ConfusedPair {
  std::string first;   // the two labels in byte order
  std::string second;
  std::size_t queries = 0;
  double meanSimilarity = 0;
};

// The pairs of `method`'s first hits, most queries first (then the higher
// mean similarity, then the labels); first hits on distractors are not
// counted. At most `count` pairs.
std::vector<ConfusedPair> confusedPairs(const Evaluation& evaluation, const MethodResult& method, std::size_t count);

// Positions in `method.outcomes` of the at most `count` worst queries:
// lowest average precision first, then the later first right image, then
// query order.
std::vector<std::size_t> worstQueries(const MethodResult& method, std::size_t count);

}  // namespace eval
