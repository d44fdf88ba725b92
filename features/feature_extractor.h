// FeatureExtractor runs one ONNX network (OpenCV dnn) on image files: the raw
// values of its output layers with timings, the values of intermediate layers,
// and decoded detection boxes. It owns the network and the class names read at
// construction. Not copyable (movable); calls on one extractor must not
// overlap, since each sets the network's input and then runs it.
//
// Network input, for every operation: the image read in colour and made into
// one 1x3xHxW blob of 32-bit floats under the extractor's input contract
// (input_options.h). By default that is the network's declared size when its
// file fixes one, else 640x640, the image resized without keeping its aspect
// ratio, channels swapped to R, G, B, values scaled by 1/255 to [0, 1].
//
// The network runs on one of two engines (engine_options.h): OpenCV's dnn
// (the default) or ONNX Runtime. Both get the same blob, and the outputs are
// taken in the order OpenCV lists the output layers (which OpenCV 4.6 does
// not always make the graph's declared order; ONNX Runtime's outputs are put
// in that order too, or kept in declared order when OpenCV cannot read the
// network), so every operation below returns the same vectors with either,
// to within float rounding.
#pragma once

#include <opencv2/dnn.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/feature_types.h"
#include "features/detection_decoding.h"
#include "features/engine_options.h"
#include "features/extraction_steps.h"
#include "features/input_options.h"
#include "features/onnx_runtime_engine.h"

namespace features {

// How long one extraction took, measured on the steady clock.
struct ExtractionTimes {
  std::chrono::steady_clock::duration prepare{};    // reading the image and building the blob
  std::chrono::steady_clock::duration inference{};  // the forward pass
  std::chrono::steady_clock::duration total{};      // from the start to the end of the forward pass
  // The part of `prepare` spent reading and decoding the image file (zero
  // for an image already in memory). Not printed; for bench programs.
  std::chrono::steady_clock::duration read{};
};

// Where each output of OpenCV's list comes in ONNX Runtime's (declared)
// order, for the network at `modelPath` whose declared output names are
// `declared`: entry i is the declared position of the output OpenCV lists
// i-th (size declared.size()). OpenCV 4.6 does not always list a network's
// outputs in the graph's order, and a vector must be the same whichever
// engine made it. The declared order (0, 1, ...) when OpenCV cannot read the
// network or names its outputs otherwise; OpenCV's log is silenced
// meanwhile, as that is no error here. Reads the model file; throws nothing.
std::vector<std::size_t> openCvOutputOrder(const std::string& modelPath, const std::vector<std::string>& declared);

// Prints the three timing lines of one extraction (preprocessing, inference,
// total), each in whole milliseconds truncated toward zero.
void printExtractionTimes(const ExtractionTimes& times);

class FeatureExtractor {
 public:
  // Loads the network from `modelPath` and the class names from
  // `classNamesPath`. Throws cv::Exception when the model is missing,
  // unreadable or not a valid ONNX model. A missing or unreadable class-names
  // file is no error: the list of names stays empty. Prints nothing.
  FeatureExtractor(const std::string& modelPath, const std::string& classNamesPath);
  // As above, on the engine `engine.engine`. With ONNX Runtime the network is
  // loaded by it alone, and a network it cannot load throws
  // std::runtime_error "ONNX Runtime cannot load the network <path>: ...".
  FeatureExtractor(const std::string& modelPath, const std::string& classNamesPath,
                   const features::EngineOptions& engine);
  // As above, feeding the network under the input contract `input`; a size
  // not given is resolved from the model file (resolveInputOptions).
  FeatureExtractor(const std::string& modelPath, const std::string& classNamesPath,
                   const features::EngineOptions& engine, const features::InputOptions& input);
  // A further instance of `first`'s network on `engine` (its own engine
  // state and buffers), fed under `first`'s resolved input contract and set
  // to the backend `first` was configured with; no class names. Throws as
  // the constructors above. Instances may be loaded on several threads at
  // once, each from `first` left unchanged meanwhile.
  static FeatureExtractor instanceLike(const FeatureExtractor& first, const features::EngineOptions& engine);
  FeatureExtractor(const FeatureExtractor&) = delete;
  FeatureExtractor& operator=(const FeatureExtractor&) = delete;
  FeatureExtractor(FeatureExtractor&&) = default;
  FeatureExtractor& operator=(FeatureExtractor&&) = default;

