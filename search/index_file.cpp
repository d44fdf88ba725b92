#include "search/index_file.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "common/messages.h"
#include "common/worker_threads.h"
#include "machine/file_reads.h"
#include "machine/machine_limits.h"
#include "machine/os.h"

namespace search {

namespace fs = std::filesystem;

namespace {

// Header layout (numbers in the machine's byte order, little-endian on
// x86-64):
//   0  char[8]  the kind's magic; its seventh byte is the format version
//   8  u32      header bytes (kIndexHeaderBytes)
//  12  u32      space: 1 squared L2, 2 inner product of unit vectors
//  16  u32      vector length          20  u32  database change counter
//  24  i64      row count              32  i64  largest row id
//  40  i64      model size             48  u64  body bytes
//  56  u64      body checksum
//  64  char[64] model SHA-256 (hex, zero-padded)
// 128  char[32] database id (hex, zero-padded)
// 160  char[32] database state token (hex, zero-padded)
// 192  u32[12]  the kind's parameters
// 240  u64      zero
// 248  u64      checksum of bytes 0-247
constexpr std::size_t kChecksumAt = 248;

template <typename T>
void put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T get(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

void putText(std::string& bytes, std::size_t offset, std::size_t width, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.data(), std::min(width, text.size()));
}

std::string getText(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::string text(bytes.data() + offset, width);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::uint64_t checksumOf(const void* data, std::size_t bytes) {
  IndexChecksum checksum;
  checksum.add(data, bytes);
  return checksum.value();
}

std::string encodeHeader(const IndexMagic& magic, const IndexFileHeader& header, std::uint64_t bodyChecksum) {
  const IndexStamp& stamp = header.stamp;
  std::string bytes(kIndexHeaderBytes, '\0');
  std::memcpy(bytes.data(), magic.data(), magic.size());
  put<std::uint32_t>(bytes, 8, kIndexHeaderBytes);
  put<std::uint32_t>(bytes, 12, stamp.kind == store::SimilarityKind::Cosine ? 2 : 1);
  put<std::uint32_t>(bytes, 16, static_cast<std::uint32_t>(stamp.vectorLength));
  put<std::uint32_t>(bytes, 20, stamp.changeCounter);
  put<std::int64_t>(bytes, 24, stamp.rowCount);
  put<std::int64_t>(bytes, 32, stamp.largestId);
  put<std::int64_t>(bytes, 40, stamp.modelSize);
  put<std::uint64_t>(bytes, 48, header.bodyBytes);
  put<std::uint64_t>(bytes, 56, bodyChecksum);
  putText(bytes, 64, 64, stamp.modelSha256);
  putText(bytes, 128, 32, stamp.databaseId);
  putText(bytes, 160, 32, stamp.stateToken);
  for (std::size_t i = 0; i < header.parameters.size(); ++i) put<std::uint32_t>(bytes, 192 + 4 * i, header.parameters[i]);
  put<std::uint64_t>(bytes, kChecksumAt, checksumOf(bytes.data(), kChecksumAt));
  return bytes;
}

struct DecodedHeader {
  IndexFileHeader header;
  std::uint64_t bodyChecksum = 0;
};

// `bytes`: the first min(file length, kIndexHeaderBytes) bytes of a file of
// `fileBytes` bytes.
DecodedHeader decodeHeader(const std::string& bytes, std::uintmax_t fileBytes, const IndexMagic& magic) {
  if (bytes.size() < magic.size()) throw IndexFileError(msg::kIndexTruncated);
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) {
    const bool otherVersion = std::memcmp(bytes.data(), magic.data(), 6) == 0 && bytes[7] == magic[7];
    throw IndexFileError(otherVersion ? msg::kIndexOtherFormat : msg::kIndexNotAnIndex);
  }
  if (bytes.size() < kIndexHeaderBytes) throw IndexFileError(msg::kIndexTruncated);
  if (get<std::uint64_t>(bytes, kChecksumAt) != checksumOf(bytes.data(), kChecksumAt) ||
      get<std::uint32_t>(bytes, 8) != kIndexHeaderBytes) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  DecodedHeader decoded;
  IndexStamp& stamp = decoded.header.stamp;
  const auto space = get<std::uint32_t>(bytes, 12);
  if (space != 1 && space != 2) throw IndexFileError(msg::kIndexDamaged);
  stamp.kind = space == 2 ? store::SimilarityKind::Cosine : store::SimilarityKind::OneMinusL2;
  const auto vectorLength = get<std::uint32_t>(bytes, 16);
  stamp.changeCounter = get<std::uint32_t>(bytes, 20);
  stamp.rowCount = get<std::int64_t>(bytes, 24);
  stamp.largestId = get<std::int64_t>(bytes, 32);
  stamp.modelSize = get<std::int64_t>(bytes, 40);
  decoded.header.bodyBytes = get<std::uint64_t>(bytes, 48);
  decoded.bodyChecksum = get<std::uint64_t>(bytes, 56);
  stamp.modelSha256 = getText(bytes, 64, 64);
  stamp.databaseId = getText(bytes, 128, 32);
  stamp.stateToken = getText(bytes, 160, 32);
  for (std::size_t i = 0; i < decoded.header.parameters.size(); ++i) {
    decoded.header.parameters[i] = get<std::uint32_t>(bytes, 192 + 4 * i);
  }
  if (vectorLength < 1 || vectorLength > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      stamp.rowCount < 0) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  stamp.vectorLength = static_cast<int>(vectorLength);
  const std::uintmax_t bodyRoom = fileBytes - kIndexHeaderBytes;
  if (decoded.header.bodyBytes != bodyRoom) {
    throw IndexFileError(decoded.header.bodyBytes > bodyRoom ? msg::kIndexTruncated : msg::kIndexDamaged);
  }
  return decoded;
}

struct OpenedHeader {
  DecodedHeader decoded;
  IndexFileHandle file;
};

OpenedHeader openHeader(const std::string& path, const IndexMagic& magic, const char* mode) {
  std::error_code error;
  if (!fs::exists(path, error)) throw IndexFileError(msg::kIndexMissing);
  IndexFileHandle file(std::fopen(path.c_str(), mode));
  if (!file) throw IndexFileError(std::strerror(errno));
  // The length of the file opened, not of whatever the name meant before.
  struct stat facts {};
  if (::fstat(::fileno(file.get()), &facts) != 0) throw IndexFileError(std::strerror(errno));
  if (!S_ISREG(facts.st_mode)) throw IndexFileError(msg::kIndexNotAnIndex);
  const auto fileBytes = static_cast<std::uintmax_t>(facts.st_size);
  std::string bytes(static_cast<std::size_t>(std::min<std::uintmax_t>(fileBytes, kIndexHeaderBytes)), '\0');
  if (!readExactly(file.get(), bytes.data(), bytes.size())) throw IndexFileError(msg::kIndexTruncated);
  return {decodeHeader(bytes, fileBytes, magic), std::move(file)};
}

// The checksum of the next `bytes` bytes of `file`; false when it ends first.
bool checksumRest(std::FILE* file, std::uint64_t bytes, std::uint64_t& value) {
  IndexChecksum checksum;
  std::vector<char> buffer(1 << 20);
  while (bytes > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
    if (!readExactly(file, buffer.data(), piece)) return false;
    checksum.add(buffer.data(), piece);
    bytes -= piece;
  }
  value = checksum.value();
  return true;
}

// Files "PATH.saving-PID" that a killed save left behind, of processes that
// are gone.
void removeAbandonedSaves(const std::string& path) {
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = target.filename().string() + ".saving-";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (machine::processMayBeRunning(std::atol(name.c_str() + prefix.size()))) continue;
    fs::remove(entry.path(), error);
  }
}

std::string savingPath(const std::string& path) { return path + ".saving-" + std::to_string(machine::processId()); }

}  // namespace

