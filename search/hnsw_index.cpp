/*
 * Holds the approximate nearest-neighbour graph in memory and moves it to and from a single file.
 * Vectors go in through add or addAll, are marked deleted rather than taken out, and come back as
 * candidates ordered nearest first; with cosine similarity every vector and query is first scaled
 * to unit length. Saving writes a fixed-size header and then the graph to a temporary file, which
 * is renamed over the old one. Loading goes the other way, checking header, file length and memory
 * needed before the graph is allocated, then every size against what hnswlib computes for the same
 * vector length and m. The header writer and reader share byte offsets, and the body's size count,
 * writer and reader share one order, so each group must be changed together.
 */
#include "search/hnsw_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "common/messages.h"
#include "common/worker_threads.h"

namespace search {

namespace fs = std::filesystem;

struct HnswIndex::Graph {
  // hnswlib keeps a pointer to its space, so the space lives beside it.
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  // Declared after the space so that it is destroyed first: members go in reverse order, and the
  // graph never outlives the space it points to.
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
};

namespace {

// File layout (numbers in the machine's byte order, little-endian on
// x86-64), then hnswlib's own serialisation of the graph (as its saveIndex
// writes it), kBodyBytes long:
//   0  char[8]  "IRHNSW1\n"
//   8  u32      header bytes (kHeaderBytes)
//  12  u32      space: 1 squared L2, 2 inner product of unit vectors
//  16  u32      vector length          20  u32  m
//  24  u32      ef construction        28  u32  database change counter
//  32  i64      row count              40  i64  largest row id
//  48  i64      model size             56  u64  body bytes
//  64  char[64] model SHA-256 (hex, zero-padded)
// 128  char[32] database id (hex, zero-padded)
// 160  zeros up to kHeaderBytes
constexpr char kMagic[8] = {'I', 'R', 'H', 'N', 'S', 'W', '1', '\n'};
// Both the size written and the value stored at offset 8. readHeader refuses a file with another
// value there, so changing it makes every existing index file count as not an index.
constexpr std::size_t kHeaderBytes = 256;

// Copies the bytes with memcpy because an offset in the string need not be aligned for T. The
// caller keeps offset + sizeof(T) within the string; nothing is checked here.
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

// Text longer than `width` is cut, and shorter text leaves the rest of the field as it was. The
// header starts as all zeros, which is what pads a short field.
void putText(std::string& bytes, std::size_t offset, std::size_t width, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.data(), std::min(width, text.size()));
}

// A field filled to its full width has no zero byte in the file. Copying it into a string first
// gives strlen the terminator it needs, so a 64-character hash comes back whole and an empty field
// comes back as "".
std::string getText(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::string text(bytes.data() + offset, width);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// These codes are stored in the file and readHeader maps them back, so they must keep their
// meaning: with the two exchanged, a saved graph would be searched with the wrong distance.
std::uint32_t spaceCode(SimilarityKind kind) { return kind == SimilarityKind::Cosine ? 2 : 1; }

// hnswlib's inner product space measures 1 - dot product, which is a cosine distance only between
// unit vectors. That is why add and search normalise for this kind and pass vectors unchanged for
// the other.
std::unique_ptr<hnswlib::SpaceInterface<float>> makeSpace(SimilarityKind kind, int dimension) {
  const auto length = static_cast<std::size_t>(dimension);
  if (kind == SimilarityKind::Cosine) return std::make_unique<hnswlib::InnerProductSpace>(length);
  return std::make_unique<hnswlib::L2Space>(length);
}

// The parts of the graph's serialisation, in hnswlib's order.
struct BodyWriter {
  std::ostream& out;
  template <typename T>
  void pod(const T& value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); }
};

// Computes the exact length writeBody will produce, before anything is written, because the header
// in front of the body records it. If the two disagree, readHeader refuses the file by its length.
std::size_t bodyBytes(const hnswlib::HierarchicalNSW<float>& h) {
  // Ten sizes, the top level, the entry point and the level factor.
  std::size_t bytes = 10 * sizeof(std::size_t) + sizeof(int) + sizeof(hnswlib::tableint) + sizeof(double);
  bytes += h.cur_element_count * h.size_data_per_element_;
  for (std::size_t i = 0; i < h.cur_element_count; ++i) {
    // Every row has a link-length field, even one with no upper levels. With m 16 one upper level
    // takes 16 x 4 + 4 = 68 bytes, so a row at level 2 adds 4 + 136 bytes and a row at level 0
    // just 4.
    bytes += sizeof(unsigned int);
    if (h.element_levels_[i] > 0) bytes += h.size_links_per_element_ * static_cast<std::size_t>(h.element_levels_[i]);
  }
  return bytes;
}

// Row records and upper links are written as raw memory, so the file depends on the machine's byte
// order and type sizes. The row count must stay the third value: load reads it from that position
// before there is a graph.
void writeBody(std::ostream& out, const hnswlib::HierarchicalNSW<float>& h) {
  BodyWriter w{out};
  w.pod(h.offsetLevel0_);
  w.pod(h.max_elements_);
  w.pod(h.cur_element_count);
  w.pod(h.size_data_per_element_);
  w.pod(h.label_offset_);
  w.pod(h.offsetData_);
  w.pod(h.maxlevel_);
  w.pod(h.enterpoint_node_);
  w.pod(h.maxM_);
  w.pod(h.maxM0_);
  w.pod(h.M_);
  w.pod(h.mult_);
  w.pod(h.ef_construction_);
  // Writes just the rows in use, not the reserved capacity. Each record holds the row's bottom
  // links, its vector and its id, and also the deleted mark, so removed rows are saved with the
  // rest.
  out.write(h.data_level0_memory_, static_cast<std::streamsize>(h.cur_element_count * h.size_data_per_element_));
  for (std::size_t i = 0; i < h.cur_element_count; ++i) {
    const unsigned int linkBytes = h.element_levels_[i] > 0
        ? static_cast<unsigned int>(h.size_links_per_element_ * static_cast<std::size_t>(h.element_levels_[i]))
        : 0;
    w.pod(linkBytes);
    if (linkBytes > 0) out.write(h.linkLists_[i], linkBytes);
  }
}

// A short read becomes the truncated-file error at once, so readBody never goes on with a value
// that was not filled.
template <typename T>
void readPod(std::istream& in, T& value) {
  if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) throw IndexFileError(msg::kIndexTruncated);
}

