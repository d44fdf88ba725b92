// search-bench: for generated galleries of unit vectors with cluster
// structure, the cost of each way of searching: the store's own search
// through vec0 (a real database file), exact search in memory on one thread
// and on all, the approximate index at several search breadths and the
// compressed index at several probe counts, their candidates re-ranked
// exactly (from the store when it is built, as the programs do, or else in
// memory). Build time, memory, the process's peak resident memory, latency
// p50 / p95 over the queries and recall@10 against exact search. A table on
// standard output, and with --json one document. Progress on standard error.
//
// The bench never holds a gallery: each row is made again from its seed
// whenever it is needed (the truth, the sample, each chunk put into the
// store or an index), so only what a way of searching holds itself is in
// memory, and a way whose memory would not fit is left out with a line.
#include "benchmarks/search_bench/search_bench.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_cli.h"
#include "common/interruption.h"
#include "common/statistics.h"
#include "common/json_document.h"
#include "common/output_file.h"
#include "common/text.h"
#include "common/worker_threads.h"
#include "machine/machine_limits.h"
#include "search/hnsw_index.h"
#include "search/ivfpq_index.h"
#include "search/memory_gallery.h"
#include "store/similarity.h"
#include "store/vec_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BenchOptions {
  std::vector<int> sizes{10000};
  std::vector<int> dimensions{128, 512, 2048};
  bool large = false;  // adds 1,000,000 vectors
  int queries = 100;
  std::vector<int> breadths{10, 20, 40, 80, 160};
  int m = 16;
  int efConstruction = 100;
  int threads = 0;  // 0: the processors this process may use
  bool noStore = false;
  int storeLimit = 100000;  // largest gallery put into a database
  std::string json;
  std::string csv;
  std::string workDir;
  double updateShare = 0;  // percent of the rows an update brings; 0: no update measured
  std::vector<int> probes{8, 16, 32, 64};  // cells the compressed index visits per query
  std::vector<int> codeBytes{search::IvfPqIndex::kCodeBytes};  // bytes of its codes (0: its default)
  int candidates = search::IvfPqIndex::kDefaultCandidates;  // its candidates re-ranked per query
  bool noHnsw = false;
  bool noIvfpq = false;
  bool noExact = false;
  bool quiet = false;  // no progress lines on standard error
};

struct Row {
  int vectors = 0;
  int dimension = 0;
  std::string method;
  int threads = 1;
  double buildSeconds = 0;
  double memoryMb = 0;
  double peakMb = 0;  // the process's peak resident memory while it was built and searched
  double p50 = 0;
  double p95 = 0;
  // Mean over the queries of the share of the exact top ten that was found, from 0 to 1.
  double recall = 0;
};

// An update of the index as a run's --update makes it: the changed rows go
// in on the build's threads (half of them new rows, half new vectors for
// rows it holds), then the whole file is saved; beside a full build and its
// save.
struct UpdateFigures {
  int vectors = 0;
  int dimension = 0;
  int added = 0;
  int replaced = 0;
  int buildThreads = 1;
  // The first two times belong to the full build and its save, the next two to the update and its
  // save. printUpdates compares the sums of the pairs, since an update is of use only once it is
  // on disk.
  double buildSeconds = 0;
  double buildSaveSeconds = 0;
  double updateSeconds = 0;
  double updateSaveSeconds = 0;
  double fileMb = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// splitmix64 run from a seed and a stream number: any row's numbers are
// made without the rows before it, on any thread.
class RowRandom {
 public:
  RowRandom(std::uint64_t seed, std::uint64_t stream) : state_(mix(mix(seed) ^ (stream * kStep + 1))) {}

  std::uint64_t next() {
    state_ += kStep;
    return mix(state_);
  }

  // A standard normal number (Marsaglia's polar method).
  float normal() {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    double u = 0, v = 0, s = 0;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double scale = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = static_cast<float>(v * scale);
    haveSpare_ = true;
    return static_cast<float>(u * scale);
  }

 private:
  static constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ULL;
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  std::uint64_t state_;
  float spare_ = 0;
  bool haveSpare_ = false;
};

// A generated gallery that holds none of its vectors: a row is made again
// from the seed whenever it is needed, so galleries far larger than memory
// are streamed into a database or an index and searched exactly for the
// truth. Row `row` is a unit vector about one of `centres` random centres
// (picked by the row's own numbers; each centre made from its own seed).
class GeneratedGallery {
 public:
  GeneratedGallery(int dimension, std::uint64_t seed, std::uint64_t centreSeed, std::size_t centres)
      : dimension_(static_cast<std::size_t>(dimension)), seed_(seed), centreSeed_(centreSeed), centres_(centres) {}

  std::size_t dimension() const { return dimension_; }

  // Row `row`'s dimension() floats into `out`.
  void fill(std::size_t row, float* out) const {
    RowRandom random(seed_, row);
    RowRandom centre(centreSeed_, random.next() % centres_);
    constexpr float kSpread = 0.6f;
    double squares = 0;
    for (std::size_t i = 0; i < dimension_; ++i) {
      out[i] = centre.normal() + kSpread * random.normal();
      squares += static_cast<double>(out[i]) * out[i];
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
    for (std::size_t i = 0; i < dimension_; ++i) out[i] *= scale;
  }

  FeatureVector row(std::size_t row) const {
    FeatureVector vector(dimension_);
    fill(row, vector.data());
    return vector;
  }

  // Rows first .. first + count - 1, one after the other, made on `threads`
  // threads.
  std::vector<float> rows(std::size_t first, std::size_t count, int threads) const {
    std::vector<float> out(count * dimension_);
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(threads), count));
    threading::runOnThreads(workers, "the bench's generating threads", [&](std::size_t worker) {
      for (std::size_t i = worker; i < count; i += workers) fill(first + i, out.data() + i * dimension_);
    });
    return out;
  }

