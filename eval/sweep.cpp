/*
 * Measures every combination of input size, layer and pooling on one gallery and sorts the results
 * best first. The work runs in three stages: worker threads extract vectors size by size, the
 * vectors are regrouped by setting, and each setting is then ranked as leave one out. The flags of
 * readable images outlive the loop over sizes, so an image lost at one size is left out of every
 * row and all rows compare the same gallery. Vectors and gallery entries are filled in the same
 * image order, which lets one row number address both.
 */
#include "eval/sweep.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/worker_threads.h"
#include "eval/model_vectors.h"
#include "features/engine_options.h"
#include "features/extraction_steps.h"
#include "features/extractor_streams.h"
#include "features/feature_extractor.h"
#include "gallery/gallery.h"
#include "gallery/labels.h"
#include "machine/machine_limits.h"

namespace eval {

namespace {

using Clock = std::chrono::steady_clock;

// The size check comes first because the unsigned subtraction would wrap when the text is shorter
// than the ending.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The layer's name as the user would give it: OpenCV's, less its prefix.
std::string shortLayerName(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, so a prefix found later in
  // the name is left alone.
  const std::string prefix = msg::kOpenCvOnnxLayerPrefix;
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The options of a retrieval-eval run with `row`'s setting.
std::string rowOptions(const SweepRow& row) {
  // The layer option is left out for the network's own outputs, while --normalize is always added
  // because computeSweep normalises every row.
  std::string options;
  if (!row.layer.empty()) options += "--layer " + row.layer + " ";
  options += "--input-size " + sizeText(row.width, row.height);
  if (row.pooling.kind != features::Pooling::None) options += " --pooling " + features::poolingName(row.pooling);
  return options + " --normalize";
}

// Compares mAP, then R@1, then R@5. With equal mAP, a row with R@1 0.90 goes before one with 0.85.
// Rows equal in all three are better in neither direction, as a sort's comparison requires.
bool better(const SweepRow& a, const SweepRow& b) {
  if (a.summary.meanAveragePrecision != b.summary.meanAveragePrecision) {
    return a.summary.meanAveragePrecision > b.summary.meanAveragePrecision;
  }
  if (a.summary.recallAt1 != b.summary.recallAt1) return a.summary.recallAt1 > b.summary.recallAt1;
  return a.summary.recallAt5 > b.summary.recallAt5;
}

}  // namespace

std::vector<std::string> lastBlockOutputs(const std::vector<std::pair<std::string, std::string>>& layers,
                                          const std::map<std::string, std::vector<std::string>>& consumers) {
  constexpr std::size_t kCount = 6;
  const std::map<std::string, std::string> types(layers.begin(), layers.end());
  // A layer without known consumers is not an inner join, so a final Concat is kept, and so is
  // every Concat when no consumer map is given. The check for an empty list is needed because
  // all_of is true for an empty range. A consumer whose type is unknown counts as something other
  // than a Concat.
  const auto feedsOnlyConcats = [&](const std::string& name) {
    const auto fed = consumers.find(name);
    if (fed == consumers.end() || fed->second.empty()) return false;
    return std::all_of(fed->second.begin(), fed->second.end(), [&](const std::string& consumer) {
      const auto type = types.find(consumer);
      return type != types.end() && type->second == "Concat";
    });
  };
  std::vector<std::string> joins;
  for (const auto& [name, type] : layers) {
    if ((type == "Concat" && !feedsOnlyConcats(name)) || (type == "Eltwise" && endsWith(name, "add"))) {
      joins.push_back(name);
    }
  }
  if (joins.empty()) {
    for (const auto& layer : layers) joins.push_back(layer.first);
  }
  // Drops from the front, since the layers are in network order: of nine joins the first three go
  // and the fourth to ninth remain.
  if (joins.size() > kCount) joins.erase(joins.begin(), joins.end() - static_cast<std::ptrdiff_t>(kCount));
  return joins;
}

SweepResult computeSweep(const EvalOptions& options, const SweepSettings& settings, const EvalEvents& events) {
  SweepResult result;
  result.modelPath = options.modelPath;
  result.galleryDir = options.galleryDir;
  std::vector<gallery::LabelledImage> scanned =
      gallery::labelImages(options.galleryDir, gallery::findImageFiles(options.galleryDir));
  // Sorting by path makes the row numbers, and whatever depends on them, independent of the order
  // in which the files were found.
  std::sort(scanned.begin(), scanned.end(),
            [](const gallery::LabelledImage& a, const gallery::LabelledImage& b) { return a.path < b.path; });

  std::vector<features::OutputPooling> poolings = settings.poolings;
  if (poolings.empty()) poolings.push_back(*features::parsePooling("avg"));
  for (features::OutputPooling& pooling : poolings) {
    // The layer is chosen by the loop over layers below, so a pooling must not name one itself.
    pooling.layer.clear();
    pooling.normalize = true;
  }
  features::InputOptions contract = options.input;
  // Poolings are applied here to the raw outputs, so that one forward pass can serve them all; the
  // contract therefore carries none.
  contract.pooling = {};
  std::vector<std::array<int, 2>> sizes = settings.sizes;
  if (sizes.empty()) {
    const features::InputOptions resolved = features::resolveInputOptions(contract, options.modelPath);
    sizes.push_back({resolved.width, resolved.height});
  }
  // Named layers need OpenCV; the network's own outputs run on the engine asked.
  const features::Engine engine =
      settings.layers.empty() && !settings.autoLayers ? options.engine : features::Engine::OpenCv;
  // Several instances of the network side by side, each on its share of the
  // images, as an evaluation's indexing runs them (planStreams).
  const features::EngineOptions engineOptions{engine, options.threads, options.streams};
  const features::StreamPlan plan = features::planStreams(engineOptions, machine::allowedCpus());
  // This setting holds for OpenCV in the whole process, so it is made before the streams start; a
  // count of zero or less leaves it as it is.
  if (plan.openCvThreads > 0) cv::setNumThreads(plan.openCvThreads);
  const features::EngineOptions instanceOptions{engine, plan.threads, plan.streams};

  // The gallery images read at every size so far.
  std::vector<bool> readable(scanned.size(), true);
  std::vector<std::string> layers = settings.layers;
  // bySize[size][image][layer][pooling], empty for an image not read.
  std::vector<std::vector<std::vector<std::vector<FeatureVector>>>> bySize;
  std::vector<double> milliseconds;
  // One stands for the network's outputs taken together when no layer is named.
  std::size_t layerCount = 1;
  for (const std::array<int, 2>& size : sizes) {
    features::InputOptions input = contract;
    input.width = size[0];
    input.height = size[1];
    // The input size is part of what an extractor is loaded with, so the network is loaded anew
    // for each size.
    features::FeatureExtractor first(options.modelPath, "", instanceOptions, input);
    first.checkNetworkInput();
    // Layers named by the user take precedence. Found names are kept for the later sizes, so the
    // layer index means the same layer at every size.
    if (settings.autoLayers && layers.empty()) {
      for (const std::string& name : lastBlockOutputs(first.layers(), first.layerConsumers())) {
        layers.push_back(shortLayerName(name));
      }
    }
    std::vector<features::FeatureExtractor> more = features::loadMoreStreams(instanceOptions, plan.streams,
                                                                   plan.streamsGiven, first);
    std::vector<features::FeatureExtractor*> extractors = {&first};
    for (features::FeatureExtractor& extractor : more) extractors.push_back(&extractor);

    const std::vector<std::string> asked = layers;
    layerCount = std::max<std::size_t>(1, asked.size());
    // perImage[i][layer][pooling]; empty when image i could not be read.
    std::vector<std::vector<std::vector<FeatureVector>>> perImage(scanned.size());
    // One slot per image here and one per stream in the next line: no two threads write the same
    // element, so neither needs a lock.
    std::vector<std::string> readFailures(scanned.size());
    std::vector<std::exception_ptr> failures(extractors.size());
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stopped{false};  // a stream failed: the others stop too
    tell(events.loopStarted, "sweep " + sizeText(size[0], size[1]), scanned.size());
    const Clock::time_point start = Clock::now();
    const auto stream = [&](std::size_t s) {
      try {
        // Streams take the images in turn: with three streams, stream 1 handles images 1, 4, 7 and
        // so on.
        for (std::size_t i = s; i < scanned.size(); i += extractors.size()) {
          interruption::stopIfRequested();
          if (stopped) return;
          if (!readable[i]) continue;
          cv::Mat image;
          // Only the reading is inside this inner try, so a runtime_error from the network is not
          // mistaken for an unreadable image; it reaches the outer catch and ends the sweep.
          try {
            image = features::loadImage(scanned[i].path);
          } catch (const std::runtime_error& e) {
            readFailures[i] = e.what();
            continue;
          }
          const cv::Mat blob = features::makeInputBlob(image, input);
          const std::vector<cv::Mat> outputs =
              asked.empty() ? extractors[s]->runBlob(blob) : extractors[s]->runLayers(blob, asked);
          std::vector<std::vector<FeatureVector>>& vectorsOfImage = perImage[i];
          vectorsOfImage.assign(layerCount, std::vector<FeatureVector>(poolings.size()));
          for (std::size_t l = 0; l < layerCount; ++l) {
            // Without named layers all outputs are pooled together as one descriptor; otherwise
            // each layer's output is pooled alone, matched by its position in the request.
            const std::vector<cv::Mat> layerOutputs = asked.empty() ? outputs : std::vector<cv::Mat>{outputs[l]};
            for (std::size_t p = 0; p < poolings.size(); ++p) {
              const std::string mismatch = features::poolingMismatch(layerOutputs, poolings[p]);
              if (!mismatch.empty()) {
                throw std::runtime_error(msg::kModelPrefix + options.modelPath + msg::kPoolingNeedsMapSeparator +
                                         (asked.empty() ? std::string() : asked[l] + ": ") + mismatch);
              }
              vectorsOfImage[l][p] = features::imageVector(layerOutputs, poolings[p]);
            }
          }
          const std::size_t finished = ++done;
          // Only stream 0 reports, so the callback is not called from several threads at once. The
          // count covers all streams but not unreadable images, so the last report can stay below
          // the announced total.
          if (s == 0) tell(events.loopProgress, finished);
        }
      } catch (...) {
        // An exception must not leave the thread's function, so it is kept for the calling thread,
        // which rethrows the one of the lowest stream number.
        failures[s] = std::current_exception();
        stopped = true;
      }
    };
    threading::runOnThreads(extractors.size(), "sweep streams", stream);
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
    std::size_t extracted = 0;
    // Flags change only after the streams have ended: vector<bool> packs its elements into shared
    // words, so writing them from several threads would be a data race. An image already flagged
    // is passed over, which keeps it from being listed twice.
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      if (!readable[i]) continue;
      if (readFailures[i].empty()) {
        ++extracted;
        continue;
      }
      // Left out of every setting, the other sizes' too.
      readable[i] = false;
      result.skipped.push_back({scanned[i].path, readFailures[i]});
    }
    bySize.push_back(std::move(perImage));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Elapsed time is divided by images, not added up over streams: 100 images in 5 s give 50 ms
    // with any number of streams. Loading the network is not included, as the clock starts after
    // it.
    milliseconds.push_back(extracted > 0 ? seconds * 1000.0 / static_cast<double>(extracted) : 0.0);
  }
  // vectors[size][layer][pooling][image], over the images read at every size.
  std::vector<std::vector<std::vector<std::vector<FeatureVector>>>> vectors(
      sizes.size(), std::vector<std::vector<std::vector<FeatureVector>>>(
                        layerCount, std::vector<std::vector<FeatureVector>>(poolings.size())));
  // Regrouping waits for the last size because an image may fail there after succeeding at earlier
  // ones, and its earlier vectors must then be dropped too.
  for (std::size_t z = 0; z < sizes.size(); ++z) {
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      if (!readable[i]) continue;
      for (std::size_t l = 0; l < layerCount; ++l) {
        for (std::size_t p = 0; p < poolings.size(); ++p) vectors[z][l][p].push_back(std::move(bySize[z][i][l][p]));
      }
    }
  }
  // Frees the remaining nested containers before the ranking builds its tables.
  bySize.clear();

