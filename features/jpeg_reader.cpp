#include "features/jpeg_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace features {

namespace {

// OpenCV's default limits on what it decodes (imgcodecs' validateInputImageSize).
constexpr long long kMaxSide = 1LL << 20;
constexpr long long kMaxPixels = 1LL << 30;

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to decode(), which gives up on the file.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jumpOut(j_common_ptr decoder) { std::longjmp(reinterpret_cast<ErrorJump*>(decoder->err)->jump, 1); }
void stayQuiet(j_common_ptr) {}  // imread prints the messages, if the file comes to it

// The whole file when it starts as a JPEG file does (FF D8 FF), else nothing.
std::vector<unsigned char> jpegFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char start[3] = {};
  if (!file.read(reinterpret_cast<char*>(start), sizeof start)) return {};
  if (start[0] != 0xFF || start[1] != 0xD8 || start[2] != 0xFF) return {};
  std::vector<unsigned char> bytes(start, start + sizeof start);
  bytes.insert(bytes.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return bytes;
}

unsigned readNumber(const unsigned char* p, int bytes, bool bigEndian) {
  unsigned value = 0;
  for (int i = 0; i < bytes; ++i) value |= unsigned(p[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
  return value;
}

// The EXIF orientation an APP1 segment holds: 1 (as stored) when it is not
// EXIF or has no orientation entry in its first directory, the entry's value
// otherwise, 0 when the segment cannot be read.
unsigned exifOrientation(const unsigned char* data, std::size_t length) {
  static const unsigned char kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (length < sizeof kExif || std::memcmp(data, kExif, sizeof kExif) != 0) return 1;
  const unsigned char* tiff = data + sizeof kExif;
  const std::size_t size = length - sizeof kExif;
  if (size < 8) return 0;
  bool bigEndian = false;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    bigEndian = true;
  } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
    return 0;
  }
  if (readNumber(tiff + 2, 2, bigEndian) != 42) return 0;
  const std::size_t directory = readNumber(tiff + 4, 4, bigEndian);
  if (directory > size || size - directory < 2) return 0;
  const std::size_t entries = readNumber(tiff + directory, 2, bigEndian);
  if ((size - directory - 2) / 12 < entries) return 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const unsigned char* entry = tiff + directory + 2 + 12 * i;
    if (readNumber(entry, 2, bigEndian) != 0x0112) continue;
    const unsigned type = readNumber(entry + 2, 2, bigEndian);
    const unsigned count = readNumber(entry + 4, 4, bigEndian);
    if (type != 3 || count != 1) return 0;  // a SHORT, once
    return readNumber(entry + 8, 2, bigEndian);
  }
  return 1;
}

// True when every EXIF segment the decoder kept says "as stored".
bool storedUpright(const jpeg_decompress_struct& decoder) {
  for (jpeg_saved_marker_ptr marker = decoder.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    if (exifOrientation(marker->data, marker->data_length) != 1) return false;
  }
  return true;
}

bool plainColourPhoto(const jpeg_decompress_struct& decoder) {
  return decoder.num_components == 3 && decoder.jpeg_color_space == JCS_YCbCr && decoder.data_precision == 8 &&
         decoder.image_width <= kMaxSide && decoder.image_height <= kMaxSide &&
         static_cast<long long>(decoder.image_width) * decoder.image_height <= kMaxPixels;
}

// Decodes `bytes` into `image`; false when the file is not a plain photo or
// the decoder had anything to say. Kept free of objects with destructors
// between setjmp and a jump back: the image lives in the caller.
bool decode(const std::vector<unsigned char>& bytes, cv::Mat* image) {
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
  jpeg_mem_src(&decoder, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
  bool plain = jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK && plainColourPhoto(decoder) &&
               storedUpright(decoder);
  if (plain) {
    decoder.out_color_space = JCS_EXT_BGR;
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

std::optional<cv::Mat> readPlainJpeg(const std::string& path) {
  const std::vector<unsigned char> bytes = jpegFileBytes(path);
  if (bytes.empty()) return std::nullopt;
  cv::Mat image;
  if (!decode(bytes, &image)) return std::nullopt;
  return image;
}

}  // namespace features