// Reads hnswlib's serialisation into a graph made by hnswlib's own
// constructor for the same space and m, checking that every size in the
// file is the one that constructor computed.
void readBody(std::istream& in, hnswlib::HierarchicalNSW<float>& h, std::size_t rows) {
  std::size_t offsetLevel0 = 0, maxElements = 0, count = 0, sizePerElement = 0, labelOffset = 0, offsetData = 0;
  std::size_t maxM = 0, maxM0 = 0, m = 0, efConstruction = 0;
  int maxLevel = 0;
  hnswlib::tableint enterPoint = 0;
  double mult = 0;
  readPod(in, offsetLevel0);
  readPod(in, maxElements);
  readPod(in, count);
  readPod(in, sizePerElement);
  readPod(in, labelOffset);
  readPod(in, offsetData);
  readPod(in, maxLevel);
  readPod(in, enterPoint);
  readPod(in, maxM);
  readPod(in, maxM0);
  readPod(in, m);
  readPod(in, mult);
  readPod(in, efConstruction);
  // The record layout follows from the vector length and m, so a difference means the bytes below
  // would be read at wrong offsets. The count is also held to the graph's capacity, since the next
  // read fills memory allocated for that many rows. The file's own capacity is read just to move
  // the stream on.
  if (offsetLevel0 != h.offsetLevel0_ || sizePerElement != h.size_data_per_element_ || labelOffset != h.label_offset_ ||
      offsetData != h.offsetData_ || maxM != h.maxM_ || maxM0 != h.maxM0_ || m != h.M_ || count != rows ||
      count > h.max_elements_ || (count > 0 && enterPoint >= count)) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  if (!in.read(h.data_level0_memory_, static_cast<std::streamsize>(count * sizePerElement))) {
    throw IndexFileError(msg::kIndexTruncated);
  }
  h.cur_element_count = count;
  h.maxlevel_ = maxLevel;
  // An empty graph has no entry point, which hnswlib marks with the largest value of the type,
  // that is -1 converted.
  h.enterpoint_node_ = count > 0 ? enterPoint : static_cast<hnswlib::tableint>(-1);
  h.mult_ = mult;
  h.ef_construction_ = efConstruction;
  for (std::size_t i = 0; i < count; ++i) {
    // The id lookup is not in the file; it is rebuilt here from the id inside each record, which
    // is why the records are read before this loop.
    h.label_lookup_[h.getExternalLabel(static_cast<hnswlib::tableint>(i))] = static_cast<hnswlib::tableint>(i);
    unsigned int linkBytes = 0;
    readPod(in, linkBytes);
    // The length must be a whole number of levels, none above the graph's top one. With 68 bytes
    // per level, 136 gives level 2, while 100 is refused.
    if (linkBytes % h.size_links_per_element_ != 0 ||
        linkBytes / h.size_links_per_element_ > static_cast<std::size_t>(std::max(maxLevel, 0))) {
      // Left as a graph the destructor can free: no level above 0 so far.
      h.element_levels_[i] = 0;
      h.cur_element_count = i;
      throw IndexFileError(msg::kIndexDamaged);
    }
    h.element_levels_[i] = static_cast<int>(linkBytes / h.size_links_per_element_);
    h.linkLists_[i] = nullptr;
    if (linkBytes == 0) continue;
    // Allocated with malloc because hnswlib's destructor releases these lists with free.
    h.linkLists_[i] = static_cast<char*>(std::malloc(linkBytes));
    if (h.linkLists_[i] == nullptr || !in.read(h.linkLists_[i], linkBytes)) {
      // The destructor frees a list for each counted row whose level is above 0. A failed
      // allocation therefore sets the level to 0, while a failed read keeps it, and the count
      // includes row i so that its list is freed.
      if (h.linkLists_[i] == nullptr) h.element_levels_[i] = 0;
      h.cur_element_count = i + 1;
      throw IndexFileError(h.linkLists_[i] == nullptr ? msg::kIndexNoMemory : msg::kIndexTruncated);
    }
  }
  // The deleted marks came in with the records, but their number is not stored, and liveRows
  // depends on it.
  for (std::size_t i = 0; i < count; ++i) {
    if (h.isMarkedDeleted(static_cast<hnswlib::tableint>(i))) h.num_deleted_ += 1;
  }
}

