#include "benchmarks/model_bench/model_bench.h"

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/messages.h"
#include "common/sha256.h"
#include "common/statistics.h"
#include "common/text.h"
#include "common/worker_threads.h"
#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/input_options.h"
#include "features/onnx_runtime_engine.h"
#include "benchmarks/model_bench/bench_output.h"
#include "gallery/gallery.h"
#include "report/env_report.h"
#include "store/similarity.h"

namespace modelbench {

namespace {

using Clock = std::chrono::steady_clock;

// The times of one pass of the extractor's steps, in milliseconds.
struct PassTimes {
  double read = 0, prepare = 0, inference = 0, flatten = 0;
};

// An engine's failure to load or run the network, with its message on one
// line. Thrown by engineCall and caught where the row is measured, so that
// it skips that row only, while the bench's own failures (an image that
// cannot be read: std::runtime_error) still end the bench.
struct EngineFailure {
  // This is not a std::exception, so handlers for std::runtime_error or std::exception let it
  // pass; a caller has to catch the type by name.
  std::string reason;
};

// `call()`, with the engine's errors (OpenCV's cv::Exception, ONNX
// Runtime's std::runtime_error) turned into EngineFailure.
template <typename Call>
auto engineCall(Call call) -> decltype(call()) {
  // Two handlers are needed because cv::Exception derives from std::exception and not from
  // std::runtime_error.
  try {
    return call();
  } catch (const cv::Exception& e) {
    throw EngineFailure{text::foldLines(e.what())};
  } catch (const std::runtime_error& e) {
    throw EngineFailure{text::foldLines(e.what())};
  }
}

// One pass of the steps extractFeatures is made of, timed one by one: the
// extractor's own functions and the engine's forward pass. The engine's
// errors come as EngineFailure.
// The vector the retrieval programs make of `outputs` under `input`'s
// pooling; outputs they would refuse to pool (a refusal the summary reports)
// are measured flattened.
FeatureVector vectorFrom(const std::vector<cv::Mat>& outputs, const features::InputOptions& input) {
  if (!features::poolingMismatch(outputs, input.pooling).empty()) return features::flattenOutputs(outputs);
  return features::imageVector(outputs, input.pooling);
}

FeatureVector timedPass(EngineSession& session, const std::string& imagePath, const features::InputOptions& input,
                        PassTimes& times) {
  const Clock::time_point start = Clock::now();
  const cv::Mat image = features::loadImage(imagePath, input);
  const Clock::time_point read = Clock::now();
  const cv::Mat blob = features::makeInputBlob(image, input);
  engineCall([&] { setInput(session, blob); });
  const Clock::time_point prepared = Clock::now();
  const std::vector<cv::Mat> outputs = engineCall([&] { return infer(session); });
  const Clock::time_point inferred = Clock::now();
  FeatureVector vector = vectorFrom(outputs, input);
  const Clock::time_point flattened = Clock::now();
  times = {stats::milliseconds(read - start), stats::milliseconds(prepared - read),
           stats::milliseconds(inferred - prepared), stats::milliseconds(flattened - inferred)};
  return vector;
}

// Goes through timedPass so that reference and gallery vectors come from exactly the steps that
// are timed.
FeatureVector vectorOf(EngineSession& session, const std::string& imagePath, const features::InputOptions& input) {
  PassTimes ignored;
  return timedPass(session, imagePath, input, ignored);
}

// The whole file at `path`; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

// Takes the first line that starts with "model name", so "model name : X" gives "X". Where the
// file does not exist, the loop ends at once and the result is kBenchUnknown.
std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) break;
    std::string name = line.substr(colon + 1);
    name.erase(0, name.find_first_not_of(" \t"));
    return name;
  }
  return msg::kBenchUnknown;
}

