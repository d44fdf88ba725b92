// The model bench's figures: the options of a bench and the report it
// gives, every figure printed (model_bench.h measures, bench_output.h writes).
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/input_options.h"
#include "benchmarks/model_bench/bench_session.h"
#include "benchmarks/model_bench/latency_statistics.h"
#include "benchmarks/model_bench/onnx_signature.h"

namespace modelbench {

// The number of hits compared per gallery query.
constexpr int kTopHits = 5;
// The number of costliest layers listed per run.
constexpr int kCostliestLayers = 15;

struct BenchOptions {
  std::string modelPath;
  std::string imagePath;  // one image, read on every run (used when imagesDir is empty)
  std::string imagesDir;  // or a folder of photos (--photos): each run takes its next image
  int warmupRuns = 3;
  int runs = 30;
  double seconds = 0;                      // above 0: time-limited runs in place of `runs`
  std::vector<int> threads;                // 0 stands for all of OpenCV's threads
  std::vector<std::string> engines = {"opencv"};
  std::vector<Backend> backends;
  bool layers = false;
  std::string galleryDir;                  // the agreement set (--agreement-set): top-5 agreement
  // What the network receives, as the retrieval programs take it from their
  // options; a size of 0x0 is resolved from the file as they resolve it.
  features::InputOptions input;
  // Above 1: after each row's timed runs, this many instances of the network
  // run the same number of passes side by side (one thread each), for the
  // throughput beside the latency.
  int streams = 1;
  bool quiet = false;  // no block per row on the console: the header and the summary only
};

struct OutputShape {
  std::string name;
  std::vector<std::int64_t> shape;
};

struct ModelSummary {
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<TensorSignature> inputs;  // as the file declares them
  std::vector<OutputShape> outputs;     // as the reference engine gives them for one image fed as `fedInput`
  std::size_t vectorLength = 0;         // floats of the extractor's feature vector
  std::optional<std::size_t> layerCount;     // nothing when OpenCV cannot read the network
  std::optional<std::int64_t> flops;         // nothing when OpenCV cannot tell
  std::optional<std::int64_t> weightsBytes;  // nothing when OpenCV cannot tell
  // What every run feeds the network: "1x3x224x224, stretch, RGB, mean
  // 0,0,0, std 255,255,255".
  std::string fedInput;
  // "Network input: 224x224 (network file), ... (default)": where each part came from.
  std::string inputLine;
  int fedWidth = 0, fedHeight = 0;  // its size
  // Why the retrieval programs would refuse the network fed so (the line
  // they would print); empty when they would take it.
  std::string retrievalRefusal;
};

struct OpenClDevice {
  std::string name;
  std::string vendor;
  std::string version;
  std::string type;  // "cpu", "gpu", "accelerator" or "other"
};

struct MachineFacts {
  std::string opencvVersion;
  int threads = 0;  // OpenCV's thread count at start: what "all" means
  int cpus = 0;
  std::string processor;
  std::vector<std::string> cpuFeatures;  // the set flags of the environment report's feature table
  bool openclAvailable = false;
  std::string onnxRuntimeVersion;  // when the onnxruntime engine is asked for; empty otherwise
  std::optional<OpenClDevice> openclDevice;  // when an OpenCL backend was asked for and OpenCV uses a device
};

struct Agreement {
  bool measured = false;     // false when the reference could not run
  int images = 0;            // timed runs compared
  double maxAbsDiff = 0;     // largest |value - reference value| over all runs
  double cosine = 1;         // lowest cosine similarity to the reference over all runs
  bool gallery = false;      // true when the top-5 figures were measured
  double top5Same = 0;       // share of gallery queries whose top-5 list is identical, 0..1
  double top5Overlap = 0;    // mean share of the reference's top-5 found in the top-5, 0..1
};

struct RunRow {
  std::string engine;
  Backend backend = Backend::Cpu;
  int threads = 1;
  std::string skipped;  // why the row did not run (OpenCV's message); empty when it ran
  int runs = 0;
  LatencySummary read, prepare, inference, flatten, total;  // milliseconds
  double imagesPerSecond = 0;
  // With BenchOptions::streams above 1: passes per second of all instances
  // together (wall time, each instance `runs` passes); 0 otherwise.
  int streams = 1;
  double streamImagesPerSecond = 0;
  double speedUp = 1;        // median total of the base thread count / this row's
  int baseThreads = 0;       // the thread count speedUp is relative to
  int slowerThanThreads = 0; // a fewer-thread row of the same engine and backend that was faster; 0 when none
  Agreement agreement;
  std::vector<LayerTime> costliestLayers;  // mean per run, costliest first, at most kCostliestLayers
  std::vector<LayerTime> layerTypes;       // mean per run, per layer type, costliest first (name empty)
  double layersMilliseconds = 0;           // mean per run over every layer
  std::string layersSkipped;               // with --layers: why the row has no layer figures (the engine has no profile)
};

struct BenchReport {
  ModelSummary model;
  MachineFacts machine;
  std::vector<std::string> images;  // the images the runs read, in order
  int warmupRuns = 0;
  int requestedRuns = 0;
  double requestedSeconds = 0;
  std::string referenceEngine;      // agreement is against this engine's CPU output
  std::vector<RunRow> rows;
};

}  // namespace modelbench
