// eval-bench: how long the evaluation's parts take. Prints figures; asserts
// nothing.
//   ranking     N queries against N gallery vectors of D floats on one
//               thread: the similarity rows, then ranks, AP and hits
//   extraction  time per image through the indexing loop with per-image
//               lines (as image-retrieval runs it) and quiet (as
//               retrieval-eval runs it), on the same photos and network

#include "benchmarks/eval_bench/eval_bench.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "cli/program_cli.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "eval/metrics.h"
#include "store/ranking.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "gallery/gallery.h"
#include "indexing/gallery_indexer.h"
#include "store/vec_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

store::VectorTable randomTable(std::size_t rows, int dimension, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  store::VectorTable table(dimension);
  FeatureVector v(static_cast<std::size_t>(dimension));
  for (std::size_t r = 0; r < rows; ++r) {
    for (float& x : v) x = normal(random) * 0.1f;
    table.add(v);
  }
  return table;
}

void benchRanking(std::size_t count, int dimension, std::size_t labels) {
  cv::setNumThreads(1);
  const store::VectorTable gallery = randomTable(count, dimension, 1);
  const store::VectorTable queries = randomTable(count, dimension, 2);
  std::vector<int> galleryLabels(count);
  for (std::size_t j = 0; j < count; ++j) galleryLabels[j] = static_cast<int>(j % labels);

  const store::SimilarityRanker ranker(store::SimilarityKind::OneMinusL2, gallery);
  eval::PairSimilarities pairs;
  pairs.wrongStride = std::max<std::size_t>(1, count * count / eval::PairSimilarities::kMaxWrongPairs);
  constexpr std::size_t kBlock = 128;
  std::vector<float> rows;
  double similaritySeconds = 0;
  double metricSeconds = 0;
  double apSum = 0;
  for (std::size_t first = 0; first < count; first += kBlock) {
    const std::size_t last = std::min(count, first + kBlock);
    auto start = Clock::now();
    ranker.similarities(queries, first, last, rows);
    similaritySeconds += secondsSince(start);
    start = Clock::now();
    for (std::size_t q = first; q < last; ++q) {
      // Leave one out: query q is gallery row q's label, itself excluded.
      apSum +=
          eval::evaluateQuery(rows.data() + (q - first) * count, count, galleryLabels, galleryLabels[q], q, 10, pairs)
              .averagePrecision;
    }
    metricSeconds += secondsSince(start);
  }
  auto start = Clock::now();
  const auto point = eval::equalErrorPoint(pairs.right, pairs.wrong);
  const double eerSeconds = secondsSince(start);
  std::printf("ranking: %zu queries x %zu gallery x %d floats, one thread\n", count, count, dimension);
  std::printf("  similarity rows   %.3f s\n", similaritySeconds);
  std::printf("  ranks, AP, hits   %.3f s\n", metricSeconds);
  std::printf("  EER threshold     %.3f s (%zu right, %zu wrong pairs kept)\n", eerSeconds, pairs.right.size(),
              pairs.wrong.size());
  std::printf("  total             %.3f s   (mAP of random vectors %.4f, threshold %.4f)\n",
              similaritySeconds + metricSeconds + eerSeconds, apSum / static_cast<double>(count),
              point ? point->threshold : 0.0);
}

double indexingSecondsPerImage(const std::string& model, const std::vector<std::string>& images, bool quiet) {
  const fs::path dbPath = fs::temp_directory_path() / "eval-bench.db";
  fs::remove(dbPath);
  features::FeatureExtractor extractor(model, "");
  double seconds = 0;
  {
    const cli::QuietStdout quietStdout;
    store::VecManager store(dbPath.string());
    indexing::IndexingOptions options;
    options.quiet = quiet;
    // Read ahead with the programs' own defaults, as both run by default.
    options.prefetch = features::prefetchSettingsFor(-1, 0);
    extractor.extractFeatures(images.front());  // warm-up, left out of the figures
    const auto start = Clock::now();
    indexing::indexGallery(extractor, store, images, options);
    seconds = secondsSince(start);
  }
  fs::remove(dbPath);
  interruption::stopIfRequested();
  return seconds / static_cast<double>(images.size());
}

