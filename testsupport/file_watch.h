// Watches one file with inotify for the closes of its descriptors: how many
// were opened for writing (IN_CLOSE_WRITE, whether or not they wrote) and
// how many for reading only (IN_CLOSE_NOWRITE), by any process, while the
// object lives. For tests that a program reads a file without ever opening
// it for writing. Not copyable.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

class FileCloseWatch {
 public:
  explicit FileCloseWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
      throw std::runtime_error("cannot watch " + path + ": " + std::strerror(errno));
    }
  }
  ~FileCloseWatch() { ::close(fd_); }
  FileCloseWatch(const FileCloseWatch&) = delete;
  FileCloseWatch& operator=(const FileCloseWatch&) = delete;

  // The closes seen so far, events read as they came.
  int closedAfterWriting() { return drain(), writing_; }
  int closedAfterReading() { return drain(), reading_; }

 private:
  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++writing_;
        if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++reading_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  int writing_ = 0;
  int reading_ = 0;
};

}  // namespace testsupport
