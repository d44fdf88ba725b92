// The input contract (features/input_options.h): the command-line forms, the
// size a network is fed at, and the blobs of each resize mode and of mean and
// standard deviation, against hand-computed values and against numpy.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/input_options.h"
#include "features/tests/test_support.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

using featuretest::network;
using features::InputOptions;
using features::Resize;

namespace {

// The value of blob[0][c][y][x].
float at(const cv::Mat& blob, int c, int y, int x) { return blob.ptr<float>(0, c)[y * blob.size[3] + x]; }

// size.p points at dims integers, one for each dimension, so an input blob gives {1, 3, height,
// width}. As a vector it can be compared, and printed by a failing check, in one go.
std::vector<int> shapeOf(const cv::Mat& blob) { return std::vector<int>(blob.size.p, blob.size.p + blob.dims); }

// A 4x2 (columns x rows) image whose pixels are all different: B = 10 + i,
// G = 100 + i, R = 200 + i at pixel i in row-major order.
cv::Mat numberedImage() {
  // cv::Mat takes rows before columns, the reverse of InputOptions, which takes width before
  // height: this image is fed at its own size by InputOptions{4, 2}.
  cv::Mat image(2, 4, CV_8UC3);
  // Pixel 5, for instance, is row 1, column 1 with B 15, G 105 and R 205. The three value ranges
  // do not overlap, so a swapped plane or a shifted pixel cannot go unnoticed.
  for (int i = 0; i < 8; ++i) image.at<cv::Vec3b>(i / 4, i % 4) = cv::Vec3b(10 + i, 100 + i, 200 + i);
  return image;
}

}  // namespace