namespace {

// One lane's step over the next 8 bytes.
inline void mixLane(std::uint64_t& acc, const unsigned char* word) {
  std::uint64_t value = 0;
  std::memcpy(&value, word, sizeof value);
  acc += value * 0xC2B2AE3D27D4EB4Full;
  acc = (acc << 31) | (acc >> 33);
  acc *= 0x9E3779B185EBCA87ull;
}

}  // namespace

void IndexChecksum::mixBlock(const unsigned char* block) {
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) mixLane(lanes_[lane], block + 8 * lane);
}

void IndexChecksum::add(const void* data, std::size_t bytes) {
  const auto* in = static_cast<const unsigned char*>(data);
  total_ += bytes;
  if (pendingBytes_ > 0) {
    const std::size_t taken = std::min(bytes, pending_.size() - pendingBytes_);
    std::memcpy(pending_.data() + pendingBytes_, in, taken);
    pendingBytes_ += taken;
    in += taken;
    bytes -= taken;
    if (pendingBytes_ < pending_.size()) return;
    mixBlock(pending_.data());
    pendingBytes_ = 0;
  }
  // The lanes in locals for the long run of whole blocks: the compiler
  // cannot keep members in registers across stores through `in`.
  std::uint64_t lane0 = lanes_[0], lane1 = lanes_[1], lane2 = lanes_[2], lane3 = lanes_[3];
  for (; bytes >= pending_.size(); in += pending_.size(), bytes -= pending_.size()) {
    mixLane(lane0, in);
    mixLane(lane1, in + 8);
    mixLane(lane2, in + 16);
    mixLane(lane3, in + 24);
  }
  lanes_ = {lane0, lane1, lane2, lane3};
  std::memcpy(pending_.data(), in, bytes);
  pendingBytes_ = bytes;
}

