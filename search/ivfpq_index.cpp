#include "search/ivfpq_index.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/messages.h"
#include "search/index_file.h"

namespace search {

struct IvfPqIndex::Faiss {
  std::unique_ptr<faiss::IndexIVFPQ> index;  // owns its quantizer
};

namespace {

// The file: the header of index_file.h (parameters[0] cells, [1] code
// bytes), then faiss's own serialisation of the index (write_index).
constexpr IndexMagic kMagic = {'I', 'R', 'I', 'V', 'F', 'P', 'Q', '1'};
// k-means rounds for the cells and for each code book.
constexpr int kTrainingRounds = 12;
// faiss keeps per-cell tables when they fit in this many bytes (faster
// searches, more memory).
constexpr std::size_t kPrecomputedTableBytes = 256u << 20;

// Threads for a step of `work` units (rows x cells, say): faiss's OpenMP
// threads wait for each other at the end of every parallel step, and on a
// machine busy with other work a waiting thread may be set aside for a
// while, so small steps run on fewer threads.
int threadsForWork(int threads, double work) {
  constexpr double kWorkPerThread = 2e7;
  return std::max(1, std::min(threads, static_cast<int>(work / kWorkPerThread) + 1));
}

// faiss computes the distances of many rows at once (training, adding) as
// one matrix product through BLAS, found at run time as libblas.so.3. A
// tuned BLAS (OpenBLAS, Debian's libopenblas0-serial) does that many times
// faster than faiss's own loop, which Debian builds for the baseline x86-64
// processor; Debian's reference BLAS runs on one thread and is many times
// slower than that loop on every thread. So faiss uses BLAS only when the
// BLAS loaded is OpenBLAS, whose threads each step then sets (onThreads).
struct Blas {
  int (*threads)() = nullptr;
  void (*setThreads)(int) = nullptr;
  char* (*config)() = nullptr;
  bool tuned() const { return threads != nullptr && setThreads != nullptr; }
};

const Blas& blas() {
  static const Blas found = [] {
    Blas loaded;
    loaded.threads = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    loaded.setThreads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    loaded.config = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_config"));
    return loaded;
  }();
  return found;
}

// faiss's own default: batches of at least this many rows go through BLAS.
constexpr int kBlasRows = 20;

// Runs `body` with faiss's OpenMP threads set to `threads` and a tuned
// BLAS's to `blasThreads` (0: as they are). One of the two should be 1:
// OpenBLAS's threads keep spinning a while after each product, and OpenMP's
// between its steps, so both at once on the same processors starve each
// other (measured here: far slower than either alone).
template <typename Body>
void onThreads(int threads, int blasThreads, const Body& body) {
  const Blas& library = blas();
  faiss::distance_compute_blas_threshold = library.tuned() ? kBlasRows : std::numeric_limits<int>::max();
  const int before = omp_get_max_threads();
  const int blasBefore = library.tuned() ? library.threads() : 0;
  const auto restore = [&] {
    omp_set_num_threads(before);
    if (library.tuned()) library.setThreads(blasBefore);
  };
  if (threads > 0) omp_set_num_threads(threads);
  if (blasThreads > 0 && library.tuned()) library.setThreads(blasThreads);
  try {
    body();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// Rows are placed in their cells and encoded this many at a time on each
// thread: faiss encodes through a table of each row's distance to every
// entry of every code book (rows x code bytes x 256 floats), kept this small
// for each thread at once.
constexpr std::size_t kEncodingTableBytes = 16u << 20;

std::size_t encodingSliceRows(int codeBytes) {
  const std::size_t perRow = static_cast<std::size_t>(std::max(codeBytes, 1)) * 256 * sizeof(float);
  return std::max<std::size_t>(64, kEncodingTableBytes / perRow);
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

std::string IvfPqIndex::matrixProducts() {
  const Blas& library = blas();
  if (!library.tuned()) return "faiss's own loops (no OpenBLAS loaded)";
  const char* config = library.config != nullptr ? library.config() : nullptr;
  return config != nullptr && *config != '\0' ? std::string(config) : std::string("OpenBLAS");
}

IvfPqIndex::IvfPqIndex(store::SimilarityKind kind, int dimension, IvfPqParameters parameters,
                       std::unique_ptr<Faiss> faiss)
    : kind_(kind), dimension_(dimension), parameters_(parameters), faiss_(std::move(faiss)) {}

IvfPqIndex::IvfPqIndex(store::SimilarityKind kind, int dimension, IvfPqParameters parameters,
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
  std::vector<float> unit;
  if (kind == store::SimilarityKind::Cosine) unit = prepared(sample.data(), sampleRows);
  const float* vectors = kind == store::SimilarityKind::Cosine ? unit.data() : sample.data();
  const double work = static_cast<double>(sampleRows) * parameters.lists * dimension;
  faiss::IndexIVFPQ& index = *faiss_->index;
  const auto rows = static_cast<faiss::Index::idx_t>(sampleRows);
  const int workers = threadsForWork(threads, work);
  // faiss's train(): the cells' k-means, then the code books and tables.
  // Each k-means round is one large product and a few small steps: the
  // product runs on BLAS's threads (OpenBLAS keeps a small one on one), the
  // rest on this thread, as OpenMP's threads over such small steps spend
  // their time waiting for each other.
  onThreads(1, workers, [&] {
    index.train_q1(sampleRows, vectors, false, faiss::METRIC_L2);
    index.train_residual(rows, vectors);
  });
  index.is_trained = true;
}

IvfPqIndex::~IvfPqIndex() = default;
IvfPqIndex::IvfPqIndex(IvfPqIndex&&) noexcept = default;
IvfPqIndex& IvfPqIndex::operator=(IvfPqIndex&&) noexcept = default;

std::vector<float> IvfPqIndex::prepared(const float* vectors, std::size_t rows) const {
  const auto length = static_cast<std::size_t>(dimension_);
  std::vector<float> copy(vectors, vectors + rows * length);
  if (kind_ != store::SimilarityKind::Cosine) return copy;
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
  std::vector<float> unit;
  if (kind_ == store::SimilarityKind::Cosine) unit = prepared(vectors.data(), ids.size());
  const float* kept = kind_ == store::SimilarityKind::Cosine ? unit.data() : vectors.data();
  faiss::IndexIVFPQ& index = *faiss_->index;
  const std::size_t rows = ids.size();
  const auto length = static_cast<std::size_t>(dimension_);
  const std::size_t codeSize = index.coarse_code_size() + index.code_size;
  std::vector<faiss::Index::idx_t> cells(rows);
  std::vector<std::uint8_t> codes(rows * codeSize);
  const std::size_t slice = encodingSliceRows(parameters_.codeBytes);
  const auto slices = static_cast<long long>((rows + slice - 1) / slice);
  const double work = static_cast<double>(rows) * (parameters_.lists + 256) * dimension_;
  const int workers = threadsForWork(threads, work);
  // Each thread places and encodes slices of its own (faiss's steps inside
  // run on that thread alone), then the codes go into their cells in order.
  std::exception_ptr failure;
  onThreads(workers, 1, [&] {
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
    for (long long s = 0; s < slices; ++s) {
      const std::size_t first = static_cast<std::size_t>(s) * slice;
      const auto count = static_cast<faiss::Index::idx_t>(std::min(slice, rows - first));
      try {
        index.quantizer->assign(count, kept + first * length, cells.data() + first);
        index.encode_vectors(count, kept + first * length, cells.data() + first, codes.data() + first * codeSize, true);
      } catch (...) {
#pragma omp critical
        if (!failure) failure = std::current_exception();
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
  // A row no cell takes (faiss gives -1 for a vector it cannot place) is
  // left out, as faiss's own add leaves it out.
  std::vector<faiss::Index::idx_t> labels;
  labels.reserve(rows);
  std::size_t placed = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (cells[row] < 0) continue;
    if (placed != row) std::memmove(codes.data() + placed * codeSize, codes.data() + row * codeSize, codeSize);
    labels.push_back(ids[row]);
    ++placed;
  }
  index.add_sa_codes(static_cast<faiss::Index::idx_t>(placed), codes.data(), labels.data());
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
  onThreads(1, 1, [&] {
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
  bytes += index.nlist * dimension * sizeof(float);  // the cells' centres
  bytes += index.pq.centroids.size() * sizeof(float);
  bytes += index.precomputed_table.size() * sizeof(float);
  return bytes;
}

std::size_t IvfPqIndex::estimateBytes(std::size_t rows, int dimension, const IvfPqParameters& parameters) {
  const auto lists = static_cast<std::size_t>(parameters.lists);
  const auto length = static_cast<std::size_t>(dimension);
  const std::size_t table = lists * static_cast<std::size_t>(parameters.codeBytes) * 256 * sizeof(float);
  return rows * (static_cast<std::size_t>(parameters.codeBytes) + sizeof(faiss::Index::idx_t)) +
         lists * length * sizeof(float) + 256 * length * sizeof(float) +
         (table <= kPrecomputedTableBytes ? table : 0);
}

void IvfPqIndex::save(const std::string& path, IndexStamp stamp) const {
  IndexFileHeader header;
  header.stamp = stamp;
  header.stamp.kind = kind_;
  header.stamp.vectorLength = dimension_;
  header.stamp.rowCount = static_cast<long long>(rows());
  header.parameters[0] = static_cast<std::uint32_t>(parameters_.lists);
  header.parameters[1] = static_cast<std::uint32_t>(parameters_.codeBytes);
  const faiss::IndexIVFPQ* index = faiss_->index.get();
  saveIndexFile(path, kMagic, header, [index](std::FILE* out) {
    try {
      faiss::write_index(index, out);
    } catch (const faiss::FaissException& error) {
      throw std::runtime_error(error.what());
    }
  });
}

void IvfPqIndex::restamp(const std::string& path, std::uint32_t changeCounter, const std::string& stateToken) {
  restampIndexFile(path, kMagic, changeCounter, stateToken);
}

namespace {

IvfPqParameters parametersOf(const IndexFileHeader& header) {
  IvfPqParameters parameters;
  parameters.lists = static_cast<int>(header.parameters[0]);
  parameters.codeBytes = static_cast<int>(header.parameters[1]);
  if (parameters.lists < 1 || parameters.lists > 1 << 24 || parameters.codeBytes < 1 ||
      header.stamp.vectorLength % parameters.codeBytes != 0 || header.stamp.rowCount < 0) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  return parameters;
}

}  // namespace

IndexStamp IvfPqIndex::readStamp(const std::string& path, IvfPqParameters* parameters) {
  const IndexFileHeader header = readIndexHeader(path, kMagic);
  const IvfPqParameters read = parametersOf(header);
  if (parameters != nullptr) *parameters = read;
  return header.stamp;
}

IvfPqIndex::Loaded IvfPqIndex::load(const std::string& path) {
  const IndexFileHeader checked = readIndexHeader(path, kMagic);
  const IvfPqParameters parameters = parametersOf(checked);
  const std::size_t needed =
      estimateBytes(static_cast<std::size_t>(checked.stamp.rowCount), checked.stamp.vectorLength, parameters);
  const std::size_t available = availableMemoryBytes();
  if (available > 0 && needed > available) {
    throw IndexFileError(msg::kIndexNeedsPrefix + formatBytes(needed) + msg::kIndexAvailable + formatBytes(available));
  }
  // Both checksums hold before faiss reads a byte of the body.
  const VerifiedIndexFile verified = openVerifiedIndexFile(path, kMagic);
  const IndexStamp& stamp = verified.header.stamp;
  faiss::precomputed_table_max_bytes = kPrecomputedTableBytes;
  std::unique_ptr<faiss::Index> read;
  try {
    read.reset(faiss::read_index(verified.file.get()));
  } catch (const faiss::FaissException&) {
    throw IndexFileError(msg::kIndexDamaged);
  } catch (const std::bad_alloc&) {
    throw IndexFileError(msg::kIndexNoMemory);
  }
  auto* ivfpq = dynamic_cast<faiss::IndexIVFPQ*>(read.get());
  if (ivfpq == nullptr || ivfpq->d != stamp.vectorLength ||
      ivfpq->nlist != static_cast<std::size_t>(parameters.lists) ||
      ivfpq->code_size != static_cast<std::size_t>(parameters.codeBytes) || ivfpq->ntotal != stamp.rowCount ||
      std::ftell(verified.file.get()) != static_cast<long>(kIndexHeaderBytes + verified.header.bodyBytes)) {
    throw IndexFileError(msg::kIndexDamaged);
  }
  read.release();
  auto faiss = std::make_unique<Faiss>();
  faiss->index.reset(ivfpq);
  return {stamp, IvfPqIndex(stamp.kind, stamp.vectorLength, parameters, std::move(faiss))};
}

}  // namespace search
