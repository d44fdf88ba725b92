// Starting the threads a program's work runs on, so that a system that
// refuses one (too little address space for its stack, too many threads) is
// a named failure: the threads already started are stopped and joined, and
// std::system_error comes out carrying the system's code, with the text
// "could not start WHAT (N wanted, K started): REASON". Free functions; the
// caller owns the threads they start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/messages.h"

namespace threading {

// "could not start WHAT (3 wanted, 1 started)": system_error's what() adds
// ": " and the system's reason.
inline std::string notStartedText(const std::string& what, std::size_t wanted, std::size_t started) {
  return msg::kThreadsNotStarted + what + " (" + std::to_string(wanted) + msg::kThreadsWanted +
         std::to_string(started) + msg::kThreadsStarted;
}

// Sets `stopping` under `mutex` and wakes every thread waiting on `wake`:
// the stop of a set of workers that wait on one condition and check the flag.
inline void signalStop(std::mutex& mutex, bool& stopping, std::condition_variable& wake) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
}

// Joins every thread of `threads` and empties it.
inline void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
  threads.clear();
}

// signalStop, then joinAll: how such a set of workers ends.
inline void stopAndJoin(std::mutex& mutex, bool& stopping, std::condition_variable& wake,
                        std::vector<std::thread>& threads) {
  signalStop(mutex, stopping, wake);
  joinAll(threads);
}

// Appends `count` threads to `threads`, the i-th running body(i) (body is
// copied into each). When one cannot be started, stop() is called, which
// must make the threads this call started return soon (it may be called
// while they wait or work, and must not throw); they are joined and removed,
// and std::system_error "could not start WHAT (COUNT wanted, K started)" is
// thrown. Another exception from starting a thread (std::bad_alloc) comes
// out as it is, after the same stop and join. Threads in `threads` before
// the call are left alone.
template <typename Body, typename Stop>
void startThreads(std::vector<std::thread>& threads, std::size_t count, const std::string& what, const Body& body,
                  const Stop& stop) {
  const std::size_t before = threads.size();
  threads.reserve(before + count);  // no reallocation below: the vector cannot fail once threads run
  const auto stopStarted = [&] {
    stop();
    for (std::size_t i = before; i < threads.size(); ++i) threads[i].join();
    threads.resize(before);
  };
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(body, i);
    } catch (const std::system_error& refused) {
      stopStarted();
      throw std::system_error(refused.code(), notStartedText(what, count, i));
    } catch (...) {
      stopStarted();
      throw;
    }
  }
}

// Runs task(0) .. task(count - 1) side by side, task(0) on the calling
// thread and the others on threads of their own, and returns when all are
// done. No task begins before every thread has started, so when one cannot
// be started no task runs at all and startThreads' std::system_error comes
// out (WHAT names the count - 1 threads wanted). The tasks must not throw;
// when task(0) does, the others are waited for and its exception goes on.
template <typename Task>
void runOnThreads(std::size_t count, const std::string& what, const Task& task) {
  if (count == 0) return;
  std::mutex mutex;
  std::condition_variable decided;
  enum class Start { Waiting, Go, Cancelled } start = Start::Waiting;
  const auto decide = [&](Start outcome) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      start = outcome;
    }
    decided.notify_all();
  };
  const auto helper = [&](std::size_t i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      decided.wait(lock, [&] { return start != Start::Waiting; });
      if (start == Start::Cancelled) return;
    }
    task(i + 1);
  };
  std::vector<std::thread> helpers;
  startThreads(helpers, count - 1, what, helper, [&] { decide(Start::Cancelled); });
  decide(Start::Go);
  std::exception_ptr failure;
  try {
    task(0);
  } catch (...) {
    failure = std::current_exception();
  }
  joinAll(helpers);
  if (failure) std::rethrow_exception(failure);
}

// One set of threads a piece of work will start, for checkCanStart.
struct ThreadGroup {
  std::size_t count = 0;
  std::string what;  // as startThreads names it
};

// Starts the threads of every group, in order, all alive at once and idle,
// then stops and joins them: throws the std::system_error that starting
// them for the work would (startThreads), so that a program can find out
// before it changes anything. Passing it says nothing of later: memory
// taken meanwhile may still be missed by the real threads.
inline void checkCanStart(const std::vector<ThreadGroup>& groups) {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    released.notify_all();
  };
  const auto idle = [&](std::size_t) {
    // The thread's first allocation makes its malloc arena, which a later
    // thread reuses: the real threads find theirs made.
    void* volatile block = std::malloc(1);
    std::free(block);
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return done; });
  };
  std::vector<std::thread> started;
  try {
    for (const ThreadGroup& group : groups) startThreads(started, group.count, group.what, idle, release);
  } catch (...) {
    release();
    joinAll(started);
    throw;
  }
  release();
  joinAll(started);
}

}  // namespace threading
