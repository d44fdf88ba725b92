// The vectors of a run's several queries, made ahead of their searches: the
// query files are read and prepared on a few threads of their own (an
// InputPrefetcher) and the network runs on one more thread, query after
// query, while the run loads its index and searches the queries before.
// The searches take the vectors in the queries' order, each with its
// timings and, for a query that failed, what its extraction threw, so that
// every query is reported as if it had been extracted where it is searched.
//
// QueryVectors owns its threads; the queries and the extractor are borrowed:
// the extractor is used by this object's thread alone until the object is
// gone (its destructor stops the thread after the query in hand). Not
// copyable or movable; take() from one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/feature_types.h"
#include "features/feature_extractor.h"
#include "features/input_prefetcher.h"

namespace retrieval {

// One query's extraction as the search takes it.
struct QueryVector {
  std::string path;
  FeatureVector features;
  features::ExtractionTimes times;
  std::exception_ptr error;  // what the extraction threw; null on success
};

class QueryVectors {
 public:
  // Starts making the vectors of `queries` with `extractor`; null for fewer
  // than two queries, or when the threads cannot be started (the caller
  // then extracts each query itself).
  static std::unique_ptr<QueryVectors> start(const std::vector<std::string>& queries,
                                             features::FeatureExtractor& extractor);
  ~QueryVectors();
  QueryVectors(const QueryVectors&) = delete;
  QueryVectors& operator=(const QueryVectors&) = delete;

  // The next query's vector, in the queries' order, once it is made. Call
  // at most once per query.
  QueryVector take();

 private:
  QueryVectors(const std::vector<std::string>& queries, features::FeatureExtractor& extractor);
  void run();
  QueryVector extract(std::size_t index);

  // Vectors made and not yet taken, at most this many.
  static constexpr std::size_t kMostAhead = 64;

  const std::vector<std::string>& queries_;
  features::FeatureExtractor& extractor_;
  std::unique_ptr<features::InputPrefetcher> readAhead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<QueryVector> made_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace retrieval
