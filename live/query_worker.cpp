/*
 * Hands frames from a calling thread to one worker thread and hands the results back. One mutex
 * guards the waiting frame, the running flag, the finished results, the failure text and the stop
 * flag, while the engine runs outside the lock. A single condition variable serves both
 * directions: it wakes the worker for a new frame or a stop, and it wakes waitIdle() once the work
 * has drained.
 */
#include "live/query_worker.h"

#include <exception>

#include "common/messages.h"
#include "common/text.h"
#include "common/worker_threads.h"

namespace live {

QueryWorker::QueryWorker(QueryEngine engine) : engine_(std::move(engine)) {
  threading::startThreads(
      threads_, 1, msg::kLiveQueryThread, [this](std::size_t) { work(); },
      [this] { threading::signalStop(mutex_, stopping_, changed_); });
}

QueryWorker::~QueryWorker() {
  dropWaiting();
  threading::stopAndJoin(mutex_, stopping_, changed_, threads_);
}

void QueryWorker::submit(long long frameIndex, const cv::Mat& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a failure work() takes no more frames, so one stored here would keep waitIdle()
    // blocked for good.
    if (!failure_.empty()) return;
    waiting_ = Waiting{frameIndex, frame.clone()};
  }
  changed_.notify_all();
}

void QueryWorker::dropWaiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.reset();
  }
  changed_.notify_all();
}

void QueryWorker::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !running_ && !waiting_; });
}

bool QueryWorker::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ || waiting_.has_value();
}

bool QueryWorker::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::vector<QueryResult> QueryWorker::takeFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueryResult> taken;
  taken.swap(finished_);
  return taken;
}

std::string QueryWorker::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void QueryWorker::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
    if (stopping_) return;
    Waiting next = std::move(*waiting_);
    waiting_.reset();
    // Set under the same lock that emptied waiting_, so waitIdle() and busy() never see a gap in
    // which the frame is neither waiting nor running.
    running_ = true;
    lock.unlock();

    std::optional<QueryResult> result;
    std::string error;
    try {
      result = engine_.run(next.frameIndex, next.frame);
    } catch (const std::exception& e) {
      error = text::foldLines(e.what());
      // An empty failure_ means no error, so an exception without text still needs some.
      if (error.empty()) error = "unknown error";
    }

    lock.lock();
    running_ = false;
    if (result) finished_.push_back(std::move(*result));
    if (!error.empty()) {
      failure_ = error;
      waiting_.reset();
    }
    changed_.notify_all();
    if (!failure_.empty()) {
      changed_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
}

}  // namespace live
