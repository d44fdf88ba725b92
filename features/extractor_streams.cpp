#include "features/extractor_streams.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "common/messages.h"
#include "machine/machine_limits.h"

namespace features {

namespace {


FeatureExtractor loadLike(const EngineOptions& engine, const FeatureExtractor& first) {
  FeatureExtractor extractor(first.modelPath(), "", engine, first.inputOptions());
  extractor.copyBackendFrom(first);
  return extractor;
}

}  // namespace

std::string memoryRefusal(int streams, int more, long long bytesPerStream, long long availableBytes) {
  if (more <= 0 || static_cast<long double>(more) * bytesPerStream <= availableBytes) return {};
  return msg::kStreamsNoMemory + std::to_string(streams) + msg::kStreamsNoMemoryMore + std::to_string(more) +
         msg::kStreamsNoMemoryNeed + std::to_string(machine::megabytesRoundedUp(more * bytesPerStream)) + msg::kStreamsNoMemoryEach +
         std::to_string(machine::megabytesRoundedUp(bytesPerStream)) + msg::kStreamsNoMemoryEachEnd +
         std::to_string(availableBytes >> 20) + msg::kStreamsNoMemoryAvailable;
}

int streamsThatFit(int streams, long long bytesPerStream, long long availableBytes) {
  if (streams <= 2 || bytesPerStream <= 0) return streams;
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
  more.back().runBlankInput();
  const long long perStream = std::max(0LL, machine::residentBytes() - before);
  if (const auto available = machine::availableMemoryBytes()) {
    const std::string refusal = memoryRefusal(streams, streams - 2, perStream, *available);
    if (!refusal.empty() && streamsGiven) throw std::runtime_error(refusal);
    if (!refusal.empty()) {
      streams = streamsThatFit(streams, perStream, *available);
      std::cerr << msg::kStreamsLowered << streams << msg::kStreamsLoweredFit << machine::megabytesRoundedUp(perStream)
                << msg::kStreamsLoweredAvailable << (*available >> 20) << msg::kStreamsNoMemoryAvailable << std::endl;
    }
  }
  while (static_cast<int>(more.size()) < streams - 1) more.push_back(loadLike(engine, first));
  return more;
}

std::string residentLine(int streams) {
  return msg::kStreamsLoaded + std::to_string(streams) + msg::kStreamsResident +
         std::to_string(machine::megabytesRoundedUp(machine::residentBytes())) + " MB";
}

}  // namespace features
