// The network of one run, set up in one place: the stream plan and OpenCV's
// process-wide thread count, the first extractor (loaded, its backend set,
// its input checked), the further streams of an indexing run (the batch
// checked, loaded as memory allows) and the lines a program prints about
// them. retrieval, evaluation and live search all go through it.
//
// RunNetwork owns every extractor it loads; the pointers moreStreams() gives
// stay valid while it lives. Use it from one thread; each extractor is then
// used from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/engine_options.h"
#include "features/feature_extractor.h"
#include "features/input_options.h"

namespace features {

// What a run asks of its network, given once.
struct NetworkRequest {
  std::string modelPath;
  std::string classesPath;  // the class-names file; "" for none
  EngineOptions engine;     // as given: streams and threads of 0 are chosen by the plan
  InputOptions input;       // the input contract; a size of 0 is resolved from the file
  // Put before the text of a network that cannot be loaded at all
  // (missing, unreadable, not ONNX); "" keeps the error as it is.
  std::string loadFailurePrefix;
};

class RunNetwork {
 public:
  // Plans the streams of `request.engine` on the processors this process may
  // use and sets OpenCV's thread count to the plan's, before anything reports
  // that count. Loads nothing and prints nothing.
  explicit RunNetwork(NetworkRequest request);

  const StreamPlan& plan() const { return plan_; }

  // "Inference engine: ..." for ONNX Runtime, or for OpenCV when streams or a
  // batch were asked for; empty otherwise, so that a run without those
  // options prints what it always printed.
  const std::string& engineLine() const { return engineLine_; }

  // Takes each field of the input contract that the request does not give
  // from `recorded`, the contract of the kept database the run uses
  // (withRecordedInput). Before load().
  void useRecordedInput(const InputOptions& recorded);

  // The input contract the network is fed with: the request's, its missing
  // fields from the database's record, the network file or the defaults
  // (resolveInputOptions), each with its source. Reads the model file once;
  // a malformed metadata property throws std::runtime_error naming it.
  const InputOptions& input();

  // "Network input: 224x224 (network file), stretch, RGB, ... (default)".
  std::string inputLine() { return features::inputLine(input()); }

  // Loads the network on the plan's threads per stream, sets its backend
  // (printing the OpenCL line) and checks that it takes the input contract.
  // Throws what the extractor throws (cv::Exception or std::runtime_error;
  // a load failure prefixed with loadFailurePrefix, as std::runtime_error).
  FeatureExtractor& load();

  // For a run that indexes a gallery, after load(): checks that the network
  // takes the plan's batch and loads the further streams (loadMoreStreams).
  // Returns "Inference streams loaded: N, resident memory: M MB" when the
  // engine line is not empty, else "". Throws as those checks do.
  std::string loadStreams();

  // The first extractor; load() must have succeeded.
  FeatureExtractor& extractor() { return *first_; }

  // The streams loadStreams() added (none before), for the indexing loop.
  std::vector<FeatureExtractor*> moreStreams();

 private:
  NetworkRequest request_;
  StreamPlan plan_;
  std::string engineLine_;
  std::optional<InputOptions> input_;  // resolved on first use
  std::optional<FeatureExtractor> first_;
  std::vector<FeatureExtractor> more_;
};

}  // namespace features
