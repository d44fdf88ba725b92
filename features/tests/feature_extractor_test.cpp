// FeatureExtractor on the project's generated networks and on real photos:
// class names, unreadable images, the timing lines, the raw output features
// and the intermediate-layer features.
#include "features/feature_extractor.h"

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <functional>
#include <regex>

#include "common/messages.h"
#include "features/extraction_steps.h"
#include "features/tests/test_support.h"
#include "testsupport/stream_capture.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

using featuretest::network;
using featuretest::photo;

namespace {

// Binary mode keeps carriage returns and line feeds as given, which the line-ending cases depend
// on. An existing file is replaced, so a test may reuse one path, and the stream closes on return,
// so the bytes are on disk before anything reads them.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The values OpenCV itself gives for `layerNames` of the network at
// `modelPath` on the image at `imagePath`, one layer at a time, concatenated.
FeatureVector referenceValues(const std::string& modelPath, const std::string& imagePath,
                              const std::vector<std::string>& layerNames) {
  // Built from OpenCV calls alone, without the project's own blob or layer code, so a mistake
  // there shows up as a difference instead of appearing on both sides of the comparison.
  cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath);
  FeatureVector values;
  for (const std::string& name : layerNames) {
    // The recipe is 1/255 scaling (255 becomes 1.0), a plain stretch to 640x640 and the red-blue
    // swap that turns imread's BGR into RGB. It has to match the extractor's default
    // preprocessing, since callers compare the results for exact equality.
    net.setInput(cv::dnn::blobFromImage(cv::imread(imagePath), 1.0 / 255.0, cv::Size(640, 640), cv::Scalar(), true,
                                        false, CV_32F));
    cv::Mat output = net.forward(name);
    // total() counts the elements over all dimensions, so a 1x4x80x80 output adds 25600 floats.
    // They are copied here, before the next forward pass runs on the same network.
    values.insert(values.end(), output.ptr<float>(), output.ptr<float>() + output.total());
  }
  return values;
}

}  // namespace

// ---- Class names -----------------------------------------------------------

TEST(FeatureExtractorClassNames, ReadsOneNamePerLine) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"LF ends", "person\nbicycle\ncar\n", {"person", "bicycle", "car"}},
      {"CR-LF ends", "person\r\nbicycle\r\ncar\r\n", {"person", "bicycle", "car"}},
      {"empty middle line, no final line feed", "cat\n\ndog", {"cat", "", "dog"}},
      {"CR-LF, empty middle line, no final line feed", "cat\r\n\r\ndog", {"cat", "", "dog"}},
      {"spaces and tabs kept", " traffic light\t\n", {" traffic light\t"}},
      {"CR inside a line kept", "a\rb\n", {"a\rb"}},
      // Text mode drops only a CR before a line feed: a last line ended by
      // the end of the file keeps its CR.
      {"CR at the end of a last line without line feed kept", "cat\r\ndog\r", {"cat", "dog\r"}},
      {"bytes kept unchanged", "\xe7\x8c\xab\n\xff\xfe\n", {"\xe7\x8c\xab", "\xff\xfe"}},
      {"only a line feed", "\n", {""}},
      {"empty file", "", {}},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    // Every case rewrites this one path and builds a new extractor. Reusing an extractor would mix
    // the cases, because loading names appends to those already held.
    const std::string path = dir.file("cls.names");
    writeFile(path, c.bytes);
    // The network is here because the constructor needs a loadable model; no forward pass runs in
    // this test.
    features::FeatureExtractor extractor(network("two_outputs.onnx"), path);
    EXPECT_EQ(extractor.getClassNames(), c.names) << c.what;
  }
}

TEST(FeatureExtractorClassNames, MissingFileGivesNoNamesAndNoOutput) {
  testsupport::TempDir dir;
  // The capture has to start before the constructor, which is where the names file is looked for.
  testsupport::StreamCapture out(std::cout);
  features::FeatureExtractor extractor(network("two_outputs.onnx"), dir.file("missing.names"));
  EXPECT_TRUE(extractor.getClassNames().empty());
  EXPECT_EQ(out.text(), "");
}

TEST(FeatureExtractorClassNames, LoadingAgainAppends) {
  testsupport::TempDir dir;
  writeFile(dir.file("a.names"), "cat\ndog\n");
  writeFile(dir.file("b.names"), "bird\n");
  features::FeatureExtractor extractor(network("two_outputs.onnx"), dir.file("a.names"));
  extractor.loadClassNames(dir.file("b.names"));
  // A missing file in a later load must neither clear the names already held nor add one, so the
  // expected list is still the two files in the order they were loaded.
  extractor.loadClassNames(dir.file("missing.names"));
  EXPECT_EQ(extractor.getClassNames(), (std::vector<std::string>{"cat", "dog", "bird"}));
}

