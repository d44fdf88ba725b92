/*
 * Runs query extraction as a producer and a consumer around one bounded queue. A worker thread
 * walks the queries by index, gets each prepared input from the read-ahead, or has the extractor
 * read the file when there is none, and queues the result; take() removes results from the front.
 * One mutex guards the queue and the stop flag, and one condition variable signals both new
 * results and freed room.
 */
#include "retrieval/query_vectors.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/messages.h"
#include "machine/machine_limits.h"

namespace retrieval {

namespace {

// The query files are read on up to this many threads: the network, on one
// thread, runs a photo in a few milliseconds, while decoding a large one
// takes several times that.
constexpr int kMostReadThreads = 4;

std::unique_ptr<features::InputPrefetcher> readAheadOf(const std::vector<std::string>& queries,
                                                       const features::FeatureExtractor& extractor) {
  features::PrefetchSettings settings;
  // With 6 allowed CPUs this gives 3 threads and a depth of 6; with one CPU, 0 is raised to 1
  // thread and the depth is 2.
  settings.threads = std::clamp(machine::allowedCpus() / 2, 1, kMostReadThreads);
  settings.depth = 2 * settings.threads;
  settings = features::fitPrefetchToMemory(settings, extractor.inputOptions()).settings;
  if (settings.depth <= 0) return nullptr;
  try {
    return std::make_unique<features::InputPrefetcher>(queries, settings, extractor.inputOptions());
  } catch (const std::system_error&) {
    return nullptr;  // the network's thread reads each file itself
  }
}

}  // namespace

std::unique_ptr<QueryVectors> QueryVectors::start(const std::vector<std::string>& queries,
                                                  features::FeatureExtractor& extractor) {
  if (queries.size() < 2) return nullptr;
  std::unique_ptr<QueryVectors> vectors(new QueryVectors(queries, extractor));
  try {
    // Started only after construction, so run() finds every member ready.
    vectors->thread_ = std::thread([raw = vectors.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return vectors;
}

QueryVectors::QueryVectors(const std::vector<std::string>& queries, features::FeatureExtractor& extractor)
    : queries_(queries), extractor_(extractor), readAhead_(readAheadOf(queries, extractor)) {}

QueryVectors::~QueryVectors() {
  {
    // Set under the mutex, so that run() cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

QueryVector QueryVectors::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for a result alone, so a call beyond the last query would never return.
  changed_.wait(lock, [this] { return !made_.empty(); });
  QueryVector next = std::move(made_.front());
  made_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return next;
}

QueryVector QueryVectors::extract(std::size_t index) {
  QueryVector made;
  made.path = queries_[index];
  try {
    if (!readAhead_) {
      made.features = extractor_.extractFeatures(made.path, made.times);
      return made;
    }
    const features::PreparedInput input = readAhead_->take();
    if (input.index != index) throw std::logic_error(msg::kPrefetchOutOfOrder);
    if (input.error) std::rethrow_exception(input.error);
    made.features = extractor_.extractFromBlob(input.blob, made.times, input.prepareTime, input.readTime);
  } catch (...) {
    // An exception leaving the thread would end the program; kept here, it still fills this
    // query's place in the queue.
    made.error = std::current_exception();
  }
  return made;
}

void QueryVectors::run() {
  for (std::size_t index = 0; index < queries_.size(); ++index) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || made_.size() < kMostAhead; });
      if (stopping_) return;
    }
    // Made without the lock, so take() can proceed meanwhile.
    QueryVector made = extract(index);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(std::move(made));
    }
    changed_.notify_all();
  }
}

}  // namespace retrieval