// The type is a set of bits, so each kind is tested with a mask and not by equality; a device with
// several bits set gets the first match.
std::string deviceType(int type) {
  if ((type & cv::ocl::Device::TYPE_GPU) != 0) return "gpu";
  if ((type & cv::ocl::Device::TYPE_CPU) != 0) return "cpu";
  if ((type & cv::ocl::Device::TYPE_ACCELERATOR) != 0) return "accelerator";
  return "other";
}

MachineFacts machineFacts(const BenchOptions& options) {
  MachineFacts machine;
  machine.opencvVersion = CV_VERSION;
  machine.threads = cv::getNumThreads();
  machine.cpus = cv::getNumberOfCPUs();
  machine.processor = processorName();
  machine.cpuFeatures = report::presentHardwareFeatures();
  machine.openclAvailable = cv::ocl::haveOpenCL();
  if (std::find(options.engines.begin(), options.engines.end(), "onnxruntime") != options.engines.end()) {
    machine.onnxRuntimeVersion = features::OnnxRuntimeEngine::version();
  }
  const bool openclAsked = std::any_of(options.backends.begin(), options.backends.end(),
                                       [](Backend b) { return b != Backend::Cpu; });
  if (openclAsked && machine.openclAvailable && cv::ocl::useOpenCL()) {
    const cv::ocl::Device& device = cv::ocl::Device::getDefault();
    machine.openclDevice = OpenClDevice{device.name(), device.vendorName(), device.version(), deviceType(device.type())};
  }
  return machine;
}

std::vector<std::string> imageList(const BenchOptions& options) {
  if (options.imagesDir.empty()) return {options.imagePath};
  std::vector<std::string> images = gallery::findImageFiles(options.imagesDir);
  if (images.empty()) throw std::runtime_error(msg::kBenchNoImagesIn + options.imagesDir);
  std::sort(images.begin(), images.end());
  return images;
}

// Why the retrieval programs would refuse the network fed with `input`
// (FeatureExtractor's own check, on OpenCV); empty when they would take it.
std::string retrievalRefusal(const std::string& modelPath, const features::InputOptions& input) {
  try {
    features::FeatureExtractor extractor(modelPath, "", features::EngineOptions{}, input);
    extractor.checkNetworkInput();
  } catch (const std::exception& e) {
    return text::foldLines(e.what());
  }
  return {};
}

// The summary of the model: file facts, signature, OpenCV's counts, and the
// outputs of one CPU pass on `firstImage` with `reference`.
ModelSummary summarizeModel(const std::string& modelPath, const std::string& modelBytes, EngineSession& reference,
                            const std::string& firstImage, const features::InputOptions& input) {
  ModelSummary model;
  model.fedInput = features::networkInputText(input) + ", " + features::preprocessingText(input);
  model.inputLine = features::inputLine(input);
  model.fedWidth = input.width;
  model.fedHeight = input.height;
  model.retrievalRefusal = retrievalRefusal(modelPath, input);
  model.file = modelPath;
  model.bytes = modelBytes.size();
  model.sha256 = sha256::hexOf(modelBytes);
  try {
    model.inputs = readOnnxSignature(modelBytes).inputs;
  } catch (const std::runtime_error&) {
    throw std::runtime_error(msg::kBenchNotOnnx + modelPath);
  }
  // The counts are OpenCV's, whichever engine is the reference; unknown
  // when another engine is and OpenCV cannot read the network.
  std::optional<OpenCvSession> ownNetwork;
  OpenCvSession* opencv = std::get_if<OpenCvSession>(&reference);
  if (opencv == nullptr) {
    try {
      opencv = &ownNetwork.emplace(modelPath, Backend::Cpu);
    } catch (const cv::Exception&) {
    }
  }
  if (opencv != nullptr) {
    cv::dnn::Net& net = opencv->net();
    model.layerCount = net.getLayerNames().size();
    const cv::dnn::MatShape inputShape = {1, 3, input.height, input.width};
    try {
      model.flops = net.getFLOPS(inputShape);
      std::size_t weights = 0, blobs = 0;
      net.getMemoryConsumption(inputShape, weights, blobs);
      model.weightsBytes = static_cast<std::int64_t>(weights);
    } catch (const cv::Exception&) {
      // Some layers cannot tell their cost; the summary says "unknown".
    }
  }
  const cv::Mat image = features::loadImage(firstImage, input);
  std::vector<cv::Mat> outputs;
  try {
    setInput(reference, features::makeInputBlob(image, input));
    outputs = infer(reference);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(msg::kBenchCannotRunModel + modelPath + ": " + text::foldLines(e.what()));
  }  // ONNX Runtime's errors are std::runtime_error naming the file already
  const std::vector<std::string> names = outputNames(reference);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    OutputShape output;
    output.name = i < names.size() ? names[i] : std::string();
    for (int d = 0; d < outputs[i].dims; ++d) output.shape.push_back(outputs[i].size[d]);
    model.outputs.push_back(output);
  }
  model.vectorLength = vectorFrom(outputs, input).size();
  return model;
}

