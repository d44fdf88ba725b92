/*
 * Estimates and caps the memory of reading ahead and of batches, then runs the read-ahead as a
 * ring of slots shared by worker threads and a consumer. Three counters under one mutex steer the
 * ring: nextToPrepare claims an index, handedOut marks what the consumer has received, and
 * released marks what it has finished with. A thread claims an index under the lock, prepares its
 * slot without the lock, then marks it ready. Releasing a slot wakes the workers, and marking one
 * ready wakes the consumer.
 */
#include "features/input_prefetcher.h"

#include <algorithm>

#include "common/messages.h"
#include "common/worker_threads.h"
#include "machine/machine_limits.h"

namespace features {

int defaultDecodeThreads() {
  return std::max(1, machine::allowedCpus() / 4);
}

int decodeThreadCount(const PrefetchSettings& settings) {
  // The inner max keeps the upper bound from falling below the lower one at depth 0, which
  // std::clamp requires. 8 threads with depth 3 give 3, since more could not all hold a slot
  // ahead.
  return std::clamp(settings.threads, 1, std::max(1, settings.depth));
}

PrefetchSettings prefetchSettingsFor(int prefetch, int decodeThreads) {
  PrefetchSettings settings;
  settings.threads = decodeThreads > 0 ? decodeThreads : defaultDecodeThreads();
  settings.depth = prefetch >= 0 ? prefetch : 2 * settings.threads;
  settings.depthGiven = prefetch >= 0;
  return settings;
}

long long prefetchMemoryBytes(int depth, const InputOptions& input) {
  if (depth <= 0) return 0;
  const long long pixels = static_cast<long long>(std::max(1, input.width)) * std::max(1, input.height);
  constexpr long long kBlobBytesPerPixel = 3 * sizeof(float);
  constexpr long long kDecodedBytesPerPixel = 3;
  // For 640x640 and depth 6 this is 7 * 409600 * 15 = 43,008,000 bytes.
  return (static_cast<long long>(depth) + 1) * pixels * (kBlobBytesPerPixel + kDecodedBytesPerPixel);
}

PrefetchFit fitPrefetchToMemory(const PrefetchSettings& asked, const InputOptions& input,
                                std::optional<long long> usableBytes) {
  PrefetchFit fit;
  fit.settings = asked;
  fit.estimateBytes = prefetchMemoryBytes(asked.depth, input);
  fit.budgetBytes = usableBytes ? *usableBytes / 2 : -1;
  if (!usableBytes || fit.estimateBytes <= fit.budgetBytes) return fit;
  const std::string budget = std::to_string(fit.budgetBytes >> 20) + msg::kPrefetchAvailable;
  if (asked.depthGiven) {
    fit.refusal = msg::kPrefetchNoMemory + std::to_string(asked.depth) + msg::kPrefetchNeeds +
                  std::to_string(machine::megabytesRoundedUp(fit.estimateBytes)) + msg::kPrefetchMegabytes + budget +
                  msg::kPrefetchHalf;
    return fit;
  }
  // Ends at 0 at the latest. With 640x640 inputs, a budget of 25,000,000 bytes and 6 asked for,
  // depth 4 still needs 30,720,000 and depth 3 needs 24,576,000, so 3 is kept. The thread count
  // stays as asked, because decodeThreadCount caps it by the depth later.
  int depth = asked.depth;
  while (depth > 0 && prefetchMemoryBytes(depth, input) > fit.budgetBytes) --depth;
  fit.settings.depth = depth;
  fit.lowered = msg::kPrefetchLowered + std::to_string(depth) + msg::kPrefetchLoweredImages +
                std::to_string(asked.depth) + msg::kPrefetchNeedAbout + std::to_string(machine::megabytesRoundedUp(fit.estimateBytes)) +
                msg::kPrefetchMegabytes + budget;
  return fit;
}

PrefetchFit fitPrefetchToMemory(const PrefetchSettings& asked, const InputOptions& input) {
  return fitPrefetchToMemory(asked, input, machine::usableMemoryBytes());
}

long long batchMemoryBytes(int batch, int streams, const InputOptions& input) {
  if (batch <= 1) return 0;
  const long long pixels = static_cast<long long>(std::max(1, input.width)) * std::max(1, input.height);
  constexpr long long kBytesPerPixel = 2 * 3 * sizeof(float) + 3;  // prepared, joined, decoded
  // A batch of 8 on 2 streams at 224x224 gives 16 * 50176 * 27 = 21,676,032 bytes.
  return static_cast<long long>(batch) * std::max(1, streams) * pixels * kBytesPerPixel;
}

std::string batchMemoryRefusal(int batch, int streams, const InputOptions& input,
                               std::optional<long long> usableBytes) {
  const long long needed = batchMemoryBytes(batch, streams, input);
  if (!usableBytes || needed <= *usableBytes / 2) return {};
  return msg::kBatchNoMemory + std::to_string(batch) + msg::kBatchNeeds +
         std::to_string(machine::megabytesRoundedUp(needed)) + msg::kPrefetchMegabytes +
         std::to_string((*usableBytes / 2) >> 20) + msg::kPrefetchAvailable + msg::kPrefetchHalf;
}

std::string batchMemoryRefusal(int batch, int streams, const InputOptions& input) {
  return batchMemoryRefusal(batch, streams, input, machine::usableMemoryBytes());
}

InputPrefetcher::InputPrefetcher(const std::vector<std::string>& paths, const PrefetchSettings& settings,
                                 const InputOptions& input, std::function<void(std::size_t)> beforeRead)
    : paths(paths), input(input), beforeRead(std::move(beforeRead)) {
  const int depth = std::max(1, settings.depth);
  // The slot in use by the consumer plus `depth` ahead of it.
  slots.resize(static_cast<std::size_t>(depth) + 1);
  // Started last, once `slots` has its final size: the workers keep pointers into it, which a
  // later resize would invalidate.
  threading::startThreads(
      workers, static_cast<std::size_t>(decodeThreadCount(settings)), msg::kReadAheadThreads,
      [this](std::size_t) { work(); }, [this] { stop(); });
}

InputPrefetcher::~InputPrefetcher() { threading::stopAndJoin(mutex, stopping, slotFreed, workers); }

void InputPrefetcher::stop() { threading::signalStop(mutex, stopping, slotFreed); }

const PreparedInput& InputPrefetcher::next() {
  std::unique_lock<std::mutex> lock(mutex);
  // False on the first call, when nothing is out yet. Afterwards the release is delayed to this
  // point so that the reference returned last time stays valid in between.
  if (handedOut > released) {
    // The input handed out last time is done with: its slot may be refilled.
    slots[released % slots.size()].ready = false;
    ++released;
    slotFreed.notify_all();
  }
  Slot& slot = slots[handedOut % slots.size()];
  inputReady.wait(lock, [&] { return slot.ready; });
  ++handedOut;
  return slot.input;
}

PreparedInput InputPrefetcher::take() {
  std::unique_lock<std::mutex> lock(mutex);
  // The slot is chosen before the wait and handedOut moves only after it, so two overlapping calls
  // would wait for the same input.
  Slot& slot = slots[handedOut % slots.size()];
  inputReady.wait(lock, [&] { return slot.ready; });
  PreparedInput input = std::move(slot.input);
  // The blob has left with the result, so the slot's next image needs a new one, whereas next()
  // leaves it in place for reuse.
  slot.input = PreparedInput{};
  slot.ready = false;
  ++handedOut;
  ++released;
  slotFreed.notify_all();
  return input;
}

// With 4 slots and 2 inputs released, indices up to 5 may be claimed. Index 6 would land in slot
// 2, which still belongs to input 2.
bool InputPrefetcher::slotFree() const {
  // Input i may be prepared once input i - slots.size() was released.
  return nextToPrepare < released + slots.size();
}

void InputPrefetcher::prepareAndMark(std::size_t index, Slot& slot, InputBuffers& buffers) {
  prepare(index, slot, buffers);
  {
    // Setting the flag under the mutex keeps a consumer from missing the wake-up between its test
    // and its sleep, and makes the finished slot visible to it.
    std::lock_guard<std::mutex> lock(mutex);
    slot.ready = true;
  }
  inputReady.notify_all();
}

void InputPrefetcher::work() {
  InputBuffers buffers;
  for (;;) {
    std::size_t index = 0;
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      slotFreed.wait(lock, [&] { return stopping || nextToPrepare >= paths.size() || slotFree(); });
      if (stopping || nextToPrepare >= paths.size()) return;
      // Claiming under the lock gives each index to one thread, and slotFree() ensures that no two
      // unreleased inputs share a slot.
      index = nextToPrepare++;
      slot = &slots[index % slots.size()];
    }
    prepareAndMark(index, *slot, buffers);
  }
}

