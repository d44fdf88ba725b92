/*
 * Runs a list of images through one or more extractors, one worker thread each, and hands the
 * vectors back in list order. A worker claims the next images, computes their vectors outside the
 * locks and puts them in a ring of slots, which the consuming loop empties with take(). Claiming
 * waits for free slots, so results cannot pile up beyond the ring. A failed image travels as an
 * exception in its slot and does not end the worker.
 */
#include "indexing/inference_pool.h"

#include <algorithm>
#include <stdexcept>

#include "common/messages.h"
#include "common/worker_threads.h"
#include "features/extraction_steps.h"
#include "indexing/file_facts.h"

namespace indexing {

InferencePool::InferencePool(const std::vector<features::FeatureExtractor*>& extractors,
                             const std::vector<std::string>& paths, features::InputPrefetcher* prefetcher, int batch)
    : paths(paths), prefetcher(prefetcher), batch(static_cast<std::size_t>(std::max(1, batch))) {
  // Two batches per extractor let a worker start its next batch while its last one waits to be
  // taken: 2 extractors with batch 4 give 16 slots. this->batch is the member, already raised to
  // at least 1; the parameter may be 0.
  slots.resize(2 * std::max<std::size_t>(1, extractors.size()) * this->batch);
  // The slots must exist before the threads start. The list is captured by value because the
  // workers can outlive the constructor's argument.
  threading::startThreads(
      workers, extractors.size(), msg::kInferenceWorkers,
      [this, extractors](std::size_t i) { work(*extractors[i]); }, [this] { stop(); });
}

InferencePool::~InferencePool() { threading::stopAndJoin(mutex, stopping, roomFreed, workers); }

void InferencePool::stop() { threading::signalStop(mutex, stopping, roomFreed); }

// Call with 0, 1, 2 and so on, once each: taken = index + 1 tells claim() that all earlier slots
// are empty. The wait ignores stopping, so an image left unclaimed at stop() would block here for
// ever.
PooledVector InferencePool::take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex);
  Slot& slot = slots[index % slots.size()];
  resultReady.wait(lock, [&] { return slot.ready; });
  PooledVector result = std::move(slot.result);
  slot.result = PooledVector{};
  slot.ready = false;
  taken = index + 1;
  roomFreed.notify_all();
  return result;
}

bool InferencePool::claim(std::size_t& first, std::size_t& count, std::vector<features::PreparedInput>& inputs) {
  std::lock_guard<std::mutex> claimLock(claiming);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Images i .. i+count-1 go into slots that the loop must have emptied.
    roomFreed.wait(lock, [&] {
      if (stopping || nextToClaim >= paths.size()) return true;
      const std::size_t wanted = std::min(batch, paths.size() - nextToClaim);
      // With 16 slots and batch 4, images 16 to 19 reuse slots 0 to 3 and wait until taken is 4:
      // 16 + 4 <= 4 + 16.
      return nextToClaim + wanted <= taken + slots.size();
    });
    if (stopping || nextToClaim >= paths.size()) return false;
    first = nextToClaim;
    count = std::min(batch, paths.size() - nextToClaim);
    nextToClaim += count;
  }
  inputs.clear();
  // claiming is still held but mutex is not: inputs leave the prefetcher in claim order while
  // take() and finishing workers go on.
  if (prefetcher != nullptr) {
    for (std::size_t k = 0; k < count; ++k) {
      inputs.push_back(prefetcher->take());
      if (inputs.back().index != first + k) throw std::logic_error(msg::kPrefetchOutOfOrder);
    }
  }
  return true;
}

