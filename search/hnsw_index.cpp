#include "search/hnsw_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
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

#include "common/messages.h"
#include "common/worker_threads.h"
#include "machine/large_pages.h"
#include "machine/machine_limits.h"
#include "search/index_file.h"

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

// The file: the header of index_file.h (parameters[0] m, [1] ef
// construction), then hnswlib's own serialisation of the graph, as its
// saveIndex writes it:
//   ten sizes (size_t): offset of level 0, capacity, element count, bytes
//   per element, label offset, vector offset, then (between them) the top
//   level (int) and the entry point (u32); max m, max m0, m; the level
//   factor (double); ef construction (size_t);
//   element count x bytes per element: each row's level-0 link list (u32
//   count, of which bytes 0-1 are the count and bit 0 of byte 2 the deleted
//   mark, then 2 m u32 ids), its vector and its label (u64);
//   per row: u32 bytes of its upper link lists, then those lists (level
//   1 up, each a u32 count and m u32 ids).
constexpr IndexMagic kMagic = {'I', 'R', 'H', 'N', 'S', 'W', '2', '\n'};
// Levels are drawn as -ln(U) / ln(m) with U a double in (0, 1): never above
// about 745 / ln(2); a file claiming more is damaged.
constexpr int kMostLevels = 1100;

std::unique_ptr<hnswlib::SpaceInterface<float>> makeSpace(store::SimilarityKind kind, int dimension) {
  const auto length = static_cast<std::size_t>(dimension);
  if (kind == store::SimilarityKind::Cosine) return std::make_unique<hnswlib::InnerProductSpace>(length);
  return std::make_unique<hnswlib::L2Space>(length);
}

struct BodyWriter {
  std::FILE* out;
  void bytes(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, out) != size) throw std::runtime_error(std::strerror(errno));
  }
  template <typename T>
  void pod(const T& value) { bytes(&value, sizeof value); }
};

void writeBody(std::FILE* out, const hnswlib::HierarchicalNSW<float>& h) {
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
  w.bytes(h.data_level0_memory_, h.cur_element_count * h.size_data_per_element_);
  for (std::size_t i = 0; i < h.cur_element_count; ++i) {
    const unsigned int linkBytes = h.element_levels_[i] > 0
        ? static_cast<unsigned int>(h.size_links_per_element_ * static_cast<std::size_t>(h.element_levels_[i]))
        : 0;
    w.pod(linkBytes);
    w.bytes(h.linkLists_[i], linkBytes);
  }
}

// The body is read once (IndexBodyReader, summing it as it goes), nothing
// taken on trust: every size is the one hnswlib's constructor computes for
// the header's space and m, the element count fits the file's length before
// anything is allocated for it, the checksum holds before any link is
// followed, and every level, link count and neighbour id is in range and
// every vector is finite.

void damaged() { throw IndexFileError(msg::kIndexDamaged); }

// The fixed part of the body: its sizes checked against the graph hnswlib
// made for the header's space and m (`h`, still empty). Returns the element
// count, checked against what is left of the body.
struct BodyStart {
  std::size_t count = 0;
  int maxLevel = 0;
  hnswlib::tableint enterPoint = 0;
  double mult = 0;
  std::size_t efConstruction = 0;
};

BodyStart readBodyStart(IndexBodyReader& in, const hnswlib::HierarchicalNSW<float>& h) {
  BodyStart start;
  const auto offsetLevel0 = in.pod<std::size_t>();
  in.pod<std::size_t>();  // the writer's capacity: the reader makes its own
  start.count = in.pod<std::size_t>();
  const auto sizePerElement = in.pod<std::size_t>();
  const auto labelOffset = in.pod<std::size_t>();
  const auto offsetData = in.pod<std::size_t>();
  start.maxLevel = in.pod<int>();
  start.enterPoint = in.pod<hnswlib::tableint>();
  const auto maxM = in.pod<std::size_t>();
  const auto maxM0 = in.pod<std::size_t>();
  const auto m = in.pod<std::size_t>();
  start.mult = in.pod<double>();
  start.efConstruction = in.pod<std::size_t>();
  if (offsetLevel0 != h.offsetLevel0_ || sizePerElement != h.size_data_per_element_ || labelOffset != h.label_offset_ ||
      offsetData != h.offsetData_ || maxM != h.maxM_ || maxM0 != h.maxM0_ || m != h.M_ || start.mult != h.mult_ ||
      start.efConstruction != h.ef_construction_) {
    damaged();
  }
  // Each row takes its level-0 block and its upper lists' byte count.
  if (start.count > in.left() / (sizePerElement + sizeof(unsigned int))) damaged();
  if (start.count == 0 ? start.maxLevel != -1 : (start.maxLevel < 0 || start.maxLevel > kMostLevels ||
                                                  start.enterPoint >= start.count)) {
    damaged();
  }
  return start;
}