TEST(InputOptions, CommandLineFormsAreParsedOrRefused) {
  // Each side must be a whole number from 1 to 8192, joined by a lower-case x with no blanks. The
  // width and height are compared for valid texts only.
  struct SizeCase {
    const char* text;
    bool valid;
    int width, height;
  } sizes[] = {
      {"224x224", true, 224, 224}, {"320x240", true, 320, 240}, {"1x8192", true, 1, 8192},
      {"0x0", false, 0, 0},        {"224", false, 0, 0},        {"224x", false, 0, 0},
      {"x224", false, 0, 0},       {"-1x5", false, 0, 0},       {"8193x1", false, 0, 0},
      {"2.5x3", false, 0, 0},      {"224X224", false, 0, 0},    {"22 4x224", false, 0, 0},
  };
  for (const SizeCase& c : sizes) {
    const auto parsed = features::parseInputSize(c.text);
    // This must be an assertion: the lines below dereference the result when the case is valid.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ((*parsed)[0], c.width) << c.text;
      EXPECT_EQ((*parsed)[1], c.height) << c.text;
    }
  }
  // The positive flag asks for the stricter rule that a divisor needs: above 0 and not subnormal
  // as a float. Without it, zero and negative numbers pass.
  struct TripleCase {
    const char* text;
    bool positive;
    bool valid;
  } triples[] = {
      {"0,0,0", false, true},  {"123.675,116.28,103.53", false, true}, {"-1,2e1,3", false, true},
      {"1,2", false, false},   {"1,2,3,4", false, false},              {"1,,3", false, false},
      {"1,2,x", false, false}, {"1,2,nan", false, false},              {"1,2,inf", false, false},
      {"1,0,1", true, false},  {"1,-2,1", true, false},                {"58.395,57.12,57.375", true, true},
      // Each must fit a 32-bit float; a divisor must be a normal one.
      {"1e39,0,0", false, false}, {"-3.5e38,0,0", false, false},       {"3.4e38,0,0", false, true},
      {"1e-45,1,1", true, false}, {"1e-39,1,1", true, false},          {"1.2e-38,1,1", true, true},
      {"1e-45,0,0", false, true},
  };
  // The limits lie near a float's largest value, about 3.403e38, and its smallest normal one,
  // about 1.175e-38. So 3.4e38 passes and 1e39 does not, and 1e-45 is accepted as a mean but
  // refused as a divisor.
  for (const TripleCase& c : triples) {
    EXPECT_EQ(features::parseColourTriple(c.text, c.positive).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(features::resizeFromName("letterbox"), Resize::Letterbox);
  EXPECT_EQ(features::resizeFromName("center-crop"), Resize::CenterCrop);
  EXPECT_EQ(features::resizeFromName("stretch"), Resize::Stretch);
  EXPECT_FALSE(features::resizeFromName("Stretch").has_value());
  EXPECT_FALSE(features::resizeFromName("bogus").has_value());
}

// --mean and --std together: every blob value (p - mean) / std must fit a
// float too, else every vector would hold infinities.
TEST(InputOptions, MeanAndStdMustGiveBlobValuesThatFitAFloat) {
  // Each number here is acceptable to parseColourTriple on its own; it is the combination that can
  // overflow, which is why a separate check is needed.
  struct Case {
    std::array<double, 3> mean, std;
    std::string problem;
  } cases[] = {
      {{0, 0, 0}, {255, 255, 255}, ""},
      {{123.675, 116.28, 103.53}, {58.395, 57.12, 57.375}, ""},
      {{0, 0, 0}, {2e-38, 1, 1}, "give (255 - 0) / 2e-38 for red, beyond a float's range"},
      {{0, 3e38, 0}, {1, 0.5, 1}, "give (0 - 3e+38) / 0.5 for green, beyond a float's range"},
      {{0, 0, -3.4e38}, {1, 1, 1e-3}, "give (0 - -3.4e+38) / 0.001 for blue, beyond a float's range"},
  };
  // Both ends of the pixel range matter. With 0 as mean, 255 / 2e-38 is about 1.3e40, beyond
  // 3.4e38; with a mean of 3e38 and a divisor of 0.5 it is pixel 0 that gives -6e38.
  for (const Case& c : cases) {
    InputOptions input{8, 8};
    input.mean = c.mean;
    input.std = c.std;
    EXPECT_EQ(features::blobRangeProblem(input), c.problem);
  }
}

// Only the defaults of every choice make the default blob: the channel
// order alone is no default.
TEST(InputOptions, AnyOneChoiceAloneIsNoLongerTheDefaultPreprocessing) {
  // The size is not part of the preprocessing, so 224x224 with everything else untouched still
  // counts as default.
  EXPECT_TRUE(features::hasDefaultPreprocessing(InputOptions{224, 224}));
  // Each of the four variants changes one field and leaves the rest alone, so a field forgotten in
  // the comparison is caught by its own case. For the divisor, 254 instead of 255 in a single
  // colour is enough.
  InputOptions bgr{4, 2};
  bgr.bgr = true;
  InputOptions mean{4, 2};
  mean.mean = {1, 0, 0};
  InputOptions std{4, 2};
  std.std = {255, 255, 254};
  InputOptions letterbox{4, 2};
  letterbox.resize = Resize::Letterbox;
  for (const InputOptions& other : {bgr, mean, std, letterbox}) {
    EXPECT_FALSE(features::hasDefaultPreprocessing(other)) << features::preprocessingText(other);
  }
  InputOptions reduced{4, 2};
  reduced.decode = features::Decode::Reduced;
  EXPECT_TRUE(features::hasDefaultPreprocessing(reduced)) << "the decoding does not change how the blob is built";

  // --bgr alone: the planes are B, G, R, where the default gives R, G, B.
  const cv::Mat image = numberedImage();
  // Both sets of options have the image's own size, so nothing is interpolated and each blob value
  // is one pixel value divided by 255.
  const cv::Mat planesBgr = features::makeInputBlob(image, bgr);
  const cv::Mat planesRgb = features::makeInputBlob(image, InputOptions{4, 2});
  for (int i = 0; i < 8; ++i) {
    // Planes 0 and 2 tell the two orders apart. Green is plane 1 in both, so it would prove
    // nothing here.
    EXPECT_NEAR(at(planesBgr, 0, i / 4, i % 4), (10 + i) / 255.0f, 1e-7);
    EXPECT_NEAR(at(planesBgr, 2, i / 4, i % 4), (200 + i) / 255.0f, 1e-7);
    EXPECT_NEAR(at(planesRgb, 0, i / 4, i % 4), (200 + i) / 255.0f, 1e-7);
  }
}

TEST(InputOptions, TheRecordTextNamesEveryChoice) {
  // inputFromRecord reads this same text back, so a change of wording, order or number format
  // would also affect records that are already stored.
  EXPECT_EQ(features::preprocessingText(InputOptions{}), "stretch, RGB, mean 0,0,0, std 255,255,255");
  InputOptions imagenet{224, 224, {123.675, 116.28, 103.53}, {58.395, 57.12, 57.375}, Resize::CenterCrop, true};
  // The text follows the blob's order, batch x channels x height x width, so the height comes
  // before the width, unlike in the options.
  EXPECT_EQ(features::networkInputText(imagenet), "1x3x224x224");
  EXPECT_EQ(features::preprocessingText(imagenet),
            "center-crop, BGR, mean 123.675,116.28,103.53, std 58.395,57.12,57.375");
}

TEST(InputOptions, TheSizeIsTheGivenOneElseTheDeclaredOneElse640) {
  struct Case {
    const char* network;
    InputOptions given;
    int width, height;
  } cases[] = {
      {"fixed_224.onnx", {}, 224, 224},             // the file fixes it
      {"dynamic_input.onnx", {}, 640, 640},         // the file leaves it open
      {"classifier45.onnx", {}, 640, 640},          // declared 1x3x640x640
      {"dynamic_input.onnx", {320, 240}, 320, 240}, // given
      {"fixed_224.onnx", {640, 640}, 640, 640},     // given, even when the file says otherwise
      {"fixed_320x240.onnx", {}, 320, 240},         // declared 1x3x240x320: N x C x H x W
      {"no_such_file.onnx", {}, 640, 640},
  };
  // Resolving only chooses a size. It accepts 640x640 for a network fixed at 224, and it falls
  // back to 640x640 when the file does not exist; neither is an error at this stage. A declared
  // 1x3x240x320 gives width 320, from the last dimension.
  for (const Case& c : cases) {
    const InputOptions resolved = features::resolveInputOptions(c.given, network(c.network));
    EXPECT_EQ(resolved.width, c.width) << c.network;
    EXPECT_EQ(resolved.height, c.height) << c.network;
  }
}

TEST(InputOptions, AFixed224NetworkRunsByDefaultAt224) {
  features::FeatureExtractor extractor(network("fixed_224.onnx"), "");
  EXPECT_EQ(extractor.inputOptions().width, 224);
  EXPECT_EQ(extractor.inputOptions().height, 224);
  // The trial pass must accept the size taken from the file, although no size was given.
  extractor.checkNetworkInput();
  features::ExtractionTimes times;
  const cv::Mat photo = features::loadImage(featuretest::photo("apple.jpg"));
  const FeatureVector vector = extractor.extractFeatures(photo, times);
  // OpenCV alone would run it on a 640x640 blob too; the vector is the 224 one.
  const FeatureVector at224 = features::flattenOutputs(extractor.runBlob(features::makeInputBlob(photo, 224, 224)));
  EXPECT_EQ(vector, at224);
}

// Width goes with the image's columns and the blob's last dimension,
// height with its rows, both from the file and from a given size.
TEST(InputOptions, ANonSquareNetworkIsFedItsWidthAndHeightTheRightWayRound) {
  const std::string model = network("fixed_320x240.onnx");
  const cv::Mat photo = features::loadImage(featuretest::photo("baboon.jpg"));
  // The empty options take the size from the file and the second ones state it; both must lead to
  // the same blob.
  for (const InputOptions& given : {InputOptions{}, InputOptions{320, 240}}) {
    features::FeatureExtractor extractor(model, "", features::EngineOptions{}, given);
    EXPECT_EQ(features::networkInputText(extractor.inputOptions()), "1x3x240x320");
    EXPECT_NO_THROW(extractor.checkNetworkInput());
    const cv::Mat blob = features::makeInputBlob(photo, extractor.inputOptions());
    EXPECT_EQ(shapeOf(blob), (std::vector<int>{1, 3, 240, 320}));
  }
  // The same two numbers the other way round. The check has to refuse them, or a mixed-up width
  // and height would go unnoticed.
  features::FeatureExtractor turned(model, "", features::EngineOptions{}, InputOptions{240, 320});
  EXPECT_THROW(turned.checkNetworkInput(), std::runtime_error) << "240 wide and 320 high does not fit";

  // A stretched picture of a left and a right half keeps its halves apart:
  // the blob's columns are the image's.
  cv::Mat halves(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  // A rectangle is x, y, width, height, so this paints columns 40 to 79 of the 80, over all 60
  // rows.
  halves(cv::Rect(40, 0, 40, 60)).setTo(cv::Scalar(255, 255, 255));
  const cv::Mat blob = features::makeInputBlob(halves, InputOptions{320, 240});
  // Columns 10 and 310 lie far from the border between the halves at column 160, so interpolation
  // there does not touch the values checked.
  EXPECT_NEAR(at(blob, 0, 120, 10), 0.0f, 1e-6);
  EXPECT_NEAR(at(blob, 0, 120, 310), 1.0f, 1e-6);
}

// Centre-crop cuts the picture before it scales it: a long thin picture
// costs its own pixels, not those of its enlargement (which for 40000x1
// into 224x224 would be 6 GB). Run in a child process under an address-space
// limit, which alone takes the limit.
TEST(InputOptions, CentreCropCutsBeforeItScales) {
  const cv::Mat thin(1, 40000, CV_8UC3, cv::Scalar(20, 40, 60));
  InputOptions crop{224, 224};
  crop.resize = Resize::CenterCrop;
  // Forking keeps the limit out of the test process, where it would stay in force for the tests
  // that follow.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const std::string status = testsupport::readWholeFile("/proc/self/status");
    // The limit applies to the whole address space, including what the process has already mapped,
    // so the current use has to be known first. The offset of 7 skips the label itself, and atoll
    // skips the blanks after it.
    const std::size_t at = status.find("VmSize:");
    const long long usedKb = at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 7);
    // The current use plus 512 MiB, computed in kilobytes and then turned into bytes. A use of
    // 1000000 kB gives a limit of 1524288 kB: room for the 224x224 blob, but not for gigabytes of
    // enlarged picture. Only the soft limit is changed.
    limit.rlim_cur = static_cast<rlim_t>(usedKb + 512 * 1024) * 1024;
    setrlimit(RLIMIT_AS, &limit);
    int code = 0;
    // No exception may leave the child's branch: it would unwind into the test runner, and the
    // child would go on running tests as a second copy of it.
    try {
      const cv::Mat blob = features::makeInputBlob(thin, crop);
      if (blob.total() != 3u * 224 * 224) code = 1;
    } catch (...) {
      code = 2;
    }
    // _exit ends the child at once, without exit handlers and without flushing output buffers
    // inherited from the parent, which would otherwise be written twice.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the code is read below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the wrong blob, 2: it ran out of memory";

  // The blob is the centre part scaled: here one pixel, everywhere.
  const cv::Mat blob = features::makeInputBlob(thin, crop);
  // The colour was given as B 20, G 40, R 60, and the planes are R, G, B: plane 0 holds 60 and
  // plane 2 holds 20. Opposite corners are checked because every output pixel comes from the same
  // source pixel.
  EXPECT_NEAR(at(blob, 0, 0, 0), 60 / 255.0f, 1e-6);
  EXPECT_NEAR(at(blob, 2, 223, 223), 20 / 255.0f, 1e-6);
  // A wide picture: its centre square, scaled.
  cv::Mat wide(100, 300, CV_8UC3, cv::Scalar(0, 0, 0));
  // The white square is columns 100 to 199, the centre (300 - 100) / 2 = 100 columns in from the
  // left, and is then halved to 50x50.
  wide(cv::Rect(100, 0, 100, 100)).setTo(cv::Scalar(255, 255, 255));
  InputOptions square{50, 50};
  square.resize = Resize::CenterCrop;
  const cv::Mat centre = features::makeInputBlob(wide, square);
  // The outermost rows and columns are included on purpose: a crop off by a pixel, or black
  // neighbours blended in at the edge, would pull them below 1.
  for (int y : {0, 25, 49}) {
    for (int x : {0, 25, 49}) EXPECT_NEAR(at(centre, 1, y, x), 1.0f, 1e-6) << y << "," << x;
  }
}

TEST(InputOptions, AGivenSizeOnADynamicNetworkFeedsItAtThatSize) {
  const cv::Mat photo = features::loadImage(featuretest::photo("baboon.jpg"));
  features::FeatureExtractor at320(network("dynamic_input.onnx"), "", features::EngineOptions{},
                                   InputOptions{320, 320});
  // The network leaves its size open, so the trial pass has to go through at 320x320 as well as at
  // the default.
  at320.checkNetworkInput();
  features::ExtractionTimes times;
  const FeatureVector vector = at320.extractFeatures(photo, times);

  // This extractor was set up without a size, yet runBlob takes the blob as it comes. The
  // reference therefore does not depend on the size option under test.
  features::FeatureExtractor plain(network("dynamic_input.onnx"), "");
  const std::vector<cv::Mat> outputs = plain.runBlob(features::makeInputBlob(photo, 320, 320));
  EXPECT_EQ(vector, features::flattenOutputs(outputs));
}

TEST(InputOptions, TheDefaultBlobIsTodaysBitForBit) {
  const cv::Mat photo = features::loadImage(featuretest::photo("fruits.jpg"));
  // The older form takes just a width and a height; the options form with everything else at its
  // default has to give the same blob.
  const cv::Mat before = features::makeInputBlob(photo, 640, 640);
  const cv::Mat after = features::makeInputBlob(photo, InputOptions{640, 640});
  // Norming the difference needs two blobs of the same shape, so a mismatch has to stop the test
  // here.
  ASSERT_EQ(shapeOf(after), shapeOf(before));
  // The infinity norm is the largest absolute difference of any element, so zero means that all
  // values are equal.
  EXPECT_EQ(cv::norm(before, after, cv::NORM_INF), 0.0);
}

TEST(InputOptions, LetterboxAndCentreCropGiveTheHandComputedBlobs) {
  const cv::Mat image = numberedImage();  // 4 columns, 2 rows
  const float scale = 1.0f / 255.0f;

  // Letterbox into 4x4: the image fits at scale 1, centred on rows 1 and 2;
  // rows 0 and 3 are 0 (the mean colour).
  InputOptions letterbox{4, 4};
  // The scale is the smaller of 4/4 and 4/2, so 1. The picture stays 4x2, and the two spare rows
  // are split into one above and one below.
  letterbox.resize = Resize::Letterbox;
  const cv::Mat boxed = features::makeInputBlob(image, letterbox);
  ASSERT_EQ(shapeOf(boxed), (std::vector<int>{1, 3, 4, 4}));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool inside = y == 1 || y == 2;
      // Row 1, column 2 gives i = 2 and so a red value of 202. In rows 0 and 3 the index falls
      // outside 0 to 7, but it is not used there, since inside is false.
      const int i = (y - 1) * 4 + x;
      // Planes R, G, B.
      EXPECT_NEAR(at(boxed, 0, y, x), inside ? (200 + i) * scale : 0.0f, 1e-7) << y << "," << x;
      EXPECT_NEAR(at(boxed, 1, y, x), inside ? (100 + i) * scale : 0.0f, 1e-7) << y << "," << x;
      EXPECT_NEAR(at(boxed, 2, y, x), inside ? (10 + i) * scale : 0.0f, 1e-7) << y << "," << x;
    }
  }

  // Centre-crop to 2x2: the image covers it at scale 1; columns 1 and 2 are
  // kept. With --bgr the planes are B, G, R.
  InputOptions crop{2, 2};
  // To cover the target the scale is the larger of 2/4 and 2/2, so 1 again. The two surplus
  // columns are dropped one on each side.
  crop.resize = Resize::CenterCrop;
  crop.bgr = true;
  const cv::Mat cropped = features::makeInputBlob(image, crop);
  ASSERT_EQ(shapeOf(cropped), (std::vector<int>{1, 3, 2, 2}));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      // The added 1 is the column cut off at the left: y = 1, x = 0 is pixel 5 of the numbered
      // image, with a blue value of 15.
      const int i = y * 4 + x + 1;
      EXPECT_NEAR(at(cropped, 0, y, x), (10 + i) * scale, 1e-7) << y << "," << x;
      EXPECT_NEAR(at(cropped, 1, y, x), (100 + i) * scale, 1e-7) << y << "," << x;
      EXPECT_NEAR(at(cropped, 2, y, x), (200 + i) * scale, 1e-7) << y << "," << x;
    }
  }

  // A one-colour 2x1 image: letterboxed into 4x4 it is scaled by 2 onto rows
  // 1 and 2; centre-cropped it is scaled by 4 and fills the whole plane.
  const cv::Mat flat(1, 2, CV_8UC3, cv::Scalar(30, 60, 90));
  // A 2x1 image fits 4x4 at the smaller of 4/2 and 4/1, giving 4x2, and covers it at the larger,
  // giving 8x4, of which the middle four columns are kept.
  letterbox = InputOptions{4, 4};
  letterbox.resize = Resize::Letterbox;
  // Starting from fresh options also clears the bgr flag set for the crop above. Were it left on,
  // plane 0 would hold blue, 30, and not the 90 expected below.
  crop = InputOptions{4, 4};
  crop.resize = Resize::CenterCrop;
  const cv::Mat flatBoxed = features::makeInputBlob(flat, letterbox);
  const cv::Mat flatCropped = features::makeInputBlob(flat, crop);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool inside = y == 1 || y == 2;
      // With a single colour, interpolation cannot change a value, so the tight tolerance holds.
      // It also requires the padding to stay out of the scaling, or rows 1 and 2 would be mixed
      // with it.
      EXPECT_NEAR(at(flatBoxed, 0, y, x), inside ? 90 * scale : 0.0f, 1e-7) << y << "," << x;
      EXPECT_NEAR(at(flatCropped, 0, y, x), 90 * scale, 1e-7) << y << "," << x;
      EXPECT_NEAR(at(flatCropped, 2, y, x), 30 * scale, 1e-7) << y << "," << x;
    }
  }
}