// Fills the fields at the offsets of the layout above. `body` is the length from bodyBytes, and
// the bytes not assigned stay zero.
std::string headerOf(const IndexStamp& stamp, const IndexParameters& parameters, std::size_t body) {
  std::string header(kHeaderBytes, '\0');
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  put<std::uint32_t>(header, 8, kHeaderBytes);
  put<std::uint32_t>(header, 12, spaceCode(stamp.kind));
  put<std::uint32_t>(header, 16, static_cast<std::uint32_t>(stamp.vectorLength));
  put<std::uint32_t>(header, 20, static_cast<std::uint32_t>(parameters.m));
  put<std::uint32_t>(header, 24, static_cast<std::uint32_t>(parameters.efConstruction));
  put<std::uint32_t>(header, 28, stamp.changeCounter);
  put<std::int64_t>(header, 32, stamp.rowCount);
  put<std::int64_t>(header, 40, stamp.largestId);
  put<std::int64_t>(header, 48, stamp.modelSize);
  put<std::uint64_t>(header, 56, body);
  putText(header, 64, 64, stamp.modelSha256);
  putText(header, 128, 32, stamp.databaseId);
  return header;
}

struct ParsedHeader {
  IndexStamp stamp;
  IndexParameters parameters;
  std::uint64_t bodyBytes = 0;
};

