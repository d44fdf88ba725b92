// InputPrefetcher reads and prepares the network inputs of a list of image
// files ahead of their use, on a small pool of worker threads, and hands them
// out strictly in list order. At most `depth` inputs are prepared ahead of
// the one being used, so memory stays bounded by the depth; each worker
// keeps its own working buffers and each slot its own blob, so a steady run
// over images of one size allocates only the decoded images.
//
// It owns its threads and slots; the list of paths is borrowed and must
// outlive it. Not copyable or movable. next() is called from one thread;
// take() may be called from several, one at a time (the caller keeps them
// apart), and the two are not mixed.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "features/extraction_steps.h"

namespace features {

// One image's network input, ready for the engine.
struct PreparedInput {
  std::size_t index = 0;  // position in the list of paths
  std::string path;
  cv::Mat blob;  // 1x3xHxW floats (makeInputBlob); meaningless when `error` is set
  // What loadImage or makeInputBlob threw for this image, to be rethrown
  // where the image is handled, so its failure is reported as if the work
  // had been done there. Null on success.
  std::exception_ptr error;
  // Reading and decoding the file plus building the blob, on the worker.
  std::chrono::steady_clock::duration prepareTime{};
  std::chrono::steady_clock::duration readTime{};  // the part of prepareTime spent reading the file
};

struct PrefetchSettings {
  int depth = 0;    // inputs prepared ahead of the one in use; 0: no prefetching
  int threads = 1;  // worker threads (at least 1)
};

// A quarter of the processors the process may use (machine::allowedCpus),
// at least 1: the default worker count.
int defaultDecodeThreads();

// The settings of the command-line options --prefetch and --decode-threads
// with their defaults filled in: `decodeThreads` 0 or less gives
// defaultDecodeThreads(); `prefetch` below 0 gives twice the threads, and 0
// no prefetching.
PrefetchSettings prefetchSettingsFor(int prefetch, int decodeThreads);

class InputPrefetcher {
 public:
  // Starts min(threads, depth) workers (at least one) over `paths`, each
  // input made under the contract `input` (its size resolved; the
  // extractor's inputOptions()). `settings.depth` must be 1 or more.
  // `beforeRead`, when set, is called on the worker thread with an image's
  // position just before its file is read (the indexing loop reads the
  // file's facts there); it must not throw.
  InputPrefetcher(const std::vector<std::string>& paths, const PrefetchSettings& settings,
                  const InputOptions& input = InputOptions{kDefaultInputSide, kDefaultInputSide},
                  std::function<void(std::size_t index)> beforeRead = {});
  // Stops the workers (an input being prepared is finished first) and joins them.
  ~InputPrefetcher();
  InputPrefetcher(const InputPrefetcher&) = delete;
  InputPrefetcher& operator=(const InputPrefetcher&) = delete;

  // Waits for the next input in list order and returns it; it stays valid,
  // and its slot is not reused, until the following call. Call at most
  // paths.size() times.
  const PreparedInput& next();

  // Waits for the next input in list order and hands it over: its slot is
  // free for the workers at once. Call at most paths.size() times.
  PreparedInput take();

 private:
  struct Slot {
    PreparedInput input;
    bool ready = false;
  };

  void work();
  void prepare(std::size_t index, Slot& slot, InputBuffers& buffers);

  const std::vector<std::string>& paths;
  const InputOptions input;
  const std::function<void(std::size_t)> beforeRead;
  std::vector<Slot> slots;  // input i lives in slots[i % slots.size()]

  std::mutex mutex;
  std::condition_variable inputReady;  // a slot became ready
  std::condition_variable slotFreed;   // the consumer released a slot, or stopping
  std::size_t nextToPrepare = 0;       // the next index a worker takes
  std::size_t released = 0;            // inputs the consumer is done with
  std::size_t handedOut = 0;           // inputs returned by next()
  bool stopping = false;
  std::vector<std::thread> workers;
};

}  // namespace features