TEST(InputOptions, MeanAndStdAgreeWithNumpy) {
  // A 5x3 image of seeded random pixels, fed at its own size so that no
  // resize is involved: the blob is (pixel - mean) / std per colour.
  cv::Mat image(3, 5, CV_8UC3);
  // A fixed seed gives the same pixels on each run, so a failure can be repeated. The upper bound
  // of the fill is exclusive, hence 256 for values up to 255.
  cv::RNG rng(7);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  testsupport::TempDir dir;
  const std::string pixels = dir.file("pixels.bgr");
  {
    std::ofstream out(pixels, std::ios::binary);
    // The matrix was allocated in one piece, so its 45 bytes follow each other without gaps
    // between rows, which is what the script's reshape expects. The enclosing braces close the
    // file before Python opens it.
    out.write(reinterpret_cast<const char*>(image.data), static_cast<std::streamsize>(image.total() * 3));
  }
  // The script subtracts and divides while the colours are in R, G, B order and reverses the
  // planes afterwards. Mean and divisor are thus given as R, G, B even with bgr: in the third case
  // plane 0 is blue, computed as (B - 30) / 8.
  const char* script =
      "import sys, numpy as np\n"
      "bgr = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(3, 5, 3).astype(np.float64)\n"
      "mean = np.array([float(v) for v in sys.argv[2].split(',')])\n"
      "std = np.array([float(v) for v in sys.argv[3].split(',')])\n"
      "rgb = bgr[:, :, ::-1]\n"
      "planes = ((rgb - mean) / std).transpose(2, 0, 1)\n"
      "if sys.argv[4] == 'bgr': planes = planes[::-1]\n"
      "planes.astype(np.float32).tofile(sys.argv[5])\n";
  struct Case {
    const char* mean;
    const char* std;
    bool bgr;
  } cases[] = {
      {"123.675,116.28,103.53", "58.395,57.12,57.375", false},  // ImageNet's
      {"127.5,127.5,127.5", "127.5,127.5,127.5", false},        // to [-1, 1]
      {"10,20,30", "2,4,8", true},
  };
  for (const Case& c : cases) {
    // Five columns by three rows, the image's own size, in the width-first order of the options.
    InputOptions input{5, 3};
    input.mean = *features::parseColourTriple(c.mean, false);
    input.std = *features::parseColourTriple(c.std, true);
    input.bgr = c.bgr;
    const std::string expectedPath = dir.file("expected.f32");
    // With -c, Python sets argv[0] to "-c", so the pixel file is argv[1] and the output path
    // argv[5]. The triples are passed as the same texts that were parsed above, so both sides
    // start from the same numbers.
    const testsupport::ProcessResult numpy = testsupport::runProcess(
        {"/usr/bin/python3", "-c", script, pixels, c.mean, c.std, c.bgr ? "bgr" : "rgb", expectedPath});
    ASSERT_EQ(numpy.exitCode, 0) << numpy.err;
    const std::string bytes = testsupport::readWholeFile(expectedPath);
    // 45 floats, 180 bytes. The length must be confirmed before the bytes are read as floats, or
    // the loop could run past their end.
    ASSERT_EQ(bytes.size(), 3u * 3 * 5 * sizeof(float));
    const auto* expected = reinterpret_cast<const float*>(bytes.data());

    const cv::Mat blob = features::makeInputBlob(image, input);
    ASSERT_EQ(shapeOf(blob), (std::vector<int>{1, 3, 3, 5}));
    const auto* actual = blob.ptr<float>();
    for (int i = 0; i < 45; ++i) {
      // The tolerance is absolute for values up to 1 and relative above that. The script computes
      // in double precision and rounds once at the end, so the last digits may differ.
      EXPECT_NEAR(actual[i], expected[i], 1e-5 * std::max(1.0f, std::fabs(expected[i]))) << c.mean << " at " << i;
    }
  }
}