// Leaves the stream at the first byte of the body. The magic is checked before the rest is read,
// so a file of another kind is reported as such even when it is shorter than a header.
ParsedHeader readHeader(std::istream& in, std::uintmax_t fileBytes) {
  std::string header(kHeaderBytes, '\0');
  if (!in.read(header.data(), 8) || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    throw IndexFileError(fileBytes < sizeof kMagic ? msg::kIndexTruncated : msg::kIndexNotAnIndex);
  }
  if (!in.read(header.data() + 8, kHeaderBytes - 8)) throw IndexFileError(msg::kIndexTruncated);
  if (get<std::uint32_t>(header, 8) != kHeaderBytes) throw IndexFileError(msg::kIndexNotAnIndex);
  ParsedHeader parsed;
  const auto space = get<std::uint32_t>(header, 12);
  if (space != 1 && space != 2) throw IndexFileError(msg::kIndexDamaged);
  parsed.stamp.kind = space == 2 ? SimilarityKind::Cosine : SimilarityKind::OneMinusL2;
  parsed.stamp.vectorLength = static_cast<int>(get<std::uint32_t>(header, 16));
  parsed.parameters.m = static_cast<int>(get<std::uint32_t>(header, 20));
  parsed.parameters.efConstruction = static_cast<int>(get<std::uint32_t>(header, 24));
  parsed.stamp.changeCounter = get<std::uint32_t>(header, 28);
  parsed.stamp.rowCount = get<std::int64_t>(header, 32);
  parsed.stamp.largestId = get<std::int64_t>(header, 40);
  parsed.stamp.modelSize = get<std::int64_t>(header, 48);
  parsed.bodyBytes = get<std::uint64_t>(header, 56);
  parsed.stamp.modelSha256 = getText(header, 64, 64);
  parsed.stamp.databaseId = getText(header, 128, 32);
  // The unsigned fields were converted to int, so a value too large for int turns negative and is
  // refused here too. An m of at least 2 also matters to estimateBytes, which divides by m - 1.
  if (parsed.stamp.vectorLength < 1 || parsed.parameters.m < 2 || parsed.parameters.m > 10000 ||
      parsed.stamp.rowCount < 0) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  // The length must match exactly. With a body of 1000 bytes the file has 1256: one of 1200 is
  // reported as truncated, one of 1300 as damaged.
  if (fileBytes != kHeaderBytes + parsed.bodyBytes) {
    throw IndexFileError(fileBytes < kHeaderBytes + parsed.bodyBytes ? msg::kIndexTruncated : msg::kIndexDamaged);
  }
  return parsed;
}

#ifndef _WIN32
// Flushes `path` (a file, or a directory after a rename in it) to the disk.
bool syncPath(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), directory ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}
#endif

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
#ifndef _WIN32
    const long pid = std::atol(name.c_str() + prefix.size());
    // Signal 0 sends nothing and just tests whether the process exists. Failing with an error
    // other than ESRCH, such as no permission, still means that it exists, so its file is kept.
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
#endif
    fs::remove(entry.path(), error);
  }
}

// The temporary file sits beside the target so that the rename stays within one file system. The
// process id keeps two processes apart; two saves of the same path within one process would share
// the name and must not overlap.
std::string savingPath(const std::string& path) {
#ifdef _WIN32
  return path + ".saving-0";
#else
  return path + ".saving-" + std::to_string(::getpid());
#endif
}

}  // namespace

// Checks its arguments before hnswlib allocates for them. A capacity of 0 becomes 1, and the first
// add beyond the capacity enlarges it.
HnswIndex::HnswIndex(SimilarityKind kind, int dimension, IndexParameters parameters, std::size_t capacity)
    : kind_(kind), dimension_(dimension), parameters_(parameters), graph_(std::make_unique<Graph>()) {
  if (dimension < 1) throw std::invalid_argument("index of " + std::to_string(dimension) + " floats per vector");
  if (parameters.m < 2) throw std::invalid_argument("index with m " + std::to_string(parameters.m));
  graph_->space = makeSpace(kind, dimension);
  graph_->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      graph_->space.get(), std::max<std::size_t>(capacity, 1), static_cast<std::size_t>(parameters.m),
      static_cast<std::size_t>(std::max(parameters.efConstruction, 1)));
}