// ---- Construction ----------------------------------------------------------

TEST(FeatureExtractorConstruction, UnusableModelThrowsCvException) {
  testsupport::TempDir dir;
  writeFile(dir.file("garbage.onnx"), "this is not a protobuf message \x01\x02\x03");
  // The names file is readable, so the exception can come from nothing but the model, whether
  // absent or not parseable.
  writeFile(dir.file("cls.names"), "cat\n");
  for (const std::string& model : {dir.file("missing.onnx"), dir.file("garbage.onnx")}) {
    EXPECT_THROW(features::FeatureExtractor(model, dir.file("cls.names")), cv::Exception) << model;
  }
}

// ---- Unreadable images -----------------------------------------------------

TEST(FeatureExtractorImages, UnreadableImageThrowsAndPrintsNothing) {
  testsupport::TempDir dir;
  writeFile(dir.file("broken.jpg"), "not a JPEG at all");
  writeFile(dir.file("empty.png"), "");
  // Three different ways to fail: no file at all, bytes that are no image, and a file of zero
  // length. Each must end in the same message.
  const std::string images[] = {dir.file("missing.jpg"), dir.file("broken.jpg"), dir.file("empty.png")};

  // Wrapping the calls in one signature lets the three entry points share the loop below; their
  // return values are dropped because a throw is expected.
  struct Operation {
    const char* name;
    std::function<void(features::FeatureExtractor&, const std::string&)> run;
  };
  const Operation operations[] = {
      {"extractFeatures", [](features::FeatureExtractor& e, const std::string& p) { e.extractFeatures(p); }},
      {"extractBackboneFeatures",
       [](features::FeatureExtractor& e, const std::string& p) { e.extractBackboneFeatures(p); }},
      {"extractRoiFeatures", [](features::FeatureExtractor& e, const std::string& p) { e.extractRoiFeatures(p); }},
  };
  // One extractor serves all nine combinations of operation and image, so a failed call must also
  // leave it able to report the next failure correctly.
  features::FeatureExtractor extractor(network("classifier45.onnx"), "");
  for (const Operation& operation : operations) {
    for (const std::string& image : images) {
      testsupport::StreamCapture out(std::cout);
      // Only std::runtime_error is caught. cv::Exception does not derive from it, so an OpenCV
      // error let through would fail the test instead of passing as the expected message.
      try {
        operation.run(extractor, image);
        ADD_FAILURE() << operation.name << " did not throw for " << image;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(msg::kCouldNotLoadImage) + image) << operation.name;
      }
      EXPECT_EQ(out.text(), "") << operation.name << " " << image;
    }
  }
}

// ---- extractFeatures -------------------------------------------------------

TEST(FeatureExtractorFeatures, PrintsThreeTimingLines) {
  // Built before the capture starts, so that the line count covers extractFeatures alone.
  features::FeatureExtractor extractor(network("classifier45.onnx"), "");
  testsupport::StreamCapture out(std::cout);
  extractor.extractFeatures(photo("fruits.jpg"));
  const std::vector<std::string> lines = testsupport::splitLines(out.text());
  ASSERT_EQ(lines.size(), 3u) << out.text();

  const std::string labels[] = {msg::kPreprocessTime, msg::kInferenceTime, msg::kTotalTime};
  long long ms[3] = {};
  for (int i = 0; i < 3; ++i) {
    // regex_match must cover the whole line, so trailing text fails. The number group takes 0, 7
    // or 120 but not 007, and its digits are what is converted below.
    const std::regex form(labels[i] + "(0|[1-9][0-9]*)" + msg::kMilliseconds);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, form)) << lines[i];
    ms[i] = std::stoll(match[1]);
  }
  // Each count is truncated on its own, so the total lies between the sum of
  // the parts and one more.
  EXPECT_GE(ms[2], ms[0] + ms[1]);
  // For example, parts of 1.6 ms and 2.7 ms print as 1 and 2, while their total of 4.3 ms prints
  // as 4, one more than the printed sum. Two fractions below 1 can never add 2.
  EXPECT_LE(ms[2], ms[0] + ms[1] + 1);
}

