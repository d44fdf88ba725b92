#include "cli/input_cli.h"

#include <string>

#include "cli/program_cli.h"

namespace cli {

namespace {

CLI::Validator inputSize() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (features::parseInputSize(value)) return {};
        return "must be WIDTHxHEIGHT, each 1 to " + std::to_string(features::kMaxInputSide);
      },
      "WxH", "inputSize");
}

CLI::Validator colourTriple(bool positive) {
  return CLI::Validator(
      [positive](std::string& value) -> std::string {
        if (features::parseColourTriple(value, positive)) return {};
        return positive ? "must be three numbers R,G,B, each above 0" : "must be three numbers R,G,B";
      },
      "R,G,B", "colourTriple");
}

CLI::Validator pooling() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (features::parsePooling(value)) return {};
        return "must be none, avg, max, gem or gem:P with P above 0";
      },
      "none|avg|max|gem[:P]", "pooling");
}

}  // namespace

void addInputOptions(CLI::App& app, features::InputOptions& input, bool keptDatabase) {
  using features::Resize;
  // Where a value not given comes from, before the network file's own.
  const std::string kept = keptDatabase ? "a kept database's, else " : "";
  app.add_option_function<std::string>(
         "--input-size",
         [&input](const std::string& value) {
           const auto size = features::parseInputSize(value);
           input.width = (*size)[0];
           input.height = (*size)[1];
           input.sources.size = features::InputSource::Option;
         },
         "Network input width x height in pixels (default: " + kept +
             "the network file's input_size property or declared size, else 640x640)")
      ->check(inputSize())
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--mean",
         [&input](const std::string& value) {
           input.mean = *features::parseColourTriple(value, false);
           input.sources.mean = features::InputSource::Option;
         },
         "Value subtracted from each colour, R,G,B in 0-255 units (default: " + kept +
             "the network file's mean property, else 0,0,0)")
      ->check(colourTriple(false))
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--std",
         [&input](const std::string& value) {
           input.std = *features::parseColourTriple(value, true);
           input.sources.std = features::InputSource::Option;
         },
         "Divisor of each colour after the mean, R,G,B in 0-255 units (default: " + kept +
             "the network file's std property, else 255,255,255, giving [0, 1])")
      ->check(colourTriple(true))
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--resize",
         [&input](const std::string& value) {
           input.resize = *features::resizeFromName(value);
           input.sources.resize = features::InputSource::Option;
         },
         std::string("How the image is fitted to the input size: ") + features::resizeNames() + " (default: " +
             kept + "the network file's resize property, else stretch, the aspect ratio not kept)")
      ->check(oneOf({features::resizeName(Resize::Stretch), features::resizeName(Resize::Letterbox),
                     features::resizeName(Resize::CenterCrop)}))
      ->group(group::kEngine);
  app.add_flag_callback(
         "--bgr",
         [&input] {
           input.bgr = true;
           input.sources.channelOrder = features::InputSource::Option;
         },
         "Give the network its colour planes in B, G, R order (default: " + kept +
             "the network file's channel_order property, else R, G, B)")
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--pooling",
         [&input](const std::string& value) {
           const bool normalize = input.pooling.normalize;
           input.pooling = *features::parsePooling(value);
           input.pooling.normalize = normalize;
         },
         "Pool each feature-map output (N x C x H x W) over height and width: none|avg|max|gem[:P] (GeM, P 3 "
         "when not given; default: none, every output flattened as it is)")
      ->check(pooling())
      ->group(group::kEngine);
  app.add_flag("--normalize", input.pooling.normalize, "Divide each vector by its L2 norm (default: as the network gives it)")
      ->group(group::kEngine);
}

}  // namespace cli
