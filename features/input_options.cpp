#include "features/input_options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "features/onnx_graph.h"

namespace features {

namespace {

std::string numberText(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

std::string tripleText(const std::array<double, 3>& values) {
  return numberText(values[0]) + "," + numberText(values[1]) + "," + numberText(values[2]);
}

std::optional<int> parseSide(const std::string& text) {
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  if (value < 1 || value > kMaxInputSide) return std::nullopt;
  return value;
}

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) return std::nullopt;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

InputOptions resolveInputOptions(const InputOptions& given, const std::optional<DeclaredGraph>& graph) {
  InputOptions resolved = given;
  if (given.width > 0 && given.height > 0) return resolved;
  resolved.width = kDefaultInputSide;
  resolved.height = kDefaultInputSide;
  if (graph && graph->inputs.size() == 1) {
    const DeclaredTensor& input = graph->inputs.front();
    // N x C x H x W
    if (input.hasShape && input.dims.size() == 4 && input.dims[2] > 0 && input.dims[3] > 0 &&
        input.dims[2] <= kMaxInputSide && input.dims[3] <= kMaxInputSide) {
      resolved.height = static_cast<int>(input.dims[2]);
      resolved.width = static_cast<int>(input.dims[3]);
    }
  }
  return resolved;
}

InputOptions resolveInputOptions(const InputOptions& given, const std::string& modelPath) {
  if (given.width > 0 && given.height > 0) return given;
  return resolveInputOptions(given, readDeclaredGraph(modelPath));
}

bool hasDefaultPreprocessing(const InputOptions& options) {
  const InputOptions defaults;
  return options.mean == defaults.mean && options.std == defaults.std && options.resize == defaults.resize &&
         options.bgr == defaults.bgr;
}

std::string networkInputText(const InputOptions& options) {
  return "1x3x" + std::to_string(options.height) + "x" + std::to_string(options.width);
}

std::string preprocessingText(const InputOptions& options) {
  return std::string(resizeName(options.resize)) + (options.bgr ? ", BGR" : ", RGB") + ", mean " +
         tripleText(options.mean) + ", std " + tripleText(options.std);
}

const char* resizeName(Resize resize) {
  switch (resize) {
    case Resize::Letterbox:
      return "letterbox";
    case Resize::CenterCrop:
      return "center-crop";
    case Resize::Stretch:
      break;
  }
  return "stretch";
}

const char* resizeNames() { return "stretch|letterbox|center-crop"; }

const char* decodeName(Decode decode) { return decode == Decode::Reduced ? "reduced" : "full"; }

const char* decodeNames() { return "full|reduced"; }

std::optional<Decode> decodeFromName(const std::string& name) {
  for (Decode decode : {Decode::Full, Decode::Reduced}) {
    if (name == decodeName(decode)) return decode;
  }
  return std::nullopt;
}

std::optional<Resize> resizeFromName(const std::string& name) {
  for (Resize resize : {Resize::Stretch, Resize::Letterbox, Resize::CenterCrop}) {
    if (name == resizeName(resize)) return resize;
  }
  return std::nullopt;
}

std::optional<std::array<int, 2>> parseInputSize(const std::string& text) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  const std::optional<int> width = parseSide(text.substr(0, x));
  const std::optional<int> height = parseSide(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::array<int, 2>{*width, *height};
}

std::optional<std::array<double, 3>> parseNumberTriple(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::array<double, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<double> value = parseNumber(parts[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

std::optional<std::array<double, 3>> parseColourTriple(const std::string& text, bool positive) {
  const std::optional<std::array<double, 3>> values = parseNumberTriple(text);
  if (!values) return std::nullopt;
  for (double value : *values) {
    if (positive && !(value > 0)) return std::nullopt;
    if (!fitsFloat(value, positive)) return std::nullopt;
  }
  return values;
}

bool fitsFloat(double value, bool positive) {
  if (std::fabs(value) > std::numeric_limits<float>::max()) return false;
  return !positive || value >= std::numeric_limits<float>::min();
}

std::string blobRangeProblem(const InputOptions& options) {
  static const char* const kColours[] = {"red", "green", "blue"};
  for (int c = 0; c < 3; ++c) {
    for (double pixel : {0.0, 255.0}) {
      const double value = (pixel - options.mean[c]) / options.std[c];
      if (std::fabs(value) <= std::numeric_limits<float>::max()) continue;
      return "give (" + numberText(pixel) + " - " + numberText(options.mean[c]) + ") / " + numberText(options.std[c]) +
             " for " + kColours[c] + ", beyond a float's range";
    }
  }
  return {};
}

}  // namespace features
