#include "search/ivfpq_index.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "common/messages.h"

namespace search {

namespace fs = std::filesystem;

struct IvfPqIndex::Faiss {
  std::unique_ptr<faiss::IndexIVFPQ> index;  // owns its quantizer
};

namespace {

// File layout (numbers in the machine's byte order), then faiss's own
// serialisation of the index (write_index), kBodyBytes long; the offsets of
// DB.hnsw's header where the fields are the same:
//   0  char[8]  "IRIVFPQ1"
//   8  u32      header bytes (kHeaderBytes)
//  12  u32      space: 1 squared L2, 2 squared L2 of unit vectors
//  16  u32      vector length          20  u32  cells
//  24  u32      code bytes             28  u32  database change counter
//  32  i64      row count              40  i64  largest row id
//  48  i64      model size             56  u64  body bytes
//  64  char[64] model SHA-256 (hex, zero-padded)
// 128  char[32] database id (hex, zero-padded)
// 160  zeros up to kHeaderBytes
constexpr char kMagic[8] = {'I', 'R', 'I', 'V', 'F', 'P', 'Q', '1'};
constexpr std::size_t kHeaderBytes = 256;
// The HNSW graph over the cells' centres: links per centre, and the breadth
// of the search for the cells nearest a vector.
constexpr int kCentreLinks = 32;
constexpr int kCentreSearchBreadth = 128;
// k-means rounds for the cells and for each code book.
constexpr int kTrainingRounds = 12;
// faiss keeps per-cell tables when they fit in this many bytes (faster
// searches, more memory).
constexpr std::size_t kPrecomputedTableBytes = 256u << 20;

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

std::string textAt(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::string text(bytes.data() + offset, width);
  text.resize(std::strlen(text.c_str()));
  return text;
}

struct ParsedHeader {
  IndexStamp stamp;
  IvfPqParameters parameters;
  std::uint64_t bodyBytes = 0;
};

std::string headerOf(const IndexStamp& stamp, const IvfPqParameters& parameters, std::uint64_t body) {
  std::string header(kHeaderBytes, '\0');
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  put<std::uint32_t>(header, 8, kHeaderBytes);
  put<std::uint32_t>(header, 12, stamp.kind == SimilarityKind::Cosine ? 2 : 1);
  put<std::uint32_t>(header, 16, static_cast<std::uint32_t>(stamp.vectorLength));
  put<std::uint32_t>(header, 20, static_cast<std::uint32_t>(parameters.lists));
  put<std::uint32_t>(header, 24, static_cast<std::uint32_t>(parameters.codeBytes));
  put<std::uint32_t>(header, 28, stamp.changeCounter);
  put<std::int64_t>(header, 32, stamp.rowCount);
  put<std::int64_t>(header, 40, stamp.largestId);
  put<std::int64_t>(header, 48, stamp.modelSize);
  put<std::uint64_t>(header, 56, body);
  std::memcpy(header.data() + 64, stamp.modelSha256.data(), std::min<std::size_t>(64, stamp.modelSha256.size()));
  std::memcpy(header.data() + 128, stamp.databaseId.data(), std::min<std::size_t>(32, stamp.databaseId.size()));
  return header;
}

ParsedHeader readHeader(std::FILE* file, std::uintmax_t fileBytes) {
  std::string header(kHeaderBytes, '\0');
  const std::size_t read = std::fread(header.data(), 1, kHeaderBytes, file);
  if (read < sizeof kMagic || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    throw IndexFileError(msg::kIndexNotAnIndex);
  }
  if (read < kHeaderBytes || fileBytes < kHeaderBytes) throw IndexFileError(msg::kIndexTruncated);
  ParsedHeader parsed;
  const auto space = get<std::uint32_t>(header, 12);
  if (get<std::uint32_t>(header, 8) != kHeaderBytes || (space != 1 && space != 2)) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  parsed.stamp.kind = space == 2 ? SimilarityKind::Cosine : SimilarityKind::OneMinusL2;
  parsed.stamp.vectorLength = static_cast<int>(get<std::uint32_t>(header, 16));
  parsed.parameters.lists = static_cast<int>(get<std::uint32_t>(header, 20));
  parsed.parameters.codeBytes = static_cast<int>(get<std::uint32_t>(header, 24));
  parsed.stamp.changeCounter = get<std::uint32_t>(header, 28);
  parsed.stamp.rowCount = get<std::int64_t>(header, 32);
  parsed.stamp.largestId = get<std::int64_t>(header, 40);
  parsed.stamp.modelSize = get<std::int64_t>(header, 48);
  parsed.bodyBytes = get<std::uint64_t>(header, 56);
  parsed.stamp.modelSha256 = textAt(header, 64, 64);
  parsed.stamp.databaseId = textAt(header, 128, 32);
  if (parsed.stamp.vectorLength < 1 || parsed.parameters.lists < 1 || parsed.parameters.codeBytes < 1 ||
      parsed.stamp.vectorLength % parsed.parameters.codeBytes != 0 || parsed.stamp.rowCount < 0) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  if (fileBytes != kHeaderBytes + parsed.bodyBytes) {
    throw IndexFileError(fileBytes < kHeaderBytes + parsed.bodyBytes ? msg::kIndexTruncated : msg::kIndexDamaged);
  }
  return parsed;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForReading(const std::string& path, std::uintmax_t& fileBytes) {
  std::error_code error;
  fileBytes = fs::file_size(path, error);
  if (error) throw IndexFileError(msg::kIndexMissing);
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw IndexFileError(std::strerror(errno));
  return file;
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
#ifndef _WIN32
    const long pid = std::atol(name.c_str() + prefix.size());
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
#endif
    fs::remove(entry.path(), error);
  }
}

#ifndef _WIN32
bool syncPath(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), directory ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}
#endif

// Threads for a step of `work` units (rows x cells, say): faiss's OpenMP
// threads wait for each other at the end of every parallel step, and on a
// machine busy with other work a waiting thread may be set aside for a
// while, so small steps run on fewer threads.
int threadsForWork(int threads, double work) {
  constexpr double kWorkPerThread = 2e7;
  return std::max(1, std::min(threads, static_cast<int>(work / kWorkPerThread) + 1));
}

// Runs `body` with faiss's threads set to `threads` (0: as they are).
// faiss computes many distances at once through BLAS; Debian's reference
// BLAS does that on one thread, many times slower than faiss's own loop on
// every thread, so faiss is kept to its own loop.
template <typename Body>
void onThreads(int threads, const Body& body) {
  faiss::distance_compute_blas_threshold = std::numeric_limits<int>::max();
  const int before = omp_get_max_threads();
  if (threads > 0) omp_set_num_threads(threads);
  try {
    body();
  } catch (...) {
    omp_set_num_threads(before);
    throw;
  }
  omp_set_num_threads(before);
}

std::unique_ptr<faiss::IndexIVFPQ> makeIndex(int dimension, const IvfPqParameters& parameters) {
  auto* centres = new faiss::IndexFlatL2(dimension);
  auto index = std::make_unique<faiss::IndexIVFPQ>(centres, dimension, static_cast<std::size_t>(parameters.lists),
                                                   static_cast<std::size_t>(parameters.codeBytes), 8);
  index->own_fields = true;
  index->cp.niter = kTrainingRounds;
  index->pq.cp.niter = kTrainingRounds;
  // Each code book has 256 entries; 64 sample rows an entry train it well.
  index->pq.cp.max_points_per_centroid = 64;
  index->cp.verbose = false;
  return index;
}

}  // namespace

