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

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

CLI::Validator pooling(bool list) {
  return CLI::Validator(
      [list](std::string& value) -> std::string {
        const std::vector<std::string> parts = list ? commaList(value) : std::vector<std::string>{value};
        for (const std::string& part : parts) {
          if (!features::parsePooling(part)) {
            return list ? "must be none, avg, max, gem or gem:P with P above 0, or a comma-separated list of them"
                        : "must be none, avg, max, gem or gem:P with P above 0";
          }
        }
        return {};
      },
      list ? "P[,P...]" : "none|avg|max|gem[:P]", "pooling");
}

CLI::Validator layerNames(bool list) {
  return CLI::Validator(
      [list](std::string& value) -> std::string {
        const std::vector<std::string> parts = list ? commaList(value) : std::vector<std::string>{value};
        for (const std::string& part : parts) {
          if (part.empty() || (!list && part.find(',') != std::string::npos)) {
            return list ? "must be auto or layer names separated by commas" : "must be one layer name";
          }
        }
        return {};
      },
      list ? "NAME[,NAME...]|auto" : "NAME", "layers");
}

}  // namespace

void addInputOptions(CLI::App& app, features::InputOptions& input, SweepLists* sweep) {
  using features::Resize;
  app.add_option_function<std::string>(
         "--input-size",
         [&input](const std::string& value) {
           const auto size = features::parseInputSize(value);
           input.width = (*size)[0];
           input.height = (*size)[1];
         },
         "Network input width x height in pixels (default: the network's declared size when its file fixes "
         "one, else 640x640)")
      ->check(inputSize())
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--mean",
         [&input](const std::string& value) { input.mean = *features::parseColourTriple(value, false); },
         "Value subtracted from each colour, R,G,B in 0-255 units (default: 0,0,0)")
      ->check(colourTriple(false))
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--std",
         [&input](const std::string& value) { input.std = *features::parseColourTriple(value, true); },
         "Divisor of each colour after the mean, R,G,B in 0-255 units (default: 255,255,255, giving [0, 1])")
      ->check(colourTriple(true))
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--resize",
         [&input](const std::string& value) { input.resize = *features::resizeFromName(value); },
         std::string("How the image is fitted to the input size: ") + features::resizeNames() +
             " (default: stretch, the aspect ratio not kept)")
      ->check(oneOf({features::resizeName(Resize::Stretch), features::resizeName(Resize::Letterbox),
                     features::resizeName(Resize::CenterCrop)}))
      ->group(group::kEngine);
  app.add_flag("--bgr", input.bgr, "Give the network its colour planes in B, G, R order (default: R, G, B)")
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--layers",
         [&input, sweep](const std::string& value) {
           const std::vector<std::string> names = sweep ? commaList(value) : std::vector<std::string>{value};
           if (sweep && value == "auto") {
             sweep->autoLayers = true;
             return;
           }
           input.pooling.layer = names.front();
           if (sweep) sweep->layers = names;
         },
         sweep ? "The layer whose output is the vector instead of the network's outputs (OpenCV's layer name; "
                 "OpenCV engine only); with --sweep a comma-separated list, or auto for the last six block outputs"
               : "The layer whose output is the vector instead of the network's outputs (OpenCV's layer name; "
                 "OpenCV engine only; default: the network's outputs)")
      ->check(layerNames(sweep != nullptr))
      ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--pooling",
         [&input, sweep](const std::string& value) {
           const std::vector<std::string> parts = sweep ? commaList(value) : std::vector<std::string>{value};
           const features::OutputPooling first = *features::parsePooling(parts.front());
           input.pooling.kind = first.kind;
           input.pooling.power = first.power;
           if (!sweep) return;
           sweep->poolings.clear();
           for (const std::string& part : parts) sweep->poolings.push_back(*features::parsePooling(part));
         },
         std::string("Pool each feature-map output (N x C x H x W) over height and width: none|avg|max|gem[:P] (GeM, P "
                     "3 when not given; default: none, every output flattened as it is)") +
             (sweep ? "; with --sweep a comma-separated list" : ""))
      ->check(pooling(sweep != nullptr))
      ->group(group::kEngine);
  app.add_flag("--normalize", input.pooling.normalize, "Divide each vector by its L2 norm (default: as the network gives it)")
      ->group(group::kEngine);
}

}  // namespace cli
