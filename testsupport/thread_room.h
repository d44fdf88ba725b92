// ThreadRoom leaves this process room for exactly N more threads while it
// lives: every thread started meanwhile gets a 1 GB stack (glibc's default
// thread attributes) and the address space is limited (the soft RLIMIT_AS)
// to what the process maps now, N such stacks and half of one more. So the
// (N+1)-th thread cannot get its stack and its start fails with EAGAIN, as
// it does in a process that is really short of address space. Everything
// else done meanwhile must fit in the half stack left over (512 MB).
// Restores both settings when it goes. Not copyable; one at a time.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <stdexcept>

namespace testsupport {

class ThreadRoom {
 public:
  static constexpr std::size_t kStackBytes = std::size_t{1} << 30;

  explicit ThreadRoom(int threads) {
    if (pthread_getattr_default_np(&savedAttributes) != 0) throw std::runtime_error("pthread_getattr_default_np");
    if (getrlimit(RLIMIT_AS, &savedLimit) != 0) throw std::runtime_error("getrlimit(RLIMIT_AS)");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    const int set = pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
    if (set != 0) throw std::runtime_error("pthread_setattr_default_np");
    rlimit limit = savedLimit;
    limit.rlim_cur = mappedBytes() + static_cast<rlim_t>(threads) * kStackBytes + kStackBytes / 2;
    if (setrlimit(RLIMIT_AS, &limit) != 0) throw std::runtime_error("setrlimit(RLIMIT_AS)");
  }

  ~ThreadRoom() {
    setrlimit(RLIMIT_AS, &savedLimit);
    pthread_setattr_default_np(&savedAttributes);
    pthread_attr_destroy(&savedAttributes);
  }

  ThreadRoom(const ThreadRoom&) = delete;
  ThreadRoom& operator=(const ThreadRoom&) = delete;

 private:
  // The process's address space now: the first figure of /proc/self/statm,
  // in pages.
  static rlim_t mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    if (!(statm >> pages)) throw std::runtime_error("cannot read /proc/self/statm");
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  }

  pthread_attr_t savedAttributes;
  rlimit savedLimit;
};

}  // namespace testsupport