 private:
  std::size_t dimension_;
  std::uint64_t seed_;
  std::uint64_t centreSeed_;
  std::size_t centres_;
};

// Rows are generated, filled in and searched exactly this many at a time.
constexpr std::size_t kChunkRows = 65536;

// store::similarityOf's 1 - L2 in its own arithmetic, for a row held as floats.
float similarityToRow(const FeatureVector& query, const float* row) {
  float squares = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float difference = query[i] - row[i];
    squares += difference * difference;
  }
  return store::distanceToSimilarity(std::sqrt(squares));
}

// similarityToRow of every query against one row, four queries at a time:
// the same sums in the same order, four of them in flight.
void similaritiesToRow(const std::vector<FeatureVector>& queries, const float* row, float* out) {
  std::size_t q = 0;
  for (; q + 4 <= queries.size(); q += 4) {
    const float* a = queries[q].data();
    const float* b = queries[q + 1].data();
    const float* c = queries[q + 2].data();
    const float* d = queries[q + 3].data();
    float sa = 0.0f, sb = 0.0f, sc = 0.0f, sd = 0.0f;
    for (std::size_t i = 0; i < queries[q].size(); ++i) {
      const float value = row[i];
      const float da = a[i] - value, db = b[i] - value, dc = c[i] - value, dd = d[i] - value;
      sa += da * da;
      sb += db * db;
      sc += dc * dc;
      sd += dd * dd;
    }
    out[q] = store::distanceToSimilarity(std::sqrt(sa));
    out[q + 1] = store::distanceToSimilarity(std::sqrt(sb));
    out[q + 2] = store::distanceToSimilarity(std::sqrt(sc));
    out[q + 3] = store::distanceToSimilarity(std::sqrt(sd));
  }
  for (; q < queries.size(); ++q) out[q] = similarityToRow(queries[q], row);
}

// The one link between a row number and a result: the methods compare their hits by this path, so
// store, memory and index must all name row r the same way.
std::string pathOf(std::size_t row) { return "gallery/" + std::to_string(row) + ".jpg"; }

// With ten true paths of which nine were found, the result is 0.9. The order of the hits plays no
// part, so a right set in a wrong order still counts in full. An empty truth gives 1, which also
// avoids a division by zero.
double recallOf(const std::vector<std::string>& found, const std::vector<std::string>& truth) {
  const std::set<std::string> right(truth.begin(), truth.end());
  std::size_t hits = 0;
  for (const std::string& path : found) hits += right.count(path);
  return truth.empty() ? 1.0 : static_cast<double>(hits) / static_cast<double>(truth.size());
}

// The high-water mark of the whole process, in kilobytes on Linux. It does not fall when a gallery
// is freed, so it describes the largest moment of the run and is written once per document, not
// per row.
long peakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peak resident memory since the last resetResidentPeak (VmHWM), in
// bytes; the process's whole peak where the reset is not offered.
double residentPeakBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  }
  return static_cast<double>(peakResidentKb()) * 1024.0;
}

// Starts a new peak-memory window: memory freed before is given back to the
// system first, then Linux sets VmHWM to the resident size now ("5").
void resetResidentPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

class Bench {
 public:
  explicit Bench(const BenchOptions& options) : options_(options) {}

  // "search-bench: COUNT x DIMENSION: STEP" on standard error, unless quiet.
  void progress(int count, int dimension, const std::string& step) const {
    if (!options_.quiet) std::cerr << "search-bench: " << count << " x " << dimension << ": " << step << std::endl;
  }

  std::vector<Row> run(int count, int dimension) {
    rows_.clear();
    updates_.clear();
    const auto n = static_cast<std::size_t>(count);
    const std::size_t centres = std::max<std::size_t>(10, n / 100);
    const GeneratedGallery gallery(dimension, 1, 7, centres);
    const GeneratedGallery queryRows(dimension, 2, 7, centres);
    std::vector<FeatureVector> queries;
    for (int q = 0; q < options_.queries; ++q) queries.push_back(queryRows.row(static_cast<std::size_t>(q)));

    progress(count, dimension, "generating the rows and each query's exact 10 nearest");
    const std::vector<std::vector<std::string>> truth = exactOverGeneratedRows(gallery, n, queries);
    if (!options_.noExact) exactInMemory(gallery, n, queries, truth, count, dimension);
    const BenchFile file(options_.workDir + "/search-bench-" + std::to_string(count) + "x" + std::to_string(dimension) +
                         ".db");
    std::unique_ptr<store::VecManager> store;
    if (!options_.noStore && count <= options_.storeLimit) {
      store = storeSearch(file.path, gallery, n, queries, truth, count, dimension);
    }
    if (!options_.noHnsw) indexSearch(gallery, n, queries, truth, store.get(), count, dimension);
    if (!options_.noIvfpq) {
      for (int bytes : options_.codeBytes) compressedSearch(gallery, n, queries, truth, store.get(), count, dimension, bytes);
    }
    return rows_;
  }

