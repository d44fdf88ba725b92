// readPlainJpeg against cv::imread on real photos: where it decodes a file,
// the pixels are imread's to the last byte; it declines what imread treats
// differently (a rotation to apply, grey and other colour spaces, damaged
// files, other formats), and loadImage still gives imread's pixels for those.
#include "features/jpeg_reader.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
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

// `jpeg` with an EXIF segment holding `orientation` right after its start
// marker, the TIFF part in big- or little-endian order.
std::vector<unsigned char> withOrientation(const std::vector<unsigned char>& jpeg, unsigned orientation,
                                           bool bigEndian) {
  std::vector<unsigned char> tiff;
  // Appends the low `bytes` bytes of `value` in the chosen order: put(42, 2) gives 00 2A when
  // big-endian and 2A 00 when little-endian.
  const auto put = [&](unsigned value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
      tiff.push_back(static_cast<unsigned char>(value >> shift));
    }
  };
  tiff.push_back(bigEndian ? 'M' : 'I');
  tiff.push_back(bigEndian ? 'M' : 'I');
  put(42, 2);
  put(8, 4);       // the first directory right after the header
  put(1, 2);       // one entry:
  put(0x0112, 2);  // orientation,
  put(3, 2);       // a SHORT,
  put(1, 4);       // once,
  put(orientation, 2);
  // The value field of an entry is four bytes wide; a SHORT takes its first two in either byte
  // order, and these zeros fill the rest.
  put(0, 2);
  put(0, 4);  // no next directory
  // The segment's length counts its own two bytes and the six of the Exif mark, but not the FF E1
  // before it: 2 + 6 + 26 = 34. It is written high byte first even when the TIFF part is
  // little-endian, as JPEG lengths are.
  const std::size_t length = 2 + 6 + tiff.size();
  std::vector<unsigned char> out;
  out.reserve(jpeg.size() + length + 2);
  for (unsigned char byte : {0xFF, 0xD8, 0xFF, 0xE1}) out.push_back(byte);
  out.push_back(static_cast<unsigned char>(length >> 8));
  out.push_back(static_cast<unsigned char>(length & 0xFF));
  for (unsigned char byte : {'E', 'x', 'i', 'f', '\0', '\0'}) out.push_back(byte);
  for (unsigned char byte : tiff) out.push_back(byte);
  // Skips the two bytes of the start marker, which were already written ahead of the segment.
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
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
  // imread gives three channels by default; reducing them to one makes imwrite store a grey JPEG.
  cv::cvtColor(cv::imread(photo("fruits.jpg")), grey, cv::COLOR_BGR2GRAY);
  ASSERT_TRUE(cv::imwrite(dir.file("grey.jpg"), grey));
  writeBytes(dir.file("truncated.jpg"), std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  writeBytes(dir.file("not-a-jpeg.jpg"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  writeBytes(dir.file("empty.jpg"), {});
  // Even orientations are written big-endian and odd ones little-endian, so both byte orders are
  // met. Orientation 1 is left out because it asks for no change.
  for (unsigned orientation = 2; orientation <= 8; ++orientation) {
    writeBytes(dir.file("turned" + std::to_string(orientation) + ".jpg"),
               withOrientation(jpeg, orientation, orientation % 2 == 0));
  }
  // An intact segment with orientation 1 is accepted, as the end of this test checks, so the
  // damaged mark alone must cause the refusal.
  std::vector<unsigned char> badExif = withOrientation(jpeg, 1, true);
  // Index 15: 2 bytes of start marker, 4 of segment marker and length, 6 of Exif mark, then past
  // "MM" and the high zero byte. This is the low byte of 42 only in big-endian order.
  badExif[2 + 4 + 6 + 3] = 0;  // the TIFF mark 42 no longer there
  writeBytes(dir.file("bad-exif.jpg"), badExif);

  std::vector<std::string> declined = {dir.file("grey.jpg"), dir.file("truncated.jpg"),
                                       dir.file("not-a-jpeg.jpg"), dir.file("empty.jpg"),
                                       dir.file("bad-exif.jpg"), photo("smarties.png"),
                                       dir.file("missing.jpg")};
  for (unsigned orientation = 2; orientation <= 8; ++orientation) {
    declined.push_back(dir.file("turned" + std::to_string(orientation) + ".jpg"));
  }
  for (const std::string& path : declined) {
    EXPECT_FALSE(features::readPlainJpeg(path).has_value()) << path;
    const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
    // What loadImage owes is taken from imread at run time: an exception where imread gives no
    // picture, the same pixels where it gives one.
    if (expected.empty()) {
      EXPECT_THROW(features::loadImage(path), std::runtime_error) << path;
    } else {
      EXPECT_TRUE(samePixels(features::loadImage(path), expected)) << path;
    }
  }
  // Orientation 6 is a quarter turn, which swaps width and height; comparing columns shows it only
  // because this photo is not square.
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
