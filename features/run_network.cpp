/*
 * Prepares one run's network in a fixed order: the constructor plans streams and threads,
 * useRecordedInput may complete the input contract, load builds the first extractor, and
 * loadStreams adds the rest with its help. The extractors are given the plan's thread count, not
 * the requested one.
 */
#include "features/run_network.h"

#include <opencv2/core/utility.hpp>

#include <stdexcept>
#include <utility>

#include "features/extractor_streams.h"
#include "machine/machine_limits.h"

namespace features {

namespace {

// Streams or a batch asked for: the engine line and the memory line are
// printed for OpenCV too.
bool announcesStreams(const EngineOptions& engine) { return engine.streams > 0 || engine.batch > 1; }

}  // namespace

RunNetwork::RunNetwork(NetworkRequest request)
    : request_(std::move(request)), plan_(planStreams(request_.engine, machine::allowedCpus())) {
  // A planned count of 0 leaves OpenCV's own setting untouched.
  if (plan_.openCvThreads > 0) cv::setNumThreads(plan_.openCvThreads);
  engineLine_ = features::engineLine(request_.engine, plan_, announcesStreams(request_.engine));
}

void RunNetwork::useRecordedInput(const InputOptions& recorded) {
  request_.input = withRecordedInput(request_.input, recorded);
  // Drops the cached contract so that the next input() resolves it again; an extractor already
  // loaded is not rebuilt.
  input_.reset();
}

const InputOptions& RunNetwork::input() {
  if (!input_) input_ = resolveInputOptions(request_.input, request_.modelPath);
  return *input_;
}

FeatureExtractor& RunNetwork::load() {
  const EngineOptions perStream{request_.engine.engine, plan_.threads};
  // Resolved outside the try, so its errors do not get the load failure prefix.
  const InputOptions& contract = input();
  try {
    first_.emplace(request_.modelPath, request_.classesPath, perStream, contract);
  } catch (const std::exception& e) {
    // A bare rethrow keeps the exception's type, such as cv::Exception.
    if (request_.loadFailurePrefix.empty()) throw;
    throw std::runtime_error(request_.loadFailurePrefix + e.what());
  }
  first_->configureBackend();
  first_->checkNetworkInput();
  return *first_;
}

std::string RunNetwork::loadStreams() {
  // Checked before the further streams load, so a refused batch costs no extra loading.
  first_->checkBatch(plan_.batch);
  more_ = loadMoreStreams({request_.engine.engine, plan_.threads}, plan_.streams, plan_.streamsGiven, *first_);
  return engineLine_.empty() ? std::string() : residentLine(static_cast<int>(more_.size()) + 1);
}

std::vector<FeatureExtractor*> RunNetwork::moreStreams() {
  std::vector<FeatureExtractor*> streams;
  for (FeatureExtractor& stream : more_) streams.push_back(&stream);
  return streams;
}

}  // namespace features