// The first `most` image files of `folder` in name order (any letter case of
// the extensions) that can be read; each one that cannot is named on
// standard error and left out. Throws when none is left.
std::vector<std::string> readablePhotos(const std::string& folder, std::size_t most) {
  std::vector<std::string> found = gallery::findImageFiles(folder);
  std::sort(found.begin(), found.end());
  std::vector<std::string> readable;
  for (const std::string& path : found) {
    if (readable.size() == most) break;
    if (cv::imread(path, cv::IMREAD_COLOR).empty()) {
      std::cerr << msg::kEvalBenchProgram << msg::kBenchCannotReadPhoto << path << std::endl;
      continue;
    }
    readable.push_back(path);
  }
  if (readable.empty()) throw std::runtime_error(msg::kBenchNoReadablePhoto + folder);
  return readable;
}

}  // namespace

namespace evalbench {

int runBench(std::size_t count, int dimension, const std::string& model, const std::string& photos);

int run(int argc, char** argv) {
  // Ctrl-C removes the bench's database before it ends.
  interruption::watch();
  return cli::guardedMain(msg::kEvalBenchProgram, [&] {
    CLI::App app{"Times the parts of retrieval-eval: ranking and extraction.", "eval-bench"};
    std::size_t count = 5000;
    int dimension = 112;
    std::string model = DEMO_MODEL_PATH;
    std::string photos = OPENCV_SAMPLE_DATA_DIR;
    using namespace cli::group;
    app.add_option("--vectors", count, "Gallery vectors of the ranking, and as many queries, 1 to 100000")
        ->check(cli::integerIn(1, 100000))
        ->capture_default_str()
        ->group(kMeasuring);
    app.add_option("--dimension", dimension, "Vector length for the ranking, 1 to 100000")
        ->check(cli::integerIn(1, 100000))
        ->capture_default_str()
        ->group(kMeasuring);
    app.add_option("--model", model, "Network for the extraction figures (default: the demo descriptor this build "
                                     "generates)")
        ->type_name("FILE")
        ->check(cli::notEmpty())
        ->group(kInputs);
    app.add_option("--photos", photos, "Folder of photos for the extraction figures")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->capture_default_str()
        ->group(kInputs);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"eval-bench", "eval-bench --vectors 20000 --dimension 512"});
    const std::vector<cli::FormerName> formerNames = {{"--count", "--vectors"}};
    if (auto done = cli::parse(app, argc, argv, formerNames)) return *done;
    return runBench(count, dimension, model, photos);
  });
}

int runBench(std::size_t count, int dimension, const std::string& model, const std::string& photos) {

  benchRanking(count, dimension, std::max<std::size_t>(1, count / 10));

  const std::vector<std::string> images = readablePhotos(photos, 30);
  // Alternating rounds, the best of each kept: the machine's other load
  // then weighs on both alike.
  double loud = 1e9;
  double quiet = 1e9;
  for (int round = 0; round < 4; ++round) {
    // Each round in the other order, so neither always runs first.
    if (round % 2 == 0) loud = std::min(loud, indexingSecondsPerImage(model, images, false));
    quiet = std::min(quiet, indexingSecondsPerImage(model, images, true));
    if (round % 2 == 1) loud = std::min(loud, indexingSecondsPerImage(model, images, false));
  }
  std::printf("extraction and storing, %zu photos, %s (OpenCV threads %d, read ahead, best of 4 rounds)\n", images.size(),
              fs::path(model).filename().c_str(), cv::getNumThreads());
  std::printf("  with per-image lines (image-retrieval)  %.1f ms per image\n", loud * 1000);
  std::printf("  quiet (retrieval-eval)                   %.1f ms per image\n", quiet * 1000);
  return 0;
}

}  // namespace evalbench
