/*
 * Settles how an image becomes the network's input blob and keeps, for each setting, a source that
 * tells where its value came from. A caller's value wins over a recorded one, a recorded one over
 * the network file's, and the built-in default comes last. Each merging step first marks what the
 * caller gave, then fills just what is still open, so withRecordedInput has to run before
 * resolveInputOptions for a record to beat the file. The text writers and parsers here form pairs:
 * what networkInputText and preprocessingText write, inputFromRecord reads back.
 */
#include "features/input_options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "features/onnx_graph.h"

namespace features {

namespace {

// Ten significant digits instead of the stream's usual six, so 0.12345678 is not cut to 0.123457.
// Trailing zeros are dropped: 0.50 gives "0.5".
std::string numberText(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

// No space follows the commas: inputFromRecord splits its text at ", ", and a space here would
// tear the triple apart.
std::string tripleText(const std::array<double, 3>& values) {
  return numberText(values[0]) + "," + numberText(values[1]) + "," + numberText(values[2]);
}

// Takes plain decimal digits only. from_chars skips no leading space and accepts no plus sign, the
// end test rejects a tail as in "640px", and a number too large for int comes back as an error.
std::optional<int> parseSide(const std::string& text) {
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  if (value < 1 || value > kMaxInputSide) return std::nullopt;
  return value;
}

// Gives at least one part, an empty one for empty text. The separator must not be empty, because
// the search moves on by its length.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(separator, start);
    parts.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
    if (found == std::string::npos) return parts;
    start = found + separator.size();
  }
}

// Default leaves the switch and shares the final return, which also serves a value outside the
// enum.
const char* sourceName(InputSource source) {
  switch (source) {
    case InputSource::Option:
      return msg::kInputFromOption;
    case InputSource::Database:
      return msg::kInputFromDatabase;
    case InputSource::NetworkFile:
      return msg::kInputFromNetworkFile;
    case InputSource::Default:
      break;
  }
  return msg::kInputFromDefault;
}

// Width and height count only as a pair: with one side at 0 the size is open, and later steps
// replace both.
bool hasSize(const InputOptions& input) { return input.width > 0 && input.height > 0; }

// Marks each field that `input` gives (a size other than the default, a
// value other than the default) as the caller's, when no source is set for
// it yet. (A size of 640x640 without a source is the default one, also once
// resolved.)
void markGiven(InputOptions& input) {
  // A caller's value equal to the default cannot be told from no value at all. It stays open to
  // the record or the network file unless its source was set beforehand.
  const InputOptions defaults;
  InputSources& s = input.sources;
  // A source that is already set is left alone, so marking the same options twice, as the two
  // resolveInputOptions overloads do, changes nothing.
  auto mark = [](InputSource& source, bool given) {
    if (source == InputSource::Default && given) source = InputSource::Option;
  };
  // hasSize keeps an unset size from being marked just because it differs from the default side.
  mark(s.size, hasSize(input) && !(input.width == kDefaultInputSide && input.height == kDefaultInputSide));
  mark(s.mean, input.mean != defaults.mean);
  mark(s.std, input.std != defaults.std);
  mark(s.resize, input.resize != defaults.resize);
  mark(s.channelOrder, input.bgr != defaults.bgr);
  mark(s.layer, input.pooling.layer != defaults.pooling.layer);
  // Kind and power share one source, so a caller who changes only the power keeps both from being
  // replaced by a record.
  mark(s.pooling, input.pooling.kind != defaults.pooling.kind || input.pooling.power != defaults.pooling.power);
  mark(s.normalize, input.pooling.normalize != defaults.pooling.normalize);
  mark(s.decode, input.decode != defaults.decode);
}

// Being noreturn, it lets applyProperty dereference the parsed value right after the check.
[[noreturn]] void badProperty(const std::string& modelPath, const std::string& key, const std::string& value,
                              const std::string& expected) {
  throw std::runtime_error(modelPath + msg::kNetworkPropertyPrefix + key + msg::kNetworkPropertyValue + value +
                           msg::kNetworkPropertyExpected + expected);
}

// Applies one metadata property of the network file to the fields of
// `input` that nothing else gave; other keys are ignored.
void applyProperty(InputOptions& input, const std::string& key, const std::string& value,
                   const std::string& modelPath) {
  // Each branch tests that the field is open before it parses, so a malformed property is reported
  // only when its value would be used. Once a branch has set the source, a second property with
  // the same key has no effect.
  InputSources& s = input.sources;
  // The size is tested by value and not by source, so a default size that is already filled in is
  // kept too.
  if (key == "input_size" && !hasSize(input)) {
    const auto size = parseInputSize(value);
    if (!size) badProperty(modelPath, key, value, "WIDTHxHEIGHT, each 1 to " + std::to_string(kMaxInputSide));
    input.width = (*size)[0];
    input.height = (*size)[1];
    s.size = InputSource::NetworkFile;
  } else if (key == "mean" && s.mean == InputSource::Default) {
    const auto mean = parseColourTriple(value, false);
    if (!mean) badProperty(modelPath, key, value, "three numbers R,G,B");
    input.mean = *mean;
    s.mean = InputSource::NetworkFile;
  } else if (key == "std" && s.std == InputSource::Default) {
    const auto std = parseColourTriple(value, true);
    if (!std) badProperty(modelPath, key, value, "three numbers R,G,B, each above 0");
    input.std = *std;
    s.std = InputSource::NetworkFile;
  } else if (key == "resize" && s.resize == InputSource::Default) {
    const auto resize = resizeFromName(value);
    if (!resize) badProperty(modelPath, key, value, "stretch, letterbox or center-crop");
    input.resize = *resize;
    s.resize = InputSource::NetworkFile;
  } else if (key == "channel_order" && s.channelOrder == InputSource::Default) {
    if (value != "rgb" && value != "bgr") badProperty(modelPath, key, value, "rgb or bgr");
    // The file's names are lower case and compared exactly, unlike the "RGB" and "BGR" of a
    // recorded text.
    input.bgr = value == "bgr";
    s.channelOrder = InputSource::NetworkFile;
  }
}

}  // namespace