std::uint64_t IndexChecksum::value() const {
  std::uint64_t hash = total_ * 0x27D4EB2F165667C5ull;
  const auto mix = [&hash](std::uint64_t word) {
    hash ^= word * 0xC2B2AE3D27D4EB4Full;
    hash = ((hash << 27) | (hash >> 37)) * 0x9E3779B185EBCA87ull + 0x85EBCA77C2B2AE63ull;
  };
  for (std::uint64_t lane : lanes_) mix(lane);
  for (std::size_t i = 0; i < pendingBytes_; ++i) mix(pending_[i] + (static_cast<std::uint64_t>(i) << 8));
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  return hash;
}

bool readExactly(std::FILE* file, void* into, std::size_t bytes) {
  return bytes == 0 || std::fread(into, 1, bytes, file) == bytes;
}

void saveIndexFile(const std::string& path, const IndexMagic& magic, const IndexFileHeader& header,
                   const std::function<void(std::FILE* out)>& writeBody) {
  removeAbandonedSaves(path);
  const std::string temporary = savingPath(path);
  IndexFileHandle out;
  const auto failed = [&](const std::string& what) {
    out.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error(msg::kIndexCannotSave + path + " (" + what + ")");
  };
  out.reset(std::fopen(temporary.c_str(), "w+b"));
  if (!out) failed(std::strerror(errno));
  const std::string blank(kIndexHeaderBytes, '\0');
  if (std::fwrite(blank.data(), 1, blank.size(), out.get()) != blank.size()) failed(std::strerror(errno));
  try {
    writeBody(out.get());
  } catch (...) {
    out.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) failed(std::strerror(errno));
  const off_t end = ::ftello(out.get());
  if (end < static_cast<off_t>(kIndexHeaderBytes)) failed(std::strerror(errno));
  IndexFileHeader written = header;
  written.bodyBytes = static_cast<std::uint64_t>(end) - kIndexHeaderBytes;
  // The body as it reached the file, read back: a writer's buffer that
  // differs from what was written cannot pass for it.
  std::uint64_t bodyChecksum = 0;
  if (::fseeko(out.get(), static_cast<off_t>(kIndexHeaderBytes), SEEK_SET) != 0 ||
      !checksumRest(out.get(), written.bodyBytes, bodyChecksum)) {
    failed(std::strerror(errno));
  }
  const std::string bytes = encodeHeader(magic, written, bodyChecksum);
  if (::fseeko(out.get(), 0, SEEK_SET) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size() ||
      std::fflush(out.get()) != 0) {
    failed(std::strerror(errno));
  }
  // On the disk before the name points at it: a crash after the rename
  // must not leave an empty or partial index under the real name.
  if (!machine::syncFile(out.get())) failed(std::strerror(errno));
  if (std::fclose(out.release()) != 0) failed(std::strerror(errno));
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) failed(error.message());
  machine::syncFolderOf(path);
}