  // Leave one out: every labelled image whose label has another image.
  Evaluation evaluation;
  evaluation.options = options;
  std::map<std::string, std::size_t> perLabel;
  // Applies the same filter in the same order as the regrouping, so row n here belongs to vector n
  // of every setting. Unlabelled images stay in the gallery but are not counted towards a label.
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (!readable[i]) continue;
    evaluation.gallery.push_back(scanned[i]);
    if (!scanned[i].label.empty()) ++perLabel[scanned[i].label];
  }
  for (std::size_t row = 0; row < evaluation.gallery.size(); ++row) {
    const gallery::LabelledImage& image = evaluation.gallery[row];
    // A label with two images makes both of them queries; a label with one makes none, as nothing
    // would be left to find.
    if (image.label.empty() || perLabel[image.label] < 2) continue;
    evaluation.queries.push_back(image);
    evaluation.queryRows.push_back(row);
  }
  result.images = evaluation.gallery.size();
  result.queries = evaluation.queries.size();
  // This can be decided only after extraction, since an unreadable image may leave its label with
  // a single one.
  if (evaluation.queries.empty()) throw std::runtime_error(msg::kEvalNoAnswerable + options.galleryDir);

  for (std::size_t s = 0; s < sizes.size(); ++s) {
    for (std::size_t l = 0; l < vectors[s].size(); ++l) {
      for (std::size_t p = 0; p < poolings.size(); ++p) {
        const store::VectorTable gallery = tableOf(vectors[s][l][p]);
        store::VectorTable queries(gallery.dimension());
        const auto dimension = static_cast<std::size_t>(gallery.dimension());
        for (std::size_t row : evaluation.queryRows) {
          // Queries are copies of gallery rows, so no image is extracted again.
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
        // All rows of one size share this time, because one pass produced all their layers and
        // poolings.
        row.millisecondsPerImage = milliseconds[s];
        // Needs the layer, size and pooling set above.
        row.options = rowOptions(row);
        result.rows.push_back(row);
      }
    }
  }
  // A stable sort leaves tied rows in the order of the loops: size, then layer, then pooling.
  std::stable_sort(result.rows.begin(), result.rows.end(), better);
  return result;
}

}  // namespace eval