  // Holds the figures of the latest run until the next one clears them, so the caller has to copy
  // them in between.
  const std::vector<UpdateFigures>& updates() const { return updates_; }

 private:
  // Zero means that no --threads was given, since the option itself accepts no value below 1.
  int allThreads() const {
    return options_.threads > 0 ? options_.threads : machine::allowedCpus();
  }

  // Whether `bytes` fit the memory this process may use; when they do not,
  // a progress line says what is left out.
  bool fits(int count, int dimension, const std::string& what, std::size_t bytes) const {
    const std::optional<long long> usable = machine::usableMemoryBytes();
    if (!usable || static_cast<double>(bytes) <= static_cast<double>(*usable)) return true;
    progress(count, dimension, what + " left out: it needs " + search::formatBytes(bytes) + ", available " +
                                   search::formatBytes(static_cast<std::size_t>(*usable)));
    return false;
  }

  // Each query's 10 nearest rows (their paths, nearest first) by the
  // store's similarity over all `rows` rows of `gallery`, made again a chunk
  // at a time and searched on every thread (each thread a share of the
  // chunk's rows against every query): the truth of every recall, without
  // holding the gallery.
  std::vector<std::vector<std::string>> exactOverGeneratedRows(const GeneratedGallery& gallery, std::size_t rows,
                                                               const std::vector<FeatureVector>& queries) const {
    struct Near {
      float similarity;
      std::size_t row;
      bool operator<(const Near& other) const {
        return similarity > other.similarity || (similarity == other.similarity && row < other.row);
      }
    };
    constexpr std::size_t kTop = 10;
    const auto keep = [](std::vector<Near>& best, Near candidate) {
      if (best.size() == kTop && !(candidate < best.back())) return;
      best.insert(std::upper_bound(best.begin(), best.end(), candidate), candidate);
      if (best.size() > kTop) best.pop_back();
    };
    const auto workers = static_cast<std::size_t>(allThreads());
    // best[worker][query]
    std::vector<std::vector<std::vector<Near>>> best(workers, std::vector<std::vector<Near>>(queries.size()));
    const std::size_t length = gallery.dimension();
    for (std::size_t first = 0; first < rows; first += kChunkRows) {
      interruption::stopIfRequested();
      const std::size_t count = std::min(kChunkRows, rows - first);
      const std::vector<float> chunk = gallery.rows(first, count, allThreads());
      threading::runOnThreads(workers, "the bench's exact search threads", [&](std::size_t worker) {
        std::vector<float> similarities(queries.size());
        for (std::size_t i = count * worker / workers; i < count * (worker + 1) / workers; ++i) {
          similaritiesToRow(queries, chunk.data() + i * length, similarities.data());
          for (std::size_t q = 0; q < queries.size(); ++q) keep(best[worker][q], {similarities[q], first + i});
        }
      });
    }
    std::vector<std::vector<std::string>> truth(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
      std::vector<Near> merged;
      for (std::size_t worker = 0; worker < workers; ++worker) {
        for (const Near& near : best[worker][q]) keep(merged, near);
      }
      for (const Near& near : merged) truth[q].push_back(pathOf(near.row));
    }
    return truth;
  }

  void exactInMemory(const GeneratedGallery& gallery, std::size_t n, const std::vector<FeatureVector>& queries,
                     const std::vector<std::vector<std::string>>& truth, int count, int dimension) {
    // The rows, then their blocks while the blocks are made.
    if (!fits(count, dimension, "exact search in memory", 2 * search::MemoryGallery::estimateBytes(n, dimension))) return;
    progress(count, dimension, "exact search in memory");
    resetResidentPeak();
    std::vector<store::StoredRow> stored;
    stored.reserve(n);
    for (std::size_t first = 0; first < n; first += kChunkRows) {
      interruption::stopIfRequested();
      const std::size_t rows = std::min(kChunkRows, n - first);
      const std::vector<float> chunk = gallery.rows(first, rows, allThreads());
      for (std::size_t i = 0; i < rows; ++i) {
        const float* row = chunk.data() + i * gallery.dimension();
        stored.push_back({static_cast<long long>(first + i + 1), pathOf(first + i),
                          FeatureVector(row, row + gallery.dimension())});
      }
    }
    const auto start = Clock::now();
    const search::MemoryGallery memory(store::SimilarityKind::OneMinusL2, std::move(stored));
    const double build = seconds(Clock::now() - start);
    for (int threads : {1, allThreads()}) {
      std::vector<double> times;
      double recall = 0;
      for (std::size_t q = 0; q < queries.size(); ++q) {
        interruption::stopIfRequested();
        const auto begin = Clock::now();
        const std::vector<search::RowHit> hits = memory.search(queries[q], 10, threads);
        times.push_back(stats::milliseconds(Clock::now() - begin));
        std::vector<std::string> paths;
        for (const search::RowHit& hit : hits) paths.push_back(hit.imagePath);
        recall += recallOf(paths, truth[q]);
      }
      rows_.push_back({count, dimension, "exact in memory", threads, build,
                       static_cast<double>(memory.memoryBytes()) / 1e6, residentPeakBytes() / 1e6,
                       stats::percentile(times, 50), stats::percentile(times, 95),
                       recall / static_cast<double>(queries.size())});
      if (threads == 1 && allThreads() == 1) break;
    }
  }