namespace {

using features::InputSource;

// The sources of `options` as one text, size first: "network file, option, ...".
std::string sourcesText(const InputOptions& options) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point out a source added later. InputSource::Default leaves the switch and reaches the return
  // after it.
  auto name = [](InputSource source) {
    switch (source) {
      case InputSource::Option: return "option";
      case InputSource::Database: return "database";
      case InputSource::NetworkFile: return "network file";
      case InputSource::Default: break;
    }
    return "default";
  };
  const features::InputSources& s = options.sources;
  return std::string(name(s.size)) + ", " + name(s.resize) + ", " + name(s.channelOrder) + ", " + name(s.mean) +
         ", " + name(s.std);
}

// The values alone would not show that they were given: a mean of 0,0,0 is also the default.
// Marking its source as Option is what lets it win over a mean declared in the network file.
InputOptions givenOnCommandLine(int width, int height, std::array<double, 3> mean) {
  InputOptions given;
  given.width = width;
  given.height = height;
  given.mean = mean;
  given.sources.size = InputSource::Option;
  given.sources.mean = InputSource::Option;
  return given;
}

}  // namespace

TEST(InputOptions, EachFieldComesFromTheOptionTheDatabaseTheNetworkFileOrTheDefault) {
  // Its values differ from the declared network's in each field and from the options in size and
  // mean, so the resolved text shows which source won. Letterbox, for instance, can come from
  // nowhere but here.
  InputOptions recorded{300, 200, {1, 2, 3}, {4, 5, 6}, Resize::Letterbox, false};
  struct Case {
    const char* name;
    const char* network;
    InputOptions given;
    std::optional<InputOptions> database;
    std::string preprocessing;  // of the resolved contract, its size in front
    std::string sources;
  } cases[] = {
      {"the network's own properties", "contract_declared.onnx", {}, std::nullopt,
       "224x224 center-crop, BGR, mean 123.675,116.28,103.53, std 58.395,57.12,57.375",
       "network file, network file, network file, network file, network file"},
      {"options above the properties", "contract_declared.onnx", givenOnCommandLine(320, 240, {0, 0, 0}), std::nullopt,
       "320x240 center-crop, BGR, mean 0,0,0, std 58.395,57.12,57.375",
       "option, network file, network file, option, network file"},
      {"a database above the properties", "contract_declared.onnx", givenOnCommandLine(320, 240, {0, 0, 0}), recorded,
       "320x240 letterbox, RGB, mean 0,0,0, std 4,5,6", "option, database, database, option, database"},
      {"nothing declared", "dynamic_input.onnx", {}, std::nullopt, "640x640 stretch, RGB, mean 0,0,0, std 255,255,255",
       "default, default, default, default, default"},
      {"a declared shape", "fixed_224.onnx", {}, std::nullopt, "224x224 stretch, RGB, mean 0,0,0, std 255,255,255",
       "network file, default, default, default, default"},
      // A bad property the run does not use is no matter.
      {"a bad size given over", "contract_bad_size.onnx", givenOnCommandLine(64, 64, {0, 0, 0}), std::nullopt,
       "64x64 stretch, RGB, mean 0,0,0, std 255,255,255", "option, default, default, option, default"},
  };
  for (const Case& c : cases) {
    // The order of the two steps makes the ranking: the record fills what the options left open,
    // and resolving then turns to the network file and the defaults. In the third case the size
    // stays 320x240, not 300x200, while the divisor becomes the recorded 4,5,6.
    const InputOptions request = c.database ? features::withRecordedInput(c.given, *c.database) : c.given;
    const InputOptions resolved = features::resolveInputOptions(request, network(c.network));
    EXPECT_EQ(std::to_string(resolved.width) + "x" + std::to_string(resolved.height) + " " +
                  features::preprocessingText(resolved),
              c.preprocessing)
        << c.name;
    EXPECT_EQ(sourcesText(resolved), c.sources) << c.name;
    // Resolving again (each further stream does) changes nothing.
    const InputOptions again = features::resolveInputOptions(resolved, network(c.network));
    // The line holds both the values and their sources, so this also shows that a value once taken
    // from the file is not relabelled as an option.
    EXPECT_EQ(features::inputLine(again), features::inputLine(resolved)) << c.name;
  }
}