IvfPqParameters IvfPqIndex::defaultsFor(long long rows, int dimension) {
  IvfPqParameters parameters;
  const double wanted = 4.0 * std::sqrt(static_cast<double>(std::max(rows, 1LL)));
  const long long trainable = std::max(1LL, rows / kSampleRowsPerList);
  parameters.lists = static_cast<int>(std::max(1LL, std::min({static_cast<long long>(wanted), trainable,
                                                               static_cast<long long>(kMostLists)})));
  parameters.codeBytes = 1;
  for (int bytes = std::min(kCodeBytes, std::max(dimension, 1)); bytes >= 1; --bytes) {
    if (dimension % bytes == 0) {
      parameters.codeBytes = bytes;
      break;
    }
  }
  return parameters;
}

std::size_t IvfPqIndex::sampleRowsFor(const IvfPqParameters& parameters, long long rows) {
  const long long wanted = std::max(kMinimumRows, kSampleRowsPerList * parameters.lists);
  return static_cast<std::size_t>(std::max(0LL, std::min(rows, wanted)));
}

IvfPqIndex::IvfPqIndex(SimilarityKind kind, int dimension, IvfPqParameters parameters, std::unique_ptr<Faiss> faiss)
    : kind_(kind), dimension_(dimension), parameters_(parameters), faiss_(std::move(faiss)) {}