IndexFileHeader readIndexHeader(const std::string& path, const IndexMagic& magic) {
  return openHeader(path, magic, "rb").decoded.header;
}

VerifiedIndexFile openVerifiedIndexFile(const std::string& path, const IndexMagic& magic) {
  OpenedHeader opened = openHeader(path, magic, "rb");
  std::uint64_t bodyChecksum = 0;
  if (!checksumRest(opened.file.get(), opened.decoded.header.bodyBytes, bodyChecksum)) {
    throw IndexFileError(msg::kIndexTruncated);
  }
  if (bodyChecksum != opened.decoded.bodyChecksum) throw IndexFileError(msg::kIndexDamaged);
  if (::fseeko(opened.file.get(), static_cast<off_t>(kIndexHeaderBytes), SEEK_SET) != 0) {
    throw IndexFileError(std::strerror(errno));
  }
  return {opened.decoded.header, std::move(opened.file)};
}

OpenedIndexFile openIndexFile(const std::string& path, const IndexMagic& magic) {
  OpenedHeader opened = openHeader(path, magic, "rb");
  return {opened.decoded.header, opened.decoded.bodyChecksum, std::move(opened.file)};
}

namespace {

// Reads of at least this many bytes go straight into the reader's memory;
// smaller ones are served from a buffer of this size.
constexpr std::size_t kBodyBufferBytes = std::size_t{1} << 20;
// Reads of at least this many bytes (a large graph's rows) are shared out
// in pieces over helper threads, while this thread sums the pieces in
// order as they come in: reading and summing at once.
constexpr std::size_t kSharedReadBytes = std::size_t{64} << 20;
constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
constexpr std::size_t kMostReaders = 4;

// Reads `bytes` bytes at `offset` of `file` into `into` on helper threads,
// piece by piece, and hands each piece, in order, to `arrived` on this
// thread once it is in. False when a read fails or the file ends first;
// nothing (no piece handed on) when no helper can be started.
std::optional<bool> readInPieces(std::FILE* file, char* into, std::size_t bytes, std::uint64_t offset,
                                 const std::function<void(const char*, std::size_t)>& arrived) {
  const std::size_t pieces = (bytes + kPieceBytes - 1) / kPieceBytes;
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<int> state(pieces, 0);  // 0 not yet in, 1 in, -1 failed
  std::size_t next = 0;
  bool stopping = false;
  const auto reader = [&](std::size_t) {
    for (;;) {
      std::size_t piece = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || next == pieces) return;
        piece = next++;
      }
      const std::size_t first = piece * kPieceBytes;
      const std::size_t length = std::min(kPieceBytes, bytes - first);
      const bool read = machine::readFileAt(file, into + first, length, offset + first);
      {
        std::lock_guard<std::mutex> lock(mutex);
        state[piece] = read ? 1 : -1;
      }
      ready.notify_all();
    }
  };
  const std::size_t readers = std::max<std::size_t>(
      1, std::min<std::size_t>(kMostReaders, static_cast<std::size_t>(machine::allowedCpus()) - 1));
  std::vector<std::thread> threads;
  const auto stop = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  };
  try {
    threading::startThreads(threads, readers, msg::kIndexLoadThreads, reader, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  bool whole = true;
  for (std::size_t piece = 0; piece < pieces && whole; ++piece) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return state[piece] != 0; });
      whole = state[piece] > 0;
    }
    const std::size_t first = piece * kPieceBytes;
    if (whole) arrived(into + first, std::min(kPieceBytes, bytes - first));
  }
  stop();
  return whole;
}

}  // namespace