TEST(InputOptions, ABadPropertyIsOneLineNamingItAndTheFile) {
  struct Case {
    const char* network;
    std::string expected;
  } cases[] = {
      {"contract_bad_size.onnx", network("contract_bad_size.onnx") +
                                     ": metadata property input_size is \"224 x 224\", not WIDTHxHEIGHT, each 1 to 8192"},
      {"contract_bad_std.onnx",
       network("contract_bad_std.onnx") + ": metadata property std is \"58,0,57\", not three numbers R,G,B, each above 0"},
  };
  // The message stays empty when nothing is thrown, so a property that is silently accepted fails
  // the comparison. No size or divisor is given here, which is why the properties are needed and
  // their faults reported.
  for (const Case& c : cases) {
    std::string message;
    try {
      features::resolveInputOptions(InputOptions{}, network(c.network));
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.expected) << c.network;
  }
}

TEST(InputOptions, TheContractLineGroupsTheFieldsByWhereTheyCameFrom) {
  const InputOptions declared = features::resolveInputOptions(InputOptions{}, network("contract_declared.onnx"));
  // Neighbouring fields with the same source share one bracket. Here every field comes from the
  // file, so there is a single one at the end.
  EXPECT_EQ(features::inputLine(declared),
            "Network input: 224x224, center-crop, BGR, mean 123.675,116.28,103.53, std 58.395,57.12,57.375 "
            "(network file)");
  const InputOptions mixed =
      features::resolveInputOptions(givenOnCommandLine(320, 240, {0, 0, 0}), network("fixed_224.onnx"));
  // Grouping covers neighbours only: resize and channel order share one "default", while the
  // divisor needs its own because the mean between them is an option.
  EXPECT_EQ(features::inputLine(mixed),
            "Network input: 320x240 (option), stretch, RGB (default), mean 0,0,0 (option), std 255,255,255 (default)");
  // This network declares 640x640 itself, so what counts is that the values equal the defaults,
  // not where they came from.
  EXPECT_TRUE(features::isDefaultInput(features::resolveInputOptions(InputOptions{}, network("classifier45.onnx"))));
  EXPECT_FALSE(features::isDefaultInput(declared));
  EXPECT_FALSE(features::isDefaultInput(mixed));
}