// Metadata goes first and the declared input shape is asked only for a size that is still open.
// Without a graph the open fields keep their defaults. Throws std::runtime_error when a property
// in use cannot be parsed.
InputOptions resolveInputOptions(const InputOptions& given, const std::optional<DeclaredGraph>& graph,
                                 const std::string& modelPath) {
  InputOptions resolved = given;
  markGiven(resolved);
  if (graph) {
    for (const auto& [key, value] : graph->metadata) applyProperty(resolved, key, value, modelPath);
  }
  if (hasSize(resolved)) return resolved;
  // The source stays Default here, and changes only if the declared shape below supplies both
  // sides.
  resolved.width = kDefaultInputSide;
  resolved.height = kDefaultInputSide;
  // With several inputs nothing tells which one takes the image, so none of their shapes is used.
  if (graph && graph->inputs.size() == 1) {
    const DeclaredTensor& input = graph->inputs.front();
    // N x C x H x W
    if (input.hasShape && input.dims.size() == 4 && input.dims[2] > 0 && input.dims[3] > 0 &&
        input.dims[2] <= kMaxInputSide && input.dims[3] <= kMaxInputSide) {
      resolved.height = static_cast<int>(input.dims[2]);
      resolved.width = static_cast<int>(input.dims[3]);
      resolved.sources.size = InputSource::NetworkFile;
    }
  }
  return resolved;
}

InputOptions resolveInputOptions(const InputOptions& given, const std::string& modelPath) {
  InputOptions marked = given;
  markGiven(marked);
  const InputSources& s = marked.sources;
  // Reading the network file is skipped when it could add nothing, as after withRecordedInput has
  // filled the open fields. Layer, pooling, normalize and decode are not asked about because
  // applyProperty has no key for them.
  const bool allKnown = hasSize(marked) && s.mean != InputSource::Default &&
                        s.std != InputSource::Default && s.resize != InputSource::Default &&
                        s.channelOrder != InputSource::Default;
  if (allKnown) return marked;
  return resolveInputOptions(marked, readDeclaredGraph(modelPath), modelPath);
}

// Fills open fields from the record and marks them Database even where the recorded value equals
// the default. That mark keeps the network file's metadata from changing them later. If the caller
// gave only BGR, the channel order stays the caller's and the rest comes from the record.
InputOptions withRecordedInput(const InputOptions& given, const InputOptions& recorded) {
  InputOptions merged = given;
  markGiven(merged);
  InputSources& s = merged.sources;
  if (!hasSize(merged)) {
    merged.width = recorded.width;
    merged.height = recorded.height;
    s.size = InputSource::Database;
  }
  if (s.mean == InputSource::Default) {
    merged.mean = recorded.mean;
    s.mean = InputSource::Database;
  }
  if (s.std == InputSource::Default) {
    merged.std = recorded.std;
    s.std = InputSource::Database;
  }
  if (s.resize == InputSource::Default) {
    merged.resize = recorded.resize;
    s.resize = InputSource::Database;
  }
  if (s.channelOrder == InputSource::Default) {
    merged.bgr = recorded.bgr;
    s.channelOrder = InputSource::Database;
  }
  if (s.layer == InputSource::Default) {
    merged.pooling.layer = recorded.pooling.layer;
    s.layer = InputSource::Database;
  }
  // The power belongs to its kind, so the two are copied together and never mixed from two
  // origins.
  if (s.pooling == InputSource::Default) {
    merged.pooling.kind = recorded.pooling.kind;
    merged.pooling.power = recorded.pooling.power;
    s.pooling = InputSource::Database;
  }
  if (s.normalize == InputSource::Default) {
    merged.pooling.normalize = recorded.pooling.normalize;
    s.normalize = InputSource::Database;
  }
  if (s.decode == InputSource::Default) {
    merged.decode = recorded.decode;
    s.decode = InputSource::Database;
  }
  return merged;
}

