// Reading a file at a given offset without moving its stream's position,
// so that several threads may read pieces of one open file at once (POSIX
// pread on the stream's descriptor; on Windows the stream is sought and
// read under a lock, one piece at a time). A plain function; safe on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace machine {

// Reads exactly `bytes` bytes at `offset` of the open `file` into `into`.
// False when the file ends first or a read fails (errno then says why).
bool readFileAt(std::FILE* file, void* into, std::size_t bytes, std::uint64_t offset);

}  // namespace machine