// One link list at `list`: its count within `most`, every id a row of at
// least `level`.
void checkLinks(const hnswlib::HierarchicalNSW<float>& h, const char* list, std::size_t most, int level,
                bool level0) {
  hnswlib::linklistsizeint head = 0;
  std::memcpy(&head, list, sizeof head);
  const std::size_t count = head & 0xFFFFu;
  // Above the count only the deleted mark of level 0 may be set.
  if (count > most || (head >> 16) != (level0 ? (head >> 16) & 1u : 0u)) damaged();
  const char* ids = list + sizeof head;
  for (std::size_t i = 0; i < count; ++i) {
    hnswlib::tableint id = 0;
    std::memcpy(&id, ids + i * sizeof id, sizeof id);
    if (id >= h.cur_element_count || h.element_levels_[id] < level) damaged();
  }
}

// True when row `i`'s link lists and vector are sound (checkLinks).
bool rowIsSound(const hnswlib::HierarchicalNSW<float>& h, std::size_t i, int dimension) {
  try {
    const auto id = static_cast<hnswlib::tableint>(i);
    checkLinks(h, reinterpret_cast<const char*>(h.get_linklist0(id)), h.maxM0_, 0, true);
    for (int level = 1; level <= h.element_levels_[i]; ++level) {
      checkLinks(h, reinterpret_cast<const char*>(h.get_linklist(id, level)), h.maxM_, level, false);
    }
  } catch (const IndexFileError&) {
    return false;
  }
  const char* vector = h.getDataByInternalId(static_cast<hnswlib::tableint>(i));
  for (int d = 0; d < dimension; ++d) {
    float value = 0;
    std::memcpy(&value, vector + d * sizeof value, sizeof value);
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// Every row checked, the rows shared out over the allowed processors (on
// this thread alone when no other can be started).
void checkGraph(const hnswlib::HierarchicalNSW<float>& h, int dimension) {
  constexpr std::size_t kRowsPerThread = 65536;
  const std::size_t rows = h.cur_element_count;
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(machine::allowedCpus()), rows / kRowsPerThread));
  std::atomic<bool> sound{true};
  const auto checkShare = [&](std::size_t share) {
    const std::size_t first = rows * share / threads;
    const std::size_t last = rows * (share + 1) / threads;
    for (std::size_t i = first; i < last && sound.load(std::memory_order_relaxed); ++i) {
      if (!rowIsSound(h, i, dimension)) sound = false;
    }
  };
  try {
    threading::runOnThreads(threads, msg::kIndexLoadThreads, checkShare);
  } catch (const std::system_error&) {
    checkShare(0);
    for (std::size_t share = 1; share < threads; ++share) checkShare(share);
  }
  if (!sound) damaged();
}

// Reads the graph into `h`, made by hnswlib's constructor for the header's
// space and m with room for `start.count` rows. On a throw `h` is left a
// graph its destructor can free.
// True when every row's label is a positive 64-bit id, each in the graph
// once; the lookup from label to row filled in.
bool readLabels(hnswlib::HierarchicalNSW<float>& h, std::size_t count) {
  h.label_lookup_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const hnswlib::labeltype label = h.getExternalLabel(static_cast<hnswlib::tableint>(i));
    if (label == 0 || label > static_cast<hnswlib::labeltype>(std::numeric_limits<long long>::max()) ||
        !h.label_lookup_.emplace(label, static_cast<hnswlib::tableint>(i)).second) {
      return false;
    }
  }
  return true;
}

void readGraph(IndexBodyReader& in, hnswlib::HierarchicalNSW<float>& h, const BodyStart& start, int dimension) {
  const std::size_t rowBytes = start.count * h.size_data_per_element_;
  machine::adviseLargePages(h.data_level0_memory_, rowBytes);
  in.read(h.data_level0_memory_, rowBytes);
  // The labels lie in the rows just read: their lookup is filled on a
  // thread of its own while the rest is read and checked (here, after that,
  // when no thread can be started).
  bool labelsSound = false;
  std::thread labels;
  try {
    labels = std::thread([&] { labelsSound = readLabels(h, start.count); });
  } catch (const std::system_error&) {
  }
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joinLabels{labels};
  for (std::size_t i = 0; i < start.count; ++i) {
    const auto linkBytes = in.pod<unsigned int>();
    if (linkBytes % h.size_links_per_element_ != 0 ||
        linkBytes / h.size_links_per_element_ > static_cast<std::size_t>(start.maxLevel) || linkBytes > in.left()) {
      damaged();
    }
    char* links = nullptr;
    if (linkBytes > 0) {
      links = static_cast<char*>(std::malloc(linkBytes));
      if (links == nullptr) throw IndexFileError(msg::kIndexNoMemory);
    }
    // Owned by the graph from here: its destructor frees the lists of the
    // rows it counts.
    h.linkLists_[i] = links;
    h.element_levels_[i] = static_cast<int>(linkBytes / h.size_links_per_element_);
    h.cur_element_count = i + 1;
    in.read(links, linkBytes);
  }
  // The whole body read and its checksum proved before a link is followed.
  in.finish();
  if (start.count > 0 && h.element_levels_[start.enterPoint] != start.maxLevel) damaged();
  for (std::size_t i = 0; i < start.count; ++i) {
    if (h.element_levels_[i] > start.maxLevel) damaged();
  }
  checkGraph(h, dimension);
  if (labels.joinable()) {
    labels.join();
  } else {
    labelsSound = readLabels(h, start.count);
  }
  if (!labelsSound) damaged();
  h.maxlevel_ = start.maxLevel;
  h.enterpoint_node_ = start.count > 0 ? start.enterPoint : static_cast<hnswlib::tableint>(-1);
  for (std::size_t i = 0; i < start.count; ++i) {
    if (h.isMarkedDeleted(static_cast<hnswlib::tableint>(i))) h.num_deleted_ += 1;
  }
}

}  // namespace

