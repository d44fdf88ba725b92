// readPlainJpeg against cv::imread on real photos: where it decodes a file,
// the pixels are imread's to the last byte; it declines what imread treats
// differently (a rotation to apply, grey and other colour spaces, damaged
// files, other formats), and loadImage still gives imread's pixels for those.
#include "features/jpeg_reader.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "features/extraction_steps.h"
#include "features/tests/test_support.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

using featuretest::photo;

namespace {

// The bytes pass from char to unsigned char with their bit pattern kept, so marker bytes such as
// 0xFF can be spliced with the segment bytes built below.
std::vector<unsigned char> fileBytes(const std::string& path) {
  const std::string bytes = testsupport::readWholeFile(path);
  return {bytes.begin(), bytes.end()};
}

// The stream is a temporary, flushed and closed at the end of the statement, so the file is
// complete before a reader opens it. An empty vector leaves a file of zero bytes.
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// How an APP1 segment's TIFF block is written: its first six bytes, its
// byte-order mark, its type of the orientation entry, and a second
// orientation entry after the first.
struct App1Form {
  std::string skipped = std::string("Exif\0\0", 6);
  std::string order;  // "MM" or "II" by `bigEndian` when empty
  unsigned type = 3;  // a SHORT
  std::optional<unsigned> secondOrientation;
};

// `jpeg` with an APP1 segment holding `orientation` right after its start
// marker, the TIFF part in big- or little-endian order, written as `form` says.
std::vector<unsigned char> withOrientation(const std::vector<unsigned char>& jpeg, unsigned orientation,
                                           bool bigEndian, const App1Form& form = {}) {
  std::vector<unsigned char> tiff;
  const auto put = [&](unsigned value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
      tiff.push_back(static_cast<unsigned char>(value >> shift));
    }
  };
  const std::string order = form.order.empty() ? (bigEndian ? "MM" : "II") : form.order;
  tiff.insert(tiff.end(), order.begin(), order.end());
  put(42, 2);
  put(8, 4);  // the first directory right after the header
  put(form.secondOrientation ? 2 : 1, 2);
  const auto entry = [&](unsigned value) {
    put(0x0112, 2);  // orientation,
    put(form.type, 2);
    put(1, 4);  // once,
    put(value, 2);
    put(0, 2);
  };
  entry(orientation);
  if (form.secondOrientation) entry(*form.secondOrientation);
  put(0, 4);  // no next directory
  const std::size_t length = 2 + form.skipped.size() + tiff.size();
  std::vector<unsigned char> out;
  out.reserve(jpeg.size() + length + 2);
  for (unsigned char byte : {0xFF, 0xD8, 0xFF, 0xE1}) out.push_back(byte);
  out.push_back(static_cast<unsigned char>(length >> 8));
  out.push_back(static_cast<unsigned char>(length & 0xFF));
  out.insert(out.end(), form.skipped.begin(), form.skipped.end());
  for (unsigned char byte : tiff) out.push_back(byte);
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

// `jpeg` with a segment `marker` of `payload` right after its start marker.
std::vector<unsigned char> withSegment(const std::vector<unsigned char>& jpeg, unsigned char marker,
                                       const std::string& payload) {
  std::vector<unsigned char> out = {0xFF, 0xD8, 0xFF, marker, static_cast<unsigned char>((payload.size() + 2) >> 8),
                                    static_cast<unsigned char>((payload.size() + 2) & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Size and type come first because cv::norm throws on images that differ in them. The infinity
// norm is the largest single difference, so 0 means that no channel of a pixel is off even by 1.
bool samePixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

TEST(ReadPlainJpeg, GivesImreadsPixelsForEveryPhotoItDecodes) {
  int decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OPENCV_SAMPLE_DATA_DIR)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".jpg") continue;
    const std::optional<cv::Mat> quick = features::readPlainJpeg(path);
    if (!quick) continue;
    ++decoded;
    EXPECT_TRUE(samePixels(*quick, cv::imread(path, cv::IMREAD_COLOR))) << path;
  }
  // Declined photos are skipped above, so without this floor a reader that declined every file
  // would pass with nothing compared.
  EXPECT_GE(decoded, 30) << "the sample photos are mostly plain JPEG files";
  for (const char* name : {"fruits.jpg", "baboon.jpg", "apple.jpg"}) {
    EXPECT_TRUE(features::readPlainJpeg(photo(name)).has_value()) << name;
  }
}

TEST(ReadPlainJpeg, DeclinesWhatImreadTreatsOtherwiseAndLoadImageStillGivesImreadsPixels) {
  testsupport::TempDir dir;
  const std::vector<unsigned char> jpeg = fileBytes(photo("fruits.jpg"));
  cv::Mat grey;
  cv::cvtColor(cv::imread(photo("fruits.jpg")), grey, cv::COLOR_BGR2GRAY);
  ASSERT_TRUE(cv::imwrite(dir.file("grey.jpg"), grey));
  writeBytes(dir.file("truncated.jpg"), std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  writeBytes(dir.file("not-a-jpeg.jpg"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  writeBytes(dir.file("empty.jpg"), {});
  for (unsigned orientation = 2; orientation <= 8; ++orientation) {
    writeBytes(dir.file("turned" + std::to_string(orientation) + ".jpg"),
               withOrientation(jpeg, orientation, orientation % 2 == 0));
  }

  std::vector<std::string> declined = {dir.file("grey.jpg"), dir.file("truncated.jpg"),
                                       dir.file("not-a-jpeg.jpg"), dir.file("empty.jpg"),
                                       photo("smarties.png"), dir.file("missing.jpg")};
  for (unsigned orientation = 2; orientation <= 8; ++orientation) {
    declined.push_back(dir.file("turned" + std::to_string(orientation) + ".jpg"));
  }
  for (const std::string& path : declined) {
    EXPECT_FALSE(features::readPlainJpeg(path).has_value()) << path;
    const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
    if (expected.empty()) {
      EXPECT_THROW(features::loadImage(path), std::runtime_error) << path;
    } else {
      EXPECT_TRUE(samePixels(features::loadImage(path), expected)) << path;
    }
  }
  EXPECT_NE(cv::imread(dir.file("turned6.jpg")).cols, cv::imread(photo("fruits.jpg")).cols)
      << "imread turns the picture the segment asks to turn";

  for (bool bigEndian : {true, false}) {
    const std::string upright = dir.file(std::string("upright-") + (bigEndian ? "mm" : "ii") + ".jpg");
    writeBytes(upright, withOrientation(jpeg, 1, bigEndian));
    const std::optional<cv::Mat> quick = features::readPlainJpeg(upright);
    ASSERT_TRUE(quick.has_value()) << upright << ": an orientation of 1 leaves the picture as stored";
    EXPECT_TRUE(samePixels(*quick, cv::imread(upright, cv::IMREAD_COLOR))) << upright;
  }
}

// imread reads the first APP1 segment as EXIF whatever its first six bytes
// say. For every spelling of the segment, the fast path either gives
// imread's very pixels or declines, and a turning segment is declined.
TEST(ReadPlainJpeg, NeverGivesOtherPixelsThanImreadWhateverTheApp1SegmentSays) {
  testsupport::TempDir dir;
  const std::vector<unsigned char> jpeg = fileBytes(photo("fruits.jpg"));
  const cv::Mat stored = cv::imread(photo("fruits.jpg"), cv::IMREAD_COLOR);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<Case> cases;
  for (const char* skipped : {"Exif\0\0", "Exif\0\xff", "EXIF\0\0", "exif\0\0", "\0\0\0\0\0\0", "abcdef"}) {
    for (unsigned orientation : {1u, 6u}) {
      for (bool bigEndian : {true, false}) {
        App1Form form;
        form.skipped = std::string(skipped, 6);
        cases.push_back({"six bytes + orientation", withOrientation(jpeg, orientation, bigEndian, form)});
      }
    }
  }
  App1Form oddOrder;
  oddOrder.order = "XX";
  cases.push_back({"byte order XX, orientation 6", withOrientation(jpeg, 6, true, oddOrder)});
  cases.push_back({"byte order XX, orientation 1", withOrientation(jpeg, 1, true, oddOrder)});
  App1Form asLong;
  asLong.type = 4;
  cases.push_back({"orientation 6 as a LONG", withOrientation(jpeg, 6, true, asLong)});
  App1Form twice;
  twice.secondOrientation = 6;
  cases.push_back({"orientation 1, then 6", withOrientation(jpeg, 1, true, twice)});
  std::vector<unsigned char> noMark = withOrientation(jpeg, 6, true);
  noMark[2 + 4 + 6 + 3] = 0;  // the TIFF mark 42 no longer there
  cases.push_back({"no TIFF mark, orientation 6", noMark});
  // An XMP packet first: imread reads only the first APP1 segment.
  cases.push_back({"XMP, then orientation 6",
                   withSegment(withOrientation(jpeg, 6, true), 0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34))});
  cases.push_back({"XMP alone", withSegment(jpeg, 0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34))});
  cases.push_back({"a comment", withSegment(jpeg, 0xFE, "made by hand")});

  int turned = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir.file("case" + std::to_string(i) + ".jpg");
    writeBytes(path, cases[i].bytes);
    const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(expected.empty()) << cases[i].what;
    const bool imreadTurns = !samePixels(expected, stored);
    turned += imreadTurns;
    const std::optional<cv::Mat> quick = features::readPlainJpeg(path);
    if (quick) EXPECT_TRUE(samePixels(*quick, expected)) << cases[i].what << " (case " << i << ")";
    if (imreadTurns) EXPECT_FALSE(quick.has_value()) << cases[i].what << " (case " << i << ")";
    EXPECT_TRUE(samePixels(features::loadImage(path), expected)) << cases[i].what << " (case " << i << ")";
  }
  EXPECT_GE(turned, 12) << "imread turns the picture for every six-byte spelling";
  // Plain photos keep the fast path: no segment, an upright one, XMP, a comment.
  EXPECT_TRUE(features::readPlainJpeg(photo("fruits.jpg")).has_value());
  for (std::size_t i : {cases.size() - 2, cases.size() - 1}) {
    EXPECT_TRUE(features::readPlainJpeg(dir.file("case" + std::to_string(i) + ".jpg")).has_value()) << cases[i].what;
  }
}

// A file that starts as a JPEG file does but is huge is never read whole:
// under an address-space limit far below its size it is declined, not
// thrown as memory running out. Run in a child process, which alone takes
// the limit.
TEST(ReadPlainJpeg, AHugeFileIsDeclinedWithoutBeingReadWhole) {
  testsupport::TempDir dir;
  const std::vector<unsigned char> jpeg = fileBytes(photo("fruits.jpg"));
  const std::string huge = dir.file("huge.jpg");
  const std::string bigPhoto = dir.file("photo-then-zeros.jpg");
  writeBytes(huge, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  writeBytes(bigPhoto, jpeg);
  constexpr off_t kHugeBytes = 3LL << 30;  // sparse: no disk space taken
  ASSERT_EQ(truncate(huge.c_str(), kHugeBytes), 0);
  ASSERT_EQ(truncate(bigPhoto.c_str(), kHugeBytes), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const std::string status = testsupport::readWholeFile("/proc/self/status");
    const std::size_t at = status.find("VmSize:");
    const long long usedKb = at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 7);
    limit.rlim_cur = static_cast<rlim_t>(usedKb + 512 * 1024) * 1024;  // half a gigabyte more than now
    setrlimit(RLIMIT_AS, &limit);
    int code = 0;
    try {
      if (features::readPlainJpeg(huge).has_value()) code |= 1;
      // A real photo followed by gigabytes of zeros: decoded or declined,
      // but never read whole.
      const std::optional<cv::Mat> photo = features::readPlainJpeg(bigPhoto);
      if (photo && photo->empty()) code |= 2;
    } catch (...) {
      code |= 4;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the huge file decoded, 2: an empty picture, 4: it threw";
}

// The plain photo at a reduced scale: the largest of 1/8, 1/4 and 1/2 whose
// picture still covers the size asked for, never a smaller one.
TEST(ReducedDecoding, TakesTheLargestScaleThatStillCoversTheInput) {
  struct Case {
    cv::Size photo, cover;
    int denominator;
  } cases[] = {
      {{1000, 1000}, {224, 224}, 4},   // 250x250 covers, 125x125 does not
      {{1792, 1792}, {224, 224}, 8},   // exactly eight times
      {{1791, 1792}, {224, 224}, 4},   // one column short of eight times
      {{448, 448}, {224, 224}, 2},     // exactly twice
      {{447, 448}, {224, 224}, 1},     // less than twice in one direction: in full
      {{640, 480}, {640, 640}, 1},     // smaller than the input
      {{4000, 3000}, {224, 224}, 8},   // 500x375
      {{4000, 3000}, {640, 640}, 4},   // 1000x750; 1/8 would give 500x375
      {{3000, 4000}, {320, 240}, 8},   // 375x500 covers 320x240
      {{3000, 4000}, {240, 320}, 8},
      {{1000, 200}, {224, 224}, 1},    // too short
      {{2000, 1000}, {320, 240}, 4},   // 500x250
      {{1000, 1000}, {0, 0}, 1},       // nothing to cover: in full
  };
  for (const Case& c : cases) {
    const int d = features::reducedScaleDenominator(c.photo, c.cover);
    EXPECT_EQ(d, c.denominator) << c.photo << " for " << c.cover;
    if (d == 1) continue;
    EXPECT_GE((c.photo.width + d - 1) / d, c.cover.width) << c.photo << " for " << c.cover;
    EXPECT_GE((c.photo.height + d - 1) / d, c.cover.height) << c.photo << " for " << c.cover;
  }

  // A real photo: libjpeg's picture is the size the scale says, and close
  // to imread's shrunk the same way.
  testsupport::TempDir dir;
  cv::Mat big;
  cv::resize(cv::imread(photo("fruits.jpg")), big, cv::Size(1000, 760), 0, 0, cv::INTER_CUBIC);
  ASSERT_TRUE(cv::imwrite(dir.file("big.jpg"), big));
  const std::optional<cv::Mat> reduced = features::readPlainJpeg(dir.file("big.jpg"), cv::Size(224, 160));
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->size(), cv::Size(250, 190));  // 1/4
  cv::Mat shrunk;
  cv::resize(cv::imread(dir.file("big.jpg")), shrunk, reduced->size(), 0, 0, cv::INTER_AREA);
  EXPECT_LT(cv::norm(*reduced, shrunk, cv::NORM_L1) / (shrunk.total() * 3), 4.0) << "mean difference per value";
}

// With reduced decoding, loadImage gives the reduced picture for a plain
// photo and, for every file the fast path declines, imread's full picture.
TEST(ReducedDecoding, WhatTheFastPathDeclinesIsDecodedInFull) {
  testsupport::TempDir dir;
  features::InputOptions reduced{64, 64};
  reduced.decode = features::Decode::Reduced;
  cv::Mat big;
  cv::resize(cv::imread(photo("fruits.jpg")), big, cv::Size(800, 600));
  ASSERT_TRUE(cv::imwrite(dir.file("plain.jpg"), big));
  cv::Mat grey;
  cv::cvtColor(big, grey, cv::COLOR_BGR2GRAY);
  ASSERT_TRUE(cv::imwrite(dir.file("grey.jpg"), grey));
  writeBytes(dir.file("turned.jpg"), withOrientation(fileBytes(dir.file("plain.jpg")), 6, true));
  ASSERT_TRUE(cv::imwrite(dir.file("plain.png"), big));

  EXPECT_EQ(features::loadImage(dir.file("plain.jpg"), reduced).size(), cv::Size(100, 75));
  EXPECT_EQ(features::loadImage(dir.file("plain.jpg")).size(), cv::Size(800, 600)) << "full by default";
  for (const char* name : {"grey.jpg", "turned.jpg", "plain.png"}) {
    const cv::Mat expected = cv::imread(dir.file(name), cv::IMREAD_COLOR);
    EXPECT_TRUE(samePixels(features::loadImage(dir.file(name), reduced), expected)) << name;
  }
  EXPECT_EQ(features::loadImage(dir.file("turned.jpg"), reduced).size(), cv::Size(600, 800)) << "turned as imread turns it";
}

// Run with OPENCV_IO_MAX_IMAGE_PIXELS=1000 (its own CTest): imread refuses
// every sample photo (it throws), and so does the fast path, at either
// scale, leaving the photo to imread.
TEST(ReadPlainJpegUnderAPixelLimit, DeclinesWhatImreadRefuses) {
  if (std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS") == nullptr) GTEST_SKIP() << "run by its own CTest, with the limit set";
  for (const char* name : {"fruits.jpg", "baboon.jpg", "apple.jpg"}) {
    EXPECT_ANY_THROW(cv::imread(photo(name), cv::IMREAD_COLOR)) << name;
    EXPECT_FALSE(features::readPlainJpeg(photo(name)).has_value()) << name;
    EXPECT_FALSE(features::readPlainJpeg(photo(name), cv::Size(8, 8)).has_value()) << name;
    EXPECT_ANY_THROW(features::loadImage(photo(name))) << name;
  }
}
