// QueryWorker runs the queries of a live search on a thread of its own, so
// that the display loop never waits for the network. It owns the
// QueryEngine; from the moment the worker is built only its thread touches
// the engine (and so the extractor, the detector and the store). At most one
// frame waits: a newer frame replaces the one waiting, so the next query
// always takes the newest frame. The public functions are for one calling
// thread (the display loop's) and may be called at any time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/query_engine.h"

namespace live {

class QueryWorker {
 public:
  // Starts the thread. When the system cannot, std::system_error "could not
  // start the live search's query thread (1 wanted, 0 started): REASON" is
  // thrown and `engine` is gone with the worker.
  explicit QueryWorker(QueryEngine engine);
  // Lets the running query finish, drops a waiting frame, joins the thread.
  ~QueryWorker();
  QueryWorker(const QueryWorker&) = delete;
  QueryWorker& operator=(const QueryWorker&) = delete;

  // Queues a copy of `frame` as the next query, replacing a frame that is
  // still waiting. Returns at once.
  void submit(long long frameIndex, const cv::Mat& frame);
  // Drops the frame waiting, if any (the running query goes on).
  void dropWaiting();
  // Blocks until no frame waits and no query runs.
  void waitIdle();
  // True while a query runs or a frame waits.
  bool busy();
  // True while a query runs (its frame taken, its result not yet in).
  bool running();
  // The queries finished since the last call, in the order they finished.
  std::vector<QueryResult> takeFinished();
  // The text of the first error a query raised; the worker runs no query
  // after it. Empty while all went well.
  std::string failure();

 private:
  struct Waiting {
    long long frameIndex;
    cv::Mat frame;
  };
  void work();  // returns after the query it runs once stopping_ is set

  QueryEngine engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Waiting> waiting_;
  bool running_ = false;
  bool stopping_ = false;
  std::vector<QueryResult> finished_;
  std::string failure_;
  std::vector<std::thread> threads_;  // the one thread; last: started once everything above exists
};

}  // namespace live