TEST(InputOptions, ARecordedContractReadsBackAndNamesTheOptionsThatGiveIt) {
  const InputOptions imagenet{224, 224, {123.675, 116.28, 103.53}, {58.395, 57.12, 57.375}, Resize::CenterCrop, true};
  for (const InputOptions& input : {InputOptions{640, 640}, InputOptions{320, 240}, imagenet}) {
    // Size and preprocessing are stored as two texts, and both are needed to rebuild the contract.
    // The sources are not part of them, so the comparison below is between texts, not whole
    // objects.
    const auto read = features::inputFromRecord(features::networkInputText(input), features::preprocessingText(input));
    ASSERT_TRUE(read.has_value()) << features::preprocessingText(input);
    EXPECT_EQ(features::networkInputText(*read), features::networkInputText(input));
    EXPECT_EQ(features::preprocessingText(*read), features::preprocessingText(input));
  }
  // An old record without the texts stands for the default contract.
  EXPECT_EQ(features::preprocessingText(*features::inputFromRecord("", "")), features::preprocessingText({}));
  EXPECT_EQ(features::inputFromRecord("", "")->width, 640);
  // Each pair spoils one text: a shape with a dimension missing, a preprocessing text cut short,
  // an unknown resize name, and a mean of two numbers. A half-readable record must be refused, not
  // completed with defaults.
  for (const auto& [size, preprocessing] : std::vector<std::pair<std::string, std::string>>{
           {"3x224x224", ""}, {"1x3x224", ""}, {"", "stretch, RGB"}, {"", "squash, RGB, mean 0,0,0, std 1,1,1"},
           {"", "stretch, RGB, mean 0,0, std 1,1,1"}}) {
    EXPECT_FALSE(features::inputFromRecord(size, preprocessing).has_value()) << size << " / " << preprocessing;
  }
  // The first argument is the contract to reach, the second what the run has now; the answer lists
  // the options that lead from one to the other.
  EXPECT_EQ(features::optionsGiving(imagenet, InputOptions{640, 640}),
            "--input-size 224x224 --mean 123.675,116.28,103.53 --std 58.395,57.12,57.375 --resize center-crop --bgr");
  // The sizes agree, so --input-size is left out. --bgr is a bare switch with no opposite, so
  // turning it off can only be expressed as "without".
  EXPECT_EQ(features::optionsGiving(InputOptions{224, 224}, imagenet),
            "--mean 0,0,0 --std 255,255,255 --resize stretch without --bgr");
  EXPECT_EQ(features::optionsGiving(imagenet, imagenet), "");
}