// Defined here because Graph is a complete type in this file alone. A moved-from index has no
// graph left and can only be destroyed or assigned to.
HnswIndex::~HnswIndex() = default;
HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;

// Grows and never shrinks. Growing may move the row memory, so pointers from vectorOf do not
// survive it, and no other call may use the index meanwhile.
void HnswIndex::reserve(std::size_t rows) {
  if (rows > graph_->hnsw->max_elements_) graph_->hnsw->resizeIndex(rows);
}

// Sums in double to lose less precision over long vectors. For (3, 4) the sum is 25 and the scale
// 0.2, giving (0.6, 0.8). A zero vector has no direction and stays zero, which avoids a division
// by zero and puts it at distance 1 from everything.
void HnswIndex::normalise(const float* vector, std::vector<float>& unit) const {
  unit.assign(vector, vector + dimension_);
  double squares = 0;
  for (float value : unit) squares += static_cast<double>(value) * value;
  if (squares == 0) return;
  const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
  for (float& value : unit) value *= scale;
}

void HnswIndex::add(long long id, const float* vector) {
  hnswlib::HierarchicalNSW<float>& h = *graph_->hnsw;
  const auto label = static_cast<hnswlib::labeltype>(id);
  // Growing is not safe beside other adds; callers on several threads
  // reserve first, so this only happens to a caller alone.
  if (h.cur_element_count >= h.max_elements_ && h.label_lookup_.count(label) == 0) {
    reserve(std::max<std::size_t>(h.max_elements_ * 2, 1024));
  }
  if (kind_ == SimilarityKind::Cosine) {
    std::vector<float> unit;
    normalise(vector, unit);
    h.addPoint(unit.data(), label);
  } else {
    h.addPoint(vector, label);
  }
}

// Reserves room for every new id before the threads start, so that no add has to grow the graph
// while others run. An id listed twice is counted twice, which merely reserves a spare slot. A
// thread count below 1 becomes 1.
void HnswIndex::addAll(const std::vector<long long>& ids, const std::vector<const float*>& vectors, int threads) {
  if (ids.size() != vectors.size()) throw std::invalid_argument("addAll: ids and vectors differ in count");
  std::size_t added = 0;
  for (long long id : ids) added += graph_->hnsw->label_lookup_.count(static_cast<hnswlib::labeltype>(id)) == 0 ? 1 : 0;
  reserve(graph_->hnsw->cur_element_count + added);
  const auto workers = std::min(static_cast<std::size_t>(std::max(threads, 1)), ids.size());
  // Each worker takes every workers-th row from its own start: with 4 workers and 10 rows, the one
  // starting at 1 adds rows 1, 5 and 9.
  const auto addEvery = [&](std::size_t first) {
    for (std::size_t i = first; i < ids.size(); i += workers) add(ids[i], vectors[i]);
  };
  threading::runOnThreads(workers, msg::kIndexBuildThreads, addEvery);
}

// Returns false for an unknown id or one already removed; hnswlib would throw for either. The row
// keeps its slot and links, so searches still pass through it but do not return it.
bool HnswIndex::remove(long long id) {
  hnswlib::HierarchicalNSW<float>& h = *graph_->hnsw;
  const auto found = h.label_lookup_.find(static_cast<hnswlib::labeltype>(id));
  if (found == h.label_lookup_.end() || h.isMarkedDeleted(found->second)) return false;
  h.markDelete(static_cast<hnswlib::labeltype>(id));
  return true;
}

std::vector<Candidate> HnswIndex::search(const float* query, std::size_t count) const {
  std::vector<Candidate> found;
  if (count == 0) return found;
  std::vector<float> unit;
  if (kind_ == SimilarityKind::Cosine) {
    normalise(query, unit);
    query = unit.data();
  }
  // hnswlib searches with a breadth of at least `count`, so asking for more candidates also makes
  // the nearest ones more reliable. The queue can hold fewer than `count`, for instance when fewer
  // rows are live.
  auto queue = graph_->hnsw->searchKnn(query, count);
  found.resize(queue.size());
  // The queue gives the farthest first.
  for (std::size_t i = found.size(); i-- > 0;) {
    found[i] = {queue.top().first, static_cast<long long>(queue.top().second)};
    queue.pop();
  }
  return found;
}