HnswIndex::HnswIndex(store::SimilarityKind kind, int dimension, IndexParameters parameters, std::size_t capacity)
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
  if (kind_ == store::SimilarityKind::Cosine) {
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
  if (kind_ == store::SimilarityKind::Cosine) {
    normalise(query, unit);
    query = unit.data();
  }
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

void HnswIndex::save(const std::string& path, IndexStamp stamp) const {
  IndexFileHeader header;
  header.stamp = stamp;
  header.stamp.kind = kind_;
  header.stamp.vectorLength = dimension_;
  header.stamp.rowCount = static_cast<long long>(liveRows());
  header.parameters[0] = static_cast<std::uint32_t>(parameters_.m);
  header.parameters[1] = static_cast<std::uint32_t>(parameters_.efConstruction);
  const hnswlib::HierarchicalNSW<float>& h = *graph_->hnsw;
  saveIndexFile(path, kMagic, header, [&h](std::FILE* out) { writeBody(out, h); });
}

void HnswIndex::restamp(const std::string& path, std::uint32_t changeCounter, const std::string& stateToken) {
  restampIndexFile(path, kMagic, changeCounter, stateToken);
}

namespace {

IndexParameters parametersOf(const IndexFileHeader& header) {
  IndexParameters parameters;
  parameters.m = static_cast<int>(header.parameters[0]);
  parameters.efConstruction = static_cast<int>(header.parameters[1]);
  // hnswlib's own bounds: m from 2 to 10000 (m0 = 2 m must fit its 16-bit
  // list count), ef construction as large as the build's breadth may be.
  if (header.parameters[0] < 2 || header.parameters[0] > 10000 || header.parameters[1] > 1000000) damaged();
  return parameters;
}

}  // namespace

IndexStamp HnswIndex::readStamp(const std::string& path, IndexParameters* parameters) {
  const IndexFileHeader header = readIndexHeader(path, kMagic);
  const IndexParameters read = parametersOf(header);
  if (parameters != nullptr) *parameters = read;
  return header.stamp;
}

HnswIndex::Loaded HnswIndex::load(const std::string& path) { return load(path, availableMemoryBytes()); }

HnswIndex::Loaded HnswIndex::load(const std::string& path, std::size_t available) {
  OpenedIndexFile opened = openIndexFile(path, kMagic);
  const IndexFileHeader& header = opened.header;
  const IndexParameters parameters = parametersOf(header);
  IndexBodyReader in(opened);
  // A row's vector lies in the body; an empty graph still makes room for
  // one row, so its vector length is held to 64 MB.
  const auto vectorBytes = static_cast<std::uint64_t>(header.stamp.vectorLength) * sizeof(float);
  if (vectorBytes > (header.stamp.rowCount > 0 ? header.bodyBytes : std::uint64_t{1} << 26)) damaged();
  // An empty graph of the header's space and m gives the sizes the body
  // must have, before anything is allocated for its rows.
  HnswIndex index(header.stamp.kind, header.stamp.vectorLength, parameters, 1);
  const BodyStart start = readBodyStart(in, *index.graph_->hnsw);
  const std::size_t needed = estimateBytes(start.count, header.stamp.vectorLength, parameters.m);
  if (available > 0 && needed > available) {
    // A damaged count is no reason to refuse a file for want of memory.
    in.finishUnread();
    throw IndexFileError(msg::kIndexNeedsPrefix + formatBytes(needed) + msg::kIndexAvailable + formatBytes(available));
  }
  if (start.count > 1) index = HnswIndex(header.stamp.kind, header.stamp.vectorLength, parameters, start.count);
  readGraph(in, *index.graph_->hnsw, start, header.stamp.vectorLength);
  if (static_cast<long long>(index.liveRows()) != header.stamp.rowCount) damaged();
  return {header.stamp, std::move(index)};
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
