// The search options of every program that searches a gallery database:
// --index (auto, none, memory, hnsw or ivfpq), --ef N, --probes N and
// --index-m N, with the same
// texts and checks everywhere. addSearchOptions adds them to an app, writing
// into variables the caller owns; searchSettingsFrom turns what was parsed
// into search::SearchSettings.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "search/gallery_search.h"

namespace cli {

// What the command line gave; the defaults are search::SearchSettings'.
struct SearchOptionValues {
  std::string index = "auto";
  int ef = 0;  // 0: not given (the index's own default)
  int probes = 0;  // 0: not given
  int m = search::kDefaultM;
  CLI::Option* mOption = nullptr;
};

// Adds --index NAME, --ef N (1 to 4096), --probes N (1 to 4096) and
// --index-m N (2 to 100), in the Outputs group. `indexHelp`: the text of
// --index for a program that uses the index otherwise than for finding its
// hits ("": the searching one). A program that only builds the index
// removes the options it has no use for.
void addSearchOptions(CLI::App& app, SearchOptionValues& values, const std::string& indexHelp = "");

// The settings for the values parsed; `threads` as the program's --threads
// (0: every core).
search::SearchSettings searchSettingsFrom(const SearchOptionValues& values, int threads);

}  // namespace cli