// What is made of the outputs and how photos were decoded read back from a
// record, and taken from it for each of them a run does not give; a given
// one stays, and the options that would match name what differs.
TEST(InputOptions, TheRecordedPoolingAndDecodingReadBackAndFillWhatIsNotGiven) {
  using features::Decode;
  using features::Pooling;
  InputOptions made{224, 224};
  // In order: the layer, the kind of pooling, the exponent for GeM and whether the result is
  // normalised, which the text form shows as "L2".
  made.pooling = {"block_13_expand_relu", Pooling::GeM, 2.5, true};
  made.decode = Decode::Reduced;
  const auto recorded = features::inputFromRecord(features::networkInputText(made), features::preprocessingText(made),
                                                  features::poolingText(made.pooling), features::decodeName(made.decode));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(features::poolingText(recorded->pooling), "layer block_13_expand_relu, gem:2.5, L2");
  EXPECT_EQ(recorded->decode, Decode::Reduced);
  // Parsing and printing must be exact inverses, including a layer name that itself contains a
  // slash, an exclamation mark and a colon.
  for (const char* text : {"none", "avg", "max, L2", "layer x, none", "layer onnx_node!a/b:0, gem:3, L2"}) {
    const auto pooling = features::poolingFromText(text);
    ASSERT_TRUE(pooling.has_value()) << text;
    EXPECT_EQ(features::poolingText(*pooling), text);
  }
  // The parts have a fixed order: an optional named layer, then a required pooling kind, then at
  // most one L2. A lone "L2" or "layer x" lacks the kind, and "mean" is not one, since the average
  // is written "avg".
  for (const char* text : {"", "L2", ", L2", "layer , avg", "layer x", "avg, L2, L2", "mean"}) {
    EXPECT_FALSE(features::poolingFromText(text).has_value()) << text;
  }
  // One unreadable part refuses the whole record, even when the other parts can be read.
  EXPECT_FALSE(features::inputFromRecord("", "", "avg, L3").has_value());
  EXPECT_FALSE(features::inputFromRecord("", "", "", "half").has_value());

  const InputOptions taken = features::withRecordedInput(InputOptions{}, *recorded);
  EXPECT_EQ(features::poolingText(taken.pooling), "layer block_13_expand_relu, gem:2.5, L2");
  EXPECT_EQ(taken.decode, Decode::Reduced);
  // Each of these fields carries its own source, so all four must be marked, not just the pooling
  // as a whole.
  for (InputSource source : {taken.sources.layer, taken.sources.pooling, taken.sources.normalize, taken.sources.decode}) {
    EXPECT_EQ(source, InputSource::Database);
  }
  InputOptions given;
  given.pooling.kind = Pooling::Average;
  given.sources.pooling = InputSource::Option;
  // Full is the default as well, so it is the source mark on the next line that keeps the record's
  // Reduced from replacing it.
  given.decode = Decode::Full;
  given.sources.decode = InputSource::Option;
  const InputOptions mixed = features::withRecordedInput(given, *recorded);
  // The fields merge one by one: the given kind replaces the GeM one, while the layer and the
  // normalising still come from the record. The exponent disappears from the text because an
  // average has none.
  EXPECT_EQ(features::poolingText(mixed.pooling), "layer block_13_expand_relu, avg, L2");
  EXPECT_EQ(mixed.decode, Decode::Full);
  // Size, layer and normalising were taken from the record and so agree; just the two fields given
  // differently are named.
  EXPECT_EQ(features::optionsGiving(*recorded, mixed), "--decode reduced --pooling gem:2.5");
  // Layer and normalising are undone by leaving their options out, whereas decoding and pooling
  // have a value to state.
  EXPECT_EQ(features::optionsGiving(InputOptions{224, 224}, *recorded),
            "--decode full without --layer --pooling none without --normalize");
}