  // Appends the lines of the text file at `classNamesPath`, one name per line,
  // in file order. A line feed, and a carriage return just before it, end a
  // line and are not part of the name; nothing else is trimmed, so an empty
  // line gives an empty name. A last line without a line feed still counts.
  // A file that cannot be opened adds nothing and reports nothing.
  void loadClassNames(const std::string& classNamesPath);

  // The class names read so far, in file order.
  const std::vector<std::string>& getClassNames() const { return classNames; }

  // The engine the network runs on.
  features::Engine engine() const { return onnxRuntime ? features::Engine::OnnxRuntime : features::Engine::OpenCv; }

  // Prints on standard output whether OpenCL is available. When it is, the
  // network is left as it is; when not, the network is set to the default
  // backend and the CPU target. (ONNX Runtime runs on the CPU either way;
  // the line is the same.)
  void configureBackend();

  // Sets the backend and target that `other`'s configureBackend chose,
  // printing nothing: for further instances of one network.
  void copyBackendFrom(const FeatureExtractor& other);

  // Runs the network once on a blank input of its size, so that its buffers
  // are set up; prints nothing, errors of the engine pass through.
  void runBlankInput();

  // The input contract the network is fed with, its size resolved.
  const features::InputOptions& inputOptions() const { return input; }

  // The ONNX file the network was loaded from.
  const std::string& modelPath() const { return modelFile; }

  // Checks, once after loading, that the network takes the bench's input:
  // one input, declared (in its ONNX file) as 1x3xHxW (the contract's size) or with dynamic sizes in
  // its place, and a forward pass of a blank 1x3xHxW blob, on the engine in
  // use, that succeeds. When it does not fit, throws std::runtime_error, one
  // line naming the model, its input shape and what the bench feeds; also
  // when the contract asks to pool an output that is not a feature map
  // (N x C x H x W), naming the option and that output's shape. Prints
  // nothing, and silences OpenCV's own log during the trial pass.
  void checkNetworkInput();

  // The values of all output layers for the image at `imagePath`, output
  // after output in the order of the output-layer names, each in memory
  // order: as many floats as the outputs hold together, the same length for
  // every image. With the contract's pooling (output_pooling.h) each
  // feature map gives its channels' pooled values instead, and the vector
  // is L2-normalised when asked; the same holds for every operation below
  // that returns a vector. Prints three timing lines (preprocessing, inference, total,
  // in whole milliseconds). Throws std::runtime_error "Could not load image: "
  // + path, before printing anything, when the image cannot be read or
  // decoded; errors of OpenCV (cv::Exception) pass through.
  FeatureVector extractFeatures(const std::string& imagePath);

  // As extractFeatures, but prints nothing: the timings go to `times`.
  FeatureVector extractFeatures(const std::string& imagePath, ExtractionTimes& times);

  // As the quiet extractFeatures, for an image already in memory (3 channels,
  // 8 bits, B, G, R, as loadImage gives it, or a camera frame): the same
  // preparation, so a file and the same picture decoded give the same vector.
  // `times.prepare` then covers building the blob only.
  FeatureVector extractFeatures(const cv::Mat& image, ExtractionTimes& times);

  // As the quiet extractFeatures, for an input blob already prepared (by
  // makeInputBlob, for example on another thread): runs the network on it.
  // `times.prepare` is `preparedIn` (the time the blob took) plus giving it
  // to the network; `times.total` is that plus the inference.
  // `times.read` is `readIn`, the part of `preparedIn` spent reading the file.
  FeatureVector extractFromBlob(const cv::Mat& blob, ExtractionTimes& times,
                                std::chrono::steady_clock::duration preparedIn = {},
                                std::chrono::steady_clock::duration readIn = {});

  // The vectors of several prepared inputs (each 1x3xHxW, from
  // makeInputBlob) in one forward pass: the blobs are joined into one BxCxHxW
  // input, and each output, whose first dimension must then be B, is split
  // per image. One vector per blob, in order, each what extractFromBlob
  // gives for that blob alone, to within float rounding. `times` are the
  // whole pass's (prepare: joining the blobs). Needs a network whose batch
  // dimension is dynamic; an output of another first dimension throws
  // std::runtime_error naming it, errors of the engine pass through.
  std::vector<FeatureVector> extractBatchFromBlobs(const std::vector<cv::Mat>& blobs, ExtractionTimes& times);

  // Checks, once after loading, that the network can take
  // `batch` images per pass: for a batch above 1 its input's first dimension
  // must be declared dynamic. Throws std::runtime_error, one line naming the
  // model and its input shape, when it is fixed.
  void checkBatch(int batch) const;