IvfPqIndex::IvfPqIndex(SimilarityKind kind, int dimension, IvfPqParameters parameters,
                       const std::vector<float>& sample, std::size_t sampleRows, int threads)
    : kind_(kind), dimension_(dimension), parameters_(parameters), faiss_(std::make_unique<Faiss>()) {
  if (dimension < 1) throw std::invalid_argument("index of " + std::to_string(dimension) + " floats per vector");
  if (parameters.codeBytes < 1 || dimension % parameters.codeBytes != 0 || parameters.lists < 1) {
    throw std::invalid_argument("codes of " + std::to_string(parameters.codeBytes) + " bytes for vectors of " +
                                std::to_string(dimension) + " floats in " + std::to_string(parameters.lists) +
                                " cells");
  }
  if (static_cast<long long>(sampleRows) < kMinimumRows ||
      sample.size() < sampleRows * static_cast<std::size_t>(dimension)) {
    throw std::invalid_argument("a sample of " + std::to_string(sampleRows) + " rows, at least " +
                                std::to_string(kMinimumRows) + " needed");
  }
  faiss::precomputed_table_max_bytes = kPrecomputedTableBytes;
  faiss_->index = makeIndex(dimension, parameters);
  const std::vector<float> vectors = prepared(sample.data(), sampleRows);
  const double work = static_cast<double>(sampleRows) * parameters.lists * std::sqrt(static_cast<double>(dimension));
  onThreads(threadsForWork(threads, work),
            [&] { faiss_->index->train(static_cast<faiss::Index::idx_t>(sampleRows), vectors.data()); });
}

IvfPqIndex::~IvfPqIndex() = default;
IvfPqIndex::IvfPqIndex(IvfPqIndex&&) noexcept = default;
IvfPqIndex& IvfPqIndex::operator=(IvfPqIndex&&) noexcept = default;

std::vector<float> IvfPqIndex::prepared(const float* vectors, std::size_t rows) const {
  const auto length = static_cast<std::size_t>(dimension_);
  std::vector<float> copy(vectors, vectors + rows * length);
  if (kind_ != SimilarityKind::Cosine) return copy;
  for (std::size_t row = 0; row < rows; ++row) {
    float* vector = copy.data() + row * length;
    double squares = 0;
    for (std::size_t i = 0; i < length; ++i) squares += static_cast<double>(vector[i]) * vector[i];
    if (squares == 0) continue;
    const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
    for (std::size_t i = 0; i < length; ++i) vector[i] *= scale;
  }
  return copy;
}

void IvfPqIndex::add(const std::vector<long long>& ids, const std::vector<float>& vectors, int threads) {
  if (vectors.size() != ids.size() * static_cast<std::size_t>(dimension_)) {
    throw std::invalid_argument("add: ids and vectors differ in count");
  }
  if (ids.empty()) return;
  const std::vector<float> kept = prepared(vectors.data(), ids.size());
  const std::vector<faiss::Index::idx_t> labels(ids.begin(), ids.end());
  const double work = static_cast<double>(ids.size()) * (kCentreSearchBreadth + 256) * dimension_;
  onThreads(threadsForWork(threads, work), [&] {
    faiss_->index->add_with_ids(static_cast<faiss::Index::idx_t>(ids.size()), kept.data(), labels.data());
  });
}

std::size_t IvfPqIndex::remove(const std::vector<long long>& ids) {
  if (ids.empty()) return 0;
  const std::vector<faiss::Index::idx_t> labels(ids.begin(), ids.end());
  const faiss::IDSelectorBatch selector(labels.size(), labels.data());
  return faiss_->index->remove_ids(selector);
}

std::vector<Candidate> IvfPqIndex::search(const float* query, std::size_t count, int probes) const {
  std::vector<Candidate> found;
  if (count == 0 || rows() == 0) return found;
  const std::vector<float> kept = prepared(query, 1);
  std::vector<float> distances(count);
  std::vector<faiss::Index::idx_t> labels(count);
  faiss::SearchParametersIVF parameters;
  parameters.nprobe = static_cast<std::size_t>(std::max(1, std::min(probes, parameters_.lists)));
  onThreads(1, [&] {
    faiss_->index->search(1, kept.data(), static_cast<faiss::Index::idx_t>(count), distances.data(), labels.data(),
                          &parameters);
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (labels[i] < 0) break;
    found.push_back({distances[i], static_cast<long long>(labels[i])});
  }
  return found;
}

std::size_t IvfPqIndex::rows() const { return static_cast<std::size_t>(faiss_->index->ntotal); }

std::size_t IvfPqIndex::memoryBytes() const {
  const faiss::IndexIVFPQ& index = *faiss_->index;
  const auto dimension = static_cast<std::size_t>(dimension_);
  std::size_t bytes = rows() * (index.code_size + sizeof(faiss::Index::idx_t));
  bytes += index.nlist * dimension * sizeof(float) * 2;  // centres, in the list and in the graph
  bytes += index.nlist * kCentreLinks * 2 * sizeof(int);
  bytes += index.pq.centroids.size() * sizeof(float);
  bytes += index.precomputed_table.size() * sizeof(float);
  return bytes;
}

std::size_t IvfPqIndex::estimateBytes(std::size_t rows, int dimension, const IvfPqParameters& parameters) {
  const auto lists = static_cast<std::size_t>(parameters.lists);
  const auto length = static_cast<std::size_t>(dimension);
  const std::size_t table = lists * static_cast<std::size_t>(parameters.codeBytes) * 256 * sizeof(float);
  return rows * (static_cast<std::size_t>(parameters.codeBytes) + sizeof(faiss::Index::idx_t)) +
         lists * (length * sizeof(float) * 2 + kCentreLinks * 2 * sizeof(int)) + 256 * length * sizeof(float) +
         (table <= kPrecomputedTableBytes ? table : 0);
}

void IvfPqIndex::save(const std::string& path, IndexStamp stamp) const {
  stamp.kind = kind_;
  stamp.vectorLength = dimension_;
  stamp.rowCount = static_cast<long long>(rows());
  removeAbandonedSaves(path);
#ifdef _WIN32
  const std::string temporary = path + ".saving-0";
#else
  const std::string temporary = path + ".saving-" + std::to_string(::getpid());
#endif
  const auto failed = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error(msg::kIndexCannotSave + path + " (" + what + ")");
  };
  {
    File file(std::fopen(temporary.c_str(), "wb"));
    if (!file) failed(std::strerror(errno));
    std::string header = headerOf(stamp, parameters_, 0);
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) failed(std::strerror(errno));
    try {
      faiss::write_index(faiss_->index.get(), file.get());
    } catch (const faiss::FaissException& error) {
      failed(error.what());
    }
    const long end = std::ftell(file.get());
    if (end < static_cast<long>(kHeaderBytes)) failed(std::strerror(errno));
    header = headerOf(stamp, parameters_, static_cast<std::uint64_t>(end) - kHeaderBytes);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() || std::fflush(file.get()) != 0) {
      failed(std::strerror(errno));
    }
  }
