// The comma-separated lists a bench takes ("--threads 1,2,all",
// "--engines opencv,onnxruntime"): split, checked item by item, and the
// thread counts read back. Pure functions; no state.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace cli {

// The items of "a,b,c" in order, repeats dropped. An empty item (",," or a
// trailing comma) and an empty text give "" items, so that a check refuses
// them.
std::vector<std::string> splitList(const std::string& text);

// Checks every item of a comma-separated list with `check`: "must not be
// empty" for an empty list, else "item 'X' <what check says>" for the first
// item it refuses. Value form LIST.
CLI::Validator eachItem(CLI::Validator check);

// Checks a list of thread counts: every item a whole number from 1 to 1024
// or "all" ("item '0' must be between 1 and 1024, or all").
CLI::Validator threadList();

// The counts of a list threadList() accepted, in order, each "all" given as
// `all` and repeats dropped (so "1,all" with all = 1 gives {1}).
std::vector<int> threadCounts(const std::string& list, int all);

}  // namespace cli