// The CPU output of the first engine, per image, computed once and kept
// while the kept vectors stay under a memory budget.
class ReferenceOutputs {
 public:
  ReferenceOutputs(EngineSession session, const features::InputOptions& input)
      : session_(std::move(session)), input_(input) {}

  // A vector found in the cache is returned at once; otherwise one pass runs on the reference
  // session. Past the budget the result refers to `scratch_`, which the next uncached call
  // overwrites, so use it before calling again. References into the map stay valid, because
  // std::map does not move its elements.
  const FeatureVector& of(const std::string& imagePath) {
    const auto found = cache_.find(imagePath);
    if (found != cache_.end()) return found->second;
    scratch_ = vectorOf(session_, imagePath, input_);
    // The budget is 67,108,864 floats, so vectors of 2048 floats fit for 32,768 images. An image
    // that no longer fits is computed again at each request, which costs time but changes no
    // figure.
    if (cachedFloats_ + scratch_.size() > kBudgetFloats) return scratch_;
    cachedFloats_ += scratch_.size();
    return cache_.emplace(imagePath, scratch_).first->second;
  }

  EngineSession& session() { return session_; }

 private:
  static constexpr std::size_t kBudgetFloats = std::size_t(64) << 20;  // 256 MB of floats
  EngineSession session_;
  features::InputOptions input_;
  std::map<std::string, FeatureVector> cache_;
  std::size_t cachedFloats_ = 0;
  FeatureVector scratch_;
};

// Vectors of different lengths count as wholly unlike (0). For (3, 4) and (4, 3) the dot product
// is 24 and both squared norms are 25, giving 24 / 25 = 0.96. The products are formed in double so
// that long vectors do not pile up float rounding.
double cosineOf(const FeatureVector& a, const FeatureVector& b) {
  if (a.size() != b.size()) return 0;
  double dot = 0, normA = 0, normB = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    normA += static_cast<double>(a[i]) * a[i];
    normB += static_cast<double>(b[i]) * b[i];
  }
  if (normA == 0 && normB == 0) return 1;  // both all zeros: the same vector
  if (normA == 0 || normB == 0) return 0;
  return dot / std::sqrt(normA * normB);
}

double maxAbsDiffOf(const FeatureVector& a, const FeatureVector& b) {
  // Vectors of different lengths have no element-wise difference, so infinity marks the largest
  // possible disagreement.
  if (a.size() != b.size()) return INFINITY;
  double largest = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double difference = std::fabs(static_cast<double>(a[i]) - b[i]);
    // Without this return the NaN would be lost: std::max(largest, NaN) compares false and gives
    // back `largest`.
    if (std::isnan(difference)) return difference;  // a NaN difference wins
    largest = std::max(largest, difference);
  }
  return largest;
}

}  // namespace