// Points into the graph's own memory, valid until the graph grows or is destroyed. With cosine it
// is the unit-length copy, not the vector given to add. Null means the id is unknown or removed.
const float* HnswIndex::vectorOf(long long id) const {
  const hnswlib::HierarchicalNSW<float>& h = *graph_->hnsw;
  const auto found = h.label_lookup_.find(static_cast<hnswlib::labeltype>(id));
  if (found == h.label_lookup_.end() || h.isMarkedDeleted(found->second)) return nullptr;
  return reinterpret_cast<const float*>(h.getDataByInternalId(found->second));
}

std::size_t HnswIndex::liveRows() const { return graph_->hnsw->cur_element_count - graph_->hnsw->num_deleted_; }
std::size_t HnswIndex::deletedRows() const { return graph_->hnsw->num_deleted_; }

std::size_t HnswIndex::memoryBytes() const {
  const hnswlib::HierarchicalNSW<float>& h = *graph_->hnsw;
  // Counts capacity rather than rows in use, because hnswlib allocates these arrays for
  // max_elements_ at once. The upper links are allocated row by row and are added below for
  // existing rows.
  std::size_t bytes = h.max_elements_ * (h.size_data_per_element_ + sizeof(void*) + sizeof(int) + sizeof(std::mutex));
  for (std::size_t i = 0; i < h.cur_element_count; ++i) {
    if (h.element_levels_[i] > 0) bytes += h.size_links_per_element_ * static_cast<std::size_t>(h.element_levels_[i]);
  }
  // The id lookup: about four words per entry in an unordered_map.
  return bytes + h.label_lookup_.size() * 4 * sizeof(void*);
}

// Lets a build or load be refused before anything is allocated. `m` must be at least 2. For 512
// floats and m 16 on a 64-bit machine, the bottom links take 132 bytes, the vector 2048, the id 8
// and the upper links 68 / 15 = 4 in whole bytes, with the bookkeeping on top.
std::size_t HnswIndex::estimateBytes(std::size_t rows, int dimension, int m) {
  const auto links = static_cast<std::size_t>(m);
  const std::size_t bottom = 2 * links * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint);
  const std::size_t perRow = bottom + static_cast<std::size_t>(dimension) * sizeof(float) + sizeof(hnswlib::labeltype);
  // Upper layers: a row reaches level l with probability m^-l, so on
  // average 1/(m-1) upper lists of m links each.
  const std::size_t upper = (links * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint)) / (links - 1);
  const std::size_t bookkeeping = sizeof(void*) + sizeof(int) + sizeof(std::mutex) + 4 * sizeof(void*);
  return rows * (perRow + upper + bookkeeping);
}

// Kind, vector length and row count are taken from the index itself, whatever the caller's stamp
// says. With 100 rows of which 3 are removed, the header says 97 and the body 100, and load checks
// that the two agree.
void HnswIndex::save(const std::string& path, IndexStamp stamp) const {
  stamp.kind = kind_;
  stamp.vectorLength = dimension_;
  stamp.rowCount = static_cast<long long>(liveRows());
  removeAbandonedSaves(path);
  const std::string temporary = savingPath(path);
  // Always throws, so the steps after a failed check do not run. The temporary file goes first,
  // and the previous index file is still untouched.
  const auto failed = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error(msg::kIndexCannotSave + path + " (" + what + ")");
  };
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) failed(std::strerror(errno));
    const std::string header = headerOf(stamp, parameters_, bodyBytes(*graph_->hnsw));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    writeBody(out, *graph_->hnsw);
    out.flush();
    if (!out) failed(std::strerror(errno));
  }
#ifndef _WIN32
  // The inner block has closed the stream by now, so all the data has reached the system. It is
  // flushed to disk before the rename, so that a power cut cannot leave the final name on a file
  // whose contents never arrived.
  if (!syncPath(temporary, false)) failed(std::strerror(errno));