  // A database file of the bench, removed (with its journal) when the
  // object goes, an interrupted run included.
  struct BenchFile {
    std::string path;
    // Removing at the start too clears what a killed run may have left under the same name; the
    // figures would otherwise start from a database that already has rows.
    explicit BenchFile(std::string name) : path(std::move(name)) { remove(); }
    ~BenchFile() { remove(); }
    void remove() const {
      // With an error code a failed removal is passed over instead of throwing, which a destructor
      // must not do. A file that does not exist is no error here.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      std::filesystem::remove(path + "-journal", ignored);
    }
  };

  std::unique_ptr<store::VecManager> storeSearch(const std::string& path, const GeneratedGallery& gallery, std::size_t n,
                                          const std::vector<FeatureVector>& queries,
                                          const std::vector<std::vector<std::string>>& truth, int count,
                                          int dimension) {
    progress(count, dimension, "filling a vec0 database");
    resetResidentPeak();
    std::unique_ptr<store::VecManager> store;
    {
      std::ostringstream quiet;
      auto* old = std::cout.rdbuf(quiet.rdbuf());
      store = std::make_unique<store::VecManager>(path);
      store->createTable(dimension);
      std::cout.rdbuf(old);
    }
    double build = 0;
    constexpr std::size_t kBatchRows = 10000;
    for (std::size_t first = 0; first < n; first += kBatchRows) {
      interruption::stopIfRequested();
      const std::size_t rows = std::min(kBatchRows, n - first);
      const std::vector<float> batch = gallery.rows(first, rows, allThreads());
      const auto start = Clock::now();
      store->beginBatch();
      for (std::size_t i = 0; i < rows; ++i) {
        const float* row = batch.data() + i * gallery.dimension();
        store->insertFeature(FeatureVector(row, row + gallery.dimension()), pathOf(first + i));
      }
      store->commitBatch();
      build += seconds(Clock::now() - start);
    }
    std::vector<double> times;
    double recall = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const auto begin = Clock::now();
      const std::vector<SearchResult> hits = store->searchSimilarQuietly(queries[q], 10);
      times.push_back(stats::milliseconds(Clock::now() - begin));
      std::vector<std::string> paths;
      for (const SearchResult& hit : hits) paths.push_back(hit.imagePath);
      recall += recallOf(paths, truth[q]);
    }
    rows_.push_back({count, dimension, "store (vec0)", 1, build,
                     static_cast<double>(std::filesystem::file_size(path)) / 1e6, residentPeakBytes() / 1e6,
                     stats::percentile(times, 50), stats::percentile(times, 95),
                     recall / static_cast<double>(queries.size())});
    return store;
  }

  void indexSearch(const GeneratedGallery& gallery, std::size_t n, const std::vector<FeatureVector>& queries,
                   const std::vector<std::vector<std::string>>& truth, store::VecManager* store, int count, int dimension) {
    if (!fits(count, dimension, "the index (hnsw)", search::HnswIndex::estimateBytes(n, dimension, options_.m))) return;
    progress(count, dimension, "building the index on " + std::to_string(allThreads()) + " thread(s)");
    resetResidentPeak();
    search::HnswIndex index(store::SimilarityKind::OneMinusL2, dimension, {options_.m, options_.efConstruction}, n);
    double build = 0;
    for (std::size_t first = 0; first < n; first += kChunkRows) {
      interruption::stopIfRequested();
      const std::size_t rows = std::min(kChunkRows, n - first);
      const std::vector<float> chunk = gallery.rows(first, rows, allThreads());
      std::vector<long long> ids;
      std::vector<const float*> vectors;
      for (std::size_t i = 0; i < rows; ++i) {
        ids.push_back(static_cast<long long>(first + i + 1));
        vectors.push_back(chunk.data() + i * gallery.dimension());
      }
      const auto start = Clock::now();
      index.addAll(ids, vectors, allThreads());
      build += seconds(Clock::now() - start);
    }
    const double memory = static_cast<double>(index.memoryBytes()) / 1e6;

    for (int breadth : options_.breadths) {
      const std::size_t candidates = static_cast<std::size_t>(std::max(breadth, 10));
      std::vector<double> times;
      double recall = 0;
      for (std::size_t q = 0; q < queries.size(); ++q) {
        interruption::stopIfRequested();
        const auto begin = Clock::now();
        const std::vector<search::Candidate> found = index.search(queries[q].data(), candidates);
        // As the programs do: each candidate's similarity from the vector
        // the index holds, by the store where one was filled.
        std::vector<const float*> vectors;
        for (const search::Candidate& candidate : found) vectors.push_back(index.vectorOf(candidate.id));
        const std::vector<std::string> paths = store != nullptr ? rerankInStore(*store, queries[q], found, vectors)
                                                                : rerankInMemory(queries[q], found, vectors);
        times.push_back(stats::milliseconds(Clock::now() - begin));
        recall += recallOf(paths, truth[q]);
      }
      rows_.push_back({count, dimension,
                       "hnsw ef " + std::to_string(breadth) + (store != nullptr ? " + store re-rank" : " + re-rank"), 1,
                       build, memory, residentPeakBytes() / 1e6, stats::percentile(times, 50),
                       stats::percentile(times, 95), recall / static_cast<double>(queries.size())});
    }
    if (options_.updateShare > 0) measureUpdate(index, build, count, dimension);
  }

  // The compressed index: trained on an even sample of the gallery, the
  // rows made and added a chunk at a time, then searched at each probe
  // count, its candidates re-ranked as the programs do (the store reads each
  // candidate's vector and computes its similarity), or in memory where no
  // database was filled: there the candidates' rows are made again outside
  // the query's time, which stands for reading them from memory.
  void compressedSearch(const GeneratedGallery& gallery, std::size_t n, const std::vector<FeatureVector>& queries,
                        const std::vector<std::vector<std::string>>& truth, store::VecManager* store, int count,
                        int dimension, int codeBytes) {
    search::IvfPqParameters parameters = search::IvfPqIndex::defaultsFor(count, dimension);
    if (codeBytes > 0) parameters.codeBytes = codeBytes;
    if (dimension % parameters.codeBytes != 0 || count < search::IvfPqIndex::kMinimumRows) return;
    const std::size_t sampleRows = search::IvfPqIndex::sampleRowsFor(parameters, count);
    progress(count, dimension, "training the compressed index (" + std::to_string(parameters.lists) + " cells, " +
                                   std::to_string(parameters.codeBytes) + "-byte codes, " +
                                   std::to_string(sampleRows) + " sample rows) on " + std::to_string(allThreads()) +
                                   " thread(s)");
    resetResidentPeak();
    const std::size_t length = gallery.dimension();
    std::vector<float> sample(sampleRows * length);
    const auto workers = static_cast<std::size_t>(allThreads());
    threading::runOnThreads(workers, "the bench's generating threads", [&](std::size_t worker) {
      for (std::size_t i = worker; i < sampleRows; i += workers) gallery.fill(i * n / sampleRows, sample.data() + i * length);
    });
    auto start = Clock::now();
    search::IvfPqIndex index(store::SimilarityKind::OneMinusL2, dimension, parameters, sample, sampleRows, allThreads());
    double build = seconds(Clock::now() - start);
    sample = {};
    progress(count, dimension, "adding to the compressed index");
    for (std::size_t first = 0; first < n; first += kChunkRows) {
      interruption::stopIfRequested();
      const std::size_t rows = std::min(kChunkRows, n - first);
      const std::vector<float> chunk = gallery.rows(first, rows, allThreads());
      std::vector<long long> ids;
      for (std::size_t i = 0; i < rows; ++i) ids.push_back(static_cast<long long>(first + i + 1));
      start = Clock::now();
      index.add(ids, chunk, allThreads());
      build += seconds(Clock::now() - start);
    }
    const double memory = static_cast<double>(index.memoryBytes()) / 1e6;
    const auto wanted = static_cast<std::size_t>(std::max(options_.candidates, 10));
    for (int probes : options_.probes) {
      std::vector<double> times;
      double recall = 0;
      for (std::size_t q = 0; q < queries.size(); ++q) {
        interruption::stopIfRequested();
        auto begin = Clock::now();
        const std::vector<search::Candidate> found = index.search(queries[q].data(), wanted, probes);
        std::vector<std::string> paths;
        if (store != nullptr) {
          // The compressed index keeps codes only: the store reads each
          // candidate's vector.
          std::vector<long long> ids;
          for (const search::Candidate& candidate : found) ids.push_back(candidate.id);
          const std::optional<std::vector<FeatureVector>> stored = store->vectorsOf(ids);
          if (!stored) throw std::runtime_error("could not read the candidates' vectors from " + store->path());
          std::vector<const float*> vectors;
          for (const FeatureVector& vector : *stored) vectors.push_back(vector.data());
          paths = rerankInStore(*store, queries[q], found, vectors);
          times.push_back(stats::milliseconds(Clock::now() - begin));
        } else {
          double took = stats::milliseconds(Clock::now() - begin);
          std::vector<float> rows(found.size() * length);
          std::vector<const float*> vectors;
          for (std::size_t i = 0; i < found.size(); ++i) {
            gallery.fill(static_cast<std::size_t>(found[i].id - 1), rows.data() + i * length);
            vectors.push_back(rows.data() + i * length);
          }
          begin = Clock::now();
          paths = rerankInMemory(queries[q], found, vectors);
          took += stats::milliseconds(Clock::now() - begin);
          times.push_back(took);
        }
        recall += recallOf(paths, truth[q]);
      }
      rows_.push_back({count, dimension,
                       "ivfpq " + std::to_string(parameters.codeBytes) + "B probes " + std::to_string(probes) +
                           (store != nullptr ? " + store" : " + re-rank"),
                       1, build, memory, residentPeakBytes() / 1e6, stats::percentile(times, 50),
                       stats::percentile(times, 95), recall / static_cast<double>(queries.size())});
    }
  }

  // Saves the built index, updates a share of its rows and saves it again
  // (after the searches, which ask the index as built).
  void measureUpdate(search::HnswIndex& index, double buildSeconds, int count, int dimension) {
    const auto n = static_cast<std::size_t>(count);
    const auto changed = std::max<std::size_t>(2, static_cast<std::size_t>(static_cast<double>(n) * options_.updateShare / 100));
    const std::string path = options_.workDir + "/search-bench-" + std::to_string(count) + "x" +
                             std::to_string(dimension) + ".hnsw";
    const BenchFile file(path);
    UpdateFigures figures;
    figures.vectors = count;
    figures.dimension = dimension;
    figures.buildThreads = allThreads();
    figures.buildSeconds = buildSeconds;
    progress(count, dimension, "saving the index");
    auto start = Clock::now();
    index.save(path, {});
    figures.buildSaveSeconds = seconds(Clock::now() - start);
    figures.fileMb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

    progress(count, dimension, "updating " + std::to_string(changed) + " rows");
    const GeneratedGallery freshRows(dimension, 3, 7, std::max<std::size_t>(10, n / 100));
    const std::vector<float> fresh = freshRows.rows(0, changed, allThreads());
    std::vector<long long> ids;
    std::vector<const float*> vectors;
    for (std::size_t i = 0; i < changed; ++i) {
      // New rows, and rows spread over the whole gallery with new vectors.
      const bool added = i % 2 == 0;
      ids.push_back(static_cast<long long>(added ? n + 1 + i : 1 + (i * n / changed) % n));
      vectors.push_back(fresh.data() + i * freshRows.dimension());
      ++(added ? figures.added : figures.replaced);
    }
    interruption::stopIfRequested();
    start = Clock::now();
    index.addAll(ids, vectors, allThreads());
    figures.updateSeconds = seconds(Clock::now() - start);
    start = Clock::now();
    index.save(path, {});
    figures.updateSaveSeconds = seconds(Clock::now() - start);
    updates_.push_back(figures);
  }

  // The ten best candidates by the store's similarity to `query`, computed
  // here, each candidate's vector at the same place in `vectors`.
  static std::vector<std::string> rerankInMemory(const FeatureVector& query, const std::vector<search::Candidate>& found,
                                                 const std::vector<const float*>& vectors) {
    std::vector<std::pair<float, std::string>> scored;
    for (std::size_t i = 0; i < found.size(); ++i) {
      scored.emplace_back(similarityToRow(query, vectors[i]), pathOf(static_cast<std::size_t>(found[i].id - 1)));
    }
    return bestPaths(scored);
  }

  // The ten best candidates by the store's own similarity to `query`, each
  // candidate's vector at the same place in `vectors`.
  static std::vector<std::string> rerankInStore(store::VecManager& store, const FeatureVector& query,
                                                const std::vector<search::Candidate>& found,
                                                const std::vector<const float*>& vectors) {
    const std::vector<float> similarities = store.similaritiesTo(query, vectors);
    std::vector<std::pair<float, std::string>> scored;
    for (std::size_t i = 0; i < found.size(); ++i) {
      scored.emplace_back(similarities[i], pathOf(static_cast<std::size_t>(found[i].id - 1)));
    }
    return bestPaths(scored);
  }

  // Highest similarity first, at most ten paths, fewer when there are fewer candidates. Equal
  // similarities are ordered by path, which makes the result independent of the order in which
  // candidates came. The paths compare as text, so row 10 comes before row 9. The caller's list is
  // sorted in place.
  static std::vector<std::string> bestPaths(std::vector<std::pair<float, std::string>>& scored) {
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    std::vector<std::string> paths;
    for (const auto& [similarity, path] : scored) {
      if (paths.size() == 10) break;
      paths.push_back(path);
    }
    return paths;
  }

  // A reference, so the options must outlive the bench; main declares them before it in the same
  // scope.
  const BenchOptions& options_;
  std::vector<Row> rows_;
  std::vector<UpdateFigures> updates_;
};

