// The file form every kind of index kept beside a database shares (DB.hnsw
// and the others): a header of kIndexHeaderBytes saying which database state
// the index was built from (IndexStamp), the kind's own parameters, the
// body's length and two checksums (one over the header, one over the body),
// then the kind's own body. A file is used only when its length is the
// header's and both checksums hold; a torn write, a flipped bit or a cut
// file is then "damaged" or "truncated" before a byte of the body is
// trusted. The checksum proves the file whole, not that whoever wrote it was
// sound: a reader of a body still checks every size and id in it against
// the file's length before it allocates or follows one.
//
// Free functions and one value type; nothing is kept between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/similarity.h"

namespace search {

// What an index file was built from; written in the file's header and
// compared with the database before the index is used.
struct IndexStamp {
  std::string modelSha256;         // lower-case hex; "" when the database records no model
  long long modelSize = 0;         // model file's size in bytes
  int vectorLength = 0;            // floats per vector
  store::SimilarityKind kind = store::SimilarityKind::OneMinusL2;
  long long rowCount = 0;          // live rows in the index (= rows in the database)
  long long largestId = 0;         // largest row id in the database
  std::string databaseId;          // VecManager::databaseId() ("" for an old database)
  std::uint32_t changeCounter = 0; // the database file's change counter
  // VecManager::stateToken(): renewed by every change of the database, so
  // two copies of one database changed apart differ in it ("" for an old
  // database).
  std::string stateToken;
};

// Why an index file cannot be used; what() is a short reason that fits after
// "the index <path> ..." (for instance "is truncated").
class IndexFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kIndexHeaderBytes = 256;
// Each kind's first eight bytes, e.g. "IRHNSW2\n".
using IndexMagic = std::array<char, 8>;

// An index file's header as read or to be written.
struct IndexFileHeader {
  IndexStamp stamp;
  // The kind's own numbers (hnsw: m, ef construction); unused ones are 0.
  std::array<std::uint32_t, 12> parameters{};
  std::uint64_t bodyBytes = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using IndexFileHandle = std::unique_ptr<std::FILE, FileCloser>;

// An index file proved whole: its header, and the file open for reading at
// the first byte of the body (kIndexHeaderBytes), so the body parsed is the
// one whose checksum held.
struct VerifiedIndexFile {
  IndexFileHeader header;
  IndexFileHandle file;
};

// An index file whose header is proved whole, open at the first byte of its
// body, the body's checksum not yet proved: for a reader that checks every
// size and id against the file before it follows one, and reads the body
// once through IndexBodyReader, which proves the checksum at its end.
struct OpenedIndexFile {
  IndexFileHeader header;
  std::uint64_t bodyChecksum = 0;  // the header's
  IndexFileHandle file;
};

// A 64-bit checksum of bytes given in pieces of any length: the same value
// for the same bytes however they are cut. Not cryptographic: it catches
// damage, not a forger.
class IndexChecksum {
 public:
  void add(const void* data, std::size_t bytes);
  std::uint64_t value() const;

 private:
  std::array<std::uint64_t, 4> lanes_{0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                      0x27D4EB2F165667C5ull};
  std::array<unsigned char, 32> pending_{};
  std::size_t pendingBytes_ = 0;
  std::uint64_t total_ = 0;
  void mixBlock(const unsigned char* block);
};

// Reads the body of an OpenedIndexFile once, front to back, in large reads,
// summing every byte it hands out. Not copyable; borrows the file.
class IndexBodyReader {
 public:
  explicit IndexBodyReader(OpenedIndexFile& opened);
  IndexBodyReader(const IndexBodyReader&) = delete;
  IndexBodyReader& operator=(const IndexBodyReader&) = delete;

  // The next `bytes` bytes of the body into `into`. Throws IndexFileError
  // "is damaged" when the body holds fewer ("is truncated" when the file
  // ends before the header's length).
  void read(void* into, std::size_t bytes);
  template <typename T>
  T pod() {
    T value{};
    read(&value, sizeof value);
    return value;
  }
  std::uint64_t left() const { return left_; }
  // Throws "is damaged" unless the whole body has been read and its sum is
  // the header's: called before anything read is used.
  void finish();
  // Reads and sums the rest of the body, then as finish(): a reader that
  // would refuse the file for another reason (it needs more memory than
  // there is) first tells a damaged file apart.
  void finishUnread();

 private:
  // Reads a large piece of the body on helper threads while summing it;
  // false, nothing read, when no helper can be started.
  bool readShared(char* into, std::size_t bytes);

  std::FILE* file_;
  std::uint64_t expected_;
  std::uint64_t left_;
  IndexChecksum checksum_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;      // next byte of buffer_ to hand out
  std::size_t filled_ = 0;  // bytes of buffer_ read
};

// Opens the index file at `path` of the kind `magic` with its header
// checked as readIndexHeader does, positioned at the body's first byte.
OpenedIndexFile openIndexFile(const std::string& path, const IndexMagic& magic);

// Writes an index file at `path`: the header (with `header`'s stamp and
// parameters) and the body `writeBody` writes to the stream it is handed
// (positioned after the header; write with fwrite or a library's FILE*
// writer). Written to a file of its own beside `path`, read back for the
// body's checksum, flushed to disk, renamed over `path`, and the folder
// flushed, so a run killed while saving leaves the old file as it was.
// Throws std::runtime_error "cannot save the index PATH (REASON)" when it
// cannot; `writeBody` may throw too (the unfinished file is removed).
void saveIndexFile(const std::string& path, const IndexMagic& magic, const IndexFileHeader& header,
                   const std::function<void(std::FILE* out)>& writeBody);

// Reads and checks the header of the index file at `path` of the kind
// `magic`: its checksum, and the file's length against the body's length.
// Throws IndexFileError: "does not exist", "is not an index file" (another
// magic), "is truncated", "is damaged".
IndexFileHeader readIndexHeader(const std::string& path, const IndexMagic& magic);

// As readIndexHeader, and the body's checksum too, reading the file once
// through (nothing allocated for it but a buffer).
VerifiedIndexFile openVerifiedIndexFile(const std::string& path, const IndexMagic& magic);

// Writes `changeCounter` and `stateToken` into the header of the index file
// at `path` with its checksum renewed, the body left as it is: for a
// database whose record changed but none of its rows. Throws
// std::runtime_error naming the file when it cannot be read or written, and
// IndexFileError when its header is not sound.
void restampIndexFile(const std::string& path, const IndexMagic& magic, std::uint32_t changeCounter,
                      const std::string& stateToken);

// Reads `bytes` from `file` into `into`; false when the file ends first.
bool readExactly(std::FILE* file, void* into, std::size_t bytes);

}  // namespace search
