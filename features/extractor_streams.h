// The further network instances of a run with several inference streams:
// copies of the network the run's first extractor holds, each with its own
// engine state and buffers, loaded only when the machine has the memory for
// them. The caller owns what comes back; each extractor is used from one
// thread at a time.
#pragma once

#include <string>
#include <vector>

#include "features/engine_options.h"
#include "features/feature_extractor.h"

namespace features {

// `streams` - 1 more extractors of `first`'s network file on `engine`
// (its `threads` per instance), set to the backend `first` was configured
// with, silently; empty for one stream. The second instance is loaded and
// run once on a blank input first, and the resident memory that took is the
// estimate per stream: when the rest would need more than the machine has
// available: a count the user gave (`streamsGiven`) throws
// std::runtime_error (memoryRefusal's line) before loading them; a chosen
// count is lowered to what fits (streamsThatFit), with one line on standard
// error saying so. The rest are then loaded side by side, on up to the
// allowed processors' count of threads (one by one on the calling thread
// when no thread can be started). Errors of loading pass through as the
// first extractor's would (the first in load order when several fail). The
// run has the returned extractors plus `first` as its streams.
std::vector<FeatureExtractor> loadMoreStreams(const EngineOptions& engine, int streams, bool streamsGiven,
                                              const FeatureExtractor& first);

// How many instances to load at once when `count` more are to be loaded on
// `allowedCpus` processors, each taking about `bytesPerStream` for good and
// as much again while it loads (the network file read and optimised), with
// `availableBytes` available before them: at most one per processor and one
// per instance, and no more at once than the memory the instances leave
// spare covers; at least 1. Unknown memory (`availableBytes` below 0) bounds
// nothing.
int instancesLoadedAtOnce(int count, int allowedCpus, long long bytesPerStream, long long availableBytes);

// How many of `streams` streams fit when two are loaded and each further one
// needs about `bytesPerStream` of the `availableBytes`: at least 2 (those
// already loaded), at most `streams`.
int streamsThatFit(int streams, long long bytesPerStream, long long availableBytes);

// The refusal of `streams` streams when `more` of them still need loading at
// about `bytesPerStream` each and `availableBytes` are available: "not enough
// memory for 8 inference streams: 6 more need about 1800 MB (300 MB each),
// 1200 MB available". Empty when they fit.
std::string memoryRefusal(int streams, int more, long long bytesPerStream, long long availableBytes);

// "Inference streams loaded: 7, resident memory: 412 MB" for `streams` and
// the process's resident size now.
std::string residentLine(int streams);

}  // namespace features
