#include "eval/sweep.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include "common/interruption.h"
#include "common/messages.h"
#include "eval/model_vectors.h"
#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "gallery/gallery.h"
#include "gallery/labels.h"

namespace eval {

namespace {

using Clock = std::chrono::steady_clock;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The layer's name as the user would give it: OpenCV's, less its prefix.
std::string shortLayerName(const std::string& name) {
  const std::string prefix = msg::kOpenCvOnnxLayerPrefix;
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The options of a retrieval-eval run with `row`'s setting.
std::string rowOptions(const SweepRow& row) {
  std::string options;
  if (!row.layer.empty()) options += "--layer " + row.layer + " ";
  options += "--input-size " + sizeText(row.width, row.height);
  if (row.pooling.kind != features::Pooling::None) options += " --pooling " + features::poolingName(row.pooling);
  return options + " --normalize";
}

bool better(const SweepRow& a, const SweepRow& b) {
  if (a.summary.meanAveragePrecision != b.summary.meanAveragePrecision) {
    return a.summary.meanAveragePrecision > b.summary.meanAveragePrecision;
  }
  if (a.summary.recallAt1 != b.summary.recallAt1) return a.summary.recallAt1 > b.summary.recallAt1;
  return a.summary.recallAt5 > b.summary.recallAt5;
}

}  // namespace

std::vector<std::string> lastBlockOutputs(const std::vector<std::pair<std::string, std::string>>& layers) {
  constexpr std::size_t kCount = 6;
  std::vector<std::string> joins;
  for (const auto& [name, type] : layers) {
    if (type == "Concat" || (type == "Eltwise" && endsWith(name, "add"))) joins.push_back(name);
  }
  if (joins.empty()) {
    for (const auto& layer : layers) joins.push_back(layer.first);
  }
  if (joins.size() > kCount) joins.erase(joins.begin(), joins.end() - static_cast<std::ptrdiff_t>(kCount));
  return joins;
}

SweepResult computeSweep(const EvalOptions& options, const SweepSettings& settings, const EvalEvents& events) {
  SweepResult result;
  result.modelPath = options.modelPath;
  result.galleryDir = options.galleryDir;
  std::vector<gallery::LabelledImage> scanned =
      gallery::labelImages(options.galleryDir, gallery::findImageFiles(options.galleryDir));
  std::sort(scanned.begin(), scanned.end(),
            [](const gallery::LabelledImage& a, const gallery::LabelledImage& b) { return a.path < b.path; });

  std::vector<features::OutputPooling> poolings = settings.poolings;
  if (poolings.empty()) poolings.push_back(*features::parsePooling("avg"));
  for (features::OutputPooling& pooling : poolings) {
    pooling.layer.clear();
    pooling.normalize = true;
  }
  features::InputOptions contract = options.input;
  contract.pooling = {};
  std::vector<std::array<int, 2>> sizes = settings.sizes;
  if (sizes.empty()) {
    const features::InputOptions resolved = features::resolveInputOptions(contract, options.modelPath);
    sizes.push_back({resolved.width, resolved.height});
  }
  if (options.threads > 0) cv::setNumThreads(options.threads);

  // The gallery images that can be read, and the vectors of every setting:
  // vectors[size][layer][pooling][image].
  std::vector<bool> readable(scanned.size(), true);
  std::vector<std::string> layers = settings.layers;
  std::vector<std::vector<std::vector<std::vector<FeatureVector>>>> vectors;
  std::vector<double> milliseconds;
  for (const std::array<int, 2>& size : sizes) {
    features::InputOptions input = contract;
    input.width = size[0];
    input.height = size[1];
    // Named layers need OpenCV; the network's own outputs run on the engine asked.
    const features::Engine engine =
        layers.empty() && !settings.autoLayers ? options.engine : features::Engine::OpenCv;
    features::FeatureExtractor extractor(options.modelPath, "", features::EngineOptions{engine, options.threads},
                                         input);
    extractor.checkNetworkInput();
    if (settings.autoLayers && layers.empty()) {
      for (const std::string& name : lastBlockOutputs(extractor.layers())) layers.push_back(shortLayerName(name));
    }
    const std::vector<std::string> asked = layers;
    vectors.emplace_back(std::max<std::size_t>(1, asked.size()),
                         std::vector<std::vector<FeatureVector>>(poolings.size()));
    tell(events.loopStarted, "sweep " + sizeText(size[0], size[1]), scanned.size());
    const Clock::time_point start = Clock::now();
    std::size_t extracted = 0;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      interruption::stopIfRequested();
      if (!readable[i]) continue;
      cv::Mat image;
      try {
        image = features::loadImage(scanned[i].path);
      } catch (const std::runtime_error& e) {
        readable[i] = false;
        result.skipped.push_back({scanned[i].path, e.what()});
        for (auto& layer : vectors) {
          for (auto& pooled : layer) {
            for (auto& list : pooled) {
              if (list.size() > extracted) list.resize(extracted);
            }
          }
        }
        continue;
      }
      const cv::Mat blob = features::makeInputBlob(image, input);
      const std::vector<cv::Mat> outputs = asked.empty() ? extractor.runBlob(blob) : extractor.runLayers(blob, asked);
      for (std::size_t l = 0; l < vectors.back().size(); ++l) {
        const std::vector<cv::Mat> layerOutputs = asked.empty() ? outputs : std::vector<cv::Mat>{outputs[l]};
        for (std::size_t p = 0; p < poolings.size(); ++p) {
          const std::string mismatch = features::poolingMismatch(layerOutputs, poolings[p]);
          if (!mismatch.empty()) {
            throw std::runtime_error(msg::kModelPrefix + options.modelPath + msg::kPoolingNeedsMapSeparator +
                                     (asked.empty() ? std::string() : asked[l] + ": ") + mismatch);
          }
          vectors.back()[l][p].push_back(features::imageVector(layerOutputs, poolings[p]));
        }
      }
      ++extracted;
      tell(events.loopProgress, i + 1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    milliseconds.push_back(extracted > 0 ? seconds * 1000.0 / static_cast<double>(extracted) : 0.0);
  }

  // Leave one out: every labelled image whose label has another image.
  Evaluation evaluation;
  evaluation.options = options;
  std::map<std::string, std::size_t> perLabel;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (!readable[i]) continue;
    evaluation.gallery.push_back(scanned[i]);
    if (!scanned[i].label.empty()) ++perLabel[scanned[i].label];
  }
  for (std::size_t row = 0; row < evaluation.gallery.size(); ++row) {
    const gallery::LabelledImage& image = evaluation.gallery[row];
    if (image.label.empty() || perLabel[image.label] < 2) continue;
    evaluation.queries.push_back(image);
    evaluation.queryRows.push_back(row);
  }
  result.images = evaluation.gallery.size();
  result.queries = evaluation.queries.size();
  if (evaluation.queries.empty()) throw std::runtime_error(msg::kEvalNoAnswerable + options.galleryDir);

  for (std::size_t s = 0; s < sizes.size(); ++s) {
    for (std::size_t l = 0; l < vectors[s].size(); ++l) {
      for (std::size_t p = 0; p < poolings.size(); ++p) {
        const store::VectorTable gallery = tableOf(vectors[s][l][p]);
        store::VectorTable queries(gallery.dimension());
        const auto dimension = static_cast<std::size_t>(gallery.dimension());
        for (std::size_t row : evaluation.queryRows) {
          queries.add(FeatureVector(gallery.row(row), gallery.row(row) + dimension));
        }
        SweepRow row;
        row.layer = layers.empty() ? std::string() : layers[l];
        row.width = sizes[s][0];
        row.height = sizes[s][1];
        row.pooling = poolings[p];
        row.dimension = gallery.dimension();
        row.summary =
            rankMethod(kModelMethod, store::similarityKindFor(gallery.dimension()), gallery, queries, evaluation)
                .summary;
        row.millisecondsPerImage = milliseconds[s];
        row.options = rowOptions(row);
        result.rows.push_back(row);
      }
    }
  }
  std::stable_sort(result.rows.begin(), result.rows.end(), better);
  return result;
}

}  // namespace eval