#ifndef _WIN32
  if (!syncPath(temporary, false)) failed(std::strerror(errno));
#endif
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) failed(error.message());
#ifndef _WIN32
  const fs::path parent = fs::path(path).parent_path();
  syncPath(parent.empty() ? "." : parent.string(), true);
#endif
}

IndexStamp IvfPqIndex::readStamp(const std::string& path, IvfPqParameters* parameters) {
  std::uintmax_t fileBytes = 0;
  const File file = openForReading(path, fileBytes);
  const ParsedHeader parsed = readHeader(file.get(), fileBytes);
  if (parameters != nullptr) *parameters = parsed.parameters;
  return parsed.stamp;
}

void IvfPqIndex::restamp(const std::string& path, std::uint32_t changeCounter) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  if (file) {
    file.seekp(28);
    file.write(reinterpret_cast<const char*>(&changeCounter), sizeof changeCounter);
    file.flush();
  }
  if (!file) throw std::runtime_error(msg::kIndexCannotSave + path + " (" + std::strerror(errno) + ")");
}

IvfPqIndex::Loaded IvfPqIndex::load(const std::string& path) {
  std::uintmax_t fileBytes = 0;
  const File file = openForReading(path, fileBytes);
  const ParsedHeader parsed = readHeader(file.get(), fileBytes);
  const std::size_t needed =
      estimateBytes(static_cast<std::size_t>(parsed.stamp.rowCount), parsed.stamp.vectorLength, parsed.parameters);
  const std::size_t available = availableMemoryBytes();
  if (available > 0 && needed > available) {
    throw IndexFileError(msg::kIndexNeedsPrefix + formatBytes(needed) + msg::kIndexAvailable + formatBytes(available));
  }
  faiss::precomputed_table_max_bytes = kPrecomputedTableBytes;
  std::unique_ptr<faiss::Index> read;
  try {
    read.reset(faiss::read_index(file.get()));
  } catch (const faiss::FaissException&) {
    throw IndexFileError(msg::kIndexDamaged);
  } catch (const std::bad_alloc&) {
    throw IndexFileError(msg::kIndexNoMemory);
  }
  auto* ivfpq = dynamic_cast<faiss::IndexIVFPQ*>(read.get());
  if (ivfpq == nullptr || ivfpq->d != parsed.stamp.vectorLength ||
      ivfpq->nlist != static_cast<std::size_t>(parsed.parameters.lists) ||
      ivfpq->code_size != static_cast<std::size_t>(parsed.parameters.codeBytes) ||
      ivfpq->ntotal != parsed.stamp.rowCount || std::ftell(file.get()) != static_cast<long>(fileBytes)) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  if (auto* centres = dynamic_cast<faiss::IndexHNSW*>(ivfpq->quantizer)) centres->hnsw.efSearch = kCentreSearchBreadth;
  read.release();
  auto faiss = std::make_unique<Faiss>();
  faiss->index.reset(ivfpq);
  return {parsed.stamp, IvfPqIndex(parsed.stamp.kind, parsed.stamp.vectorLength, parsed.parameters, std::move(faiss))};
}

}  // namespace search
