/*
 * Fills an exact byte range in one of two ways: POSIX repeats pread until the range is full, while
 * Windows moves the stream, reads, and puts its position back under one lock.
 */
#include "machine/file_reads.h"

#include <cerrno>

#ifdef _WIN32
#include <mutex>
#else
#include <unistd.h>
#endif

namespace machine {

#ifdef _WIN32

bool readFileAt(std::FILE* file, void* into, std::size_t bytes, std::uint64_t offset) {
  // One mutex serves every file, so reads of different files also wait for each other.
  static std::mutex streamPosition;
  std::lock_guard<std::mutex> lock(streamPosition);
  const long long before = _ftelli64(file);
  const bool read = _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0 &&
                    std::fread(into, 1, bytes, file) == bytes;
  _fseeki64(file, before, SEEK_SET);
  return read;
}

#else

bool readFileAt(std::FILE* file, void* into, std::size_t bytes, std::uint64_t offset) {
  const int fd = ::fileno(file);
  auto* out = static_cast<char*>(into);
  while (bytes > 0) {
    // pread may return fewer bytes than asked, so pointer, count and offset advance together.
    const ssize_t got = ::pread(fd, out, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    bytes -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

#endif

}  // namespace machine
