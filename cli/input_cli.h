// The input-contract options of every program that extracts features
// (features/input_options.h): --input-size WxH, --mean R,G,B, --std R,G,B,
// --resize stretch|letterbox|center-crop, --bgr and --decode full|reduced,
// and what is made of the outputs: --layer NAME, --pooling
// none|avg|max|gem[:P] and --normalize. The texts and checks are
// the same in every program; the values go straight into the caller's struct.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "features/input_options.h"

namespace cli {

// Lists of --layers and --pooling for a sweep (retrieval-eval --sweep):
// every value given, in order; `autoLayers` for --layers auto.
struct SweepLists {
  std::vector<std::string> layers;
  bool autoLayers = false;
  std::vector<features::OutputPooling> poolings;
};

// Adds the nine options (with --layer and --decode) to `app`, each writing into `input` (which the
// caller owns and keeps alive through parsing); the five of the input
// contract also mark their field's source as the command line. A field not
// given keeps its default (a size of 0x0), for the run to take from a kept
// database's record or the network file (features/input_options.h);
// `keptDatabase`: the program keeps databases, and the help says so. Bad
// values are refused by the parser with one line: "--input-size must be
// WIDTHxHEIGHT, each 1 to 8192", "--mean must be three numbers R,G,B", "--std
// must be three numbers R,G,B, each above 0", "--resize must be stretch,
// letterbox or center-crop", "--pooling must be none, avg, max, gem or gem:P
// with P above 0", "--decode must be full or reduced"; numbers beyond a
// 32-bit float ("--mean must be three numbers R,G,B, each within +-3.4e38 (a
// 32-bit float)"), and a --mean and --std whose blob values would not fit
// one ("--mean/--std give (255 - 0) / 2e-38 for red, beyond a float's
// range"), likewise.
// With `sweep`, also --layers (a comma-separated list or "auto"), and
// --pooling takes a comma-separated list, each kept in `sweep` (the first value
// also in `input`); the caller refuses lists where they do not apply.
void addInputOptions(CLI::App& app, features::InputOptions& input, bool keptDatabase = false,
                     SweepLists* sweep = nullptr);

}  // namespace cli
