/*
 * Loads the further network instances of a run with several streams, after working out from
 * measured memory how many may be loaded and how many at once. One instance is loaded and run
 * alone, and the growth in resident memory becomes the estimate per stream. That estimate decides
 * whether the run is refused, lowered or left as asked, and the remaining instances then go to
 * loader threads. The functions that do this arithmetic take their figures as arguments, so
 * measuring has to come before them.
 */
#include "features/extractor_streams.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/messages.h"
#include "common/worker_threads.h"
#include "machine/machine_limits.h"

namespace features {

namespace {

FeatureExtractor loadLike(const EngineOptions& engine, const FeatureExtractor& first) {
  return FeatureExtractor::instanceLike(first, engine);
}

// Appends `count` instances like `first` to `into`, `loaders` at a time:
// loading one (ONNX Runtime's graph optimisation, OpenCV's importer) keeps
// one processor busy for tens of milliseconds, so one after the other they
// left the rest of a many-stream run's processors idle for most of its first
// second. The first failure in load order is thrown, as one by one; where
// the threads cannot be started, the instances are loaded one by one on the
// calling thread.
void loadSideBySide(const EngineOptions& engine, const FeatureExtractor& first, int count, int loadersWanted,
                    std::vector<FeatureExtractor>& into) {
  if (count <= 0) return;
  // A slot per instance, empty until loaded. Each loader writes only its own slots, so the vector
  // needs no lock, and load order survives whichever thread finishes first.
  std::vector<std::optional<FeatureExtractor>> loaded(static_cast<std::size_t>(count));
  std::vector<std::exception_ptr> failures(loaded.size());
  std::atomic<bool> failed{false};
  const std::size_t loaders = static_cast<std::size_t>(std::clamp(loadersWanted, 1, count));
  const auto load = [&](std::size_t loader) {
    // Loaders take slots in strides: with 7 instances and 3 loaders, loader 0 takes 0, 3 and 6,
    // loader 1 takes 1 and 4, loader 2 takes 2 and 5. A failure anywhere stops each loader before
    // its next slot.
    for (std::size_t i = loader; i < loaded.size() && !failed; i += loaders) {
      try {
        loaded[i].emplace(loadLike(engine, first));
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  try {
    threading::runOnThreads(loaders, msg::kStreamLoaders, load);
  } catch (const std::system_error&) {
    load(0);  // no thread started: each slot is the calling thread's
    for (std::size_t loader = 1; loader < loaders; ++loader) load(loader);
  }
  // This must run before the slots are emptied: after a failure some of them hold nothing to
  // dereference. It also leaves `into` untouched when loading fails.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (std::optional<FeatureExtractor>& extractor : loaded) into.push_back(std::move(*extractor));
}

}  // namespace

std::string memoryRefusal(int streams, int more, long long bytesPerStream, long long availableBytes) {
  // The product is taken in long double so that a large estimate cannot overflow the comparison.
  // An exact fit counts as fitting.
  if (more <= 0 || static_cast<long double>(more) * bytesPerStream <= availableBytes) return {};
  return msg::kStreamsNoMemory + std::to_string(streams) + msg::kStreamsNoMemoryMore + std::to_string(more) +
         msg::kStreamsNoMemoryNeed + std::to_string(machine::megabytesRoundedUp(more * bytesPerStream)) + msg::kStreamsNoMemoryEach +
         std::to_string(machine::megabytesRoundedUp(bytesPerStream)) + msg::kStreamsNoMemoryEachEnd +
         std::to_string(availableBytes >> 20) + msg::kStreamsNoMemoryAvailable;
}

int instancesLoadedAtOnce(int count, int allowedCpus, long long bytesPerStream, long long availableBytes) {
  int atOnce = std::max(1, std::min(count, allowedCpus));
  if (availableBytes >= 0 && bytesPerStream > 0) {
    // For 6 instances of 300 MB with 2400 MB available, 600 MB stay spare, which covers 2 loads at
    // once even on 8 processors.
    const long double spare = static_cast<long double>(availableBytes) - static_cast<long double>(count) * bytesPerStream;
    const long double covered = spare / bytesPerStream;
    // The cast happens only when the value is below `atOnce`, so it stays within int's range.
    if (covered < atOnce) atOnce = std::max(1, static_cast<int>(covered < 0 ? 0 : covered));
  }
  return atOnce;
}

int streamsThatFit(int streams, long long bytesPerStream, long long availableBytes) {
  if (streams <= 2 || bytesPerStream <= 0) return streams;
  // With 8 streams wanted at 300 MB each and 1000 MB available, 3 further ones fit beside the 2
  // loaded, giving 5.
  const long long further = std::max(0LL, availableBytes) / bytesPerStream;
  return static_cast<int>(std::min<long long>(streams, 2 + further));
}

std::vector<FeatureExtractor> loadMoreStreams(const EngineOptions& engine, int streams, bool streamsGiven,
                                              const FeatureExtractor& first) {
  std::vector<FeatureExtractor> more;
  if (streams <= 1) return more;
  more.reserve(static_cast<std::size_t>(streams - 1));
  const long long before = machine::residentBytes();
  more.push_back(loadLike(engine, first));
  // The blank run sets up the engine's buffers, so the reading that follows counts them too.
  more.back().runBlankInput();
  // Resident memory can also shrink meanwhile, hence the floor of 0; a zero estimate limits
  // nothing further down.
  const long long perStream = std::max(0LL, machine::residentBytes() - before);
  const std::optional<long long> available = machine::availableMemoryBytes();
  if (available) {
    // Availability was read with the second instance already loaded, so only `streams` - 2 still
    // have to fit.
    const std::string refusal = memoryRefusal(streams, streams - 2, perStream, *available);
    if (!refusal.empty() && streamsGiven) throw std::runtime_error(refusal);
    if (!refusal.empty()) {
      streams = streamsThatFit(streams, perStream, *available);
      std::cerr << msg::kStreamsLowered << streams << msg::kStreamsLoweredFit << machine::megabytesRoundedUp(perStream)
                << msg::kStreamsLoweredAvailable << (*available >> 20) << msg::kStreamsNoMemoryAvailable << std::endl;
    }
  }
  // Counted from the possibly lowered `streams`: 8 lowered to 5 leaves 5 - 1 - 1 = 3 to load.
  const int remaining = streams - 1 - static_cast<int>(more.size());
  loadSideBySide(engine, first, remaining,
                 instancesLoadedAtOnce(remaining, machine::allowedCpus(), perStream, available.value_or(-1)), more);
  return more;
}

std::string residentLine(int streams) {
  return msg::kStreamsLoaded + std::to_string(streams) + msg::kStreamsResident +
         std::to_string(machine::megabytesRoundedUp(machine::residentBytes())) + " MB";
}

}  // namespace features