#endif
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) failed(error.message());
#ifndef _WIN32
  const fs::path parent = fs::path(path).parent_path();
  // Makes the rename itself durable. Its result is not reported, since the new file is already in
  // place under its name.
  syncPath(parent.empty() ? "." : parent.string(), true);
#endif
}

// Overwrites four bytes in place and leaves the rest of the file as it is. Opening for both
// reading and writing keeps the contents and fails if the file does not exist. Offset 28 is where
// headerOf puts the change counter.
void HnswIndex::restamp(const std::string& path, std::uint32_t changeCounter) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  if (file) {
    file.seekp(28);
    file.write(reinterpret_cast<const char*>(&changeCounter), sizeof changeCounter);
    file.flush();
  }
  if (!file) throw std::runtime_error(msg::kIndexCannotSave + path + " (" + std::strerror(errno) + ")");
}

// Reads the header alone, so it costs the same for an index of any size and says nothing about the
// body beyond its length. `parameters` may be null.
IndexStamp HnswIndex::readStamp(const std::string& path, IndexParameters* parameters) {
  std::error_code error;
  const std::uintmax_t fileBytes = fs::file_size(path, error);
  if (error) throw IndexFileError(msg::kIndexMissing);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IndexFileError(std::strerror(errno));
  const ParsedHeader parsed = readHeader(in, fileBytes);
  if (parameters != nullptr) *parameters = parsed.parameters;
  return parsed.stamp;
}

HnswIndex::Loaded HnswIndex::load(const std::string& path) { return load(path, availableMemoryBytes()); }

HnswIndex::Loaded HnswIndex::load(const std::string& path, std::size_t available) {
  std::error_code error;
  const std::uintmax_t fileBytes = fs::file_size(path, error);
  if (error) throw IndexFileError(msg::kIndexMissing);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IndexFileError(std::strerror(errno));
  const ParsedHeader parsed = readHeader(in, fileBytes);

  // The graph's rows, from the body's own count (live and deleted).
  std::size_t rows = 0;
  {
    std::size_t skipped[2] = {};
    if (!in.read(reinterpret_cast<char*>(skipped), sizeof skipped) || !in.read(reinterpret_cast<char*>(&rows), sizeof rows)) {
      throw IndexFileError(msg::kIndexTruncated);
    }
    // Goes back to the start of the body, because readBody reads all the sizes again from the
    // first.
    in.seekg(static_cast<std::streamoff>(kHeaderBytes));
  }
  const std::size_t needed = estimateBytes(rows, parsed.stamp.vectorLength, parsed.parameters.m);
  // An `available` of 0 means the figure is unknown, and the check is then skipped.
  if (available > 0 && needed > available) {
    throw IndexFileError(msg::kIndexNeedsPrefix + formatBytes(needed) + msg::kIndexAvailable + formatBytes(available));
  }
  HnswIndex index(parsed.stamp.kind, parsed.stamp.vectorLength, parsed.parameters, rows);
  readBody(in, *index.graph_->hnsw, rows);
  if (static_cast<long long>(index.liveRows()) != parsed.stamp.rowCount) throw IndexFileError(msg::kIndexDamaged);
  return {parsed.stamp, std::move(index)};
}

// Returns 0 when the figure cannot be had, as on a system without /proc/meminfo. Reading stops at
// the wanted line, so later lines with another number of words do not matter.
std::size_t availableMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::size_t kilobytes = 0;
  std::string unit;
  while (in >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") return kilobytes * 1024;
  }
  return 0;
}

// Uses decimal units and three significant digits: 2276000000 gives "2.28 GB" and 1500000 gives
// "1.5 MB".
std::string formatBytes(std::size_t bytes) {
  std::ostringstream out;
  out.precision(3);
  if (bytes >= 1000ull * 1000 * 1000) {
    out << bytes / 1e9 << " GB";
  } else if (bytes >= 1000ull * 1000) {
    out << bytes / 1e6 << " MB";
  } else {
    out << bytes / 1e3 << " kB";
  }
  return out.str();
}

}  // namespace search