// The three averages over 1, 5 and 15 minutes as the kernel prints them. If the file cannot be
// read the words stay empty and the result is just the two spaces.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void printTable(const std::vector<Row>& rows) {
  std::cout << std::left << std::setw(9) << "vectors" << std::setw(6) << "dim" << std::setw(28) << "method"
            << std::right << std::setw(8) << "threads" << std::setw(10) << "build s" << std::setw(11) << "memory MB"
            << std::setw(9) << "peak MB" << std::setw(10) << "p50 ms" << std::setw(10) << "p95 ms" << std::setw(11) << "recall@10" << "\n";
  for (const Row& row : rows) {
    std::cout << std::left << std::setw(9) << row.vectors << std::setw(6) << row.dimension << std::setw(28)
              << row.method << std::right << std::setw(8) << row.threads << std::fixed << std::setprecision(2)
              << std::setw(10) << row.buildSeconds << std::setw(11) << std::setprecision(1) << row.memoryMb
              << std::setw(9) << std::setprecision(0) << row.peakMb << std::setw(10) << std::setprecision(3) << row.p50 << std::setw(10) << row.p95 << std::setw(11)
              << std::setprecision(3) << row.recall << "\n";
  }
  std::cout.unsetf(std::ios::floatfield);
  std::cout << std::flush;
}