// Folds one run into the row's worst case: the largest difference and the lowest cosine so far,
// starting from Agreement's defaults of 0 and 1.
void compareWithReference(const FeatureVector& vector, const FeatureVector& reference, Agreement& agreement) {
  agreement.measured = true;
  ++agreement.images;
  // A NaN, once met, stays: no later run makes the engines agree again.
  const double difference = maxAbsDiffOf(vector, reference);
  // The comparison is negated so that a NaN difference, which fails every `<=`, is stored as well.
  // Differences of 0.001, NaN and 0.5 therefore leave NaN.
  if (!std::isnan(agreement.maxAbsDiff) && !(difference <= agreement.maxAbsDiff)) agreement.maxAbsDiff = difference;
  const double cosine = cosineOf(vector, reference);
  if (!std::isnan(agreement.cosine) && !(cosine >= agreement.cosine)) agreement.cosine = cosine;
}

namespace {

// For every vector as a query, the indexes of its kTopHits most similar
// vectors (itself included, as the store would find it), most similar
// first, ties broken by index; ranked by the store's similarity.
std::vector<std::vector<std::size_t>> topHits(const std::vector<FeatureVector>& vectors) {
  std::vector<std::vector<std::size_t>> hits;
  if (vectors.empty()) return hits;
  const store::SimilarityKind kind = store::similarityKindFor(static_cast<int>(vectors.front().size()));
  const std::size_t k = std::min<std::size_t>(kTopHits, vectors.size());
  for (const FeatureVector& query : vectors) {
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t j = 0; j < vectors.size(); ++j)
      scored.emplace_back(store::similarityOf(kind, query, vectors[j]), j);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::size_t> best;
    for (std::size_t i = 0; i < k; ++i) best.push_back(scored[i].second);
    hits.push_back(best);
  }
  return hits;
}

// Vector i belongs to gallery path i. compareTopHits relies on this, since it compares bare
// indexes from two engines.
std::vector<FeatureVector> galleryVectors(EngineSession& session, const std::vector<std::string>& gallery,
                                          const features::InputOptions& input) {
  std::vector<FeatureVector> vectors;
  for (const std::string& path : gallery) vectors.push_back(vectorOf(session, path, input));
  return vectors;
}

// The lists {0, 3, 5, 7, 9} and {0, 3, 7, 5, 8} are not the same, since order counts there, but
// share four of five hits, which is an overlap of 0.8. Both figures are then averaged over the
// queries.
void compareTopHits(const std::vector<std::vector<std::size_t>>& hits,
                    const std::vector<std::vector<std::size_t>>& referenceHits, Agreement& agreement) {
  // Leaves `agreement.gallery` false, which marks the top-5 figures as not measured; it also keeps
  // the divisions below from dividing by zero.
  if (hits.empty() || hits.size() != referenceHits.size()) return;
  double same = 0, overlap = 0;
  for (std::size_t q = 0; q < hits.size(); ++q) {
    if (hits[q] == referenceHits[q]) ++same;
    std::size_t found = 0;
    for (std::size_t hit : hits[q]) {
      found += std::count(referenceHits[q].begin(), referenceHits[q].end(), hit);
    }
    overlap += static_cast<double>(found) / static_cast<double>(referenceHits[q].size());
  }
  agreement.gallery = true;
  agreement.top5Same = same / static_cast<double>(hits.size());
  agreement.top5Overlap = overlap / static_cast<double>(hits.size());
}