  // The network's raw outputs for `blob` (1x3xHxW floats from
  // makeInputBlob): one matrix per output, in the model's declared order.
  // Prints nothing; errors of the engine pass through.
  std::vector<cv::Mat> runBlob(const cv::Mat& blob);

  // The names of the network's layers as OpenCV lists them, in network
  // order, each with its type ("onnx_node!block_12_add", "Eltwise"). Empty
  // with ONNX Runtime, which gives only the model's outputs.
  std::vector<std::pair<std::string, std::string>> layers() const;

  // For each layer that feeds another (OpenCV's names), the layers it feeds.
  // Empty with ONNX Runtime.
  std::map<std::string, std::vector<std::string>> layerConsumers() const;

  // The outputs of the named layers (OpenCV's names, with or without the
  // "onnx_node!" prefix) for `blob`, in one forward pass, in the order
  // asked. Needs the OpenCV engine (std::runtime_error with ONNX Runtime);
  // a name the network lacks throws std::runtime_error naming it.
  std::vector<cv::Mat> runLayers(const cv::Mat& blob, const std::vector<std::string>& names);

  // The values of the intermediate layers picked by selectBackboneLayers
  // (extraction_steps.h), layer after layer, each in memory order. Empty when
  // the network reports no layers. Prints nothing; throws as extractFeatures.
  // Needs the OpenCV engine (ONNX Runtime gives only the model's outputs):
  // with ONNX Runtime it throws std::runtime_error.
  FeatureVector extractBackboneFeatures(const std::string& imagePath);

  // The detection boxes found in the image at `imagePath`, one record of six
  // floats per box, best first: x, y, width, height as fractions of the
  // image's width and height, confidence, class id (see detection_decoding.h
  // for how the outputs are read and what `thresholds` keep; the defaults
  // are 0.5 and 0.4). Empty when no box is found. Prints nothing; throws as
  // extractFeatures.
  std::vector<std::vector<float>> extractRoiFeatures(const std::string& imagePath,
                                                     const features::DetectionThresholds& thresholds = {});

  // As extractRoiFeatures, for an image already in memory (B, G, R).
  std::vector<std::vector<float>> extractRoiFeatures(const cv::Mat& image,
                                                     const features::DetectionThresholds& thresholds = {});

 private:
  // Reads the image, builds the input blob and gives it to the network;
  // returns the image as read (3 channels, 8 bits, B, G, R).
  cv::Mat prepareInput(const std::string& imagePath);
  // Builds the input blob for `image` and gives it to the network.
  void setInputImage(const cv::Mat& image);
  // Gives `blob` to the engine as the next run's input.
  void setInputBlob(const cv::Mat& blob);
  // The forward pass over the output layers, one matrix per output; over
  // the contract's named layer instead when it names one.
  std::vector<cv::Mat> forwardOutputs();
  // OpenCV's name of `layer` (as given, or with "onnx_node!" before it);
  // empty when the network has no such layer.
  std::string openCvLayerName(const std::string& layer) const;
  // The forward pass over the output layers, flattened.
  FeatureVector runOutputs();
  // Prepares `image`, runs the network and fills `times`, the preparation
  // counted from `start_time`.
  FeatureVector extractTimed(const cv::Mat& image, std::chrono::steady_clock::time_point start_time,
                             ExtractionTimes& times);

  struct InstanceLike {};
  FeatureExtractor(const FeatureExtractor& first, const features::EngineOptions& engine, InstanceLike);
  // Loads `modelFile`'s network on `engine`; `like`, when given, is an
  // instance of the same file whose output order is taken.
  void loadNetwork(const features::EngineOptions& engine, const FeatureExtractor* like);

  std::string modelFile;  // the ONNX file the network came from
  cv::dnn::Net net;  // the OpenCV engine's network; empty with ONNX Runtime
  std::optional<features::OnnxRuntimeEngine> onnxRuntime;  // set when ONNX Runtime runs the network
  std::vector<std::size_t> onnxRuntimeOrder;  // ONNX Runtime's output positions, in OpenCV's order
  cv::Mat onnxRuntimeInput;  // the blob the next ONNX Runtime run reads
  features::InputBuffers inputBuffers;  // reused from one image to the next
  cv::Mat inputBlob;
  features::InputOptions input;  // its size resolved; width goes with image columns (x), height with rows (y)
  std::vector<std::string> classNames;
  bool cpuBackendChosen = false;  // configureBackend set the default backend and the CPU target
};

}  // namespace features
