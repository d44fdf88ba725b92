#include "features/jpeg_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

// OpenCV's own reader of its configuration variables (exported by
// opencv_core, declared in a header OpenCV does not install): imread's
// limits are read with it, so they are read here the same way.
namespace cv::utils {
size_t getConfigurationParameterSizeT(const char* name, size_t defaultValue);
}

namespace features {

namespace {

// imread's limits on what it decodes (imgcodecs' validateInputImageSize),
// with its defaults; unknown (nothing decoded here) when a variable is set
// to a value OpenCV cannot read.
struct ImageLimits {
  unsigned long long width = 0;
  unsigned long long height = 0;
  unsigned long long pixels = 0;
};

std::optional<ImageLimits> readImageLimits() {
  try {
    ImageLimits limits;
    limits.width = cv::utils::getConfigurationParameterSizeT("OPENCV_IO_MAX_IMAGE_WIDTH", 1 << 20);
    limits.height = cv::utils::getConfigurationParameterSizeT("OPENCV_IO_MAX_IMAGE_HEIGHT", 1 << 20);
    limits.pixels = cv::utils::getConfigurationParameterSizeT("OPENCV_IO_MAX_IMAGE_PIXELS", 1 << 30);
    return limits;
  } catch (...) {
    return std::nullopt;
  }
}

// Read once per process, as imgcodecs reads them.
const std::optional<ImageLimits>& imageLimits() {
  static const std::optional<ImageLimits> limits = readImageLimits();
  return limits;
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

unsigned readNumber(const unsigned char* p, int bytes, bool bigEndian) {
  unsigned value = 0;
  for (int i = 0; i < bytes; ++i) value |= unsigned(p[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
  return value;
}

// True when imread could turn the picture for this APP1 segment (its bytes
// after the length). imread skips the first six bytes without looking at
// them ("Exif\0\0" or anything else) and reads the rest as a TIFF block;
// the block counts only with the mark 42 at its third byte. A block with
// that mark holds "as stored" only when its byte order is plain ("II" or
// "MM") and every orientation entry of its first directory reads 1 as one
// SHORT; anything else may turn the picture.
bool mayTurn(const std::vector<unsigned char>& segment) {
  constexpr std::size_t kSkipped = 6;
  if (segment.size() < kSkipped + 4) return false;  // no room for the mark: imread reads no EXIF
  const unsigned char* tiff = segment.data() + kSkipped;
  const std::size_t size = segment.size() - kSkipped;
  const bool markEitherWay = (tiff[2] == 0 && tiff[3] == 42) || (tiff[2] == 42 && tiff[3] == 0);
  if (!markEitherWay) return false;
  bool bigEndian = false;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    bigEndian = true;
  } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
    return true;
  }
  if (readNumber(tiff + 2, 2, bigEndian) != 42) return false;
  if (size < 8) return true;
  const std::size_t directory = readNumber(tiff + 4, 4, bigEndian);
  if (directory > size || size - directory < 2) return true;
  const std::size_t entries = readNumber(tiff + directory, 2, bigEndian);
  if ((size - directory - 2) / 12 < entries) return true;
  for (std::size_t i = 0; i < entries; ++i) {
    const unsigned char* entry = tiff + directory + 2 + 12 * i;
    if (readNumber(entry, 2, bigEndian) != 0x0112) continue;
    const unsigned type = readNumber(entry + 2, 2, bigEndian);
    const unsigned count = readNumber(entry + 4, 4, bigEndian);
    if (type != 3 || count != 1 || readNumber(entry + 8, 2, bigEndian) != 1) return true;
  }
  return false;
}

// Reads the segments before the first scan, as libjpeg will: true when they
// follow each other cleanly (a marker, its length, its bytes) up to the
// start of scan, holding no more than a few APP1 segments, none of which
// imread could read as a rotation. Leaves the file anywhere.
bool headerIsPlain(std::FILE* file) {
  constexpr int kMostApp1Segments = 8;
  if (std::fgetc(file) != 0xFF || std::fgetc(file) != 0xD8) return false;
  int app1Segments = 0;
  for (;;) {
    if (std::fgetc(file) != 0xFF) return false;
    int marker = 0;
    while ((marker = std::fgetc(file)) == 0xFF) {
    }
    if (marker == 0xDA) return true;  // start of scan: the header is over
    // End of image, a second start, restart markers, TEM, a stuffed zero
    // or the end of the file: nothing a plain header holds.
    if (marker == EOF || marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) return false;
    const int high = std::fgetc(file);
    const int low = std::fgetc(file);
    if (high == EOF || low == EOF) return false;
    const long length = (static_cast<long>(high) << 8 | low) - 2;
    if (length < 0) return false;
    if (marker != 0xE1) {
      if (std::fseek(file, length, SEEK_CUR) != 0) return false;
      continue;
    }
    if (++app1Segments > kMostApp1Segments) return false;
    std::vector<unsigned char> segment(static_cast<std::size_t>(length));
    if (std::fread(segment.data(), 1, segment.size(), file) != segment.size()) return false;
    if (mayTurn(segment)) return false;
  }
}

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to decode(), which gives up on the file.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jumpOut(j_common_ptr decoder) { std::longjmp(reinterpret_cast<ErrorJump*>(decoder->err)->jump, 1); }
void stayQuiet(j_common_ptr) {}  // imread prints the messages, if the file comes to it

bool plainColourPhoto(const jpeg_decompress_struct& decoder) {
  const std::optional<ImageLimits>& limits = imageLimits();
  const unsigned long long width = decoder.image_width;
  const unsigned long long height = decoder.image_height;
  return limits && decoder.num_components == 3 && decoder.jpeg_color_space == JCS_YCbCr &&
         decoder.data_precision == 8 && width > 0 && height > 0 && width <= limits->width &&
         height <= limits->height && width * height <= limits->pixels;
}

// Decodes the JPEG stream of `file` into `image`, at 1 / (the scale for
// `cover`); false when the file is not a plain photo or the decoder had
// anything to say. Kept free of objects with destructors between setjmp
// and a jump back: the image lives in the caller.
bool decode(std::FILE* file, cv::Size cover, cv::Mat* image) {
  jpeg_decompress_struct decoder;
  ErrorJump errors;
  decoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jumpOut;
  errors.manager.output_message = stayQuiet;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&decoder);
    return false;
  }
  jpeg_create_decompress(&decoder);
  jpeg_stdio_src(&decoder, file);
  bool plain = jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK && plainColourPhoto(decoder);
  if (plain) {
    decoder.out_color_space = JCS_EXT_BGR;
    decoder.scale_num = 1;
    decoder.scale_denom = static_cast<unsigned>(reducedScaleDenominator(
        cv::Size(static_cast<int>(decoder.image_width), static_cast<int>(decoder.image_height)), cover));
    jpeg_start_decompress(&decoder);
    plain = decoder.output_components == 3;
  }
  if (plain) {
    try {
      image->create(static_cast<int>(decoder.output_height), static_cast<int>(decoder.output_width), CV_8UC3);
    } catch (...) {
      jpeg_destroy_decompress(&decoder);
      throw;
    }
    JSAMPROW rows[16];
    while (decoder.output_scanline < decoder.output_height) {
      const int count = std::min<int>(16, static_cast<int>(decoder.output_height - decoder.output_scanline));
      for (int i = 0; i < count; ++i) rows[i] = image->ptr(static_cast<int>(decoder.output_scanline) + i);
      jpeg_read_scanlines(&decoder, rows, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_decompress(&decoder);
    plain = errors.manager.num_warnings == 0;
  }
  jpeg_destroy_decompress(&decoder);
  return plain;
}

}  // namespace

int reducedScaleDenominator(cv::Size photo, cv::Size cover) {
  if (cover.width <= 0 || cover.height <= 0) return 1;
  for (int denominator : {8, 4, 2}) {
    if (static_cast<long long>(cover.width) * denominator <= photo.width &&
        static_cast<long long>(cover.height) * denominator <= photo.height) {
      return denominator;
    }
  }
  return 1;
}

std::optional<cv::Mat> readPlainJpeg(const std::string& path) { return readPlainJpeg(path, cv::Size()); }

std::optional<cv::Mat> readPlainJpeg(const std::string& path, cv::Size cover) {
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file || !headerIsPlain(file.get()) || std::fseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
  cv::Mat image;
  if (!decode(file.get(), cover, &image)) return std::nullopt;
  return image;
}

}  // namespace features