// The costliest layers and the totals per type, as means per run.
void summarizeLayers(const std::vector<LayerTime>& sums, int runs, RunRow& row) {
  // Works on a copy, turning sums into means: 60 ms over 30 runs is 2 ms. `runs` must be above 0.
  std::vector<LayerTime> layers = sums;
  std::map<std::string, double> perType;
  row.layersMilliseconds = 0;
  for (LayerTime& layer : layers) {
    layer.milliseconds /= runs;
    perType[layer.type] += layer.milliseconds;
    row.layersMilliseconds += layer.milliseconds;
  }
  std::stable_sort(layers.begin(), layers.end(),
                   [](const LayerTime& a, const LayerTime& b) { return a.milliseconds > b.milliseconds; });
  // The cut comes after the totals were added up, so `layersMilliseconds` and the figures per type
  // also cover the layers dropped from the list.
  if (layers.size() > static_cast<std::size_t>(kCostliestLayers)) layers.resize(kCostliestLayers);
  row.costliestLayers = layers;
  row.layerTypes.clear();
  for (const auto& [type, milliseconds] : perType) row.layerTypes.push_back(LayerTime{"", type, milliseconds});
  std::stable_sort(row.layerTypes.begin(), row.layerTypes.end(),
                   [](const LayerTime& a, const LayerTime& b) { return a.milliseconds > b.milliseconds; });
}

// Names the backend that ran, and adds an explanation for the two known cases: a fall to the CPU,
// and fp16 running as plain OpenCL.
std::string fallbackReason(Backend asked, Backend ran) {
  std::string reason = msg::kBenchFellBackPrefix + std::string(backendName(ran));
  if (ran == Backend::Cpu) return reason + msg::kBenchFellBackToCpu;
  if (asked == Backend::OpenClFp16 && ran == Backend::OpenCl) return reason + msg::kBenchFellBackToFp32;
  return reason;
}

// Everything the runs of one row share.
struct BenchContext {
  // Mostly references to objects owned by runModelBench, so a context must not outlive that call.
  // `referenceHits` starts empty, is filled by the first row that gets to the gallery, and is then
  // reused by later rows.
  const BenchOptions& options;
  const std::vector<std::string>& images;
  ReferenceOutputs& reference;
  const std::vector<std::string>& gallery;
  std::optional<std::vector<std::vector<std::size_t>>> referenceHits;
};

