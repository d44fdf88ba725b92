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
// apart), and the two are not mixed; helpPrepare() from any of them.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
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
  // The user asked for this depth (--prefetch N): fitPrefetchToMemory
  // refuses it when it does not fit instead of lowering it.
  bool depthGiven = false;
};

// A quarter of the processors the process may use (machine::allowedCpus),
// at least 1: the default worker count.
int defaultDecodeThreads();

// The decode threads an InputPrefetcher with `settings` starts:
// min(threads, depth), at least 1.
int decodeThreadCount(const PrefetchSettings& settings);

// The settings of the command-line options --prefetch and --decode-threads
// with their defaults filled in: `decodeThreads` 0 or less gives
// defaultDecodeThreads(); `prefetch` below 0 gives twice the threads, and 0
// no prefetching. A `prefetch` of 0 or more is marked as given.
PrefetchSettings prefetchSettingsFor(int prefetch, int decodeThreads);

// The memory a read-ahead of `depth` inputs takes for a network input of
// `input`'s size, estimated as (depth + 1) slots, each the blob it keeps
// (12 bytes a pixel of the input size) and one decoded picture of the
// input's size (3 bytes a pixel): the latter stands for the decoded photos
// and working buffers the decode threads hold meanwhile. 0 for depth 0.
long long prefetchMemoryBytes(int depth, const InputOptions& input);

// A read-ahead fitted to the memory the process can use.
struct PrefetchFit {
  PrefetchSettings settings;  // as asked, or with the default depth lowered
  long long estimateBytes = 0;  // prefetchMemoryBytes of the depth asked for
  long long budgetBytes = 0;    // what it may take: half of the usable memory (-1: not known)
  // A given depth that does not fit: "not enough memory for --prefetch
  // 1024: the read-ahead needs about 6250 MB, 731 MB available (half of the
  // memory this process can still take)". Empty when it fits.
  std::string refusal;
  // The default depth was lowered: "read-ahead lowered to 3 images to fit
  // in memory: 6 need about 43 MB, 20 MB available". Empty otherwise.
  std::string lowered;
};

// Fits `asked` into half of `usableBytes` (nothing: the memory is not known,
// and the settings stay as asked). A depth that fits is kept; a given depth
// that does not is refused; the default depth is lowered to the deepest that
// fits, at least 1, or 0 (no read-ahead) when depth 1 does not fit either.
PrefetchFit fitPrefetchToMemory(const PrefetchSettings& asked, const InputOptions& input,
                                std::optional<long long> usableBytes);
// As above with the memory this process can use now
// (machine::usableMemoryBytes: what the system has available, within the
// address-space limit).
PrefetchFit fitPrefetchToMemory(const PrefetchSettings& asked, const InputOptions& input);

// The memory the batches of `streams` inference streams take, `batch`
// images a pass: each stream holds its batch's prepared inputs and the one
// input they are joined into (12 bytes a pixel of the input size each) and
// a decoded picture per image (3 bytes a pixel of the input size, standing
// for the photos being decoded). 0 for a batch of 1, which the streams run
// one image at a time.
long long batchMemoryBytes(int batch, int streams, const InputOptions& input);

// The refusal of --batch `batch` when batchMemoryBytes exceeds half of
// `usableBytes`: "not enough memory for --batch 1024: the batches need
// about 10070 MB, 731 MB available (half of the memory this process can
// still take)". Empty when it fits or the memory is not known (nothing).
std::string batchMemoryRefusal(int batch, int streams, const InputOptions& input,
                               std::optional<long long> usableBytes);
// As above with the memory this process can use now.
std::string batchMemoryRefusal(int batch, int streams, const InputOptions& input);

class InputPrefetcher {
 public:
  // Starts decodeThreadCount(settings) workers over `paths`, each input
  // made under the contract `input` (its size resolved; the extractor's
  // inputOptions()). `settings.depth` must be 1 or more. When the system
  // cannot start them all, the ones started are stopped and joined and
  // std::system_error "could not start the read-ahead's decode threads (N
  // wanted, K started): REASON" is thrown (common/worker_threads.h).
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

  // Prepares one input on the calling thread, with its buffers, when the
  // next input to be taken is not ready yet and a slot is free: a consumer
  // that would otherwise wait helps the workers, so that a network faster
  // than the decoding does not leave its threads idle. False when there was
  // nothing to help with. Safe beside take() and the workers.
  bool helpPrepare(InputBuffers& buffers);

 private:
  struct Slot {
    PreparedInput input;
    bool ready = false;
  };

  void work();
  void stop();  // makes the workers return after the input each one is preparing
  bool slotFree() const;  // under `mutex`
  void prepare(std::size_t index, Slot& slot, InputBuffers& buffers);
  // Prepares input `index` into `slot`, claimed by the caller, and marks it ready.
  void prepareAndMark(std::size_t index, Slot& slot, InputBuffers& buffers);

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