// two_outputs.onnx: "quadrant_max" (1x3x2x2, each channel's maximum over each
// 320x320 quadrant) and "channel_mean" (1x3x1x1). OpenCV 4.6 lists the
// output-layer names as channel_mean, quadrant_max, not in the graph's order.
TEST(FeatureExtractorFeatures, ConcatenatesOutputsInOrderOfOutputLayerNames) {
  // The expected vector below is laid out in this order. If the OpenCV in use lists the names
  // differently, the test stops here with a clear cause instead of fifteen mismatched values.
  ASSERT_EQ(cv::dnn::readNetFromONNX(network("two_outputs.onnx")).getUnconnectedOutLayersNames(),
            (std::vector<std::string>{"channel_mean", "quadrant_max"}));

  // Quadrants, in B, G, R: top-left red, top-right green with R 51, bottom-left
  // blue 153, bottom-right grey 102. The 640x640 image is not resized.
  testsupport::TempDir dir;
  // The matrix starts uninitialised; the four 320x320 rectangles together cover every pixel of it.
  cv::Mat image(640, 640, CV_8UC3);
  image(cv::Rect(0, 0, 320, 320)).setTo(cv::Scalar(0, 0, 255));
  image(cv::Rect(320, 0, 320, 320)).setTo(cv::Scalar(0, 255, 51));
  image(cv::Rect(0, 320, 320, 320)).setTo(cv::Scalar(153, 0, 0));
  image(cv::Rect(320, 320, 320, 320)).setTo(cv::Scalar(102, 102, 102));
  // PNG is lossless, so the colours come back exactly. A lossy format would shift them by more
  // than the 1e-6 tolerance of the maxima.
  ASSERT_TRUE(cv::imwrite(dir.file("quadrants.png"), image));

  features::FeatureExtractor extractor(network("two_outputs.onnx"), "");
  testsupport::StreamCapture out(std::cout);
  const FeatureVector features = extractor.extractFeatures(dir.file("quadrants.png"));

  // Worked out by hand: means (R, G, B) = (255+51+102, 255+102, 153+102) / 4 / 255;
  // maxima per channel R, G, B over quadrants TL, TR, BL, BR, divided by 255.
  // OpenCV sums the 102400 values of a mean in single precision, hence the
  // looser tolerance there.
  const FeatureVector expected = {0.4f, 0.35f, 0.25f,              // channel_mean
                                  1.0f, 0.2f, 0.0f, 0.4f,          // quadrant_max, R
                                  0.0f, 1.0f, 0.0f, 0.4f,          // G
                                  0.0f, 0.0f, 0.6f, 0.4f};         // B
  // Index for index with the expected values: three loose bounds for the means, then twelve tight
  // ones for the maxima. The red mean, for instance, is 408 / 4 / 255 = 0.4, and the blue maximum
  // at the bottom left is 153 / 255 = 0.6.
  const float tolerance[] = {5e-3f, 5e-3f, 5e-3f, 1e-6f, 1e-6f, 1e-6f, 1e-6f, 1e-6f,
                             1e-6f, 1e-6f, 1e-6f, 1e-6f, 1e-6f, 1e-6f, 1e-6f};
  ASSERT_EQ(features.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(features[i], expected[i], tolerance[i]) << "element " << i;
  }
}

// The photos differ in size, but each is brought to the network's input size first, so the length
// depends on the model alone: 1 x 25200 x 85 = 2142000 values for the detector.
TEST(FeatureExtractorFeatures, LengthIsTheOutputSizeForEveryImage) {
  struct Case {
    const char* model;
    size_t length;
  };
  // detector.onnx: one output 1 x 25200 x 85; classifier45.onnx: 1 x 45.
  const Case cases[] = {{"detector.onnx", 2142000}, {"classifier45.onnx", 45}};
  const std::string photos[] = {photo("fruits.jpg"), photo("messi5.jpg")};  // 512x480 and 548x342
  for (const Case& c : cases) {
    features::FeatureExtractor extractor(network(c.model), "");
    testsupport::StreamCapture out(std::cout);
    std::vector<FeatureVector> features;
    // Both photos go through the same extractor, so the length checks also show that a second call
    // does not append to the first one's result.
    for (const std::string& p : photos) features.push_back(extractor.extractFeatures(p));
    EXPECT_EQ(features[0].size(), c.length) << c.model;
    EXPECT_EQ(features[1].size(), c.length) << c.model;
    // Equal lengths alone would also pass if the second call returned the first one's values
    // again.
    EXPECT_NE(features[0], features[1]) << c.model << ": different photos should give different values";
  }
}

TEST(FeatureExtractorFeatures, ReturnsTheRawOutputValues) {
  features::FeatureExtractor extractor(network("classifier45.onnx"), "");
  testsupport::StreamCapture out(std::cout);
  const FeatureVector features = extractor.extractFeatures(photo("baboon.jpg"));
  // Exact equality, not a tolerance: both sides run the same network on the same blob, so any
  // scaling, normalising or reordering of the output would show.
  EXPECT_EQ(features, referenceValues(network("classifier45.onnx"), photo("baboon.jpg"), {"logits"}));
}