// Throughput of `options.streams` instances of the row's network side by
// side, one thread each, each running the row's number of passes over the
// images (after one warm-up pass each): passes per second of wall time.
void measureStreams(BenchContext& context, RunRow& row) {
  const BenchOptions& options = context.options;
  std::vector<EngineSession> sessions;
  for (int i = 0; i < options.streams; ++i) {
    sessions.push_back(
        engineCall([&] { return openSession(row.engine, options.modelPath, row.backend, row.threads); }));
    PassTimes ignored;
    timedPass(sessions.back(), context.images.front(), options.input, ignored);
  }
  const int passes = std::max(1, row.runs);
  std::vector<std::thread> workers;
  std::vector<std::exception_ptr> failures(sessions.size());
  std::atomic<bool> cancelled{false};
  const Clock::time_point start = Clock::now();
  const auto runPasses = [&](std::size_t i) {
    try {
      PassTimes times;
      for (int run = 0; run < passes && !cancelled; ++run) {
        timedPass(sessions[i], context.images[(i + run) % context.images.size()], options.input, times);
      }
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  threading::startThreads(workers, sessions.size(), msg::kBenchStreamThreads, runPasses, [&] { cancelled = true; });
  threading::joinAll(workers);
  const double wall = stats::milliseconds(Clock::now() - start);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  row.streams = options.streams;
  row.streamImagesPerSecond = wall > 0 ? passes * options.streams * 1000.0 / wall : 0;
}

// Times one row: warm-up, then the timed runs, each compared with the
// reference; then the gallery. The engine's failures (loading, running)
// come as EngineFailure, other cv::Exception pass to the caller.
void measureRow(BenchContext& context, RunRow& row) {
  const BenchOptions& options = context.options;
  EngineSession session =
      engineCall([&] { return openSession(row.engine, options.modelPath, row.backend, row.threads); });
  std::size_t next = 0;
  auto nextImage = [&]() -> const std::string& { return context.images[next++ % context.images.size()]; };

  PassTimes times;
  bool checked = false;
  auto checkBackend = [&]() {
    checked = true;
    const Backend ran = effectiveBackend(session);
    if (ran != row.backend) row.skipped = fallbackReason(row.backend, ran);
  };
  for (int i = 0; i < options.warmupRuns; ++i) {
    timedPass(session, nextImage(), options.input, times);
    if (!checked) checkBackend();
    if (!row.skipped.empty()) return;
  }
  next = 0;  // the timed runs start again at the first image

  std::vector<double> read, prepare, inference, flatten, total;
  std::vector<LayerTime> layerSums;
  double timedMilliseconds = 0;
  const Clock::time_point start = Clock::now();
  for (int run = 0;; ++run) {
    if (options.seconds > 0 ? run > 0 && stats::milliseconds(Clock::now() - start) >= options.seconds * 1000
                            : run >= options.runs) {
      break;
    }
    const std::string& image = nextImage();
    const FeatureVector vector = timedPass(session, image, options.input, times);
    if (!checked) {
      checkBackend();
      if (!row.skipped.empty()) return;
    }
    read.push_back(times.read);
    prepare.push_back(times.prepare);
    inference.push_back(times.inference);
    flatten.push_back(times.flatten);
    total.push_back(times.read + times.prepare + times.inference + times.flatten);
    timedMilliseconds += total.back();
    if (options.layers) addLayerTimes(session, layerSums);
    compareWithReference(vector, context.reference.of(image), row.agreement);
  }
  row.runs = static_cast<int>(total.size());
  row.read = summarize(read);
  row.prepare = summarize(prepare);
  row.inference = summarize(inference);
  row.flatten = summarize(flatten);
  row.total = summarize(total);
  row.imagesPerSecond = timedMilliseconds > 0 ? row.runs * 1000.0 / timedMilliseconds : 0;
  if (options.streams > 1) measureStreams(context, row);
  if (options.layers) {
    if (layerSums.empty()) {
      row.layersSkipped = msg::kBenchNoLayerProfile;
    } else {
      summarizeLayers(layerSums, row.runs, row);
    }
  }

  if (!context.gallery.empty()) {
    if (!context.referenceHits) {
      context.referenceHits = topHits(galleryVectors(context.reference.session(), context.gallery, options.input));
    }
    compareTopHits(topHits(galleryVectors(session, context.gallery, options.input)), *context.referenceHits,
                   row.agreement);
  }
}

// `row` without the figures of the runs it made before it was skipped.
RunRow skippedRow(const RunRow& row) {
  // Starts from a default row and copies only what identifies it and the reason, so that
  // half-gathered latencies or agreement do not reach the report.
  RunRow skipped;
  skipped.engine = row.engine;
  skipped.backend = row.backend;
  skipped.threads = row.threads;
  skipped.skipped = row.skipped;
  return skipped;
}

}  // namespace

// Gives the first item, in the order of `items`, that is not in `known`; an empty `items` gives
// nothing.
std::optional<std::string> firstUnknown(const std::vector<std::string>& items, const std::vector<std::string>& known) {
  for (const std::string& item : items) {
    if (std::find(known.begin(), known.end(), item) == known.end()) return item;
  }
  return std::nullopt;
}

// With median totals of 40, 22, 16 and 18 ms at 1, 2, 4 and 8 threads, the 8-thread row gets a
// speed-up of 40 / 18, about 2.2, and `slowerThanThreads` 4, the fastest of the smaller counts
// that beat it.
void compareThreadCounts(std::vector<RunRow>& rows) {
  for (RunRow& row : rows) {
    if (!row.skipped.empty()) continue;
    const RunRow* base = nullptr;
    const RunRow* fastestFewer = nullptr;
    for (const RunRow& other : rows) {
      if (!other.skipped.empty() || other.engine != row.engine || other.backend != row.backend) continue;
      // The base is the one-thread row if there is one, otherwise the first row that ran with the
      // same engine and backend. It cannot stay null, since `row` itself matches.
      if (base == nullptr || (other.threads == 1 && base->threads != 1)) base = &other;
      if (other.threads < row.threads && other.total.median < row.total.median &&
          (fastestFewer == nullptr || other.total.median < fastestFewer->total.median)) {
        fastestFewer = &other;
      }
    }
    row.baseThreads = base->threads;
    row.speedUp = row.total.median > 0 ? base->total.median / row.total.median : 0;
    row.slowerThanThreads = fastestFewer != nullptr ? fastestFewer->threads : 0;
  }
}

BenchReport runModelBench(const BenchOptions& given) {
  // The network is fed as the retrieval programs would feed it: the size
  // not given is the one they would resolve from the file.
  BenchOptions options = given;
  options.input = features::resolveInputOptions(given.input, given.modelPath);
  BenchReport report;
  report.warmupRuns = options.warmupRuns;
  report.requestedRuns = options.seconds > 0 ? 0 : options.runs;
  report.requestedSeconds = options.seconds;
  report.referenceEngine = options.engines.front();
  report.machine = machineFacts(options);
  const int allThreads = report.machine.threads;

  const std::optional<std::string> modelBytes = readWholeFile(options.modelPath);
  if (!modelBytes) throw std::runtime_error(msg::kBenchCannotReadModel + options.modelPath);
  report.images = imageList(options);
  std::vector<std::string> gallery;
  if (!options.galleryDir.empty()) {
    gallery = gallery::findImageFiles(options.galleryDir);
    if (gallery.empty()) throw std::runtime_error(msg::kBenchNoImagesIn + options.galleryDir);
    std::sort(gallery.begin(), gallery.end());
  }

  std::optional<EngineSession> referenceSession;
  try {
    referenceSession.emplace(openSession(report.referenceEngine, options.modelPath, Backend::Cpu, 0));
  } catch (const cv::Exception& e) {
    throw std::runtime_error(msg::kBenchCannotLoadModel + options.modelPath + ": " + text::foldLines(e.what()));
  }
  report.model =
      summarizeModel(options.modelPath, *modelBytes, *referenceSession, report.images.front(), options.input);
  printHeader(report, options, std::cout);

  ReferenceOutputs reference(std::move(*referenceSession), options.input);
  BenchContext context{options, report.images, reference, gallery, std::nullopt};
  for (const std::string& engine : options.engines) {
    for (Backend backend : options.backends) {
      for (int threads : options.threads) {
        RunRow row;
        row.engine = engine;
        row.backend = backend;
        row.threads = threads == 0 ? allThreads : threads;
        if (std::any_of(report.rows.begin(), report.rows.end(), [&](const RunRow& r) {
              return r.engine == row.engine && r.backend == row.backend && r.threads == row.threads;
            })) {
          continue;  // "all" is one of the listed counts
        }
        cv::setNumThreads(row.threads);
        if (!engineRunsOn(engine, backend)) {
          row.skipped = msg::kBenchEngineCpuOnly;
        } else if (backend != Backend::Cpu && !report.machine.openclAvailable) {
          row.skipped = msg::kBenchOpenClMissing;
        } else {
          try {
            measureRow(context, row);
          } catch (const cv::Exception& e) {
            row.skipped = text::foldLines(e.what());
          } catch (const EngineFailure& failure) {
            row.skipped = failure.reason;
          }
        }
        if (!row.skipped.empty()) row = skippedRow(row);
        if (!options.quiet) printRow(row, options.layers, std::cout);
        if (!row.skipped.empty()) std::cerr << msg::kBenchSkippedLine << rowLabel(row) << ": " << row.skipped << std::endl;
        report.rows.push_back(row);
      }
    }
  }
  cv::setNumThreads(allThreads);
  compareThreadCounts(report.rows);
  printSummary(report, std::cout);
  return report;
}

}  // namespace modelbench