IndexBodyReader::IndexBodyReader(OpenedIndexFile& opened)
    : file_(opened.file.get()), expected_(opened.bodyChecksum), left_(opened.header.bodyBytes) {}

void IndexBodyReader::read(void* into, std::size_t bytes) {
  if (bytes > left_) throw IndexFileError(msg::kIndexDamaged);
  auto* out = static_cast<char*>(into);
  // Bytes in the buffer were summed when it was filled.
  const std::size_t buffered = std::min(bytes, filled_ - at_);
  // Before the first refill the buffer has no storage at all, and memcpy
  // must not be handed its null pointer even for no bytes.
  if (buffered > 0) std::memcpy(out, buffer_.data() + at_, buffered);
  at_ += buffered;
  left_ -= buffered;
  const std::size_t rest = bytes - buffered;
  if (rest == 0) return;
  // The buffer is empty: the file holds the rest of the body.
  if (rest >= kSharedReadBytes && readShared(out + buffered, rest)) return;
  if (rest >= kBodyBufferBytes) {
    if (!readExactly(file_, out + buffered, rest)) throw IndexFileError(msg::kIndexTruncated);
    checksum_.add(out + buffered, rest);
  } else {
    const auto refill = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kBodyBufferBytes));
    buffer_.resize(kBodyBufferBytes);
    if (!readExactly(file_, buffer_.data(), refill)) throw IndexFileError(msg::kIndexTruncated);
    checksum_.add(buffer_.data(), refill);
    filled_ = refill;
    std::memcpy(out + buffered, buffer_.data(), rest);
    at_ = rest;
  }
  left_ -= rest;
}

bool IndexBodyReader::readShared(char* into, std::size_t bytes) {
  const off_t at = ::ftello(file_);
  if (at < 0) return false;
  const std::optional<bool> read =
      readInPieces(file_, into, bytes, static_cast<std::uint64_t>(at),
                   [this](const char* piece, std::size_t length) { checksum_.add(piece, length); });
  if (!read) return false;
  if (!*read) throw IndexFileError(msg::kIndexTruncated);
  // The stream goes on after the pieces (its own buffer dropped).
  if (::fseeko(file_, at + static_cast<off_t>(bytes), SEEK_SET) != 0) throw IndexFileError(std::strerror(errno));
  left_ -= bytes;
  return true;
}

void IndexBodyReader::finish() {
  if (left_ != 0 || checksum_.value() != expected_) throw IndexFileError(msg::kIndexDamaged);
}

void IndexBodyReader::finishUnread() {
  std::vector<char> piece(kBodyBufferBytes);
  while (left_ > 0) read(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece.size())));
  finish();
}

void restampIndexFile(const std::string& path, const IndexMagic& magic, std::uint32_t changeCounter,
                      const std::string& stateToken) {
  OpenedHeader opened = openHeader(path, magic, "r+b");
  IndexFileHeader header = opened.decoded.header;
  header.stamp.changeCounter = changeCounter;
  header.stamp.stateToken = stateToken;
  // One write of the whole header: cut short, its checksum fails and the
  // next run rebuilds the index.
  const std::string bytes = encodeHeader(magic, header, opened.decoded.bodyChecksum);
  std::FILE* file = opened.file.get();
  if (::fseeko(file, 0, SEEK_SET) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fflush(file) != 0 || !machine::syncFile(file)) {
    throw std::runtime_error(msg::kIndexCannotSave + path + " (" + std::strerror(errno) + ")");
  }
}

}  // namespace search
