#include "features/input_options.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include "common/text.h"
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

std::optional<std::array<double, 3>> parseColourTriple(const std::string& text, bool positive) {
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
    const std::optional<double> value = text::finiteNumber(parts[i]);
    if (!value || (positive && !(*value > 0))) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

}  // namespace features
