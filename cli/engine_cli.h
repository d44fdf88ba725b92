// The command-line options of every program that extracts features: which
// engine runs the network and with how many threads (--engine, --threads),
// and, for those that index a gallery, how far ahead and on how many threads
// the images are read (--prefetch, --decode-threads). Each function adds the
// options to an app, writing into variables the caller owns; the texts and
// checks are the same in every program.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace cli {

// Adds --engine NAME ("opencv" or "onnxruntime", the default shown is the
// value `engineName` holds) and --threads N (1 to 1024; left as it is when
// not given, which callers keep at 0 for each library's own count).
// After parsing, features::engineFromName(engineName) is the engine.
void addEngineOptions(CLI::App& app, std::string& engineName, int& threads);

// Adds --prefetch N (0 to 1024) and --decode-threads N (1 to 1024), each
// left as it is when not given (callers keep -1 and 0 for the defaults of
// features::prefetchSettingsFor).
void addPrefetchOptions(CLI::App& app, int& prefetch, int& decodeThreads);

// Adds --streams N (1 to four times the processors the process may use,
// machine::allowedCpus) and --batch N (1 to 1024), each left as it is when
// not given (callers keep 0 and 1: streams from features::planStreams, one
// image per pass).
void addStreamOptions(CLI::App& app, int& streams, int& batch);

}  // namespace cli
