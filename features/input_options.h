// What a network receives: the input contract shared by every program that
// extracts features, as one plain struct (like EngineOptions), with the
// parsers of its command-line forms and its text for the database's model
// record. Plain values and functions; safe on any thread.
//
// The blob (makeInputBlob, extraction_steps.h) is 1 x 3 x height x width
// 32-bit floats. The image, read as 8-bit B, G, R, is fitted to width x
// height (`resize`), then each pixel value p of colour c becomes
// (p - mean[c]) / std[c], and the planes are R, G, B (B, G, R with `bgr`).
// The defaults give today's blob: 640x640 stretched, p / 255, R, G, B.
//
// Each field comes from one place, in this order of precedence: the command
// line, the record of a kept database, the network file (its metadata
// properties, below, and for the size its declared input shape), and the
// default above. A network may carry its own contract as metadata_props of
// its ONNX model:
//   input_size     "224x224", width x height as --input-size
//   mean, std      "123.675,116.28,103.53", three numbers as --mean/--std
//   resize         "stretch", "letterbox" or "center-crop" as --resize
//   channel_order  "rgb" or "bgr"
// Other properties are ignored.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "features/onnx_graph.h"
#include "features/output_pooling.h"

namespace features {

enum class Resize {
  Stretch,     // resized to width x height; the aspect ratio is not kept
  Letterbox,   // scaled to fit inside, centred; the border is 0 in the blob (the mean colour)
  CenterCrop,  // the centre part of the image's shape cut out, then scaled to width x height
};

// How a JPEG photo is decoded before it is fitted to the input.
enum class Decode {
  Full,     // in full, as cv::imread gives it
  Reduced,  // at libjpeg's 1/2, 1/4 or 1/8 scale when that still covers the input (jpeg_reader.h)
};

// Where a field of the contract came from.
enum class InputSource { Default, Option, Database, NetworkFile };

struct InputSources {
  InputSource size = InputSource::Default;
  InputSource mean = InputSource::Default;
  InputSource std = InputSource::Default;
  InputSource resize = InputSource::Default;
  InputSource channelOrder = InputSource::Default;
  // What is made of the outputs and how photos are decoded: each from the
  // command line, a kept database's record or the default (never the
  // network file).
  InputSource layer = InputSource::Default;
  InputSource pooling = InputSource::Default;  // the kind and GeM's power
  InputSource normalize = InputSource::Default;
  InputSource decode = InputSource::Default;
};

struct InputOptions {
  // The blob's width (image columns) and height (rows). 0 for "not given":
  // resolveInputOptions fills in the network's declared size when the file
  // fixes it, else 640x640.
  int width = 0;
  int height = 0;
  std::array<double, 3> mean{0, 0, 0};        // R, G, B, in pixel units (0-255)
  std::array<double, 3> std{255, 255, 255};   // R, G, B, in pixel units; each above 0
  Resize resize = Resize::Stretch;
  bool bgr = false;  // planes in B, G, R order instead of R, G, B
  // What is made of the network's outputs (output_pooling.h): by default
  // they are flattened as they are. Recorded apart from the preprocessing.
  OutputPooling pooling{};
  // Where each field came from. A field whose source is Default but whose
  // value is not the default one counts as given (set by the caller).
  InputSources sources;
  Decode decode = Decode::Full;
};

// The size a network gets when its file fixes none: 640x640.
inline constexpr int kDefaultInputSide = 640;

// `given` with every field it does not give filled in: from the metadata
// properties of `graph` (the model file at `modelPath`), the size else from
// the declared height and width of its one 4-dimensional input when both
// are fixed, else the default (640x640, stretch, RGB, mean 0, std 255). Each
// field's source is set. A property with a malformed value throws
// std::runtime_error naming the property, its value and `modelPath`.
InputOptions resolveInputOptions(const InputOptions& given, const std::optional<DeclaredGraph>& graph,
                                 const std::string& modelPath = "");
// As above, reading the declared graph from the ONNX file at `modelPath`
// (an unreadable file fixes nothing).
InputOptions resolveInputOptions(const InputOptions& given, const std::string& modelPath);

// `given` with each field it does not give (its source Default and its
// value the default) taken from `recorded`, the contract a database was
// made with, those fields' source Database: the input, the preprocessing,
// the layer, pooling and normalisation, and the decoding.
InputOptions withRecordedInput(const InputOptions& given, const InputOptions& recorded);

// The contract recorded as `networkInput` ("1x3x224x224"), `preprocessing`
// (preprocessingText's form), `pooling` (poolingText's form) and `decode`
// ("full" or "reduced"): nothing when any is malformed. An empty text
// stands for the default (a record written before it was kept).
std::optional<InputOptions> inputFromRecord(const std::string& networkInput, const std::string& preprocessing,
                                            const std::string& pooling = "", const std::string& decode = "");

// "Network input: 224x224 (network file), stretch, RGB, mean 0,0,0, std
// 255,255,255 (default)": the contract of `options` (its size resolved),
// each run of fields from one place followed by that place.
std::string inputLine(const InputOptions& options);

// True when `options` is the default blob (640x640, stretch, RGB, mean 0,
// std 255) and neither an option nor a database chose any of it.
bool isDefaultInput(const InputOptions& options);

// The options that give `wanted` where `current` differs from it, e.g.
// "--input-size 224x224 --std 58.395,57.12,57.375" ("without --bgr" when
// only `current` has B, G, R), then those of the decoding, the layer, the
// pooling and the normalisation ("--decode reduced --pooling gem:3",
// "without --normalize"); empty when they agree.
std::string optionsGiving(const InputOptions& wanted, const InputOptions& current);

// True when the blob is built the default way: stretch, x/255, R, G, B
// (the size and the decoding aside).
bool hasDefaultPreprocessing(const InputOptions& options);

// "1x3x640x640": the blob's shape.
std::string networkInputText(const InputOptions& options);

// "stretch, RGB, mean 0,0,0, std 255,255,255": everything but the size, as
// the model record stores it and messages show it. Numbers in their
// shortest form (0.5, 58.395).
std::string preprocessingText(const InputOptions& options);

// "stretch", "letterbox" or "center-crop"; and their accepted list for usage
// texts, "stretch|letterbox|center-crop".
const char* resizeName(Resize resize);
const char* resizeNames();
std::optional<Resize> resizeFromName(const std::string& name);

// "full" or "reduced"; "full|reduced"; and back.
const char* decodeName(Decode decode);
const char* decodeNames();
std::optional<Decode> decodeFromName(const std::string& name);

// The command-line forms. Each gives nothing for a malformed value.
// "WxH", each a whole number from 1 to kMaxInputSide ("224x224").
std::optional<std::array<int, 2>> parseInputSize(const std::string& text);
// "R,G,B", three numbers that fit a 32-bit float ("123.675,116.28,103.53");
// with `positive`, each above 0 and a normal float (for --std: no subnormal
// divisor, whose inverse is no float).
std::optional<std::array<double, 3>> parseColourTriple(const std::string& text, bool positive);
// "R,G,B", three finite numbers of any size.
std::optional<std::array<double, 3>> parseNumberTriple(const std::string& text);
// True when `value` is within a 32-bit float's range; with `positive`, also
// at least the smallest normal float.
bool fitsFloat(double value, bool positive);

inline constexpr int kMaxInputSide = 8192;

// Empty when every blob value (p - mean) / std, for pixels p of 0 to 255,
// fits a 32-bit float; else what does not, for the option checks:
// "give (255 - 0) / 2e-38 for red, beyond a float's range".
std::string blobRangeProblem(const InputOptions& options);

}  // namespace features
