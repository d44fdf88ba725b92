// retrieval-eval --sweep: several descriptors of one network evaluated in
// one run, leave one out over a labelled gallery: each named layer's output
// (or the network's outputs), at each input size, under each pooling, every
// vector L2-normalised. The images are read and decoded once per size, and
// one forward pass per image and size gives every layer. Each row's figures
// are those a separate evaluation with that setting gives (the same
// vectors, ranked the same way). Plain values and functions; runs on the
// calling thread.
#pragma once

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "eval/evaluation.h"
#include "features/output_pooling.h"

namespace eval {

struct SweepSettings {
  std::vector<std::string> layers;  // layer names; empty: the network's outputs (or auto)
  bool autoLayers = false;          // the last six block outputs, found from the network's layers
  std::vector<std::array<int, 2>> sizes;           // width, height; empty: the contract's (resolved) size
  std::vector<features::OutputPooling> poolings;   // kinds; empty: avg
};

// One setting's figures.
struct SweepRow {
  std::string layer;  // as given (or found); empty: the network's outputs
  int width = 0;
  int height = 0;
  features::OutputPooling pooling;  // normalised
  int dimension = 0;
  MethodSummary summary;
  double millisecondsPerImage = 0;  // reading, preparing and the forward pass of this size, per image
  std::string options;              // the options of a retrieval-eval run with this setting
};

struct SweepResult {
  std::string modelPath;
  std::string galleryDir;
  std::size_t images = 0;   // gallery images evaluated
  std::size_t queries = 0;  // of them queries (their label has another image)
  std::vector<SkippedImage> skipped;
  std::vector<SweepRow> rows;  // best first: mAP, then R@1, then R@5, then the settings' order
};

// The last six layers (OpenCV's names, in network order) that end a block:
// Concat layers and Eltwise layers whose name ends in "add" (residual
// joins, as Keras names them), less the Concat layers that feed only other
// Concat layers (the inner joins of a wide block, such as an InceptionV3's
// mixed9_0 inside mixed9); when there are none, the last six layers.
// `layers` and `consumers` as FeatureExtractor::layers and layerConsumers
// give them.
std::vector<std::string> lastBlockOutputs(const std::vector<std::pair<std::string, std::string>>& layers,
                                          const std::map<std::string, std::vector<std::string>>& consumers = {});

// Runs the sweep: `options` gives the model, gallery, engine threads, top K
// and the input contract (size, mean, std, resize, order); `settings` the
// rows. Named layers run on OpenCV (ONNX Runtime gives only the network's
// outputs); the network's outputs on options.engine. Throws
// std::runtime_error "<what failed> <file>" when it cannot go on; gallery
// images that cannot be read are skipped and listed.
SweepResult computeSweep(const EvalOptions& options, const SweepSettings& settings, const EvalEvents& events = {});

}  // namespace eval