bool InputPrefetcher::helpPrepare(InputBuffers& buffers) {
  std::size_t index = 0;
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || nextToPrepare >= paths.size() || !slotFree()) return false;
    // When the next input is claimed but unfinished, the helper takes a later one: with handedOut
    // 4 and nextToPrepare 6 it prepares 6. The first comparison matters because an index nobody
    // has claimed has no state of its own in its slot.
    if (handedOut < nextToPrepare && slots[handedOut % slots.size()].ready) return false;
    index = nextToPrepare++;
    slot = &slots[index % slots.size()];
  }
  prepareAndMark(index, *slot, buffers);
  return true;
}

void InputPrefetcher::prepare(std::size_t index, Slot& slot, InputBuffers& buffers) {
  // The slot is this worker's alone until it is marked ready.
  PreparedInput& input = slot.input;
  const auto start_time = std::chrono::steady_clock::now();
  input.index = index;
  input.path = paths[index];
  // A reused slot still holds the previous image's results, so an old error or read time must be
  // cleared before this attempt.
  input.error = nullptr;
  input.readTime = {};
  // Runs outside the try, so an exception here would not be stored in `error`. Its time counts
  // towards both readTime and prepareTime.
  if (beforeRead) beforeRead(index);
  try {
    const cv::Mat image = loadImage(input.path, this->input);
    input.readTime = std::chrono::steady_clock::now() - start_time;
    makeInputBlob(image, this->input, buffers, input.blob);
  } catch (...) {
    // An exception leaving a worker's thread function would end the process. Stored here, it lets
    // the slot still be marked ready, so the consumer is not left waiting for a failed image.
    input.error = std::current_exception();
  }
  input.prepareTime = std::chrono::steady_clock::now() - start_time;
}

}  // namespace features