// An empty text leaves its fields at the defaults, but a text that is present and malformed voids
// the whole result. Sources are not set here; withRecordedInput does that when it merges.
std::optional<InputOptions> inputFromRecord(const std::string& networkInput, const std::string& preprocessing,
                                            const std::string& pooling, const std::string& decode) {
  InputOptions input;
  input.width = kDefaultInputSide;
  input.height = kDefaultInputSide;
  if (!pooling.empty()) {
    const std::optional<OutputPooling> recorded = poolingFromText(pooling);
    if (!recorded) return std::nullopt;
    input.pooling = *recorded;
  }
  if (!decode.empty()) {
    const std::optional<Decode> recorded = decodeFromName(decode);
    if (!recorded) return std::nullopt;
    input.decode = *recorded;
  }
  if (!networkInput.empty()) {
    const std::string prefix = "1x3x";
    if (networkInput.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // "HxW" after the prefix; parseInputSize reads "WxH".
    const std::optional<std::array<int, 2>> heightWidth = parseInputSize(networkInput.substr(prefix.size()));
    if (!heightWidth) return std::nullopt;
    // For "1x3x480x640" the parser's first number, 480, is the height and its second, 640, the
    // width.
    input.height = (*heightWidth)[0];
    input.width = (*heightWidth)[1];
  }
  if (preprocessing.empty()) return input;
  // "letterbox, RGB, mean 0,0,0, std 1,1,1" gives four parts, since the commas inside the triples
  // have no space after them. Parts beyond the fourth are ignored.
  const std::vector<std::string> parts = split(preprocessing, ", ");
  if (parts.size() < 4) return std::nullopt;
  const std::optional<Resize> resize = resizeFromName(parts[0]);
  if (!resize || (parts[1] != "RGB" && parts[1] != "BGR")) return std::nullopt;
  const std::string meanPrefix = "mean ";
  const std::string stdPrefix = "std ";
  if (parts[2].compare(0, meanPrefix.size(), meanPrefix) != 0 || parts[3].compare(0, stdPrefix.size(), stdPrefix) != 0) {
    return std::nullopt;
  }
  // A mean may be zero or negative, but a std is a divisor and has to be above 0.
  const auto mean = parseColourTriple(parts[2].substr(meanPrefix.size()), false);
  const auto std = parseColourTriple(parts[3].substr(stdPrefix.size()), true);
  if (!mean || !std) return std::nullopt;
  input.resize = *resize;
  input.bgr = parts[1] == "BGR";
  input.mean = *mean;
  input.std = *std;
  return input;
}

// Neighbouring pieces with the same source share one label. With a size from an option and the
// rest from defaults, the option's label follows the size and the default's label comes once,
// after the std.
std::string inputLine(const InputOptions& options) {
  const InputSources& s = options.sources;
  const std::pair<std::string, InputSource> pieces[] = {
      {std::to_string(options.width) + "x" + std::to_string(options.height), s.size},
      {resizeName(options.resize), s.resize},
      {options.bgr ? "BGR" : "RGB", s.channelOrder},
      {"mean " + tripleText(options.mean), s.mean},
      {"std " + tripleText(options.std), s.std},
  };
  std::string line = msg::kInputLine;
  for (std::size_t i = 0; i < std::size(pieces); ++i) {
    line += (i == 0 ? "" : ", ") + pieces[i].first;
    // The test for the last piece must come first, as it stops the read of pieces[i + 1] past the
    // end.
    const bool lastOfRun = i + 1 == std::size(pieces) || pieces[i + 1].second != pieces[i].second;
    if (lastOfRun) line += std::string(" (") + sourceName(pieces[i].second) + ")";
  }
  return line;
}

// Values equal to the defaults are not enough: one that came from an option or a record makes the
// answer false. A network file that states the default values still counts as default. Pooling and
// decode play no part.
bool isDefaultInput(const InputOptions& options) {
  const InputSources& s = options.sources;
  for (InputSource source : {s.size, s.mean, s.std, s.resize, s.channelOrder}) {
    if (source == InputSource::Option || source == InputSource::Database) return false;
  }
  return options.width == kDefaultInputSide && options.height == kDefaultInputSide && hasDefaultPreprocessing(options);
}

// Lists only the settings that differ, joined by spaces, and returns empty text when none do. For
// a switch or layer that is wanted off, a message text stands in place of the option.
std::string optionsGiving(const InputOptions& wanted, const InputOptions& current) {
  std::vector<std::string> options;
  if (wanted.width != current.width || wanted.height != current.height) {
    options.push_back("--input-size " + std::to_string(wanted.width) + "x" + std::to_string(wanted.height));
  }
  if (wanted.mean != current.mean) options.push_back("--mean " + tripleText(wanted.mean));
  if (wanted.std != current.std) options.push_back("--std " + tripleText(wanted.std));
  if (wanted.resize != current.resize) options.push_back(std::string("--resize ") + resizeName(wanted.resize));
  if (wanted.bgr != current.bgr) options.push_back(wanted.bgr ? "--bgr" : msg::kWithoutBgr);
  if (wanted.decode != current.decode) options.push_back(std::string("--decode ") + decodeName(wanted.decode));
  const OutputPooling& want = wanted.pooling;
  const OutputPooling& have = current.pooling;
  if (want.layer != have.layer) options.push_back(want.layer.empty() ? msg::kWithoutLayer : "--layer " + want.layer);
  // One --pooling option covers kind and power, so a difference in either writes it once.
  if (want.kind != have.kind || want.power != have.power) options.push_back("--pooling " + poolingName(want));
  if (want.normalize != have.normalize) options.push_back(want.normalize ? "--normalize" : msg::kWithoutNormalize);
  std::string text;
  for (const std::string& option : options) text += (text.empty() ? "" : " ") + option;
  return text;
}

// Compares the numbers exactly, and leaves size, pooling and decode out.
bool hasDefaultPreprocessing(const InputOptions& options) {
  const InputOptions defaults;
  return options.mean == defaults.mean && options.std == defaults.std && options.resize == defaults.resize &&
         options.bgr == defaults.bgr;
}

// Height comes before width, the reverse of --input-size; inputFromRecord relies on this order.
std::string networkInputText(const InputOptions& options) {
  return "1x3x" + std::to_string(options.height) + "x" + std::to_string(options.width);
}

// The order of the pieces, the ", " between them and the words "mean " and "std " are what
// inputFromRecord looks for, so a change here makes existing texts unreadable there.
std::string preprocessingText(const InputOptions& options) {
  return std::string(resizeName(options.resize)) + (options.bgr ? ", BGR" : ", RGB") + ", mean " +
         tripleText(options.mean) + ", std " + tripleText(options.std);
}

// resizeFromName matches against these names, so they also decide which metadata values and
// recorded texts are understood.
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

// Written out by hand, so a new mode has to be added here as well as in resizeName and
// resizeFromName.
const char* resizeNames() { return "stretch|letterbox|center-crop"; }

const char* decodeName(Decode decode) { return decode == Decode::Reduced ? "reduced" : "full"; }

const char* decodeNames() { return "full|reduced"; }

// Tries each listed value's own name, so reading and writing cannot drift apart; a new value must
// join the list to be readable. Case matters.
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

// Splits at the first 'x', so for "640x480x3" the second side reads "480x3" and is rejected. A
// capital 'X' is not a separator.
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
  // Empty parts are counted too, so "1,2,3," has four and fails here.
  if (parts.size() != 3) return std::nullopt;
  std::array<double, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<double> value = text::finiteNumber(parts[i]);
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
    // Being above 0 is not enough for a std: 1e-50 passes the test above but is too small for a
    // normal float.
    if (!fitsFloat(value, positive)) return std::nullopt;
  }
  return values;
}