std::vector<PooledVector> InferencePool::run(features::FeatureExtractor& extractor, std::size_t first,
                                             std::size_t count, std::vector<features::PreparedInput>& inputs,
                                             features::InputBuffers& buffers) {
  std::vector<PooledVector> results(count);
  if (count == 1) {
    PooledVector& result = results.front();
    try {
      if (prefetcher != nullptr) {
        if (inputs.front().error) std::rethrow_exception(inputs.front().error);
        result.features = extractor.extractFromBlob(inputs.front().blob, result.times, inputs.front().prepareTime,
                                                    inputs.front().readTime);
      } else {
        // Facts are read before the image, so a file changed in between keeps its older facts and
        // a later update sees the difference.
        result.facts = readFileFacts(paths[first]);
        result.features = extractor.extractFeatures(paths[first], result.times);
      }
    } catch (...) {
      result.error = std::current_exception();
    }
    return results;
  }

  // A batch: the images that could be read and prepared go through one pass;
  // each of the others keeps its own error.
  std::vector<cv::Mat> blobs;
  std::vector<std::size_t> inBatch;
  std::vector<std::chrono::steady_clock::duration> prepared(count), read(count);
  for (std::size_t k = 0; k < count; ++k) {
    try {
      if (prefetcher != nullptr) {
        if (inputs[k].error) std::rethrow_exception(inputs[k].error);
        blobs.push_back(inputs[k].blob);
        prepared[k] = inputs[k].prepareTime;
        read[k] = inputs[k].readTime;
      } else {
        const auto start_time = std::chrono::steady_clock::now();
        results[k].facts = readFileFacts(paths[first + k]);
        const cv::Mat image = features::loadImage(paths[first + k], extractor.inputOptions());
        read[k] = std::chrono::steady_clock::now() - start_time;
        // A fresh Mat each turn: a reused one could be refilled in place, changing the pixels
        // shared with the header already in blobs.
        cv::Mat blob;
        features::makeInputBlob(image, extractor.inputOptions(), buffers, blob);
        blobs.push_back(blob);
        prepared[k] = std::chrono::steady_clock::now() - start_time;
      }
      // blobs[j] belongs to image inBatch[j]: if image 1 of 4 fails, inBatch is 0, 2, 3 and
      // vectors[1] goes to results[2].
      inBatch.push_back(k);
    } catch (...) {
      results[k].error = std::current_exception();
    }
  }
  if (blobs.empty()) return results;
  try {
    features::ExtractionTimes pass;
    std::vector<FeatureVector> vectors = extractor.extractBatchFromBlobs(blobs, pass);
    // Each image is charged its own preparation and an equal share of the pass.
    const auto share = [&](std::chrono::steady_clock::duration d) { return d / static_cast<long>(blobs.size()); };
    for (std::size_t j = 0; j < inBatch.size(); ++j) {
      PooledVector& result = results[inBatch[j]];
      result.features = std::move(vectors[j]);
      result.times.prepare = prepared[inBatch[j]] + share(pass.prepare);
      result.times.inference = share(pass.inference);
      // The reading time is not added: without a prefetcher, prepared is measured from the same
      // start and already contains it.
      result.times.total = result.times.prepare + result.times.inference;
      result.times.read = read[inBatch[j]];
    }
  } catch (...) {
    for (std::size_t k : inBatch) results[k].error = std::current_exception();
  }
  return results;
}

void InferencePool::work(features::FeatureExtractor& extractor) {
  features::InputBuffers buffers;
  std::vector<features::PreparedInput> inputs;
  for (;;) {
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<PooledVector> results;
    try {
      // A worker that would wait for the decode threads decodes the next
      // image itself, so a fast network keeps every core busy.
      if (prefetcher != nullptr) prefetcher->helpPrepare(buffers);
      // claim() sets first and count before fetching inputs, so the handler below knows which
      // images to fail.
      if (!claim(first, count, inputs)) return;
      results = run(extractor, first, count, inputs, buffers);
    } catch (...) {
      // Only a broken pairing with the prefetcher gets here: every image
      // claimed is failed with it, so the loop is not left waiting.
      results.assign(count, PooledVector{});
      for (PooledVector& result : results) result.error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t k = 0; k < count; ++k) {
        Slot& slot = slots[(first + k) % slots.size()];
        slot.result = std::move(results[k]);
        slot.ready = true;
      }
    }
    resultReady.notify_all();
  }
}

}  // namespace indexing