TEST(FeatureExtractorFeatures, QuietAndInMemoryFormsGiveTheFileFormsValuesSilently) {
  features::FeatureExtractor extractor(network("classifier45.onnx"), "");
  const std::string path = photo("baboon.jpg");
  FeatureVector printed;
  {
    // The printing form gets its own scope, so its timing lines land in this capture, which ends
    // before the one for the quiet forms begins.
    testsupport::StreamCapture out(std::cout);
    printed = extractor.extractFeatures(path);
  }
  testsupport::StreamCapture out(std::cout);
  features::ExtractionTimes fromFile;
  features::ExtractionTimes fromImage;
  EXPECT_EQ(extractor.extractFeatures(path, fromFile), printed);
  EXPECT_EQ(extractor.extractFeatures(cv::imread(path), fromImage), printed);
  EXPECT_EQ(out.text(), "") << "the quiet forms print nothing";
  // Timings vary from run to run, so the only thing checked is their order: the total includes the
  // inference.
  EXPECT_GE(fromFile.total, fromFile.inference);
  EXPECT_GE(fromImage.total, fromImage.inference);
  // These calls come after the silence check, so they are compared for their values only.
  const auto boxesFromFile = extractor.extractRoiFeatures(path);
  EXPECT_EQ(extractor.extractRoiFeatures(cv::imread(path)), boxesFromFile);
}

// ---- Layer selection -------------------------------------------------------

TEST(SelectBackboneLayers, TakesKeywordLayersOrElseTheMiddleOne) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"keywords anywhere, case-sensitive, each name once",
       {"onnx_node!backbone_conv1", "onnx_node!Conv_0", "onnx_node!deconv2", "head", "my_stage", "Stage4",
        "BACKBONE", "Backbone.x"},
       {"onnx_node!backbone_conv1", "onnx_node!deconv2", "my_stage"}},
      {"ten names, none matching: position 5",
       {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"},
       {"l5"}},
      {"nine names, none matching: position 4", {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8"}, {"l4"}},
      {"one name, not matching", {"Conv_0"}, {"Conv_0"}},
      {"two names, not matching: the upper middle one", {"a", "b"}, {"b"}},
      {"no names", {}, {}},
  };
  // Matches keep the order of the input, and a name holding two keywords, such as backbone_conv1,
  // appears once. Without a match the index is size / 2: 10 names give 5, 9 give 4, 2 give 1 and 1
  // gives 0. An empty list stays empty.
  for (const Case& c : cases) EXPECT_EQ(features::selectBackboneLayers(c.names), c.selected) << c.what;
}

// named_layers.onnx: backbone_conv1 (1x4x80x80), Conv_0, deconv2 (1x4x160x160),
// head_pool, stage3_add (1x4x40x40), Stage4_relu, BACKBONE_tail, classifier.
TEST(FeatureExtractorBackbone, ConcatenatesTheKeywordLayers) {
  features::FeatureExtractor extractor(network("named_layers.onnx"), "");
  const FeatureVector features = extractor.extractBackboneFeatures(photo("fruits.jpg"));
  // The three shapes multiplied out: 4x80x80, 4x160x160 and 4x40x40. Conv_0, Stage4_relu and
  // BACKBONE_tail add nothing, because the match is case-sensitive.
  EXPECT_EQ(features.size(), 25600u + 102400u + 6400u);
  EXPECT_EQ(features, referenceValues(network("named_layers.onnx"), photo("fruits.jpg"),
                                      {"onnx_node!backbone_conv1", "onnx_node!deconv2", "onnx_node!stage3_add"}));
}

// unnamed_layers.onnx reports ten layer names, layer_0 ... layer_8 and the
// output "layer_8"; position 5 is layer_5, of shape 1x3x80x80.
TEST(FeatureExtractorBackbone, UsesTheMiddleLayerWhenNoneMatches) {
  // The fallback position follows from this count: 10 / 2 = 5. Another count would select another
  // layer and make the checks below fail for an unrelated reason.
  ASSERT_EQ(cv::dnn::readNetFromONNX(network("unnamed_layers.onnx")).getLayerNames().size(), 10u);
  features::FeatureExtractor extractor(network("unnamed_layers.onnx"), "");
  const FeatureVector features = extractor.extractBackboneFeatures(photo("fruits.jpg"));
  // 3 x 80 x 80 values, the shape of layer_5.
  EXPECT_EQ(features.size(), 19200u);
  EXPECT_EQ(features, referenceValues(network("unnamed_layers.onnx"), photo("fruits.jpg"), {"onnx_node!layer_5"}));
}

// With no layer to select there is no middle one either. The photo is readable, so the empty
// vector comes from the network and not from a failed load.
TEST(FeatureExtractorBackbone, NetworkWithoutLayersGivesEmptyVector) {
  features::FeatureExtractor extractor(network("empty_graph.onnx"), "");
  testsupport::StreamCapture out(std::cout);
  EXPECT_TRUE(extractor.extractBackboneFeatures(photo("fruits.jpg")).empty());
  EXPECT_EQ(out.text(), "");
}