// The Python that docs/your-network.md gives for adding the properties,
// run as printed on a copy of a network: the programs then read them.
TEST(InputOptions, ThePropertiesAddedAsTheDocsShowAreRead) {
  const std::string page = testsupport::readWholeFile(std::string(PROJECT_SOURCE_DIR) + "/docs/your-network.md");
  const std::string open = "```python\n";
  const std::size_t start = page.find(open);
  ASSERT_NE(start, std::string::npos) << "no Python block in docs/your-network.md";
  // The search for the closing fence starts behind the opening one; otherwise it would find the
  // opening backticks again and give an empty script.
  const std::size_t end = page.find("```", start + open.size());
  ASSERT_NE(end, std::string::npos);
  std::string script = page.substr(start + open.size(), end - start - open.size());

  testsupport::TempDir dir;
  const std::string model = dir.file("my.onnx");
  // The script changes the model file, so it works on a copy. This network declares no contract of
  // its own, which means that whatever is resolved below was put there by the script.
  std::filesystem::copy_file(network("dynamic_input.onnx"), model);
  // The quoted name is 9 characters long and is replaced wherever it occurs, for reading and for
  // saving alike. The position then moves past the inserted path and its two quotes, so the new
  // text is not searched again.
  for (std::size_t at = script.find("\"my.onnx\""); at != std::string::npos; at = script.find("\"my.onnx\"", at)) {
    script.replace(at, 9, "\"" + model + "\"");
    at += model.size() + 2;
  }
  const testsupport::ProcessResult ran = testsupport::runProcess({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(ran.exitCode, 0) << ran.err;

  const InputOptions resolved = features::resolveInputOptions(InputOptions{}, model);
  // A single bracket for the whole line means that the script set each of the five fields,
  // including the channel order, although RGB is also the default.
  EXPECT_EQ(features::inputLine(resolved),
            "Network input: 224x224, center-crop, RGB, mean 123.675,116.28,103.53, std 58.395,57.12,57.375 "
            "(network file)");
}