// Prints nothing when no update was measured. Of the two columns named "save s", the first belongs
// to the update and the second to the full build.
void printUpdates(const std::vector<UpdateFigures>& updates) {
  if (updates.empty()) return;
  std::cout << "\nindex update (rows in on the build's threads, then the whole file saved) beside a full build:\n";
  std::cout << std::left << std::setw(9) << "vectors" << std::setw(6) << "dim" << std::right << std::setw(8) << "added"
            << std::setw(10) << "replaced" << std::setw(10) << "update s" << std::setw(8) << "save s" << std::setw(9)
            << "build s" << std::setw(9) << "threads" << std::setw(8) << "save s" << std::setw(9) << "file MB"
            << std::setw(14) << "update/build" << "\n";
  for (const UpdateFigures& u : updates) {
    // Update and save against build and save: 0.5 + 0.5 s beside 9 + 1 s gives 0.1, shown as
    // 10.0%.
    const double share = (u.updateSeconds + u.updateSaveSeconds) / (u.buildSeconds + u.buildSaveSeconds);
    std::cout << std::left << std::setw(9) << u.vectors << std::setw(6) << u.dimension << std::right << std::setw(8)
              << u.added << std::setw(10) << u.replaced << std::fixed << std::setprecision(2) << std::setw(10)
              << u.updateSeconds << std::setw(8) << u.updateSaveSeconds << std::setw(9) << u.buildSeconds
              << std::setw(9) << u.buildThreads << std::setw(8) << u.buildSaveSeconds << std::setprecision(1)
              << std::setw(9) << u.fileMb << std::setw(13) << std::setprecision(1) << share * 100 << "%\n";
  }
  std::cout.unsetf(std::ios::floatfield);
  std::cout << std::flush;
}

