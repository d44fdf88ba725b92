/*
 * Registers on a CLI11 app the options that say how an image becomes network input and how the
 * outputs become a vector. The validators in the unnamed namespace see the raw text first; the
 * option callbacks then parse the same text again, store the result in the caller's InputOptions
 * and mark the value as coming from an option. With a SweepLists, the lists of layers and poolings
 * are kept there. A last callback runs once the options are stored and checks what no single
 * option can: the mean and the divisor together.
 */
#include "cli/input_cli.h"

#include <string>

#include "cli/program_cli.h"

namespace cli {

namespace {

// As CLI11 expects of a validator, an empty returned text accepts the value and any other text
// refuses it and becomes the message.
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
        const std::string form = positive ? "must be three numbers R,G,B, each above 0" : "must be three numbers R,G,B";
        // The value is already refused; this second, plainer parse only picks the message. With
        // `positive`, "0,1,1" reads as three numbers but fails the above-0 test, so it gets the
        // form message; three numbers that pass here were refused for their range.
        const auto numbers = features::parseNumberTriple(value);
        if (!numbers || (positive && !((*numbers)[0] > 0 && (*numbers)[1] > 0 && (*numbers)[2] > 0))) return form;
        return positive ? "must be three numbers R,G,B, each from 1.2e-38 to 3.4e38 (a 32-bit float)"
                        : "must be three numbers R,G,B, each within +-3.4e38 (a 32-bit float)";
      },
      "R,G,B", "colourTriple");
}

// Empty items are kept so that the validators can refuse them: "a,,b" gives "a", "", "b", and "a,"
// gives "a", "". An empty text gives one empty item, so the result has at least one element and
// front() may be called on it.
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
        // Without `list` the value stays whole, so a comma in it reaches parsePooling as part of a
        // single name.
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
          // An empty item is refused in both forms, a comma only in the single one. "auto" gets no
          // test of its own here: it passes as an ordinary name, and the --layers callback gives
          // it its meaning.
          if (part.empty() || (!list && part.find(',') != std::string::npos)) {
            return list ? "must be auto or layer names separated by commas" : "must be one layer name";
          }
        }
        return {};
      },
      list ? "NAME[,NAME...]|auto" : "NAME", "layers");
}

}  // namespace

void addInputOptions(CLI::App& app, features::InputOptions& input, bool keptDatabase, SweepLists* sweep) {
  using features::Resize;
  // Where a value not given comes from, before the network file's own.
  const std::string kept = keptDatabase ? "a kept database's, else " : "";
  app.add_option_function<std::string>(
         "--input-size",
         [&input](const std::string& value) {
           // Dereferenced without a test because CLI11 runs the check before this callback, and
           // inputSize accepts only what parseInputSize can parse. A looser check would leave an
           // empty optional to be read here.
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
           // The names given to oneOf below must all be known to resizeFromName, since its result
           // is not tested.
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
         "--layer",
         [&input](const std::string& value) {
           input.pooling.layer = value;
           input.sources.layer = features::InputSource::Option;
         },
         "The layer whose output is the vector instead of the network's outputs (OpenCV's layer name, with or "
         "without its onnx_node! prefix; OpenCV engine only; default: " + kept + "the network's outputs)")
      ->check(layerNames(false))
      ->group(group::kEngine);
  if (sweep) {
    app.add_option_function<std::string>(
           "--layers",
           [sweep](const std::string& value) {
             // Only the whole value "auto" selects the automatic layers; in "auto,conv1" it is
             // kept as a layer name like the other.
             if (value == "auto") {
               sweep->autoLayers = true;
             } else {
               sweep->layers = commaList(value);
             }
           },
           "With --sweep: the layers to evaluate, names separated by commas, or auto for the last six block "
           "outputs (OpenCV engine; default: the network's outputs)")
        ->check(layerNames(true))
        ->group(group::kEngine);
  }
  // The check and the callback must agree on whether the value is a list, so both follow `sweep`:
  // with it "avg,gem:2" is split in both places, without it the check sees one text.
  app.add_option_function<std::string>(
         "--pooling",
         [&input, sweep](const std::string& value) {
           const std::vector<std::string> parts = sweep ? commaList(value) : std::vector<std::string>{value};
           const features::OutputPooling first = *features::parsePooling(parts.front());
           // Only kind and power are copied, because the same struct also holds the layer and the
           // normalize flag that other options write; assigning it whole would overwrite them.
           input.pooling.kind = first.kind;
           input.pooling.power = first.power;
           input.sources.pooling = features::InputSource::Option;
           if (!sweep) return;
           // Replaces whatever the caller had put in the list. For "avg,gem:2" the list then holds
           // both, while `input` keeps avg.
           sweep->poolings.clear();
           for (const std::string& part : parts) sweep->poolings.push_back(*features::parsePooling(part));
         },
         std::string("Pool each feature-map output (N x C x H x W) over height and width: none|avg|max|gem[:P] (GeM, P "
                     "3 when not given; default: ") + kept + "none, every output flattened as it is)" +
             (sweep ? "; with --sweep a comma-separated list" : ""))
      ->check(pooling(sweep != nullptr))
      ->group(group::kEngine);
  // This flag writes its bool directly and has no callback to mark the source, so the option is
  // kept for the count test after parsing.
  CLI::Option* normalize =
      app.add_flag("--normalize", input.pooling.normalize,
                   "Divide each vector by its L2 norm (default: " + kept + "as the network gives it)")
          ->group(group::kEngine);
  app.add_option_function<std::string>(
         "--decode",
         [&input](const std::string& value) {
           input.decode = *features::decodeFromName(value);
           input.sources.decode = features::InputSource::Option;
         },
         std::string("How JPEG photos are decoded: ") + features::decodeNames() +
             " (reduced: at 1/2, 1/4 or 1/8 scale when that still covers the input size; default: " + kept +
             features::decodeName(features::InputOptions{}.decode) + ")")
      ->check(oneOf({features::decodeName(features::Decode::Full), features::decodeName(features::Decode::Reduced)}))
      ->group(group::kEngine);
  // Each of --mean and --std fits a float; together they must give blob
  // values that do too.
  app.parse_complete_callback([&input, normalize] {
    if (normalize->count() > 0) input.sources.normalize = features::InputSource::Option;
    // Runs after both values are stored, whichever was given first, and also when one is still the
    // default. A std of 2e-38 passes its own check, yet 255 / 2e-38 is about 1.3e40, beyond a
    // float's 3.4e38.
    const std::string problem = features::blobRangeProblem(input);
    // The name holds no space, which lets readableError drop the colon after it, so the line reads
    // as "--mean/--std give ...".
    if (!problem.empty()) throw CLI::ValidationError("--mean/--std", problem);
  });
}

}  // namespace cli
