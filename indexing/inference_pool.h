// InferencePool runs the network instances of an indexing run side by side.
// Each worker thread owns one extractor; it takes the next images of the
// list in order (from the prefetcher when there is one, or reading them
// itself), runs them, `batch` at a time, and leaves each image's vector in a
// reorder buffer. The indexing loop takes them out strictly in list order,
// so what it prints and stores is what one instance would have given.
//
// Borrows the extractors, the paths and the prefetcher (which must outlive
// it); owns its threads. Not copyable. take() is called from one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/feature_types.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"
#include "store/vec_manager.h"

namespace indexing {

// One image's outcome: its vector and times, or what it threw.
struct PooledVector {
  // The file's facts, read just before the file (when the pool read it;
  // with a prefetcher its own hook reads them).
  std::optional<store::FileFacts> facts;
  FeatureVector features;
  features::ExtractionTimes times;
  std::exception_ptr error;  // null on success
};

class InferencePool {
 public:
  // Starts one worker per extractor over `paths`. `prefetcher` may be null.
  // At most 2 x extractors x batch images are run ahead of the one the loop
  // waits for. When the system cannot start them all, the ones started are
  // stopped and joined and std::system_error "could not start the inference
  // streams' workers (N wanted, K started): REASON" is thrown.
  InferencePool(const std::vector<features::FeatureExtractor*>& extractors, const std::vector<std::string>& paths,
                features::InputPrefetcher* prefetcher, int batch);
  // Stops the workers (a pass under way is finished first) and joins them.
  ~InferencePool();
  InferencePool(const InferencePool&) = delete;
  InferencePool& operator=(const InferencePool&) = delete;

  // Waits for image `index`'s outcome and hands it over. Call with 0, 1, 2,
  // ... in turn.
  PooledVector take(std::size_t index);

 private:
  struct Slot {
    PooledVector result;
    bool ready = false;
  };

  void work(features::FeatureExtractor& extractor);
  void stop();  // makes the workers return after the pass each one is running
  // Claims the next images (at most `batch`), with their prepared inputs
  // when there is a prefetcher. False when there is nothing more to do.
  bool claim(std::size_t& first, std::size_t& count, std::vector<features::PreparedInput>& inputs);
  std::vector<PooledVector> run(features::FeatureExtractor& extractor, std::size_t first, std::size_t count,
                                std::vector<features::PreparedInput>& inputs, features::InputBuffers& buffers);

  const std::vector<std::string>& paths;
  features::InputPrefetcher* prefetcher;
  const std::size_t batch;
  std::vector<Slot> slots;  // image i's outcome waits in slots[i % slots.size()]

  std::mutex claiming;  // one worker at a time takes indices and prefetched inputs, so the two stay paired
  std::mutex mutex;     // guards what follows and the slots
  std::condition_variable resultReady;
  std::condition_variable roomFreed;
  std::size_t nextToClaim = 0;
  std::size_t taken = 0;  // outcomes handed to the loop
  bool stopping = false;
  std::vector<std::thread> workers;
};

}  // namespace indexing