std::string csvNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The table's rows as CSV, one header line, the columns named as the JSON
// document's keys of each run.
void writeCsv(const std::string& path, const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "vectors,vector_length,method,threads,build_s,memory_bytes,peak_rss_bytes,p50_ms,p95_ms,recall_at_10\n";
  for (const Row& row : rows) {
    out << row.vectors << "," << row.dimension << "," << text::csvField(row.method) << "," << row.threads << ","
        << csvNumber(row.buildSeconds) << "," << std::llround(row.memoryMb * 1e6) << ","
        << std::llround(row.peakMb * 1e6) << "," << csvNumber(row.p50) << ","
        << csvNumber(row.p95) << "," << csvNumber(row.recall) << "\n";
  }
  output::writeFile(path, out.str());
}

// One document: the machine, the settings and one object per table row.
void writeJson(const std::string& path, const BenchOptions& options, const std::vector<Row>& rows,
               const std::vector<UpdateFigures>& updates) {
  std::ostringstream out;
  out << "{" << jsondoc::head("search-bench/1", "search-bench") << ",\n \"machine\": {\"cpus\": "
      << machine::machineCpus() << ", \"cpus_allowed\": " << machine::allowedCpus()
      << ", \"load_average\": " << text::jsonString(loadAverage())
      << ", \"matrix_products\": " << text::jsonString(search::IvfPqIndex::matrixProducts())
      << "},\n \"settings\": {\"queries\": " << options.queries << ", \"top_k\": 10, \"index_m\": " << options.m
      << ", \"ef_construction\": " << options.efConstruction << "},\n \"peak_rss_bytes\": " << peakResidentKb() * 1024LL
      << ",\n \"runs\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    out << (i == 0 ? "\n" : ",\n") << "  {\"vectors\": " << row.vectors << ", \"vector_length\": " << row.dimension
        << ", \"method\": " << text::jsonString(row.method) << ", \"threads\": " << row.threads
        << ", \"build_s\": " << row.buildSeconds << ", \"memory_bytes\": " << std::llround(row.memoryMb * 1e6)
        << ", \"peak_rss_bytes\": " << std::llround(row.peakMb * 1e6) << ", \"p50_ms\": " << row.p50 << ", \"p95_ms\": " << row.p95 << ", \"recall_at_10\": " << row.recall << "}";
  }
  out << (rows.empty() ? "]" : "\n ]");
  if (!updates.empty()) {
    out << ",\n \"updates\": [";
    for (std::size_t i = 0; i < updates.size(); ++i) {
      const UpdateFigures& u = updates[i];
      out << (i == 0 ? "\n" : ",\n") << "  {\"vectors\": " << u.vectors << ", \"vector_length\": " << u.dimension
          << ", \"added\": " << u.added << ", \"replaced\": " << u.replaced << ", \"update_s\": " << u.updateSeconds
          << ", \"update_save_s\": " << u.updateSaveSeconds << ", \"build_s\": " << u.buildSeconds
          << ", \"build_threads\": " << u.buildThreads << ", \"build_save_s\": " << u.buildSaveSeconds
          << ", \"file_bytes\": " << std::llround(u.fileMb * 1e6) << "}";
    }
    out << "\n ]";
  }
  out << "\n}\n";
  output::writeFile(path, out.str());
}

}  // namespace