// For float, min() is the smallest positive normal value, about 1.18e-38, not the most negative
// one. It is therefore a lower bound only where the value must be positive.
bool fitsFloat(double value, bool positive) {
  if (std::fabs(value) > std::numeric_limits<float>::max()) return false;
  return !positive || value >= std::numeric_limits<float>::min();
}

// Mean and std can each fit a float while their quotient does not: with mean 0 and std 1e-37,
// pixel 255 gives 2.55e39, above the float maximum of about 3.4e38. Returns a phrase for the
// caller's message, or empty text when the values fit.
std::string blobRangeProblem(const InputOptions& options) {
  static const char* const kColours[] = {"red", "green", "blue"};
  for (int c = 0; c < 3; ++c) {
    // The value changes linearly with the pixel, so the two ends of the range bound everything
    // between them.
    for (double pixel : {0.0, 255.0}) {
      const double value = (pixel - options.mean[c]) / options.std[c];
      // Written as a test for what fits, so a NaN, as from 0 / 0, fails it and is reported as
      // well.
      if (std::fabs(value) <= std::numeric_limits<float>::max()) continue;
      return "give (" + numberText(pixel) + " - " + numberText(options.mean[c]) + ") / " + numberText(options.std[c]) +
             " for " + kColours[c] + ", beyond a float's range";
    }
  }
  return {};
}

}  // namespace features