namespace searchbench {

int run(int argc, char** argv) {
  interruption::watch();
  return cli::guardedMain("search-bench", [&] {
    BenchOptions options;
    CLI::App app{
        "Prints what searching costs for generated galleries of unit vectors with cluster structure: the "
        "store's vec0 search, exact search in memory, the approximate index at several search breadths and the "
        "compressed index at several probe counts (their candidates re-ranked exactly), with build time, memory, "
        "peak resident memory, latency p50/p95 and recall@10 against exact search. The rows are made again from "
        "their seed whenever needed, never held all at once. Not a test.",
        "search-bench"};
    using namespace cli::group;
    app.add_option("--vectors", options.sizes, "Vectors in each gallery, one gallery per item")
        ->type_name("LIST")->delimiter(',')->check(cli::integerIn(100, 10000000))->default_str("10000")
        ->group(kMeasuring);
    app.add_option("--dimension", options.dimensions, "Vector lengths")
        ->type_name("LIST")->delimiter(',')->check(cli::integerIn(1, 8192))->default_str("128,512,2048")
        ->group(kMeasuring);
    app.add_flag("--large", options.large, "Also 1,000,000 vectors (minutes per length, several GB of memory)")
        ->group(kMeasuring);
    app.add_option("--query-count", options.queries, "Queries per gallery")->check(cli::integerIn(1, 100000))
        ->capture_default_str()->group(kMeasuring);
    app.add_option("--ef", options.breadths, "Search breadths of the index (candidates per query)")
        ->type_name("LIST")->delimiter(',')->check(cli::integerIn(1, 100000))->default_str("10,20,40,80,160")
        ->group(kMeasuring);
    app.add_option("--index-m", options.m, "Links per node of the index")->check(cli::integerIn(2, 256))
        ->capture_default_str()->group(kMeasuring);
    app.add_option("--ef-construction", options.efConstruction, "Search breadth while the index is built")
        ->check(cli::integerIn(1, 100000))->capture_default_str()->group(kMeasuring);
    app.add_option("--threads", options.threads,
                   "Threads for building the index and for exact search (default: the processors this process may use)")
        ->check(cli::integerIn(1, 1024))->group(kMeasuring);
    app.add_flag("--no-store", options.noStore, "Leave out the store's own search (no database is filled)")
        ->group(kMeasuring);
    app.add_option("--store-limit", options.storeLimit, "Largest gallery put into a database")
        ->check(cli::integerIn(1, 10000000))->capture_default_str()->group(kMeasuring);
    app.add_option("--update-share", options.updateShare,
                   "Also measure an update of this percent of the rows (half added, half replaced; then saved) "
                   "against the full build and its save (default: not measured)")
        ->type_name("PERCENT")->check(CLI::Range(0.0, 100.0))->group(kMeasuring);
    app.add_option("--probes", options.probes, "Cells the compressed index visits per query")
        ->type_name("LIST")->delimiter(',')->check(cli::integerIn(1, 100000))->default_str("8,16,32,64")
        ->group(kMeasuring);
    app.add_option("--code-bytes", options.codeBytes,
                   "Bytes of each vector's code in the compressed index (each must divide the vector length)")
        ->type_name("LIST")->delimiter(',')->check(cli::integerIn(1, 8192))
        ->default_str(std::to_string(search::IvfPqIndex::kCodeBytes))->group(kMeasuring);
    app.add_option("--candidates", options.candidates, "Candidates of the compressed index re-ranked per query")
        ->check(cli::integerIn(10, 100000))->capture_default_str()->group(kMeasuring);
    app.add_flag("--no-hnsw", options.noHnsw, "Leave out the approximate index (hnsw)")->group(kMeasuring);
    app.add_flag("--no-ivfpq", options.noIvfpq, "Leave out the compressed index (ivfpq)")->group(kMeasuring);
  app.add_flag("--no-exact", options.noExact,
               "Leave out exact search in memory (recall is still measured against an exact search over the "
               "generated rows)")
      ->group(kMeasuring);
    app.add_option("--work-dir", options.workDir,
                   "Folder for the databases, made when missing (default: the system's temporary folder)")
        ->type_name("DIR")->check(cli::notEmpty())->group(kOutputs);
    app.add_option("--json", options.json,
                   "Also write the figures to this JSON file; - for standard output, the other lines then going to "
                   "standard error")
        ->type_name("FILE")->check(cli::notEmpty())->group(kOutputs);
    app.add_option("--csv", options.csv, "Also write the table's rows to this CSV file; - as for --json")
        ->type_name("FILE")->check(cli::notEmpty())->group(kOutputs);
    app.add_flag("--quiet", options.quiet, "No progress lines (each step of each gallery): the header and the table")
        ->group(kDisplay);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"search-bench", "search-bench --vectors 100000 --dimension 512 --no-store --json search.json"});
    const std::vector<cli::FormerName> formerNames = {{"--dims", "--dimension"}, {"--queries", "--query-count"},
                                                       {"--sizes", "--vectors"}};
    if (const std::optional<int> exit = cli::parse(app, argc, argv, formerNames)) return *exit;
    if (options.large && std::find(options.sizes.begin(), options.sizes.end(), 1000000) == options.sizes.end()) {
      options.sizes.push_back(1000000);
    }
    if (options.workDir.empty()) options.workDir = std::filesystem::temp_directory_path().string();
    // The output files are checked before the long run, not after it.
    for (const std::string& file : {options.json, options.csv}) {
      const std::string refusal = file.empty() ? std::string() : output::fileRefusal(file, {});
      if (!refusal.empty()) throw std::runtime_error(refusal);
    }
    const std::string twice = output::distinctRefusal({options.json, options.csv});
    if (!twice.empty()) throw std::runtime_error(twice);
    cli::makeWorkDir(options.workDir);
    // With "-", standard output carries the document alone.
    const output::ConsoleOnStandardError console(output::isStandardOutput(options.json) ||
                                                 output::isStandardOutput(options.csv));

    std::cout << "search-bench: " << machine::allowedCpus() << " CPUs allowed of " << machine::machineCpus() << ", load average " << loadAverage()
              << ", " << options.queries << " queries, top 10, index m " << options.m << ", ef construction "
              << options.efConstruction << ", matrix products: " << search::IvfPqIndex::matrixProducts() << std::endl;
    Bench bench(options);
    std::vector<Row> rows;
    std::vector<UpdateFigures> updates;
    for (int count : options.sizes) {
      for (int dimension : options.dimensions) {
        const std::vector<Row> some = bench.run(count, dimension);
        rows.insert(rows.end(), some.begin(), some.end());
        updates.insert(updates.end(), bench.updates().begin(), bench.updates().end());
      }
    }
    printTable(rows);
    printUpdates(updates);
    if (!options.json.empty()) writeJson(options.json, options, rows, updates);
    if (!options.csv.empty()) writeCsv(options.csv, rows);
    return 0;
  });
}

}  // namespace searchbench
